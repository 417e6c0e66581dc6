/*
 * Writes a run's callback calls, events and set-up dispatches as text lines, each starting with
 * the host clock. All functions append to the caller's string, so the order of calls is the order
 * of the trace. traceCalls also empties the log it has written, so that each entry appears once.
 */
#include "trace.h"

#include "cli.h"
#include "schedule.h"

#include "host/printable_text.h"

#include <cinttypes>

namespace app {

namespace {

const char* kindName(std::int32_t kind) {
    switch (kind) {
    case EV_PIN_STATUS: return "EV_PIN_STATUS";
    case EV_KIND_2: return "EV_KIND_2";
    case EV_DEFERRED_CALL: return "EV_DEFERRED_CALL";
    default: return "EV_UNKNOWN";
    }
}

} // namespace

void traceCall(std::string& out, const offline::CallbackCall& call) {
    appendf(out, "@%" PRIu32 " callback %s index=%" PRId32 " value=%" PRId32, call.hostClock,
                 offline::hostOpcodeName(call.opcode), call.index, call.value);
    // HOST_SET_PIN_STATUS carries a sample position where others carry an address.
    if (call.opcode == HOST_SET_PIN_STATUS)
        appendf(out, " position=%" PRIuPTR, call.pointer);
    else
        appendf(out, " pointer=0x%" PRIxPTR, call.pointer);
    // Nine significant digits are enough to tell any two floats apart.
    appendf(out, " opt=%.9g -> ", static_cast<double>(call.opt));
    if (call.opcode == HOST_GET_PIN_BUFFER)
        appendf(out, "0x%" PRIxPTR "\n", static_cast<std::uintptr_t>(call.answer));
    else
        appendf(out, "%" PRIdPTR "\n", call.answer);
}

void traceCalls(std::string& out, offline::CallLog& log) {
    for (const auto& call : log.calls()) traceCall(out, call);
    // The lost calls have no clock of their own, so the line borrows that of the last call kept.
    // This relies on count being above 0 whenever lost is.
    if (log.lost > 0)
        appendf(out, "@%" PRIu32 " lost %zu callback calls: more than %zu in one call into the module\n",
                log.entries[log.count - 1].hostClock, log.lost, offline::CallLog::kCapacity);
    log.clear();
}

void traceEvent(std::string& out, std::uint32_t clock, const HostEvent& event,
                const offline::ModuleDescription& module) {
    appendf(out, "@%" PRIu32 " event time=%" PRIu32 " kind=%s", clock, event.time,
                 kindName(event.kind));
    // For other kinds the parameters are shown as raw numbers, since the pin, status and value
    // reading below holds only for EV_PIN_STATUS.
    if (event.kind != EV_PIN_STATUS) {
        appendf(out, " param1=%" PRId32 " param2=%" PRId32 " param3=%" PRIdPTR "\n",
                     event.param1, event.param2, event.param3);
        return;
    }
    // param3 holds the pin, param1 the status and param2 the value. The pin can be negative or
    // past the description, so it is checked before it indexes module.pins.
    const auto pin = event.param3;
    // The module's text, which may hold anything.
    const std::string name = pin >= 0 && static_cast<std::size_t>(pin) < module.pins.size()
                                 ? offline::printableText(module.pins[static_cast<std::size_t>(pin)].name)
                                 : "not described";
    appendf(out, " pin=%" PRIdPTR " (%s) status=%" PRId32 " (%s) value=%" PRId32 "\n", pin, name.c_str(),
                 event.param1, statusName(event.param1), event.param2);
}

void traceDispatch(std::string& out, std::uint32_t clock, std::int32_t opcode, const char* detail) {
    // An empty detail adds no trailing blank. detail is dereferenced, so it must not be null.
    appendf(out, "@%" PRIu32 " dispatch %s%s%s\n", clock, offline::dispatcherOpcodeName(opcode),
                 *detail ? " " : "", detail);
}

} // namespace app
