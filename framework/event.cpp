// The pending event node. The list is event_list.cpp; processWithEvents,
// which splits blocks at event times, is ModuleBase's (module_base.cpp).
#include "event.h"

#include <new>

namespace module_framework {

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

} // namespace module_framework
