// How the host callback, which receives only a PluginRecord, finds the host
// core that drives it.
#pragma once

#include "framework/host_api.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace offline {

class HostCore;

/// The process's one table from records to host cores: open addressing on
/// the record's address, so that a lookup costs the same at the first and
/// the last of many live instances. Fixed size, no locks, no heap: safe to
/// use from any thread and inside process calls.
class InstanceTable {
public:
    /// Live instances at most.
    static constexpr std::size_t kCapacity = 1024;

    /// Links record to core; false when kCapacity instances are live.
    static bool add(PluginRecord* record, HostCore* core) noexcept;
    /// Unlinks what add(record, core) linked.
    static void remove(PluginRecord* record, HostCore* core) noexcept;
    /// The core that drives record. A module may call back inside main,
    /// before its record is known: then the core creating an instance on
    /// this thread answers (see CreationHandOff). Null for neither.
    static HostCore* find(PluginRecord* record) noexcept;
    /// find's answer when record sits in its home slot, where most records
    /// do; null otherwise. Inline, so that a caller that knows its core
    /// from it makes no call.
    static HostCore* findAtHome(const PluginRecord* record) noexcept {
        const Slot& slot = slots[home(record)];
        if (!record || record == freed() || slot.record.load(std::memory_order_acquire) != record) return nullptr;
        return slot.core.load(std::memory_order_acquire);
    }

private:
    // Four slots per live instance keep probe runs short.
    static constexpr std::size_t kSlots = 4 * kCapacity;
    static_assert((kSlots & (kSlots - 1)) == 0, "the hash takes the top bits");
    static constexpr unsigned kBits = [] {
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < kSlots) ++bits;
        return bits;
    }();

    struct Slot {
        std::atomic<HostCore*> core{nullptr};
        std::atomic<PluginRecord*> record{nullptr}; ///< null: never used; freed(): used before
    };
    static Slot slots[kSlots];
    /// Per home slot, the longest probe an add from there ever made: a
    /// lookup that misses (a stray record, a call inside main) stops after it.
    static std::atomic<std::size_t> reach[kSlots];
    static char freedMark;

    /// No module's record: an address of the host's own.
    static PluginRecord* freed() noexcept { return reinterpret_cast<PluginRecord*>(&freedMark); }
    static std::size_t home(const PluginRecord* record) noexcept {
        // Fibonacci hashing of the address: its low bits are alignment, its
        // high bits much the same for every record of one module.
        // A word's width of it: a 64-bit product costs a 32-bit host three.
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(record);
        if constexpr (sizeof address == 8)
            return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        else
            return static_cast<std::size_t>((static_cast<std::uint32_t>(address) * 0x9E3779B9u) >> (32 - kBits));
    }
};

/// Marks core as the one creating an instance on this thread, for as long
/// as it lives.
class CreationHandOff {
public:
    explicit CreationHandOff(HostCore* core) noexcept;
    ~CreationHandOff();
    CreationHandOff(const CreationHandOff&) = delete;
    CreationHandOff& operator=(const CreationHandOff&) = delete;

private:
    HostCore* previous;
};

} // namespace offline
