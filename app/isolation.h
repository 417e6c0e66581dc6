// A command's work on a module, in a child process (host/child_run) with a
// time and memory limit. The parent parses and checks every argument, reads
// every input and owns every output; the child gets the work's options as
// one payload of fields, loads the module, and sends its results back as
// messages. A module that crashes, hangs, fills memory, ends the process
// or writes into the report cannot make the command report success: the
// parent commits its outputs only when the child's work said it was done,
// from what it received, and what the module prints never mixes with them.
#pragma once

#include "output_files.h"

#include "host/child_fields.h"
#include "host/child_run.h"

#include <cstdint>
#include <functional>
#include <string>

namespace app {

/// Where a command's work sends its results: through the report in a
/// child, straight to the parent's receiver in process.
class Results {
public:
    virtual ~Results() = default;
    virtual void send(const std::string& tag, const offline::Fields& fields) = 0;
    /// What the work is doing, for the message if the child ends early.
    void phase(const std::string& what);
    /// A line for stderr, said as it comes ("module-host: ..." included).
    void note(const std::string& line);
    /// The work failed with a one-line message, "module-host: " before it:
    /// 2 for a bad argument or a library that cannot be used, 1 else.
    int usageError(const std::string& message);
    int workError(const std::string& message);
    /// A bad argument found against the module (a pin an option names, a
    /// value it gives): printed as cli's optionError, for the work's
    /// command; answers 2.
    int optionError(const std::string& message);
};

/// A command's work: its options decoded from the payload, its results to
/// results; answers the command's exit code.
struct CommandWork {
    const char* command;
    int (*work)(const offline::Fields& payload, Results& results);
};

extern const CommandWork kInfoWork, kRenderWork, kResponseWork, kBenchWork, kPatchWork;

/// In a child: tells the parent what the work is doing, for the message if
/// the child ends early; nothing in process.
void childPhase(const std::string& what);

/// The child's side of every command: the payload names its work.
extern const offline::ChildJob kCommandJob;

/// For tests that call a command in their own process on Windows, where the
/// program started again would be the test program: work runs in-process.
void setIsolationEnabled(bool enabled);
bool isolationEnabled();

/// The memory limit of every child (module-host's --memory-limit), MiB; 0 none.
void setMemoryLimit(std::uint64_t mib);
offline::ChildLimits childLimits(int timeoutSeconds);

/// The parent's side of a message of the work's own; false, once what it
/// writes has failed, stops the work at once.
using Receive = std::function<bool(const std::string& tag, const offline::Fields& fields)>;

/// Runs work on payload isolated. Outputs are created, then open opens the
/// parent's writers (false with error set ends the run before it starts);
/// receive gets every message of the work's own as it comes; close then
/// closes the writers (false with error set when that failed). Outputs are
/// committed only when the work answered 0, finish succeeded and no
/// message was forged, else discarded. A receive that failed ends the run
/// with close's error, exit 1. Answers the work's code, or 1 after
/// a one-line message naming how the child ended (crash, hang, memory,
/// early exit, a write into the report). What the module printed follows
/// on stderr.
int runWork(const std::string& library, const CommandWork& work, const offline::Fields& payload, int timeoutSeconds,
            OutputSet& outputs, const std::function<bool(std::string& error)>& open, const Receive& receive,
            const std::function<bool(std::string& error)>& close);

/// What the module printed, on stderr; nothing when it printed nothing.
void showPrinted(const offline::ChildEnd& end);

} // namespace app
