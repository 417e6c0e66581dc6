// Timed events and the splitting of blocks at their times.
//
// Times, the clock and counts are unsigned 32-bit and wrap after 2^32 - 1
// samples (hours, not days, at audio rates). Every comparison of an event
// time with the clock therefore uses the distance between them as a signed
// 32-bit number (eventDistance): an event up to 2^31 - 1 samples ahead is in
// the future, one up to 2^31 behind is late, across the wrap as anywhere else.
#include "module_base.h"

#include <new>

Event::~Event() { takeDeferredCall(); }

std::unique_ptr<Event> Event::deferredCall(std::uint32_t time, std::unique_ptr<DeferredCall> call) noexcept {
    std::unique_ptr<Event> event(new (std::nothrow) Event(HostEvent{time, EV_DEFERRED_CALL, 0, 0, 0}));
    if (event) event->param3 = reinterpret_cast<std::intptr_t>(call.release());
    return event;
}

std::unique_ptr<DeferredCall> Event::takeDeferredCall() noexcept {
    if (kind != EV_DEFERRED_CALL) return nullptr;
    std::unique_ptr<DeferredCall> call(reinterpret_cast<DeferredCall*>(param3));
    param3 = 0;
    return call;
}

void ModuleBase::addEvent(const HostEvent& hostEvent) noexcept {
    // Without a node the event is dropped; the host is told nothing either way.
    insertEvent(std::unique_ptr<Event>(new (std::nothrow) Event(hostEvent)));
}

void ModuleBase::insertEvent(std::unique_ptr<Event> event) noexcept {
    pendingEvents.insert(std::move(event), sampleClock);
}

void ModuleBase::resyncClock() noexcept {
    sampleClock = static_cast<std::uint32_t>(callHost(HOST_GET_SAMPLE_CLOCK));
    pendingEvents.moveLateTo(sampleClock);
    // A jump of more than 2^31 turns some future events late and some late
    // ones future; measured from the new clock, the list may need sorting.
    pendingEvents.restoreOrder(sampleClock);
}

void ModuleBase::processWithEvents(std::int32_t bufferOffset, std::uint32_t sampleFrames) noexcept {
    const std::uint32_t end = sampleClock + sampleFrames;
    // A count with its top bit set is a host's negative count: nothing to
    // process, so no routine sees it (split at an event, its rest would
    // become a real stretch of two billion samples). The clock still moves.
    if (sampleFrames & 0x80000000u) {
        sampleClock = end;
        pendingEvents.restoreOrder(sampleClock);
        return;
    }
    std::uint32_t remaining = sampleFrames;
    while (Event* event = pendingEvents.front()) {
        const std::int32_t due = eventDistance(event->time, sampleClock);
        std::uint32_t frames = 0; // due now or late
        if (due > 0) frames = static_cast<std::uint32_t>(due) < remaining ? static_cast<std::uint32_t>(due) : remaining;
        if (frames > 0) {
            (this->*processRoutine)(bufferOffset, frames);
            remaining -= frames;
            sampleClock += frames;
            if (remaining == 0) return; // due at or after the block's end: stays pending
            bufferOffset += static_cast<std::int32_t>(frames);
        }
        const std::unique_ptr<Event> handled = pendingEvents.popFront();
        handleEvent(*handled);
    }
    (this->*processRoutine)(bufferOffset, remaining);
    const bool jumped = sampleClock != end - remaining; // a handler resynced or reopened
    sampleClock = end;
    if (jumped) pendingEvents.restoreOrder(sampleClock);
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
        // Freed when the run returns; the event no longer refers to it.
        const std::unique_ptr<DeferredCall> call = event.takeDeferredCall();
        if (call) (call->target->*call->routine)();
        return;
    }
    default: return;
    }
}
