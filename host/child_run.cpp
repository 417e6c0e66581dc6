#include "child_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace offline {

namespace {

#if defined(_WIN32)
std::FILE* reportFile = nullptr;
#else
int reportFd = -1;
#endif

std::string faultText(unsigned long fault) {
#if defined(_WIN32)
    switch (fault) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation, 0xC0000005";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow, 0xC00000FD";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction, 0xC000001D";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero, 0xC0000094";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction, 0xC0000096";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error, 0xC0000006";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded, 0xC000008C";
    case EXCEPTION_BREAKPOINT: return "breakpoint, 0x80000003";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08lX", fault);
        return text;
    }
    }
#else
    switch (fault) {
    case SIGSEGV: return "SIGSEGV, invalid memory access";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGABRT: return "SIGABRT, abort";
    case SIGFPE: return "SIGFPE, arithmetic exception";
    case SIGILL: return "SIGILL, illegal instruction";
    case SIGTRAP: return "SIGTRAP, trap";
    case SIGKILL: return "SIGKILL";
    case SIGALRM: return "SIGALRM, time limit";
    default: return "signal " + std::to_string(fault);
    }
#endif
}

#if defined(_WIN32)

std::string readWhole(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

LONG WINAPI endOnUnhandled(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
    // Faults only, not the C++ runtime's exceptions or debug output.
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
        code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
        code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_IN_PAGE_ERROR ||
        code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED)
        TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

ChildEnd runWindows(const std::vector<std::string>& selfArgs, int timeoutSeconds) {
    ChildEnd end;
    end.timeoutSeconds = timeoutSeconds;
    const std::string self = selfProgramPath();
    // The report goes to a file made exclusively here: a child's writes
    // then never wait for a reader.
    char folder[MAX_PATH], file[MAX_PATH];
    if (self.empty() || !GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, "mhc", 0, file)) {
        end.error = "no program path or temporary file";
        return end;
    }
    std::string command = windowsQuoted(self);
    for (const auto& arg : selfArgs) command.append(" ").append(windowsQuoted(arg));
    command.append(" ").append(kChildReportOption).append(" ").append(windowsQuoted(file));
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    // Handles inherited so the child writes to this program's own output.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        end.error = "Windows error " + std::to_string(GetLastError());
        DeleteFileA(file);
        return end;
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        end.how = ChildEnd::How::TimedOut;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        if (code >= 0xC0000000u || code == 0x80000003u) {
            end.how = ChildEnd::How::Crashed;
            end.fault = code;
        } else {
            end.how = ChildEnd::How::Exited;
            end.exitCode = static_cast<int>(code);
        }
    }
    CloseHandle(process.hProcess);
    end.report = readWhole(file);
    DeleteFileA(file);
    return end;
}

#else

/// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

ChildEnd runPosix(const std::vector<std::string>& selfArgs, int timeoutSeconds, const std::function<int()>& work) {
    ChildEnd end;
    end.timeoutSeconds = timeoutSeconds;
    const std::string self = work ? std::string() : selfProgramPath();
    if (!work && self.empty()) {
        end.error = "this program's path is unknown";
        return end;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        end.error = std::string("no pipe: ") + std::strerror(errno);
        return end;
    }
    // Made before the fork: the child allocates nothing before it executes.
    std::vector<std::string> argStore{self};
    argStore.insert(argStore.end(), selfArgs.begin(), selfArgs.end());
    argStore.push_back(kChildReportOption);
    argStore.push_back(std::to_string(fds[1]));
    std::vector<char*> argv;
    for (auto& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        end.error = std::string("no fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return end;
    }
    if (child == 0) {
        // A group of its own, so a stop takes what it started along; it dies
        // with its parent, and after the limit if it misses the parent's stop.
        ::setpgid(0, 0);
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        ::alarm(static_cast<unsigned>(timeoutSeconds) + 5);
        ::close(fds[0]);
        // A broken report becomes a failed write, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        if (work) {
            reportFd = fds[1];
            const int code = work();
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::fcntl(fds[1], F_SETFD, 0);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    const int fd = fds[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool open = true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            end.error = std::string("lost the child: ") + std::strerror(errno);
            ::kill(-child, SIGKILL);
            ::close(fd);
            return end;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            end.how = ChildEnd::How::TimedOut;
            break;
        }
        const int wait = static_cast<int>(left < 20 ? left : 20);
        if (open) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, wait) > 0) open = drain(fd, end.report);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
    }
    // What is left; a process it started may hold the pipe, so never wait.
    if (open) drain(fd, end.report);
    ::close(fd);
    ::kill(-child, SIGKILL);
    if (end.how == ChildEnd::How::TimedOut) return end;
    if (WIFSIGNALED(status)) {
        end.how = ChildEnd::How::Crashed;
        end.fault = static_cast<unsigned long>(WTERMSIG(status));
    } else {
        end.how = ChildEnd::How::Exited;
        end.exitCode = WEXITSTATUS(status);
    }
    return end;
}

#endif

} // namespace

std::string describeEnd(const ChildEnd& end) {
    switch (end.how) {
    case ChildEnd::How::Exited: return "ended the process (exit code " + std::to_string(end.exitCode) + ")";
    case ChildEnd::How::Crashed: return "crashed (" + faultText(end.fault) + ")";
    case ChildEnd::How::TimedOut:
        return "did not finish within " + std::to_string(end.timeoutSeconds) + " s; stopped it";
    case ChildEnd::How::NotStarted: break;
    }
    return "could not be started (" + end.error + ")";
}

ChildEnd runChild(const std::vector<std::string>& selfArgs, int timeoutSeconds, const std::function<int()>& work) {
#if defined(_WIN32)
    (void)work;
    return runWindows(selfArgs, timeoutSeconds);
#else
    return runPosix(selfArgs, timeoutSeconds, work);
#endif
}

bool acceptChildReport(const std::string& channel) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnUnhandled);
    AddVectoredExceptionHandler(0, endOnFault);
    reportFile = std::fopen(channel.c_str(), "wb");
    return reportFile != nullptr;
#else
    char* stop = nullptr;
    const long fd = std::strtol(channel.c_str(), &stop, 10);
    if (channel.empty() || *stop != '\0' || fd < 0 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return false;
    reportFd = static_cast<int>(fd);
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

bool childReport(const std::string& text) {
#if defined(_WIN32)
    return reportFile && std::fwrite(text.data(), 1, text.size(), reportFile) == text.size() &&
           std::fflush(reportFile) == 0;
#else
    if (reportFd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(reportFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
#endif
}

std::string selfProgramPath() {
#if defined(_WIN32)
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
#else
    char path[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
#endif
}

std::string windowsQuoted(const std::string& arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

} // namespace offline
