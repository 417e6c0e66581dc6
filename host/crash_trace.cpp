#include "crash_trace.h"

#include "child_fields.h"
#include "printable_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <dbghelp.h>
#else
#include <climits>
#include <csignal>
#include <link.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CRASH_TRACE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASH_TRACE_SANITIZED 1
#endif
#if defined(_WIN32) || !defined(CRASH_TRACE_SANITIZED)
#define CRASH_TRACE_CAPTURES 1
#endif

namespace offline {

namespace {

// The crashing child's message (kCrashReportTag): "frames", a list of
// "OFFSET PATH" (OFFSET in hexadecimal, from the library's load address),
// innermost first.
// The symbol helper's: "index", and "name" and "source" where it found them.
constexpr const char* kSymbolTag = "symbol";

#if defined(CRASH_TRACE_CAPTURES)
constexpr std::size_t kPathBytes = 4096;

struct RawFrame {
    std::uintptr_t offset = 0;
    char path[kPathBytes] = {};
};

/// Static: a fault records where it was without allocating (its report,
/// through childSend, does allocate).
RawFrame rawFrames[kCrashFrames];
int rawCount = 0;

void sendFrames() {
    std::vector<std::string> frames;
    for (int i = 0; i < rawCount; ++i) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%llx ", static_cast<unsigned long long>(rawFrames[i].offset));
        frames.emplace_back(offset);
        frames.back() += rawFrames[i].path;
    }
    Fields fields;
    fields.put("frames", frames);
    childSend(kCrashReportTag, fields.encode());
}
#endif

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

#if defined(_WIN32)

volatile LONG tracing = 0;

void recordFrame(DWORD64 pc) {
    RawFrame& frame = rawFrames[rawCount++];
    HMODULE module = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(pc)), &module) &&
        GetModuleFileNameA(module, frame.path, kPathBytes) > 0) {
        frame.offset = static_cast<std::uintptr_t>(pc) - reinterpret_cast<std::uintptr_t>(module);
    } else {
        frame.path[0] = '\0';
        frame.offset = static_cast<std::uintptr_t>(pc);
    }
}

#elif !defined(CRASH_TRACE_SANITIZED)

volatile sig_atomic_t tracing = 0;
volatile sig_atomic_t faultSignal = 0;
static_assert(kPathBytes >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
char selfPath[kPathBytes] = {};
alignas(16) char alternateStack[128 * 1024];

struct Lookup {
    std::uintptr_t pc;
    RawFrame* frame;
    bool found;
};

int findObject(dl_phdr_info* info, std::size_t, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || lookup->pc < start || lookup->pc - start >= segment.p_memsz) continue;
        const char* name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : selfPath;
        // The parent reads the file later, perhaps from another folder.
        if (!::realpath(name, lookup->frame->path)) {
            const std::size_t length = strnlen(name, kPathBytes - 1);
            std::memcpy(lookup->frame->path, name, length);
            lookup->frame->path[length] = '\0';
        }
        lookup->frame->offset = lookup->pc - info->dlpi_addr;
        lookup->found = true;
        return 1;
    }
    return 0;
}

/// False when pc is in no library.
bool recordFrame(std::uintptr_t pc) {
    RawFrame& frame = rawFrames[rawCount++];
    Lookup lookup{pc, &frame, false};
    ::dl_iterate_phdr(findObject, &lookup);
    if (!lookup.found) {
        frame.path[0] = '\0';
        frame.offset = pc;
    }
    return lookup.found;
}

struct Walk {
    std::uintptr_t faultPc;
    bool outside;
    bool reached;
    int skipped;
};

_Unwind_Reason_Code walkStep(_Unwind_Context* context, void* data) {
    auto* walk = static_cast<Walk*>(data);
    int beforeInstruction = 0;
    const auto pc = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(context, &beforeInstruction));
    if (!walk->reached) {
        // The handler's own frames and the signal trampoline come first.
        if (pc != walk->faultPc) return ++walk->skipped > 16 ? _URC_END_OF_STACK : _URC_NO_REASON;
        // Past a fault outside every library the unwinder has no tables.
        if (walk->outside) return _URC_END_OF_STACK;
        walk->reached = true;
        rawCount = 0;
    }
    if (pc == 0) return _URC_END_OF_STACK;
    recordFrame(pc);
    return rawCount == kCrashFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

/// When the report itself hangs (a heap lock the fault left held): the
/// fault's own default end, so that the crash is told as one.
void onStuck(int) {
    std::signal(faultSignal, SIG_DFL);
    // The fault's handler, still running, blocks its signal.
    sigset_t fault;
    sigemptyset(&fault);
    sigaddset(&fault, faultSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &fault, nullptr);
    std::raise(faultSignal);
}

void onFault(int signal, siginfo_t*, void* context) {
    // SA_RESETHAND made the signal's action the default: a second fault
    // here ends the process as the first would have.
    if (tracing) return;
    tracing = 1;
    faultSignal = signal;
    std::signal(SIGALRM, onStuck);
    ::alarm(3);
    std::uintptr_t pc = 0;
    const std::uintptr_t* top = nullptr; // where a call just made keeps its return address
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(state->uc_mcontext.gregs[REG_RIP]);
    top = reinterpret_cast<const std::uintptr_t*>(state->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    pc = static_cast<std::uintptr_t>(state->uc_mcontext.gregs[REG_EIP]);
    top = reinterpret_cast<const std::uintptr_t*>(state->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(state->uc_mcontext.pc);
#else
    (void)state;
#endif
    rawCount = 0;
    const bool inLibrary = recordFrame(pc);
    // A call through a bad pointer: its caller is the return address on top.
    if (!inLibrary && top) recordFrame(*top);
    Walk walk{pc, !inLibrary, false, 0};
    _Unwind_Backtrace(walkStep, &walk);
    sendFrames();
    // Blocked until the handler returns, then the default action.
    std::raise(signal);
}

#endif

struct Frame {
    std::string offset, path, name, source;
};

/// "m.so+0x1139", or for an address in no library "0x0 in no library".
std::string place(const Frame& frame) {
    std::string text = frame.path.empty() ? std::string("0x") : baseName(frame.path).append("+0x");
    text.append(frame.offset);
    if (frame.path.empty()) text.append(" in no library");
    return text;
}

/// "OFFSET PATH" as the crashing child sent it; false when it is not.
bool parseFrame(const std::string& text, Frame& frame) {
    const std::size_t space = text.find(' ');
    if (space == 0 || space == std::string::npos || space > 16) return false;
    frame.offset = text.substr(0, space);
    frame.path = text.substr(space + 1);
    return frame.offset.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool naming = false;

} // namespace

void installCrashTrace() {
#if defined(_WIN32)
    // traceCrash is called by child_run's exception handlers.
#elif !defined(CRASH_TRACE_SANITIZED)
    const ssize_t length = ::readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    selfPath[length > 0 ? length : 0] = '\0';
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    if (::sigaltstack(&stack, nullptr) != 0) return;
    struct sigaction action {};
    action.sa_sigaction = onFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) ::sigaction(signal, &action, nullptr);
#endif
}

#if defined(_WIN32)
void traceCrash(void* exceptionPointers) {
    // Once: a fault in the walk itself ends the process unreported.
    if (InterlockedExchange(&tracing, 1) != 0) return;
    const auto* info = static_cast<const EXCEPTION_POINTERS*>(exceptionPointers);
    // What is left of the stack does not carry a report (Wine's handler
    // faults again in the next call): the exception alone is told.
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) return;
    rawCount = 0;
    // On this thread: another would wait for the loader's lock, which a
    // fault while loading the library holds.
    HANDLE process = GetCurrentProcess();
    SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    if (SymInitialize(process, nullptr, TRUE)) {
        CONTEXT context = *info->ContextRecord;
        STACKFRAME64 frame{};
        frame.AddrPC.Offset = context.Eip;
        frame.AddrFrame.Offset = context.Ebp;
        frame.AddrStack.Offset = context.Esp;
        frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
        while (rawCount < kCrashFrames &&
               StackWalk64(IMAGE_FILE_MACHINE_I386, process, GetCurrentThread(), &frame, &context, nullptr,
                           SymFunctionTableAccess64, SymGetModuleBase64, nullptr) &&
               frame.AddrPC.Offset != 0)
            recordFrame(frame.AddrPC.Offset);
    }
    if (rawCount == 0) recordFrame(reinterpret_cast<std::uintptr_t>(info->ExceptionRecord->ExceptionAddress));
    sendFrames();
}
#endif

void explainCrash(ChildEnd& end) {
    const ChildMessage* message = end.last(kCrashReportTag);
    std::vector<Frame> frames;
    if (message && !end.tampered && end.how == ChildEnd::How::Crashed) {
        std::string error;
        const auto fields = Fields::decode(message->fields, error);
        const std::vector<std::string>* list = fields ? fields->getList("frames") : nullptr;
        for (std::size_t i = 0; list && i < list->size() && i < static_cast<std::size_t>(kCrashFrames); ++i) {
            Frame frame;
            if (!parseFrame((*list)[i], frame)) break;
            frames.push_back(frame);
        }
    }
    end.messages.erase(std::remove_if(end.messages.begin(), end.messages.end(),
                                      [](const ChildMessage& m) { return m.tag == kCrashReportTag; }),
                       end.messages.end());
    if (frames.empty()) return;
    // Below the host's call into the library, the frames are module-host's
    // own; a crash in module-host's own code keeps them all.
    const std::string self = selfProgramPath();
    bool outside = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].path != self) {
            outside = true;
        } else if (outside) {
            frames.resize(i + 1);
            break;
        }
    }
    end.crashedAt = place(frames[0]);
    // The helper's own crash is told without names.
    if (!naming) {
        naming = true;
        std::vector<std::string> list;
        for (const auto& frame : frames) list.push_back(frame.offset + " " + frame.path);
        ChildLimits limits;
        // Measured: 14 MiB natively for module-host's own debug information.
        limits.timeoutSeconds = 15;
        limits.memoryMiB = 256;
        const ChildEnd named = runChild(kCrashSymbolsJob, list, limits);
        naming = false;
        for (const auto& reply : named.tampered ? std::vector<ChildMessage>{} : named.messages) {
            std::string error;
            const auto fields = reply.tag == kSymbolTag ? Fields::decode(reply.fields, error) : std::nullopt;
            const std::int64_t* index = fields ? fields->getInt("index") : nullptr;
            if (!index || *index < 0 || *index >= static_cast<std::int64_t>(frames.size())) continue;
            if (const std::string* name = fields->getText("name")) frames[static_cast<std::size_t>(*index)].name = *name;
            if (const std::string* source = fields->getText("source"))
                frames[static_cast<std::size_t>(*index)].source = *source;
        }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& frame = frames[i];
        std::string line = "#";
        line.append(std::to_string(i)).append(" ");
        line.append(place(frame));
        if (!frame.name.empty()) line.append(" ").append(frame.name);
        if (!frame.source.empty()) line.append(" at ").append(frame.source);
        end.stack.push_back(line);
    }
}

std::string describeStack(const ChildEnd& end) {
    if (end.stack.empty()) return {};
    std::string text = "the stack, innermost first:";
    for (const auto& line : end.stack) text += "\n  " + line;
    return text;
}

} // namespace offline
