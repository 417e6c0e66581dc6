// Runs a command's work on a module in a child process (host/child_run)
// with a time and memory limit. A module that crashes, hangs, fills memory
// or ends the process cannot make the command report success, what it
// prints never mixes with the command's output, and the command's outputs
// are renamed into place only when the work is done.
#pragma once

#include "output_files.h"

#include "host/child_run.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace app {

/// The child's side of every command: its arguments are the command's
/// name, the outputs' token, then the command's own arguments, which the
/// child parses again.
extern const offline::ChildJob kCommandJob;

/// For tests that call a command in their own process on Windows, where the
/// program started again would be the test program: work runs in-process.
void setIsolationEnabled(bool enabled);

/// The memory limit of every child (module-host's --memory-limit), MiB; 0 none.
void setMemoryLimit(std::uint64_t mib);
offline::ChildLimits childLimits(int timeoutSeconds);

/// Tells the parent what the child is doing, for the message if it ends early.
void childPhase(const char* what);

/// Runs work isolated; command and args are how this program was called
/// (for doing it again in the child). Outputs are created before and
/// committed after when work answers 0, else discarded. Answers work's
/// code, or 1 after a one-line message naming how the child ended (crash,
/// hang, memory, early exit). What the module printed follows on stderr.
int runIsolated(const std::string& library, const std::string& command, const std::vector<std::string>& args,
                int timeoutSeconds, OutputSet& outputs, const std::function<int()>& work);

/// What the module printed, on stderr; nothing when it printed nothing.
void showPrinted(const offline::ChildEnd& end);

} // namespace app
