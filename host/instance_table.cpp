#include "instance_table.h"

#include <atomic>

namespace offline {

namespace {

// A slot is claimed through its core, then its record is published; a
// lookup trusts the core only after seeing its record. Instances are driven
// by one thread each, so a record is never looked up while its own slot is
// being taken or freed.
struct Slot {
    std::atomic<HostCore*> core{nullptr};
    std::atomic<PluginRecord*> record{nullptr};
};
Slot slots[InstanceTable::kCapacity];
// Slots at and past this one have never been used: lookups stop there.
std::atomic<std::size_t> highWater{0};

thread_local HostCore* creating = nullptr;

} // namespace

bool InstanceTable::add(PluginRecord* record, HostCore* core) noexcept {
    if (!record || !core) return false;
    for (std::size_t i = 0; i < kCapacity; ++i) {
        HostCore* expected = nullptr;
        if (!slots[i].core.compare_exchange_strong(expected, core, std::memory_order_acq_rel)) continue;
        slots[i].record.store(record, std::memory_order_release);
        std::size_t seen = highWater.load(std::memory_order_relaxed);
        while (seen < i + 1 && !highWater.compare_exchange_weak(seen, i + 1, std::memory_order_acq_rel)) {
        }
        return true;
    }
    return false;
}

void InstanceTable::remove(PluginRecord* record) noexcept {
    if (!record) return;
    const std::size_t end = highWater.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < end; ++i) {
        if (slots[i].record.load(std::memory_order_acquire) != record) continue;
        slots[i].record.store(nullptr, std::memory_order_release);
        slots[i].core.store(nullptr, std::memory_order_release);
    }
}

HostCore* InstanceTable::find(PluginRecord* record) noexcept {
    if (record) {
        const std::size_t end = highWater.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < end; ++i)
            if (slots[i].record.load(std::memory_order_acquire) == record)
                return slots[i].core.load(std::memory_order_acquire);
    }
    return creating;
}

CreationHandOff::CreationHandOff(HostCore* core) noexcept : previous(creating) { creating = core; }

CreationHandOff::~CreationHandOff() { creating = previous; }

} // namespace offline
