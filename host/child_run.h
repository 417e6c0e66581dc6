// Work on a module in a child process with a time limit, and how the child
// ended: a module that crashes, hangs or ends the process there cannot take
// the caller along or make it report success. Natively the child is forked
// (or, for a process that has loaded nothing, this program executed again);
// on Windows, which has no fork, this program is started again.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace offline {

struct ChildEnd {
    enum class How { NotStarted, Exited, Crashed, TimedOut };
    How how = How::NotStarted;
    int exitCode = 0;        ///< Exited: its exit code
    unsigned long fault = 0; ///< Crashed: the signal, or on Windows the exception code
    int timeoutSeconds = 0;  ///< TimedOut: the limit it passed
    std::string error;       ///< NotStarted: why
    std::string report;      ///< everything the child wrote through childReport

    bool exitedWith(int code) const { return how == How::Exited && exitCode == code; }
};

/// How the child ended, worded to follow "the module": "crashed (SIGSEGV,
/// invalid memory access)", "crashed (access violation, 0xC0000005)", "did
/// not finish within 5 s; stopped it", "ended the process (exit code 0)".
std::string describeEnd(const ChildEnd& end);

/// The hidden option, appended last to a program started again, that names
/// its report channel; main hands the value to acceptChildReport.
inline constexpr const char* kChildReportOption = "--child-report";

/// Runs a child and waits at most timeoutSeconds; one still running then is
/// killed with its process group. What it reports is drained as it comes,
/// so a chatty child never blocks. Natively the child is forked and runs
/// work, or, without work, executes this program with selfArgs; on Windows
/// this program is always started again with selfArgs (not including the
/// program's name), plus kChildReportOption and its channel.
ChildEnd runChild(const std::vector<std::string>& selfArgs, int timeoutSeconds,
                  const std::function<int()>& work = {});

/// In a program started again by runChild: takes the channel it was given
/// and makes a crash end the process at once with the fault as its exit
/// code, with no debugger and no dialog. False when the channel is unusable.
bool acceptChildReport(const std::string& channel);

/// In a child: writes text for the parent; false when there is no channel
/// or it is broken.
bool childReport(const std::string& text);

/// This program's own path, or empty where it cannot be found.
std::string selfProgramPath();

/// One argument in double quotes as the Windows C runtime's parser reads it
/// back: backslashes before a quote doubled, the quote escaped.
std::string windowsQuoted(const std::string& arg);

} // namespace offline
