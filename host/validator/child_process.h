// This program started again as a child process with a time limit: a module
// that crashes, hangs or exits inside it cannot take the parent along.
#pragma once

#include <string>
#include <vector>

namespace validator {

/// This program's own path, or empty where it cannot be found.
std::string selfProgramPath();

struct ChildEnd {
    bool started = false;
    int exitCode = -1;  ///< when it exited by itself
    std::string ending; ///< empty for an exit by itself; else how it ended (crash, time limit)
};

/// Runs selfPath with args (not including the program name) and waits at
/// most timeoutSeconds; a child still running then is killed.
ChildEnd runSelf(const std::string& selfPath, const std::vector<std::string>& args, int timeoutSeconds);

/// In a child: a crash ends the process at once with the fault's code as
/// its exit code, with no debugger and no dialog (Windows; elsewhere the
/// signal already does).
void endQuietlyOnCrash();

/// A fresh, empty temporary file's path, made exclusively; empty on failure.
std::string makeTemporaryFile(const char* stem);

} // namespace validator
