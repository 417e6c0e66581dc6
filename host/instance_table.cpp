#include "instance_table.h"

namespace offline {

// A slot is claimed through its core, then its record is published; a
// lookup trusts the core only after seeing its record. A freed slot keeps a
// tombstone for a record, so that lookups go on past it; adds take such
// slots again. Instances are driven by one thread each, so a record is
// never looked up while its own slot is being taken or freed.
InstanceTable::Slot InstanceTable::slots[kSlots];
std::atomic<std::size_t> InstanceTable::reach[kSlots];
char InstanceTable::freedMark;

namespace {

std::atomic<std::size_t> live{0};

thread_local HostCore* creating = nullptr;

} // namespace

bool InstanceTable::add(PluginRecord* record, HostCore* core) noexcept {
    if (!record || record == freed() || !core) return false;
    if (live.fetch_add(1, std::memory_order_acq_rel) >= kCapacity) {
        live.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    const std::size_t start = home(record);
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
        Slot& slot = slots[(start + probe) & (kSlots - 1)];
        HostCore* expected = nullptr;
        if (!slot.core.compare_exchange_strong(expected, core, std::memory_order_acq_rel)) continue;
        slot.record.store(record, std::memory_order_release);
        std::size_t seen = reach[start].load(std::memory_order_relaxed);
        while (seen < probe + 1 && !reach[start].compare_exchange_weak(seen, probe + 1, std::memory_order_acq_rel)) {
        }
        return true;
    }
    live.fetch_sub(1, std::memory_order_acq_rel); // unreachable: a quarter of the slots at most are taken
    return false;
}

void InstanceTable::remove(PluginRecord* record, HostCore* core) noexcept {
    if (!record || record == freed()) return;
    const std::size_t start = home(record);
    const std::size_t end = reach[start].load(std::memory_order_acquire);
    for (std::size_t probe = 0; probe < end; ++probe) {
        Slot& slot = slots[(start + probe) & (kSlots - 1)];
        if (slot.record.load(std::memory_order_acquire) != record ||
            slot.core.load(std::memory_order_acquire) != core)
            continue;
        slot.record.store(freed(), std::memory_order_release);
        slot.core.store(nullptr, std::memory_order_release);
        live.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
}

HostCore* InstanceTable::find(PluginRecord* record) noexcept {
    if (HostCore* core = findAtHome(record)) return core;
    if (record && record != freed()) {
        const std::size_t start = home(record);
        const std::size_t end = reach[start].load(std::memory_order_acquire);
        for (std::size_t probe = 0; probe < end; ++probe) {
            Slot& slot = slots[(start + probe) & (kSlots - 1)];
            if (slot.record.load(std::memory_order_acquire) == record) return slot.core.load(std::memory_order_acquire);
        }
    }
    return creating;
}

CreationHandOff::CreationHandOff(HostCore* core) noexcept : previous(creating) { creating = core; }

CreationHandOff::~CreationHandOff() { creating = previous; }

} // namespace offline
