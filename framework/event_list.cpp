/*
 * Keeps events linked in order of signed distance from a clock the caller supplies. Insertion
 * walks from the head; after a clock jump, late times are pulled up to the clock and the links are
 * re-sorted. Nodes stay in place, only links and times change.
 */
#include "event_list.h"

namespace module_framework {

void EventList::insertBefore(Event* event, std::uint32_t clock) noexcept {
    const std::int32_t due = eventDistance(event->time, clock);
    Event** link = &head;
    while (eventDistance((*link)->time, clock) <= due) link = &(*link)->next;
    // The tail is due later than event, so the walk stops before the end.
    event->next = *link;
    *link = event;
}

void EventList::moveLateTo(std::uint32_t clock) noexcept {
    // Late events all land at distance 0 and the rest are already at 0 or more, so order holds.
    for (Event* event = head; event; event = event->next)
        if (eventDistance(event->time, clock) < 0) event->time = clock;
}

void EventList::restoreOrder(std::uint32_t clock) noexcept {
    bool ordered = true;
    for (const Event* event = head; event && event->next; event = event->next)
        if (eventDistance(event->next->time, clock) < eventDistance(event->time, clock)) {
            ordered = false;
            break;
        }
    if (ordered) return;

    // Bottom-up merge sort of the links: no allocation, stable.
    std::size_t width = 1;
    // Five events take three passes: widths 1, 2 and 4 make 3, 2 and 1 merges, and a single merge
    // ends the sort.
    for (;;) {
        Event* rest = head;
        Event* merged = nullptr;
        Event** end = &merged;
        std::size_t runs = 0;
        while (rest) {
            ++runs;
            Event* left = rest;
            std::size_t leftCount = 0;
            while (rest && leftCount < width) rest = rest->next, ++leftCount;
            Event* right = rest;
            std::size_t rightCount = 0;
            while (rest && rightCount < width) rest = rest->next, ++rightCount;
            while (leftCount > 0 || rightCount > 0) {
                // Ties go to the left run, which arrived first.
                const bool takeLeft = rightCount == 0 ||
                                      (leftCount > 0 && eventDistance(left->time, clock) <=
                                                            eventDistance(right->time, clock));
                Event*& from = takeLeft ? left : right;
                *end = from;
                end = &from->next;
                // Moves on before the next turn overwrites this node's link through end.
                from = from->next;
                --(takeLeft ? leftCount : rightCount);
            }
        }
        *end = nullptr;
        head = merged;
        if (runs <= 1) break;
        width *= 2;
    }
    // The merge does not track the tail, which insert needs for appending.
    tail = head;
    while (tail && tail->next) tail = tail->next;
}

void EventList::clear() noexcept {
    // Each popped owner is destroyed at once, freeing its node.
    while (popFront()) {
    }
}

} // namespace module_framework
