// Timed events and the splitting of blocks at their times.
//
// Times, the clock and counts are unsigned 32-bit and wrap after 2^32 - 1
// samples (hours, not days, at audio rates). Every comparison of an event
// time with the clock therefore uses the distance between them as a signed
// 32-bit number: an event up to 2^31 - 1 samples ahead is in the future, one
// up to 2^31 behind is late, across the wrap as anywhere else.
#include "module_base.h"

#include <new>

namespace {

/// Samples from clock to time; negative for a late event.
std::int32_t distance(std::uint32_t time, std::uint32_t clock) noexcept {
    return static_cast<std::int32_t>(time - clock);
}

} // namespace

void ModuleBase::addEvent(const HostEvent& hostEvent) noexcept {
    // Without a node the event is dropped; the host is told nothing either way.
    Event* event = new (std::nothrow) Event{hostEvent, nullptr};
    if (event) insertEvent(event);
}

void ModuleBase::insertEvent(Event* event) noexcept {
    const std::int32_t due = distance(event->time, sampleClock);
    Event** link = &pendingEvents;
    while (*link && distance((*link)->time, sampleClock) <= due) link = &(*link)->next;
    event->next = *link;
    *link = event;
}

void ModuleBase::resyncClock() noexcept {
    sampleClock = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
    for (Event* event = pendingEvents; event; event = event->next)
        if (distance(event->time, sampleClock) < 0) event->time = sampleClock;
}

void ModuleBase::processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    const std::uint32_t end = sampleClock + sampleFrames;
    // A count with its top bit set is a host's negative count, which block
    // routines take as nothing to do. Split at an event, its rest would
    // become a real stretch of two billion samples.
    if (sampleFrames & 0x80000000u) {
        (this->*processRoutine)(bufferOffset, sampleFrames);
        sampleClock = end;
        return;
    }
    std::uint32_t remaining = sampleFrames;
    while (Event* event = pendingEvents) {
        const std::int32_t due = distance(event->time, sampleClock);
        std::uint32_t frames = 0; // due now or late
        if (due > 0) frames = static_cast<std::uint32_t>(due) < remaining ? static_cast<std::uint32_t>(due) : remaining;
        if (frames > 0) {
            (this->*processRoutine)(bufferOffset, frames);
            remaining -= frames;
            sampleClock += frames;
            if (remaining == 0) return; // due at or after the block's end: stays pending
            bufferOffset += static_cast<std::int32_t>(frames);
        }
        pendingEvents = event->next;
        handleEvent(*event);
        delete event;
    }
    (this->*processRoutine)(bufferOffset, remaining);
    sampleClock = end;
}

void ModuleBase::handleEvent(Event& event) noexcept {
    switch (event.kind) {
    case EV_PIN_STATUS: {
        // An index outside the built pins, or a pin open left unbound, is ignored.
        const std::intptr_t index = event.param3;
        if (index < 0 || index >= pinCount) return;
        Pin& pin = pinAt(static_cast<std::int32_t>(index));
        if (pin.isBound()) pin.setPinStatus(event.param1, event.param2);
        return;
    }
    case EV_KIND_2:
        onKind2Event(event.time, event.param1, static_cast<std::int16_t>(event.param2 & 0xFFFF));
        return;
    case EV_DEFERRED_CALL: {
        auto* call = reinterpret_cast<DeferredCall*>(event.param3);
        if (call) {
            (call->target->*call->routine)();
            delete call;
        }
        event.param3 = 0;
        return;
    }
    default: return;
    }
}

void ModuleBase::releasePendingEvents() noexcept {
    while (Event* event = pendingEvents) {
        pendingEvents = event->next;
        // The event is the call record's only owner once it is queued.
        if (event->kind == EV_DEFERRED_CALL) delete reinterpret_cast<DeferredCall*>(event->param3);
        delete event;
    }
}
