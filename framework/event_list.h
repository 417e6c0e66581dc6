// The pending events of one instance, in the order they are due.
//
// Times and the clock are unsigned 32-bit and wrap after 2^32 - 1 samples, so
// the order is by distance from the clock as a signed 32-bit number: up to
// 2^31 - 1 samples ahead is the future, up to 2^31 behind is late. Equal
// distances keep arrival order.
//
// A link to the last event makes an insertion at or after it immediate, so
// handing over N events in time order costs O(N) in all; an earlier one walks
// from the head. Only a jump of the clock (open, resync, a count with its top
// bit set) can break the order; restoreOrder puts it right.
#pragma once

#include "event.h"

#include <cstdint>
#include <memory>

namespace module_framework {

/// Samples from clock to time; negative for a late event.
inline std::int32_t eventDistance(std::uint32_t time, std::uint32_t clock) noexcept {
    return static_cast<std::int32_t>(time - clock);
}

class EventList {
public:
    EventList() noexcept = default;
    ~EventList() { clear(); }
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

    bool empty() const noexcept { return head == nullptr; }
    /// The first event due, or null.
    Event* front() const noexcept { return head; }

    /// Links event in after every event due no later than it. Null is ignored.
    void insert(std::unique_ptr<Event> owned, std::uint32_t clock) noexcept {
        if (!owned) return;
        Event* event = owned.release();
        event->next = nullptr;
        // The common case, events handed over in time order: straight to the end.
        if (!head) {
            head = tail = event;
        } else if (eventDistance(tail->time, clock) <= eventDistance(event->time, clock)) {
            tail->next = event;
            tail = event;
        } else {
            insertBefore(event, clock);
        }
    }

    /// Unlinks the first event; null when none is pending.
    std::unique_ptr<Event> popFront() noexcept {
        Event* event = head;
        if (!event) return nullptr;
        head = event->next;
        if (!head) tail = nullptr;
        event->next = nullptr;
        return std::unique_ptr<Event>(event);
    }

    /// Every late event becomes due at clock. Keeps the order.
    void moveLateTo(std::uint32_t clock) noexcept;

    /// Puts the list in order of distance from clock again after a jump of
    /// the clock: a stable sort, so equal distances keep their order. One
    /// pass when the order still holds.
    void restoreOrder(std::uint32_t clock) noexcept;

    /// Frees every event (and the DeferredCall each still holds).
    void clear() noexcept;

    /// Calls visit(const Event&) for each event, first due first.
    template <class Visit>
    void forEach(Visit visit) const {
        for (const Event* event = head; event; event = event->next) visit(*event);
    }

private:
    /// Links event in before the tail, which is due later.
    void insertBefore(Event* event, std::uint32_t clock) noexcept;

    Event* head = nullptr;
    Event* tail = nullptr; ///< the last event; null when empty
};

} // namespace module_framework
