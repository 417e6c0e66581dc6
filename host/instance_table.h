// How the host callback, which receives only a PluginRecord, finds the host
// core that drives it.
#pragma once

#include "framework/host_api.h"

#include <cstddef>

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
