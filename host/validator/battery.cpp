// Runs each group in a child process: fork natively, the program itself
// started again on Windows (there is no fork there).
#include "validator.h"

#include "host/module_library.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace validator {

namespace {

template <typename Test>
int countOf(const std::vector<CheckResult>& results, Test test) {
    return static_cast<int>(std::count_if(results.begin(), results.end(), test));
}

} // namespace

int Report::passed() const { return countOf(results, [](const CheckResult& r) { return r.outcome == Outcome::Passed; }); }
int Report::failed() const { return countOf(results, [](const CheckResult& r) { return r.failed(); }); }
int Report::warnings() const { return countOf(results, [](const CheckResult& r) { return r.warned(); }); }
int Report::notes() const { return countOf(results, [](const CheckResult& r) { return r.noted(); }); }
int Report::skipped() const { return countOf(results, [](const CheckResult& r) { return r.outcome == Outcome::Skipped; }); }
bool Report::failing() const { return failed() > 0 || (options.strict && warnings() > 0); }

namespace {

// One line per record: "L" once the library is loaded ("X\treason" when it
// cannot be), "B\tseverity\tcheck" before a check,
// "R\toutcome\tseverity\tseconds\tcheck\tdetail" after (outcome P passed,
// S skipped or X a finding; severity F, W or N), "E" when the group is done.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

char severityCode(Severity severity) {
    return severity == Severity::Failure ? 'F' : severity == Severity::Warning ? 'W' : 'N';
}
Severity severityOf(const std::string& code) {
    return code == "W" ? Severity::Warning : code == "N" ? Severity::Note : Severity::Failure;
}

std::string encodeBegin(const std::string& check, Severity severity) {
    return std::string("B\t") + severityCode(severity) + "\t" + escape(check) + "\n";
}

const char* const kLoadedLine = "L\n";
const char* const kEndLine = "E\n";
std::string encodeLoadError(const std::string& error) { return "X\t" + escape(error) + "\n"; }

std::string encodeResult(const CheckResult& result) {
    const char code = result.outcome == Outcome::Passed ? 'P' : result.outcome == Outcome::Skipped ? 'S' : 'X';
    return std::string("R\t") + code + "\t" + severityCode(result.severity) + "\t" + std::to_string(result.seconds) +
           "\t" + escape(result.check) + "\t" + escape(result.detail) + "\n";
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return parts;
        start = tab + 1;
    }
}

/// What a group's process said about the library and its own end.
struct GroupEnd {
    bool loaded = false, ended = false;
    std::string loadError;
};

/// Turns a child's lines and its end into results. A group counts as run
/// only when its end line came: a process that exits, crashes, hangs or
/// loses its report before that fails the group, named as such.
GroupEnd collect(const std::string& group, const std::string& stream, const std::string& ending,
                 std::vector<CheckResult>& results) {
    GroupEnd end;
    std::string running;
    Severity runningSeverity = Severity::Failure;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t stop = stream.find('\n', start);
        if (stop == std::string::npos) break; // a line cut short by a crash
        const auto parts = fields(stream.substr(start, stop - start));
        start = stop + 1;
        if (parts.size() == 1 && parts[0] == "L") {
            end.loaded = true;
        } else if (parts.size() == 2 && parts[0] == "X") {
            end.loadError = unescape(parts[1]);
        } else if (parts.size() == 1 && parts[0] == "E") {
            end.ended = true;
        } else if (parts.size() == 3 && parts[0] == "B") {
            runningSeverity = severityOf(parts[1]);
            running = unescape(parts[2]);
        } else if (parts.size() == 6 && parts[0] == "R") {
            CheckResult result;
            result.group = group;
            result.outcome = parts[1] == "P" ? Outcome::Passed : parts[1] == "S" ? Outcome::Skipped : Outcome::Found;
            result.severity = severityOf(parts[2]);
            result.seconds = std::atof(parts[3].c_str());
            result.check = unescape(parts[4]);
            result.detail = unescape(parts[5]);
            results.push_back(result);
            running.clear();
        }
    }
    if (!end.loadError.empty() || (end.ended && ending.empty())) return end;
    // The group did not run to its end: a failure, except that a crash or
    // hang during a check is that check's finding, at its severity.
    CheckResult result;
    result.group = group;
    result.outcome = Outcome::Found;
    result.severity = end.loaded && !running.empty() && !ending.empty() ? runningSeverity : Severity::Failure;
    if (!end.loaded) {
        result.check = "(loading the library)";
        result.detail = (ending.empty() ? std::string("the group's process ended") : ending) +
                        " while loading the library; the group did not run";
    } else {
        result.check = running.empty() ? "(group)" : running;
        const std::string why = !ending.empty() ? ending
                                : end.ended      ? std::string("the group's process failed at its end")
                                                 : std::string("the group's process ended (exit code 0) without its "
                                                               "result; its report was cut short");
        result.detail = why + (running.empty() && !end.ended ? "; the group's remaining checks did not report"
                               : running.empty()             ? ""
                                                             : "; the group's later checks did not run");
    }
    results.push_back(result);
    return end;
}

/// The group in this process, its lines through write.
template <class Write>
void runGroupReporting(const std::string& group, const std::string& libraryPath, const Options& options,
                       Write&& write) {
    std::string error;
    const auto library = offline::ModuleLibrary::load(libraryPath, error);
    if (!library) {
        write(encodeLoadError(error));
        return;
    }
    write(kLoadedLine);
    struct LineSink : Sink {
        Write& write;
        explicit LineSink(Write& write) : write(write) {}
        void begin(const std::string& check, Severity severity) override { write(encodeBegin(check, severity)); }
        void result(const CheckResult& result) override { write(encodeResult(result)); }
    } sink(write);
    runGroup(group, library->mainEntry(), options, sink);
    write(kEndLine);
}

#if !defined(_WIN32)

/// Writes all of text; false when the pipe is broken.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGTRAP: return "SIGTRAP (trap)";
    case SIGKILL: return "SIGKILL";
    case SIGALRM: return "SIGALRM (time limit)";
    default: return "signal " + std::to_string(signal);
    }
}

GroupEnd runIsolated(const std::string& group, const std::string& libraryPath, const Options& options,
                     std::vector<CheckResult>& results) {
    int fds[2];
    if (pipe(fds) != 0) return collect(group, "", "could not make a pipe for the group's process", results);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return collect(group, "", "could not start the group's process", results);
    }
    if (child == 0) {
        close(fds[0]);
        std::signal(SIGPIPE, SIG_IGN);
        alarm(static_cast<unsigned>(options.timeoutSeconds) + 5); // in case the parent is gone
        bool broken = false;
        runGroupReporting(group, libraryPath, options,
                          [&](const std::string& text) { broken = broken || !writeAll(fds[1], text); });
        close(fds[1]);
        _exit(broken ? 3 : 0);
    }
    close(fds[1]);
    std::string stream;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        stream.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    std::string ending;
    if (timedOut)
        ending = "hung: no end within " + std::to_string(options.timeoutSeconds) + " s, killed";
    else if (WIFSIGNALED(status))
        ending = "crashed: " + signalName(WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        ending = "the group's process exited with code " + std::to_string(WEXITSTATUS(status));
    return collect(group, stream, ending, results);
}

#else

std::string quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

std::string exceptionName(DWORD code) {
    char text[64];
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation (0xC0000005)";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow (0xC00000FD)";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction (0xC000001D)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero (0xC0000094)";
    case EXCEPTION_BREAKPOINT: return "breakpoint (0x80000003)";
    default:
        std::snprintf(text, sizeof text, "exit code 0x%08lX", static_cast<unsigned long>(code));
        return text;
    }
}

std::string readFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
        std::fclose(file);
    }
    return text;
}

GroupEnd runIsolated(const std::string& group, const Options& options, const std::string& selfPath,
                     const std::vector<std::string>& childArgs, std::vector<CheckResult>& results) {
    char folder[MAX_PATH], file[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "val", 0, file);
    std::string command = quote(selfPath);
    for (const auto& arg : childArgs) command.append(" ").append(quote(arg));
    command += " --run-group " + quote(group) + " --result-file " + quote(file);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    std::fflush(nullptr);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        const GroupEnd end = collect(group, "", "could not start the group's process (Windows error " + std::to_string(GetLastError()) + ")", results);
        DeleteFileA(file);
        return end;
    }
    const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeoutSeconds) * 1000);
    std::string ending;
    if (waited == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        ending = "hung: no end within " + std::to_string(options.timeoutSeconds) + " s, killed";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        if (code >= 0xC0000000u || code == 0x80000003u) ending = "crashed: " + exceptionName(code);
        else if (code != 0) ending = "the group's process exited with code " + std::to_string(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    const GroupEnd end = collect(group, readFile(file), ending, results);
    DeleteFileA(file);
    return end;
}

LONG WINAPI endOnCrash(EXCEPTION_POINTERS* info) {
    // The code becomes the exit code: no debugger, no dialog.
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    // Faults only, not the C++ runtime's exceptions or debug output.
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
        code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
        code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED)
        TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

#endif

bool selected(const std::string& group, const Options& options) {
    auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), group) != list.end(); };
    if (!options.only.empty() && !in(options.only)) return false;
    return !in(options.skip);
}

} // namespace

std::vector<std::string> plannedGroups(const Options& options) {
    std::vector<std::string> groups;
    for (const auto& group : groupNames())
        if (selected(group, options)) groups.push_back(group);
    return groups;
}

Report runBattery(const std::string& libraryPath, const Options& options, const std::string& selfPath,
                  const std::vector<std::string>& childArgs) {
    Report report;
    report.library = libraryPath;
    report.options = options;
    std::string unloaded; // the group whose process ended while loading the library
    for (const auto& group : plannedGroups(options)) {
        if (!unloaded.empty()) {
            CheckResult skipped;
            skipped.group = group;
            skipped.check = "(group)";
            skipped.outcome = Outcome::Skipped;
            skipped.detail = "not run: loading the library failed in group " + unloaded;
            report.results.push_back(skipped);
            continue;
        }
#if defined(_WIN32)
        const GroupEnd end = runIsolated(group, options, selfPath, childArgs, report.results);
#else
        (void)selfPath;
        (void)childArgs;
        const GroupEnd end = runIsolated(group, libraryPath, options, report.results);
#endif
        if (!end.loadError.empty()) {
            report.loadError = end.loadError;
            return report;
        }
        if (!end.loaded) unloaded = group;
    }
    return report;
}

int runGroupChild(const std::string& group, const std::string& libraryPath, const Options& options,
                  const std::string& resultFile) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnCrash);
    AddVectoredExceptionHandler(0, endOnFault);
    std::FILE* file = std::fopen(resultFile.c_str(), "wb");
    if (!file) return 3;
    bool broken = false;
    runGroupReporting(group, libraryPath, options, [&](const std::string& text) {
        broken = broken || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0;
    });
    return std::fclose(file) == 0 && !broken ? 0 : 3;
#else
    (void)group;
    (void)libraryPath;
    (void)options;
    (void)resultFile;
    return 2;
#endif
}

} // namespace validator
