/*
 * Runs another program from an argument vector and waits for it to end. On Windows the same
 * functions exist but report that they cannot.
 */
#include "run_program.h"

#include "host/printable_text.h"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
extern char** environ;
#endif

namespace app {

#if !defined(_WIN32)

bool canRunPrograms() noexcept { return true; }

int runProgram(const std::vector<std::string>& argv, std::string& error) {
    if (argv.empty()) {
        error = "no program";
        return -1;
    }
    std::vector<char*> pointers;
    // The pointers borrow the strings of argv, which stays alive and unchanged throughout the
    // call.
    for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    pid_t child = 0;
    // argv[0] is used as a path, with no PATH search. posix_spawn returns its error number, so
    // errno is not read here.
    const int started = posix_spawn(&child, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
    if (started != 0) {
        error = "cannot run " + offline::printablePath(argv[0]) + ": " + std::strerror(started);
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "lost " + argv[0] + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    error = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

std::string executableFolder() {
    std::error_code failed;
    // Where this link cannot be read, the answer is the empty string.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string() : exe.parent_path().string();
}

#else

bool canRunPrograms() noexcept { return false; }

int runProgram(const std::vector<std::string>&, std::string& error) {
    error = "this build cannot run other programs";
    return -1;
}

std::string executableFolder() { return {}; }

#endif

} // namespace app
