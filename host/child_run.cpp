#include "child_run.h"
#include "crash_trace.h"
#include "thread_start_wait.h"

#include "temporary_files.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CHILD_RUN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHILD_RUN_SANITIZED 1
#endif

namespace offline {

namespace {

/// The hidden first argument of this program started again as a child.
constexpr const char* kChildJobOption = "--child-job";

/// What is kept of the child's report and of what it printed: a child
/// cannot grow this process without bound.
constexpr std::size_t kMaxReportBytes = 64u << 20;
constexpr std::size_t kMaxPrintedBytes = 16u << 10;
constexpr int kPrintedLines = 20;

bool isChild = false;
std::FILE* ownOut = nullptr;
std::FILE* ownErr = nullptr;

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

/// Collects the report and what the child printed as they come.
struct Collector {
    explicit Collector(ChildEnd& end) : end(end) {}
    ChildEnd& end;
    std::string pending;
    std::size_t reportBytes = 0;

    void report(const char* data, std::size_t size) {
        if (end.cut) return;
        reportBytes += size;
        if (reportBytes > kMaxReportBytes) {
            end.cut = true;
            return;
        }
        pending.append(data, size);
        if (!child_framing::decode(pending, end.messages)) end.cut = true;
    }
    void printed(const char* data, std::size_t size) {
        end.printedBytes += size;
        const std::size_t room = kMaxPrintedBytes - std::min(kMaxPrintedBytes, end.printed.size());
        end.printed.append(data, std::min(room, size));
    }
    void finish() {
        if (!pending.empty()) end.cut = true;
    }
};

std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

#if defined(_WIN32)

/// The job of the running child, for the console-control handler.
HANDLE volatile activeJob = nullptr;
HANDLE volatile activeProcess = nullptr;

std::string readFileStart(const std::string& path, std::size_t most, std::uint64_t* size) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        std::uint64_t total = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            total += n;
            if (text.size() < most) text.append(chunk, std::min(n, most - text.size()));
        }
        std::fclose(file);
        if (size) *size = total;
    }
    return text;
}

LONG WINAPI endOnUnhandled(EXCEPTION_POINTERS* info) {
    traceCrash(info);
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
    // Faults only, not the C++ runtime's exceptions or debug output.
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
        code == EXCEPTION_ILLEGAL_INSTRUCTION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
        code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_IN_PAGE_ERROR ||
        code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED) {
        traceCrash(info);
        TerminateProcess(GetCurrentProcess(), code);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI onConsoleControl(DWORD event) {
    // Runs on a thread of its own that has started by now; this thread ends
    // the process, past exit()'s wait, so it waits for any other thread
    // still starting (a second interrupt's) itself.
    if (HANDLE job = activeJob) TerminateJobObject(job, 1);
    if (HANDLE process = activeProcess) WaitForSingleObject(process, 2000);
    removeTemporariesNow();
    waitForThreadStarts();
    ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 128 + 2 : 128 + 1);
    return TRUE;
}

/// An inheritable copy of one of this process's standard handles, or null.
HANDLE inheritableCopy(DWORD which) {
    HANDLE original = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (original == nullptr || original == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

ChildEnd runWindows(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits) {
    ChildEnd end;
    end.timeoutSeconds = limits.timeoutSeconds;
    end.memoryMiB = limits.memoryMiB;
    const std::string self = selfProgramPath();
    // The report and the child's own output go to files made exclusively
    // here: a child's writes then never wait for a reader.
    char folder[MAX_PATH], report[MAX_PATH], printed[MAX_PATH];
    if (self.empty() || !GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, "mhc", 0, report)) {
        end.error = "no program path or temporary file";
        return end;
    }
    if (!GetTempFileNameA(folder, "mho", 0, printed)) {
        DeleteFileA(report);
        end.error = "no temporary file";
        return end;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE capture = CreateFileA(printed, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    HANDLE out = inheritableCopy(STD_OUTPUT_HANDLE), err = inheritableCopy(STD_ERROR_HANDLE);
    auto release = [&] {
        if (capture != INVALID_HANDLE_VALUE) CloseHandle(capture);
        if (out) CloseHandle(out);
        if (err) CloseHandle(err);
        capture = INVALID_HANDLE_VALUE;
        out = err = nullptr;
    };
    auto removeFiles = [&] {
        DeleteFileA(report);
        DeleteFileA(printed);
    };
    if (capture == INVALID_HANDLE_VALUE) {
        release();
        removeFiles();
        end.error = "no file for the child's output";
        return end;
    }
    std::string command = windowsQuoted(self);
    for (const std::string& arg :
         {std::string(kChildJobOption), std::string(job.name), std::string(report),
          std::to_string(reinterpret_cast<std::uintptr_t>(out)), std::to_string(reinterpret_cast<std::uintptr_t>(err))})
        command.append(" ").append(windowsQuoted(arg));
    for (const auto& arg : args) command.append(" ").append(windowsQuoted(arg));
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = capture;
    startup.hStdError = capture;
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    // Suspended until it is in the job, so nothing it starts escapes.
    HANDLE group = CreateJobObjectA(nullptr, nullptr);
    if (!group || !CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                                  &startup, &process)) {
        end.error = "Windows error " + std::to_string(GetLastError());
        if (group) CloseHandle(group);
        release();
        removeFiles();
        return end;
    }
    release();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (limits.memoryMiB > 0) {
        // Enforced by Windows; Wine accepts it but does not, so the loop
        // below also watches the working set.
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(std::min<std::uint64_t>(limits.memoryMiB << 20, SIZE_MAX));
    }
    if (!SetInformationJobObject(group, JobObjectExtendedLimitInformation, &info, sizeof info) ||
        !AssignProcessToJobObject(group, process.hProcess)) {
        end.error = "no job object (Windows error " + std::to_string(GetLastError()) + ")";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(group);
        removeFiles();
        return end;
    }
    activeProcess = process.hProcess;
    activeJob = group;
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeoutSeconds);
    for (;;) {
        if (WaitForSingleObject(process.hProcess, 10) != WAIT_TIMEOUT) break;
        if (limits.memoryMiB > 0) {
            PROCESS_MEMORY_COUNTERS counters{};
            counters.cb = sizeof counters;
            if (GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters) &&
                mib(counters.WorkingSetSize) >= limits.memoryMiB) {
                end.how = ChildEnd::How::OutOfMemory;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            end.how = ChildEnd::How::TimedOut;
            break;
        }
    }
    // Whatever the child started ends with it.
    TerminateJobObject(group, 1);
    WaitForSingleObject(process.hProcess, 5000);
    if (end.how == ChildEnd::How::NotStarted) {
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
    activeJob = nullptr;
    activeProcess = nullptr;
    CloseHandle(group);
    CloseHandle(process.hProcess);
    Collector collect(end);
    std::uint64_t reportSize = 0;
    const std::string stream = readFileStart(report, kMaxReportBytes + 1, &reportSize);
    collect.report(stream.data(), stream.size());
    collect.finish();
    end.printed = readFileStart(printed, kMaxPrintedBytes, &end.printedBytes);
    removeFiles();
    return end;
}

#else

/// The running child, for the signal handlers; 0 when none runs.
volatile sig_atomic_t activeChild = 0;
/// The interrupt that came while a child ran; its run ends the program.
volatile sig_atomic_t interrupted = 0;

[[noreturn]] void exitInterrupted(int signal) {
    removeTemporariesNow();
    ::_exit(128 + signal);
}

void onInterrupt(int signal) {
    interrupted = signal;
    if (const pid_t child = activeChild) {
        // The run's loop ends the rest of the tree and the program.
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        return;
    }
    exitInterrupted(signal);
}

/// Decimal digits of value into text (at least 24 bytes), without allocating.
void formatNumber(long value, char* text) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long rest = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    int at = 0;
    if (negative) text[at++] = '-';
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
}

struct ProcessEntry {
    pid_t pid, parent;
    bool zombie;
};

/// Every process, with its parent, from /proc.
std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    DIR* folder = ::opendir("/proc");
    if (!folder) return table;
    while (const dirent* entry = ::readdir(folder)) {
        char* stop = nullptr;
        const long pid = std::strtol(entry->d_name, &stop, 10);
        if (pid <= 0 || *stop != '\0') continue;
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // "pid (name) state parent ...": the name may hold anything.
        const char* close = std::strrchr(text, ')');
        if (!close || close[1] != ' ') continue;
        char state = close[2];
        const long parent = std::strtol(close + 3, nullptr, 10);
        table.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state == 'Z'});
    }
    ::closedir(folder);
    return table;
}

/// This process's children now; those are not the run's.
std::vector<pid_t> currentChildren() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : processTable())
        if (entry.parent == self) children.push_back(entry.pid);
    return children;
}

/// Ends every descendant of this process but those under the children in
/// keep, and reaps those that became its children: what the run's child
/// started, also what left its group or was re-parented here.
void endDescendants(const std::vector<pid_t>& keep) {
    const pid_t self = ::getpid();
    for (int round = 0; round < 200; ++round) {
        const auto table = processTable();
        std::vector<pid_t> tree{self}, found;
        for (std::size_t at = 0; at < tree.size(); ++at)
            for (const auto& entry : table) {
                if (entry.parent != tree[at]) continue;
                if (tree[at] == self && std::find(keep.begin(), keep.end(), entry.pid) != keep.end()) continue;
                tree.push_back(entry.pid);
                found.push_back(entry.pid);
            }
        bool alive = false;
        for (const pid_t pid : found) {
            const auto entry = std::find_if(table.begin(), table.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
            if (!entry->zombie) {
                ::kill(pid, SIGKILL);
                alive = true;
            }
            if (entry->parent == self) ::waitpid(pid, nullptr, WNOHANG);
        }
        if (found.empty()) return;
        if (alive || round > 0) ::usleep(2000);
    }
}

/// Reads what is there into collect; false at the end of the stream.
template <class Take>
bool drain(int fd, Take&& take) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            take(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::uint64_t residentBytes(pid_t pid) {
    char path[64], text[128];
    std::snprintf(path, sizeof path, "/proc/%ld/statm", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void resetInterruptsInChild() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

ChildEnd runPosix(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits) {
    ChildEnd end;
    end.timeoutSeconds = limits.timeoutSeconds;
    end.memoryMiB = limits.memoryMiB;
    const std::string self = job.fresh ? selfProgramPath() : std::string();
    if (job.fresh && self.empty()) {
        end.error = "this program's path is unknown";
        return end;
    }
#if defined(__linux__)
    // What the child's processes leave behind comes here, to be ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    int report[2], capture[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        end.error = std::string("no pipe: ") + std::strerror(errno);
        return end;
    }
    if (::pipe2(capture, O_CLOEXEC) != 0) {
        end.error = std::string("no pipe: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return end;
    }
    const std::vector<pid_t> keep = currentChildren();
    // Made before the fork: the child allocates nothing before it executes.
    // The three numbers are the channels', set in the child.
    char numbers[3][24] = {};
    std::vector<std::string> argStore{self, kChildJobOption, job.name};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::size_t i = 0; i < argStore.size(); ++i) {
        argv.push_back(argStore[i].data());
        if (i == 2)
            for (auto& number : numbers) argv.push_back(number);
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        end.error = std::string("no fork: ") + std::strerror(errno);
        for (const int fd : {report[0], report[1], capture[0], capture[1]}) ::close(fd);
        return end;
    }
    if (child == 0) {
        // A group of its own, so a stop takes what it started along; it dies
        // with its parent, and after the limit if it misses the parent's stop.
        ::setpgid(0, 0);
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) ::_exit(1);
        resetInterruptsInChild();
        ::alarm(static_cast<unsigned>(limits.timeoutSeconds) + 5);
        ::close(report[0]);
        ::close(capture[0]);
        // A broken report becomes a failed write, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        // This program's own output keeps the parent's streams; the
        // module's goes to the capture.
        const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3), err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ::dup2(capture[1], 1);
        ::dup2(capture[1], 2);
        ::close(capture[1]);
        if (job.fresh) {
            formatNumber(report[1], numbers[0]);
            formatNumber(out, numbers[1]);
            formatNumber(err, numbers[2]);
            for (const int fd : {report[1], out, err}) ::fcntl(fd, F_SETFD, 0);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        isChild = true;
        reportFd = report[1];
        ownOut = out >= 0 ? ::fdopen(out, "w") : nullptr;
        ownErr = err >= 0 ? ::fdopen(err, "w") : nullptr;
        if (ownErr) std::setvbuf(ownErr, nullptr, _IONBF, 0);
        installCrashTrace();
        const int code = job.run(args);
        std::fflush(nullptr);
        ::_exit(code);
    }
    activeChild = child;
    ::close(report[1]);
    ::close(capture[1]);
    for (const int fd : {report[0], capture[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Collector collect(end);
    auto takeReport = [&](const char* data, std::size_t size) { collect.report(data, size); };
    auto takePrinted = [&](const char* data, std::size_t size) { collect.printed(data, size); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeoutSeconds);
    bool reportOpen = true, captureOpen = true;
    int status = 0;
    bool reaped = false;
    auto stop = [&] {
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        reaped = true;
    };
    for (;;) {
        pollfd fds[2] = {{reportOpen ? report[0] : -1, POLLIN, 0}, {captureOpen ? capture[0] : -1, POLLIN, 0}};
        ::poll(fds, 2, 10);
        // The child's end first: what it wrote before it is read below.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            reaped = true;
            break;
        }
        if (interrupted) {
            stop();
            break;
        }
        if (done < 0 && errno != EINTR) {
            end.error = std::string("lost the child: ") + std::strerror(errno);
            stop();
            break;
        }
        if (reportOpen && (fds[0].revents & (POLLIN | POLLHUP))) reportOpen = drain(report[0], takeReport);
        if (captureOpen && (fds[1].revents & (POLLIN | POLLHUP))) captureOpen = drain(capture[0], takePrinted);
        if (limits.memoryMiB > 0 && mib(residentBytes(child)) >= limits.memoryMiB) {
            end.how = ChildEnd::How::OutOfMemory;
            stop();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            end.how = ChildEnd::How::TimedOut;
            stop();
            break;
        }
    }
    (void)reaped;
    endDescendants(keep);
    activeChild = 0;
    // Every writer has ended: the rest of the report and of the output.
    if (reportOpen) drain(report[0], takeReport);
    if (captureOpen) drain(capture[0], takePrinted);
    ::close(report[0]);
    ::close(capture[0]);
    collect.finish();
    if (interrupted) exitInterrupted(interrupted);
    if (!end.error.empty()) {
        end.how = ChildEnd::How::NotStarted;
        return end;
    }
    if (end.how != ChildEnd::How::NotStarted) return end;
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

bool isTagCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

} // namespace

namespace child_framing {

constexpr std::size_t kMaxHeader = 1024;
constexpr std::size_t kMaxFields = 64;

std::string encode(const std::string& tag, const std::vector<std::string>& fields) {
    std::string out = tag;
    for (const auto& field : fields) out.append(" ").append(std::to_string(field.size()));
    out += '\n';
    for (const auto& field : fields) out += field;
    return out;
}

bool decode(std::string& stream, std::vector<ChildMessage>& into) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t newline = stream.find('\n', at);
        if (newline == std::string::npos) {
            if (stream.size() - at > kMaxHeader) return false;
            break;
        }
        if (newline - at > kMaxHeader) return false;
        ChildMessage message;
        std::vector<std::size_t> lengths;
        std::size_t i = at;
        while (i < newline && isTagCharacter(stream[i])) message.tag += stream[i++];
        if (message.tag.empty()) return false;
        while (i < newline) {
            if (stream[i] != ' ' || lengths.size() == kMaxFields) return false;
            std::size_t length = 0, digits = 0;
            for (++i; i < newline && stream[i] >= '0' && stream[i] <= '9'; ++i, ++digits) {
                if (length > kMaxReportBytes) return false;
                length = length * 10 + static_cast<std::size_t>(stream[i] - '0');
            }
            if (digits == 0 || length > kMaxReportBytes) return false;
            lengths.push_back(length);
        }
        std::size_t total = 0;
        for (const std::size_t length : lengths) total += length;
        if (stream.size() - (newline + 1) < total) break;
        std::size_t field = newline + 1;
        for (const std::size_t length : lengths) {
            message.fields.push_back(stream.substr(field, length));
            field += length;
        }
        into.push_back(std::move(message));
        at = field;
    }
    stream.erase(0, at);
    return true;
}

} // namespace child_framing

const ChildMessage* ChildEnd::last(const std::string& tag) const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->tag == tag) return &*it;
    return nullptr;
}

std::uint64_t defaultMemoryLimitMiB() {
#if defined(CHILD_RUN_SANITIZED)
    return 0;
#else
    return 2048;
#endif
}

std::string describeEnd(const ChildEnd& end) {
    switch (end.how) {
    case ChildEnd::How::Exited: return "ended the process (exit code " + std::to_string(end.exitCode) + ")";
    case ChildEnd::How::Crashed:
        return "crashed (" + faultText(end.fault) + (end.crashedAt.empty() ? "" : ", at " + end.crashedAt) + ")";
    case ChildEnd::How::TimedOut:
        return "did not finish within " + std::to_string(end.timeoutSeconds) + " s; stopped it";
    case ChildEnd::How::OutOfMemory: return "used more than " + std::to_string(end.memoryMiB) + " MiB; stopped it";
    case ChildEnd::How::NotStarted: break;
    }
    return "could not be started (" + end.error + ")";
}

std::string describePrinted(const ChildEnd& end, const std::string& during) {
    if (end.printedBytes == 0) return {};
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < end.printed.size() && static_cast<int>(lines.size()) < kPrintedLines) {
        std::size_t stop = end.printed.find('\n', start);
        if (stop == std::string::npos) stop = end.printed.size();
        std::string line = end.printed.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Shown, not obeyed: no control character reaches the terminal.
        std::string shown;
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
                shown += escaped;
            } else {
                shown += c;
            }
        }
        lines.push_back(shown);
        start = stop + 1;
    }
    std::string text = "module-host: the module printed " + std::to_string(end.printedBytes) +
                       " bytes" + during +
                       " on its stdout and stderr, which are not module-host's output";
    const bool all = end.printedBytes == end.printed.size() && start >= end.printed.size();
    text += all ? ":\n" : "; the first lines:\n";
    for (const auto& line : lines) text += "  module| " + line + "\n";
    if (!all) text += "  module| ...\n";
    return text;
}

ChildEnd runChild(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits) {
#if defined(_WIN32)
    ChildEnd end = runWindows(job, args, limits);
#else
    ChildEnd end = runPosix(job, args, limits);
#endif
    explainCrash(end);
    return end;
}

bool serveChildJob(int argc, char** argv, const std::vector<const ChildJob*>& jobs, int& code) {
    if (argc < 2 || std::strcmp(argv[1], kChildJobOption) != 0) return false;
    code = 2;
    if (argc < 6) {
        std::fprintf(stderr, "module-host: %s needs a job and its channels\n", kChildJobOption);
        return true;
    }
    const ChildJob* job = nullptr;
    for (const ChildJob* known : jobs)
        if (std::strcmp(known->name, argv[2]) == 0) job = known;
    if (!job) {
        std::fprintf(stderr, "module-host: unknown child job '%s'\n", argv[2]);
        return true;
    }
    char* stop = nullptr;
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnUnhandled);
    AddVectoredExceptionHandler(0, endOnFault);
    reportFile = std::fopen(argv[3], "wb");
    auto stream = [&](const char* text) -> std::FILE* {
        const unsigned long long handle = std::strtoull(text, &stop, 10);
        if (*stop != '\0' || handle == 0) return std::fopen("NUL", "wb");
        const int fd = _open_osfhandle(static_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        return fd < 0 ? nullptr : _fdopen(fd, "wb");
    };
#else
    auto number = [&](const char* text) {
        const long fd = std::strtol(text, &stop, 10);
        return *stop != '\0' || fd < 0 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0 ? -1 : static_cast<int>(fd);
    };
    reportFd = number(argv[3]);
    if (reportFd >= 0) ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    auto stream = [&](const char* text) -> std::FILE* {
        const int fd = number(text);
        if (fd < 0) return nullptr;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return ::fdopen(fd, "w");
    };
#endif
    ownOut = stream(argv[4]);
    ownErr = stream(argv[5]);
#if defined(_WIN32)
    const bool usable = reportFile && ownOut && ownErr;
#else
    const bool usable = reportFd >= 0 && ownOut && ownErr;
#endif
    if (!usable) {
        std::fprintf(stderr, "module-host: the child's channels are unusable\n");
        return true;
    }
    std::setvbuf(ownErr, nullptr, _IONBF, 0);
    isChild = true;
    installCrashTrace();
    code = job->run(std::vector<std::string>(argv + 6, argv + argc));
    std::fflush(nullptr);
    return true;
}

bool childSend(const std::string& tag, const std::vector<std::string>& fields) {
    const std::string text = child_framing::encode(tag, fields);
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

bool inChild() { return isChild; }

std::FILE* programOut() { return ownOut ? ownOut : stdout; }
std::FILE* programErr() { return ownErr ? ownErr : stderr; }

void stopOnInterrupts() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the run's wait sees the interrupt at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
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
