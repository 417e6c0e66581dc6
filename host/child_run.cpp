#include "child_run.h"
#include "crash_trace.h"
#include "own_memory.h"
#include "printable_text.h"
#include "thread_start_wait.h"

#include "temporary_files.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#include <ntsecapi.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#else
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
/// The child's resident size before the library loads; taken by child_run
/// itself, never handed to the caller.
constexpr const char* kBaselineTag = "memory-base";

/// In a child: the run's nonce and where its report goes.
std::string channelNonce;
#if defined(_WIN32)
HANDLE reportPipe = nullptr;
#else
int reportFd = -1;
#endif

/// 128 random bits in hex, new for every run.
std::string freshNonce() {
    std::uint32_t words[4] = {};
#if defined(_WIN32)
    RtlGenRandom(words, sizeof words);
#else
    std::random_device device;
    for (auto& word : words) word = device();
#endif
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
    return text;
}

/// What the child is told before its job runs: the nonce, where its report
/// goes, and the job's arguments, each argument after its length.
std::string setupText(const std::string& nonce, const std::string& channel, const std::vector<std::string>& args) {
    std::string text = nonce + "\n" + channel + "\n" + std::to_string(args.size()) + "\n";
    for (const auto& arg : args) text.append(std::to_string(arg.size())).append("\n").append(arg);
    return text;
}

bool readSetup(const std::string& text, std::string& nonce, std::string& channel, std::vector<std::string>& args) {
    std::size_t at = 0;
    auto line = [&](std::string& into) {
        const std::size_t stop = text.find('\n', at);
        if (stop == std::string::npos) return false;
        into = text.substr(at, stop - at);
        at = stop + 1;
        return true;
    };
    auto number = [&](std::size_t& into) {
        std::string digits;
        if (!line(digits) || digits.empty() || digits.size() > 12) return false;
        into = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            into = into * 10 + static_cast<std::size_t>(c - '0');
        }
        return true;
    };
    std::size_t count = 0;
    if (!line(nonce) || nonce.size() != 32 || !line(channel) || !number(count)) return false;
    args.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (!number(length) || text.size() - at < length) return false;
        args.push_back(text.substr(at, length));
        at += length;
    }
    return at == text.size();
}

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

/// Collects the report and what the child printed as they come. A message
/// that is not sealed with the run's nonce, or bytes that are no message,
/// end the report: nothing on it can be believed then.
struct Collector {
    Collector(ChildEnd& end, std::string nonce, const std::function<bool(ChildMessage&&)>* onMessage)
        : end(end), nonce(std::move(nonce)), onMessage(onMessage) {}
    ChildEnd& end;
    std::string nonce;
    const std::function<bool(ChildMessage&&)>* onMessage;
    std::string pending;
    std::size_t keptBytes = 0;
    /// The child's first memory baseline, in bytes; until it comes no
    /// module code has run.
    bool haveBaseline = false;
    std::uint64_t baseline = 0, basePrivate = 0;
    /// The most module-host's own work in the child has held above the
    /// baseline, as the child last told it.
    std::uint64_t own = 0;

    void tampered() {
        end.tampered = true;
        end.messages.clear();
        pending.clear();
    }
    void report(const char* data, std::size_t size) {
        if (end.cut || end.tampered || end.stopped) return;
        pending.append(data, size);
        std::vector<ChildMessage> got;
        if (!child_framing::decode(pending, got)) return tampered();
        // Not one whole message within the bound: never the child's own.
        if (pending.size() > kMaxReportBytes) return tampered();
        for (auto& message : got) {
            if (!child_framing::unseal(nonce, message)) return tampered();
            if (message.tag == kBaselineTag) {
                if (!haveBaseline && !message.fields.empty()) {
                    haveBaseline = true;
                    baseline = std::strtoull(message.fields[0].c_str(), nullptr, 10);
                    if (message.fields.size() > 1) basePrivate = std::strtoull(message.fields[1].c_str(), nullptr, 10);
                }
                continue;
            }
            if (message.tag == kOwnBytesTag) {
                if (!message.fields.empty()) own = std::max<std::uint64_t>(own, std::strtoull(message.fields[0].c_str(), nullptr, 10));
                continue;
            }
            // A crash's frames are for explainCrash, which reads them from messages.
            if (onMessage && message.tag != kCrashReportTag) {
                if (!end.stopped && !(*onMessage)(std::move(message))) end.stopped = true;
                continue;
            }
            for (const auto& field : message.fields) keptBytes += field.size();
            if (keptBytes > kMaxReportBytes) {
                end.cut = true;
                return;
            }
            end.messages.push_back(std::move(message));
        }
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

/// Whether a resident size passes the limit, counted above the baseline
/// and module-host's own work. The size must be read before the report is
/// drained: the child tells of its own memory before it touches it.
bool overLimit(const Collector& collect, std::uint64_t resident, std::uint64_t limitMiB) {
    const std::uint64_t allowed = collect.baseline + collect.own;
    return limitMiB > 0 && collect.haveBaseline && resident > allowed && mib(resident - allowed) >= limitMiB;
}

#if defined(_WIN32)

/// Room in the job's limit above the child's own work as last told: the
/// child allocates before the parent raises the limit.
constexpr std::uint64_t kJobRoom = 64u << 20;

/// The job of the running child, for the console-control handler.
HANDLE volatile activeJob = nullptr;
HANDLE volatile activeProcess = nullptr;
/// Set by the handler before it ends the child: the run that sees its
/// child gone then leaves the ending to the handler, and says nothing.
volatile LONG interrupting = 0;
/// Held while a child is made and put in its job, and by the handler while
/// it takes the running one: no child is made after the handler looked,
/// to stay suspended outside every job.
SRWLOCK childLock = SRWLOCK_INIT;

/// Once the handler has run, the ending is its own: this thread waits.
void leaveToInterrupt() {
    while (interrupting) Sleep(1000);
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
    AcquireSRWLockExclusive(&childLock);
    InterlockedExchange(&interrupting, 1);
    HANDLE job = activeJob, process = activeProcess;
    ReleaseSRWLockExclusive(&childLock);
    if (job) TerminateJobObject(job, 1);
    if (process) WaitForSingleObject(process, 2000);
    removeTemporariesNow();
    waitForThreadStarts();
    ExitProcess(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 128 + 2 : 128 + 1);
    return TRUE;
}

/// Writes all of text into handle; false when the reader has gone.
bool writeAll(HANDLE handle, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!WriteFile(handle, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    return true;
}

/// What is waiting in the pipe, into take; false once no writer is left.
template <class Take>
bool drainPipe(HANDLE pipe, Take&& take) {
    char chunk[65536];
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
        if (waiting == 0) return true;
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, std::min<DWORD>(waiting, sizeof chunk), &got, nullptr) || got == 0) return false;
        take(chunk, got);
    }
}

ChildEnd runWindows(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits,
                    const std::function<bool(ChildMessage&&)>* onMessage) {
    ChildEnd end;
    end.timeoutSeconds = limits.timeoutSeconds;
    end.memoryMiB = limits.memoryMiB;
    const std::string self = selfProgramPath();
    if (self.empty()) {
        end.error = "this program's path is unknown";
        return end;
    }
    // The set-up arrives on the child's stdin; the report leaves on a pipe
    // whose handle it inherits and is told of in the set-up; what it prints
    // goes to a pipe read as it comes, kept to the same bound as natively.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE setupRead = nullptr, setupWrite = nullptr, reportRead = nullptr, reportWrite = nullptr;
    HANDLE captureRead = nullptr, capture = nullptr;
    const bool piped = CreatePipe(&setupRead, &setupWrite, &inherit, 0) &&
                       CreatePipe(&reportRead, &reportWrite, &inherit, 1u << 20) &&
                       CreatePipe(&captureRead, &capture, &inherit, 1u << 20) &&
                       SetHandleInformation(setupWrite, HANDLE_FLAG_INHERIT, 0) &&
                       SetHandleInformation(reportRead, HANDLE_FLAG_INHERIT, 0) &&
                       SetHandleInformation(captureRead, HANDLE_FLAG_INHERIT, 0);
    auto closeChildEnds = [&] {
        for (HANDLE* handle : {&capture, &setupRead, &reportWrite})
            if (*handle) CloseHandle(*handle), *handle = nullptr;
    };
    auto closeOwnEnds = [&] {
        for (HANDLE* handle : {&setupWrite, &reportRead, &captureRead})
            if (*handle) CloseHandle(*handle), *handle = nullptr;
    };
    if (!piped) {
        closeChildEnds();
        closeOwnEnds();
        end.error = "no pipe for the child (Windows error " + std::to_string(GetLastError()) + ")";
        return end;
    }
    std::string command = windowsQuoted(self) + " " + windowsQuoted(kChildJobOption) + " " + windowsQuoted(job.name);
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = setupRead;
    startup.StartupInfo.hStdOutput = capture;
    startup.StartupInfo.hStdError = capture;
    // These three alone are inherited: none of this program's streams or of
    // the files it has open (the C runtime's are inheritable).
    HANDLE inherited[] = {setupRead, reportWrite, capture};
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> list(listSize);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    const bool listed = InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) &&
                        UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr);
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (limits.memoryMiB > 0) {
        // Enforced by Windows; Wine accepts it but does not, so the loop
        // below also watches the working set.
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        // Room for module-host's own start; lowered to the limit above the
        // child's size once it tells that, before it loads the library.
        info.ProcessMemoryLimit =
            static_cast<SIZE_T>(std::min<std::uint64_t>((limits.memoryMiB << 20) + (256u << 20), SIZE_MAX));
    }
    AcquireSRWLockExclusive(&childLock);
    if (interrupting) {
        ReleaseSRWLockExclusive(&childLock);
        leaveToInterrupt();
    }
    // Suspended until it is in the job, so nothing it starts escapes.
    HANDLE group = CreateJobObjectA(nullptr, nullptr);
    const bool created = listed && group &&
                         SetInformationJobObject(group, JobObjectExtendedLimitInformation, &info, sizeof info) &&
                         CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &process);
    const DWORD createError = GetLastError();
    const bool joined = created && AssignProcessToJobObject(group, process.hProcess);
    const DWORD joinError = GetLastError();
    if (joined) {
        activeProcess = process.hProcess;
        activeJob = group;
    } else if (created) {
        TerminateProcess(process.hProcess, 1);
    }
    ReleaseSRWLockExclusive(&childLock);
    if (listed) DeleteProcThreadAttributeList(startup.lpAttributeList);
    const std::string channel = std::to_string(reinterpret_cast<std::uintptr_t>(reportWrite));
    closeChildEnds();
    if (!joined) {
        end.error = created ? "no job object (Windows error " + std::to_string(joinError) + ")"
                            : "Windows error " + std::to_string(createError);
        if (created) {
            WaitForSingleObject(process.hProcess, 5000);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
        if (group) CloseHandle(group);
        closeOwnEnds();
        return end;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    Collector collect(end, freshNonce(), onMessage);
    // A child that ends before it has read all is seen below.
    writeAll(setupWrite, setupText(collect.nonce, channel, args));
    CloseHandle(setupWrite);
    setupWrite = nullptr;
    bool reportOpen = true, captureOpen = true;
    std::uint64_t jobLimitFor = ~std::uint64_t{0};
    auto takeReport = [&](const char* data, std::size_t size) { collect.report(data, size); };
    auto takePrinted = [&](const char* data, std::size_t size) { collect.printed(data, size); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeoutSeconds);
    for (;;) {
        if (WaitForSingleObject(process.hProcess, 5) != WAIT_TIMEOUT) break;
        if (reportOpen) reportOpen = drainPipe(reportRead, takeReport);
        if (captureOpen) captureOpen = drainPipe(captureRead, takePrinted);
        if (end.stopped) break;
        if (limits.memoryMiB > 0 && collect.haveBaseline) {
            PROCESS_MEMORY_COUNTERS counters{};
            counters.cb = sizeof counters;
            const bool measured = GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters);
            if (reportOpen) reportOpen = drainPipe(reportRead, takeReport);
            if (jobLimitFor != collect.own) {
                // The job's limit, too, above what the child held before and
                // its own work; with room, as the child allocates before this
                // loop raises it.
                jobLimitFor = collect.own;
                info.ProcessMemoryLimit = static_cast<SIZE_T>(std::min<std::uint64_t>(
                    (limits.memoryMiB << 20) + collect.basePrivate + collect.own + kJobRoom, SIZE_MAX));
                SetInformationJobObject(group, JobObjectExtendedLimitInformation, &info, sizeof info);
            }
            if (measured && overLimit(collect, counters.WorkingSetSize, limits.memoryMiB)) {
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
    const bool ended = WaitForSingleObject(process.hProcess, 5000) == WAIT_OBJECT_0;
    // Ended by an interrupt, not by the module: the handler exits with 130.
    leaveToInterrupt();
    end.outlivedStop = !ended;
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
    AcquireSRWLockExclusive(&childLock);
    activeJob = nullptr;
    activeProcess = nullptr;
    ReleaseSRWLockExclusive(&childLock);
    leaveToInterrupt();
    CloseHandle(group);
    CloseHandle(process.hProcess);
    // Every writer has ended: the rest of the report and of the output.
    if (reportOpen) drainPipe(reportRead, takeReport);
    if (captureOpen) drainPipe(captureRead, takePrinted);
    collect.finish();
    closeOwnEnds();
    return end;
}

#else

/// The running children, for the signal handlers; 0 in a free slot. Runs
/// may go on at once on several threads (a seed sweep): each ends only
/// what its own child started.
constexpr int kRunSlots = 64;
volatile sig_atomic_t activeChildren[kRunSlots] = {};
/// Held from a fork until its child is in a slot, and while a run ends the
/// descendants that are no run's: so none takes another run's child for
/// a leftover.
std::mutex runsLock;

/// In a forked child, whose one thread is the one that held the lock
/// across the fork: the lock is free again, and the parent's runs are not
/// the child's.
void forgetRunsInChild(std::unique_lock<std::mutex>& forking) {
    forking.unlock();
    for (auto& child : activeChildren) child = 0;
}
/// The interrupt that came while a child ran; its run ends the program.
volatile sig_atomic_t interrupted = 0;

[[noreturn]] void exitInterrupted(int signal) {
    removeTemporariesNow();
    ::_exit(128 + signal);
}

void onInterrupt(int signal) {
    interrupted = signal;
    bool running = false;
    for (int slot = 0; slot < kRunSlots; ++slot)
        if (const pid_t child = activeChildren[slot]) {
            // The run's loop ends the rest of the tree and the program.
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            running = true;
        }
    if (!running) exitInterrupted(signal);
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

std::uint64_t privateResidentBytes(pid_t pid) {
    char path[64], text[4096];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // Anonymous and shared-memory pages; pages of mapped files (the
    // program's and the libraries' code) are the files', and which of them
    // a load touches depends on what the page cache holds.
    std::uint64_t kib = 0;
    for (const char* field : {"RssAnon:", "RssShmem:"}) {
        const char* at = std::strstr(text, field);
        if (at) kib += std::strtoull(at + std::strlen(field), nullptr, 10);
    }
    return kib << 10;
}

void resetInterruptsInChild() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
}

/// Where the report sits in the child: the top of the descriptor table
/// (below 1024, for select), which no library takes by accident, as
/// descriptors are handed out lowest first.
int reportChannelNumber() {
    rlimit limit{};
    rlim_t top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top)
        top = limit.rlim_cur;
    return static_cast<int>(top) - 1;
}

/// Closes every descriptor from first on but the two kept.
void closeAllFrom(int first, int keepA, int keepB) {
    const int low = std::min(keepA, keepB), high = std::max(keepA, keepB);
    auto closeRange = [](int from, int to) {
        if (from > to) return;
        if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
        for (int fd = from; fd <= to && fd < 65536; ++fd) ::close(fd);
    };
    closeRange(first, low - 1);
    closeRange(low + 1, high - 1);
    closeRange(high + 1, 0x7fffffff);
}

/// All of fd's bytes, to its end.
bool readAll(int fd, std::string& text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

ChildEnd runPosix(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits,
                  const std::function<bool(ChildMessage&&)>* onMessage) {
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
    int report[2], capture[2], setup[2];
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
    // A socket, so that a child that never reads its set-up is a failed
    // send, not a SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, setup) != 0) {
        end.error = std::string("no socket pair: ") + std::strerror(errno);
        for (const int fd : {report[0], report[1], capture[0], capture[1]}) ::close(fd);
        return end;
    }
    const std::vector<pid_t> keep = currentChildren();
    const int channel = reportChannelNumber();
    // Made before the fork: the child allocates nothing before it executes.
    std::vector<std::string> argStore{self, kChildJobOption, job.name};
    std::vector<char*> argv;
    for (auto& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    std::unique_lock forking(runsLock);
    int slot = 0;
    while (slot < kRunSlots && activeChildren[slot] != 0) ++slot;
    const pid_t child = slot < kRunSlots ? ::fork() : -1;
    if (child < 0) {
        forking.unlock();
        end.error = slot < kRunSlots ? std::string("no fork: ") + std::strerror(errno)
                                     : std::string("too many runs at once");
        for (const int fd : {report[0], report[1], capture[0], capture[1], setup[0], setup[1]}) ::close(fd);
        return end;
    }
    if (child == 0) {
        forgetRunsInChild(forking);
        // A group of its own, so a stop takes what it started along; it dies
        // with its parent, and after the limit if it misses the parent's stop.
        ::setpgid(0, 0);
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (::getppid() != parent) ::_exit(1);
        resetInterruptsInChild();
        ::alarm(static_cast<unsigned>(limits.timeoutSeconds) + 5);
        // A broken report becomes a failed write, not a silent death.
        std::signal(SIGPIPE, SIG_IGN);
        // Nothing of this program's streams or files stays: stdin is
        // empty, stdout and stderr are the capture, the report sits at its
        // number, the set-up is read and closed before the job runs.
        ::dup2(capture[1], 1);
        ::dup2(capture[1], 2);
        if (report[1] != channel && ::dup3(report[1], channel, O_CLOEXEC) < 0) ::_exit(2);
        if (job.fresh) {
            ::dup2(setup[1], 0);
            closeAllFrom(3, channel, channel);
            ::fcntl(channel, F_SETFD, 0);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        const int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing < 0 || ::dup2(nothing, 0) < 0) ::_exit(2);
        const int from = setup[1];
        closeAllFrom(3, channel, from);
        std::string text, channelText;
        std::vector<std::string> jobArgs;
        if (!readAll(from, text) || !readSetup(text, channelNonce, channelText, jobArgs)) ::_exit(2);
        ::close(from);
        reportFd = channel;
        installCrashTrace();
        const int code = job.run(jobArgs);
        std::fflush(nullptr);
        ::_exit(code);
    }
    activeChildren[slot] = child;
    forking.unlock();
    ::close(report[1]);
    ::close(capture[1]);
    ::close(setup[1]);
    Collector collect(end, freshNonce(), onMessage);
    {
        // Blocking: the child reads it all before anything else.
        const std::string text = setupText(collect.nonce, std::to_string(channel), args);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::send(setup[0], text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR && !interrupted) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(setup[0]);
    }
    for (const int fd : {report[0], capture[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
        if (end.stopped) {
            stop();
            break;
        }
        if (limits.memoryMiB > 0 && collect.haveBaseline) {
            const std::uint64_t resident = privateResidentBytes(child);
            if (reportOpen) reportOpen = drain(report[0], takeReport);
            if (overLimit(collect, resident, limits.memoryMiB)) {
                end.how = ChildEnd::How::OutOfMemory;
                stop();
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            end.how = ChildEnd::How::TimedOut;
            stop();
            break;
        }
    }
    (void)reaped;
    {
        // The other runs' children, and what they started, are theirs.
        const std::lock_guard ending(runsLock);
        std::vector<pid_t> others = keep;
        for (int other = 0; other < kRunSlots; ++other)
            if (const pid_t running = activeChildren[other]; other != slot && running != 0) others.push_back(running);
        endDescendants(others);
        activeChildren[slot] = 0;
    }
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
constexpr std::size_t kMaxFields = 66; // a job's 64, the nonce and the checksum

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

namespace {

/// A 64-bit hash over the nonce, the tag and each field after its length,
/// eight bytes a step: it tells a message changed or cut into, while the
/// nonce in it tells whose it is.
std::string checksum(const std::string& nonce, const std::string& tag, const std::vector<std::string>& fields,
                     std::size_t first, std::size_t count) {
    std::uint64_t hash = 14695981039346656037ull;
    auto step = [&](std::uint64_t word) {
        hash = (hash ^ word) * 0x100000001b3ull;
        hash ^= hash >> 29;
    };
    auto mix = [&](const std::string& text) {
        step(text.size());
        std::size_t at = 0;
        for (; at + 8 <= text.size(); at += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, 8);
            step(word);
        }
        std::uint64_t rest = 0;
        std::memcpy(&rest, text.data() + at, text.size() - at);
        step(rest);
    };
    mix(nonce);
    mix(tag);
    for (std::size_t i = first; i < first + count; ++i) mix(fields[i]);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace

std::string seal(const std::string& nonce, const std::string& tag, const std::vector<std::string>& fields) {
    std::vector<std::string> sealed;
    sealed.reserve(fields.size() + 2);
    sealed.push_back(nonce);
    sealed.insert(sealed.end(), fields.begin(), fields.end());
    sealed.push_back(checksum(nonce, tag, fields, 0, fields.size()));
    return encode(tag, sealed);
}

bool unseal(const std::string& nonce, ChildMessage& message) {
    auto& fields = message.fields;
    if (fields.size() < 2 || fields.front() != nonce ||
        fields.back() != checksum(nonce, message.tag, fields, 1, fields.size() - 2))
        return false;
    fields.pop_back();
    fields.erase(fields.begin());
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

std::string describeEnd(const ChildEnd& end, bool raw) {
    if (end.tampered) return "wrote into module-host's report channel";
    if (end.outlivedStop) return "kept running when module-host ended its process";
    switch (end.how) {
    case ChildEnd::How::Exited: return "ended the process (exit code " + std::to_string(end.exitCode) + ")";
    case ChildEnd::How::Crashed:
        return "crashed (" + faultText(end.fault) +
               (end.crashedAt.empty() ? "" : ", at " + (raw ? end.crashedAt : printableText(end.crashedAt))) + ")";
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
    ChildEnd end = runWindows(job, args, limits, nullptr);
#else
    ChildEnd end = runPosix(job, args, limits, nullptr);
#endif
    explainCrash(end);
    return end;
}

ChildEnd runChild(const ChildJob& job, const std::vector<std::string>& args, const ChildLimits& limits,
                  const std::function<bool(ChildMessage&&)>& onMessage) {
#if defined(_WIN32)
    ChildEnd end = runWindows(job, args, limits, &onMessage);
#else
    ChildEnd end = runPosix(job, args, limits, &onMessage);
#endif
    explainCrash(end);
    return end;
}

bool serveChildJob(int argc, char** argv, const std::vector<const ChildJob*>& jobs, int& code) {
    if (argc < 2 || std::strcmp(argv[1], kChildJobOption) != 0) return false;
    code = 2;
    const ChildJob* job = nullptr;
    for (const ChildJob* known : jobs)
        if (argc > 2 && std::strcmp(known->name, argv[2]) == 0) job = known;
    if (!job) {
        std::fprintf(stderr, "module-host: unknown child job '%s'\n", argc > 2 ? argv[2] : "");
        return true;
    }
    if (argc != 3) {
        std::fprintf(stderr, "module-host: %s takes a job's name alone\n", kChildJobOption);
        return true;
    }
    // The set-up on stdin, to its end; then stdin is empty.
    std::string text, channel;
    std::vector<std::string> args;
    bool read = true;
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnUnhandled);
    AddVectoredExceptionHandler(0, endOnFault);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (char chunk[65536];;) {
        DWORD got = 0;
        if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr)) {
            read = GetLastError() == ERROR_BROKEN_PIPE;
            break;
        }
        if (got == 0) break;
        text.append(chunk, got);
    }
    // Closes the pipe's handle with the C runtime's descriptor 0.
    if (std::freopen("NUL", "rb", stdin))
        SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin))));
#else
    read = readAll(0, text);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (nothing >= 0 && nothing != 0) ::dup2(nothing, 0), ::close(nothing);
#endif
    if (!read || !readSetup(text, channelNonce, channel, args)) {
        std::fprintf(stderr, "module-host: the child's set-up is unusable\n");
        return true;
    }
    char* stop = nullptr;
#if defined(_WIN32)
    const unsigned long long handle = std::strtoull(channel.c_str(), &stop, 10);
    if (*stop == '\0' && handle != 0) reportPipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
    // Not passed on to what the module starts.
    if (!reportPipe || !SetHandleInformation(reportPipe, HANDLE_FLAG_INHERIT, 0)) reportPipe = nullptr;
    const bool usable = reportPipe != nullptr;
#else
    const long fd = std::strtol(channel.c_str(), &stop, 10);
    if (*stop == '\0' && fd > 2 && ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0) reportFd = static_cast<int>(fd);
    const bool usable = reportFd >= 0;
#endif
    if (!usable) {
        std::fprintf(stderr, "module-host: the child's report channel is unusable\n");
        return true;
    }
    text.clear();
    text.shrink_to_fit();
    installCrashTrace();
    code = job->run(args);
    std::fflush(nullptr);
    return true;
}

void childMemoryBaseline() {
    // The first load's alone: the parent counts from that one.
    static bool sent = false;
    if (sent) return;
    sent = true;
    ownBytesBaseline([](std::uint64_t peak) { childSend(kOwnBytesTag, {std::to_string(peak)}); });
#if defined(__GLIBC__)
    // Fixed, not raised by every free: large blocks, module-host's own among
    // them, go back to the system when freed, so what stays resident is what
    // is held.
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
#if defined(_WIN32)
    if (!reportPipe) return;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        return;
    childSend(kBaselineTag, {std::to_string(counters.WorkingSetSize), std::to_string(counters.PrivateUsage)});
#else
    if (reportFd < 0) return;
    childSend(kBaselineTag, {std::to_string(privateResidentBytes(::getpid()))});
#endif
}

bool childSend(const std::string& tag, const std::vector<std::string>& fields) {
    const std::string text = child_framing::seal(channelNonce, tag, fields);
#if defined(_WIN32)
    return reportPipe && writeAll(reportPipe, text);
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
