// A stack for a child that crashes. The crashing process takes its frames
// from the fault's context (natively in a signal handler on a stack of its
// own, on Windows in the exception handler through dbghelp's stack walk)
// and reports them as library+offset, before it dies. The parent then names
// them in a helper process of its own with a small time and memory limit:
// debug information that makes the reader crash or run away costs the
// names, never module-host.
#pragma once

#include "child_run.h"

#include <string>
#include <vector>

namespace offline {

/// At most this many frames, innermost first.
constexpr int kCrashFrames = 32;

/// The tag of the message that carries a crashing child's frames; it stays
/// in ChildEnd::messages until explainCrash takes it out.
constexpr const char* kCrashReportTag = "crash";

/// In a child, before its job runs: a fault reports its frames. Natively
/// for the thread that calls it and the signals SIGSEGV, SIGBUS, SIGILL,
/// SIGFPE, SIGABRT and SIGTRAP; nothing in the sanitizer builds, whose own
/// handlers report faults.
void installCrashTrace();

#if defined(_WIN32)
/// In a child's exception handler, with its EXCEPTION_POINTERS: reports the
/// frames of the fault, once; nothing for a stack overflow.
void traceCrash(void* exceptionPointers);
#endif

/// In the parent, for a child that crashed and reported its frames: sets
/// end.crashedAt and end.stack, naming the frames in the symbol helper,
/// and takes the frames' message out of end.messages.
void explainCrash(ChildEnd& end);

/// The stack of a crash, to follow the message that names the crash: ""
/// when there is none, else "the stack, innermost first:" and a line a
/// frame ("  #0 m.so+0x1139 third(int*)+0x9 at m.cpp:12"), escaped.
std::string describeStack(const ChildEnd& end);

/// The symbol helper's job (in main's table of jobs): names the frames it
/// is given, one message a frame.
extern const ChildJob kCrashSymbolsJob;

} // namespace offline
