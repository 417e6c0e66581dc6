// Handled event nodes, kept for the next OPC_ADD_EVENT: a node from the heap
// costs a tenth of an event's whole path natively and more than a third
// under Wine. Returning a handled node here is what frees it.
#pragma once

#include "event.h"

#include <cstdint>
#include <memory>
#include <new>

namespace module_framework {

class EventPool {
public:
    /// Free nodes kept at most; a node handed back beyond them is freed.
    static constexpr std::uint32_t kKept = 256;

    EventPool() noexcept = default;
    /// Frees every kept node.
    ~EventPool();
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    /// A node holding hostEvent: a kept one, or, when none is kept, one from
    /// the heap (nothrow new); null when none can be had.
    std::unique_ptr<Event> take(const HostEvent& hostEvent) noexcept {
        Event* event = free;
        if (!event) return std::unique_ptr<Event>(new (std::nothrow) Event(hostEvent));
        free = event->next;
        --count;
        static_cast<HostEvent&>(*event) = hostEvent;
        event->next = nullptr;
        return std::unique_ptr<Event>(event);
    }

    /// Keeps a handled node, or frees it when kKept are kept. A DeferredCall
    /// the node still holds is freed either way. Null is ignored.
    void give(std::unique_ptr<Event> owned) noexcept {
        if (!owned) return;
        if (owned->kind == EV_DEFERRED_CALL) owned->takeDeferredCall();
        if (count == kKept) return;
        Event* event = owned.release();
        event->next = free;
        free = event;
        ++count;
    }

private:
    Event* free = nullptr;
    std::uint32_t count = 0;
};

} // namespace module_framework
