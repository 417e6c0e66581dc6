// Running another program by argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace app {

/// False when this build cannot start programs.
bool canRunPrograms() noexcept;

/// Runs argv[0] with argv, waits, answers its exit code; -1 with error set
/// when it could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& argv, std::string& error);

/// The folder that holds the running executable, or "" when unknown.
std::string executableFolder();

} // namespace app
