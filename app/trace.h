// The host's side of a run, one line per callback call and per event,
// appended to a text.
#pragma once

#include "host/host_driver.h"

#include <string>

namespace app {

/// "@CLOCK callback NAME index=.. value=.. pointer=.. opt=.. -> ANSWER"
void traceCall(std::string& out, const offline::CallbackCall& call);

/// Every call in the log as traceCall writes it, then, when the log
/// overflowed, "@CLOCK lost N callback calls: more than 8192 in one call
/// into the module"; empties the log.
void traceCalls(std::string& out, offline::CallLog& log);

/// "@CLOCK event time=.. kind=.. pin=.. (NAME) status=.. value=.."
void traceEvent(std::string& out, std::uint32_t clock, const HostEvent& event,
                const offline::ModuleDescription& module);

/// "@CLOCK dispatch NAME detail", for the host's set-up calls.
void traceDispatch(std::string& out, std::uint32_t clock, std::int32_t opcode, const char* detail);

} // namespace app
