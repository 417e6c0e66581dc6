#include "isolation.h"

#include "cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace app {

namespace {

std::string childToken;
bool isolationEnabled = true;
// Where childPhase writes: the pipe natively, the result file on Windows.
#if defined(_WIN32)
std::FILE* phaseFile = nullptr;
#else
int phaseFd = -1;
#endif

void report(const std::string& line) {
#if defined(_WIN32)
    if (!phaseFile) return;
    std::fputs(line.c_str(), phaseFile);
    std::fflush(phaseFile);
#else
    if (phaseFd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(phaseFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
#endif
}

struct ChildReport {
    bool done = false;
    int code = 0;
    std::string phase;
};

ChildReport parseReport(const std::string& stream) {
    ChildReport result;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t end = stream.find('\n', start);
        if (end == std::string::npos) break;
        const std::string line = stream.substr(start, end - start);
        start = end + 1;
        if (line.size() > 1 && line[0] == 'P') result.phase = line.substr(1);
        if (line.size() > 1 && line[0] == 'D') {
            result.done = true;
            result.code = std::atoi(line.c_str() + 1);
        }
    }
    return result;
}

std::string during(const ChildReport& report) {
    return report.phase.empty() ? std::string() : " while " + report.phase;
}

int finish(const ChildReport& report, const std::string& ending, const std::string& library, OutputSet& outputs) {
    if (!report.done) {
        outputs.discard();
        return workError(library + ": " + ending + during(report) + "; the work was not done and nothing was written");
    }
    if (report.code != 0) {
        outputs.discard();
        return report.code;
    }
    std::string error;
    if (!outputs.commit(error)) return workError(error);
    return 0;
}

#if !defined(_WIN32)
std::string signalText(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV, invalid memory access";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGABRT: return "SIGABRT, abort";
    case SIGFPE: return "SIGFPE, arithmetic exception";
    case SIGILL: return "SIGILL, illegal instruction";
    case SIGTRAP: return "SIGTRAP, trap";
    case SIGKILL: return "SIGKILL";
    default: return "signal " + std::to_string(signal);
    }
}
#else
std::string quoteArgument(const std::string& arg) {
    // The quoting CommandLineToArgvW and the C runtime undo.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') out.append(backslashes * 2 + 1, '\\');
        else out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

std::string exceptionText(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation, 0xC0000005";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow, 0xC00000FD";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction, 0xC000001D";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero, 0xC0000094";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction, 0xC0000096";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error, 0xC0000006";
    case EXCEPTION_BREAKPOINT: return "breakpoint, 0x80000003";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
    }
}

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

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* info) {
    // The code becomes the exit code: no debugger, no dialog.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
        code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
        code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_IN_PAGE_ERROR)
        TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

std::string resultPath(const std::string& token) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + "module-host-" + token + ".result";
}
#endif

std::string hungText(int seconds) {
    return "the module did not finish within " + std::to_string(seconds) + " s (--timeout); stopped it";
}

} // namespace

void setChildToken(const std::string& token) { childToken = token; }

void setIsolationEnabled(bool enabled) { isolationEnabled = enabled; }

void childPhase(const char* what) {
    std::string line = "P";
    report(line.append(what).append("\n"));
}

namespace {

void reportDone(int code) {
    std::string line = "D";
    report(line.append(std::to_string(code)).append("\n"));
}

} // namespace

int runIsolated(const std::string& library, const std::string& command, const std::vector<std::string>& args,
                int timeoutSeconds, OutputSet& outputs, const std::function<int()>& work) {
    std::string error;
    if (!childToken.empty()) {
        // Started again by runIsolated below: do the work, say it is done.
#if defined(_WIN32)
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
        SetUnhandledExceptionFilter(endOnCrash);
        AddVectoredExceptionHandler(0, endOnFault);
        phaseFile = std::fopen(resultPath(childToken).c_str(), "wb");
        if (!phaseFile) return workError("cannot write the result file of the isolated run");
#endif
        outputs.attach(childToken);
        const int code = work();
        std::fflush(nullptr);
        reportDone(code);
        return code;
    }
    const std::string token = uniqueToken();
    if (!outputs.create(token, error)) return usageError(error);
    if (!isolationEnabled) {
        ChildReport done;
        done.done = true;
        done.code = work();
        return finish(done, "", library, outputs);
    }
#if !defined(_WIN32)
    (void)command;
    (void)args;
    int fds[2];
    if (::pipe(fds) != 0) return workError("cannot make a pipe for the isolated run");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return workError("cannot start the isolated run");
    }
    if (child == 0) {
        ::close(fds[0]);
        phaseFd = fds[1];
        std::signal(SIGPIPE, SIG_IGN);
        // Leaves no orphan if the parent is gone.
        ::alarm(static_cast<unsigned>(timeoutSeconds) + 5);
        const int code = work();
        std::fflush(nullptr);
        reportDone(code);
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string stream;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stream.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    const ChildReport result = parseReport(stream);
    std::string ending;
    if (timedOut) ending = hungText(timeoutSeconds);
    else if (WIFSIGNALED(status)) ending = "the module crashed (" + signalText(WTERMSIG(status)) + ")";
    else ending = "the module ended the process (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
    return finish(result, ending, library, outputs);
#else
    const std::string resultFile = resultPath(token);
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string line = quoteArgument(self) + " " + quoteArgument(command);
    for (const auto& arg : args) line.append(" ").append(quoteArgument(arg));
    line += std::string(" ") + kChildOption + " " + quoteArgument(token);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    std::fflush(nullptr);
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        outputs.discard();
        return workError("cannot start the isolated run (Windows error " + std::to_string(GetLastError()) + ")");
    }
    const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000);
    std::string ending;
    if (waited == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        ending = hungText(timeoutSeconds);
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        if (code >= 0xC0000000u || code == 0x80000003u) ending = "the module crashed (" + exceptionText(code) + ")";
        else ending = "the module ended the process (exit code " + std::to_string(code) + ")";
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const ChildReport result = parseReport(readWhole(resultFile));
    DeleteFileA(resultFile.c_str());
    return finish(result, ending, library, outputs);
#endif
}

} // namespace app
