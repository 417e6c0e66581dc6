/*
 * Starts the running program again as a child process, waits for it under a time limit, and turns
 * the way it ended into a ChildEnd. The path from selfProgramPath goes into runSelf, which treats
 * an empty path as a start that failed. A child that calls endQuietlyOnCrash on Windows exits with
 * its exception code, which runSelf in the parent recognises and reports as a crash; on POSIX the
 * wait status carries the signal instead. Results travel only through return values, and failures
 * show as empty strings or unset fields, not exceptions of this code's own.
 */
#include "child_process.h"

#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace validator {

std::string selfProgramPath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A truncated path comes back with length equal to MAX_PATH, so it is rejected along with a
    // failure (0).
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
#else
    char path[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminator, so the string is built from the returned length.
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
#endif
}

#if defined(_WIN32)
namespace {
LONG WINAPI endOnUnhandled(EXCEPTION_POINTERS* info) {
    // The exception code becomes the exit code, so an access violation reaches runSelf as
    // 0xC0000005.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace
#endif

void endQuietlyOnCrash() {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnUnhandled);
#endif
}

std::string makeTemporaryFile(const char* stem) {
#if defined(_WIN32)
    char folder[MAX_PATH], file[MAX_PATH];
    if (!GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, stem, 0, file)) return {};
    return file;
#else
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/module-host-" + stem + "-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return {};
    // Only the descriptor is closed; the empty file stays on disk to hold the name, and removing
    // it is left to the caller.
    close(fd);
    return pattern;
#endif
}

ChildEnd runSelf(const std::string& selfPath, const std::vector<std::string>& args, int timeoutSeconds) {
    ChildEnd end;
    if (selfPath.empty()) return end;
#if defined(_WIN32)
    // Quoted for the C runtime's parser: backslashes before a quote doubled.
    std::string command;
    auto quote = [&command](const std::string& arg) {
        if (!command.empty()) command.push_back(' ');
        command.push_back('"');
        std::size_t slashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // The extra one escapes the quote itself: one backslash and a quote become three
            // backslashes and a quote. Before other characters backslashes stay as they are.
            const std::size_t escapes = c == '"' ? 2 * slashes + 1 : slashes;
            for (std::size_t i = 0; i < escapes; ++i) command.push_back('\\');
            slashes = 0;
            command.push_back(c);
        }
        // Trailing backslashes now precede the closing quote, so they are doubled, or the last
        // would escape it.
        for (std::size_t i = 0; i < 2 * slashes; ++i) command.push_back('\\');
        command.push_back('"');
    };
    quote(selfPath);
    for (const auto& arg : args) quote(arg);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return end;
    end.started = true;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess returns before the process is gone, hence this bounded wait.
        WaitForSingleObject(process.hProcess, 5000);
        end.ending = "hung: no end within " + std::to_string(timeoutSeconds) + " s, killed";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Codes from 0xC0000000 up count as crashes, so a child should not use them as ordinary
        // exit codes.
        if (code >= 0xC0000000u) {
            char text[64];
            std::snprintf(text, sizeof text, "crashed (exception 0x%08lX)", static_cast<unsigned long>(code));
            end.ending = text;
        } else {
            end.exitCode = static_cast<int>(code);
        }
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    // The pointers borrow from selfPath and args, which outlive the call to execv.
    std::vector<const char*> argv{selfPath.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(selfPath.c_str(), const_cast<char* const*>(argv.data()));
        // Reached only if execv fails; the parent then sees started as true with exit code 127.
        // _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(127);
    }
    if (child < 0) return end;
    end.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child runs, so the loop can check the deadline between polls.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            end.ending = "lost: the child process could not be waited for";
            return end;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child, which would otherwise remain a zombie.
            waitpid(child, &status, 0);
            end.ending = "hung: no end within " + std::to_string(timeoutSeconds) + " s, killed";
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFSIGNALED(status)) end.ending = "crashed with signal " + std::to_string(WTERMSIG(status));
    else end.exitCode = WEXITSTATUS(status);
#endif
    return end;
}

} // namespace validator
