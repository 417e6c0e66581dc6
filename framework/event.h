// Timed events: the pending-list node and the deferred call record.
#pragma once

#include "host_api.h"

#include <cstdint>
#include <memory>

namespace module_framework {

class EventList;
class ModuleBase;

/// What an EV_DEFERRED_CALL event runs: routine on target, once, at the
/// event's time [process]. The event that carries it owns it: the framework
/// frees it after the run, or with the event if it never runs.
struct DeferredCall {
    ModuleBase* target;
    void (ModuleBase::*routine)();
};

/// A pending event: the host's five words, copied, and the link of the list
/// or pool that holds it, which only they touch. Owned by the module's
/// pending list until processWithEvents handles it and frees it into the
/// instance's EventPool.
class Event : public HostEvent {
public:
    explicit Event(const HostEvent& hostEvent) noexcept : HostEvent(hostEvent) {}
    /// Frees the DeferredCall an EV_DEFERRED_CALL event still holds.
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// A new event that runs call at time, for insertEvent. Takes the call;
    /// null (the call freed) when no node can be had. [dispatcher] [process]:
    /// allocates, so a block routine better queues it ahead of time.
    static std::unique_ptr<Event> deferredCall(std::uint32_t time, std::unique_ptr<DeferredCall> call) noexcept;

    /// The DeferredCall this event holds, now the caller's; null for any
    /// other kind or once taken.
    std::unique_ptr<DeferredCall> takeDeferredCall() noexcept;

private:
    friend class EventList;
    friend class EventPool;
    Event* next = nullptr;
};

} // namespace module_framework
