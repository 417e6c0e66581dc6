// Runs a command's work on a module in a child process with a time limit:
// fork natively, the program itself started again on Windows. A module that
// crashes, hangs or ends the process cannot make the command report success,
// and its outputs are renamed into place only when the work is done.
#pragma once

#include "output_files.h"

#include <functional>
#include <string>
#include <vector>

namespace app {

/// The hidden option that makes a program started again do the work itself.
inline constexpr const char* kChildOption = "--isolated-child";

/// Called by main with the token of a hidden --isolated-child option.
void setChildToken(const std::string& token);

/// For tests that call a command in their own process on Windows, where the
/// program started again would be the test program: work runs in-process.
void setIsolationEnabled(bool enabled);

/// Tells the parent what the child is doing, for the message if it ends early.
void childPhase(const char* what);

/// Runs work isolated; command and args are how this program was called
/// (for starting it again). Outputs are created before and committed after
/// when work answers 0, else discarded. Answers work's code, or 1 after a
/// one-line message naming how the child ended (crash, hang, early exit).
int runIsolated(const std::string& library, const std::string& command, const std::vector<std::string>& args,
                int timeoutSeconds, OutputSet& outputs, const std::function<int()>& work);

} // namespace app
