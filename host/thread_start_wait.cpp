#include "thread_start_wait.h"

#if defined(_WIN32)

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>

namespace offline {

namespace {

// The ids of the threads that have passed their attach and not yet detached;
// 0 is a free slot (no thread has id 0). A plain array: the TLS callback runs
// before the C++ runtime is set up and under the loader's lock.
constexpr int kSlots = 4096;
volatile LONG startedThreads[kSlots];

void markStarted(DWORD id) {
    for (volatile LONG& slot : startedThreads)
        if (InterlockedCompareExchange(&slot, static_cast<LONG>(id), 0) == 0) return;
}

void markEnded(DWORD id) {
    for (volatile LONG& slot : startedThreads)
        if (InterlockedCompareExchange(&slot, 0, static_cast<LONG>(id)) == static_cast<LONG>(id)) return;
}

bool hasStarted(DWORD id) {
    for (volatile LONG& slot : startedThreads)
        if (slot == static_cast<LONG>(id)) return true;
    return false;
}

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    // The main thread sees the process attach, every later one its thread attach.
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH)
        markStarted(GetCurrentThreadId());
    else if (reason == DLL_THREAD_DETACH)
        markEnded(GetCurrentThreadId());
}

bool everyOtherThreadHasStarted() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    bool all = true;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && all; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self && !hasStarted(entry.th32ThreadID))
            all = false;
    CloseHandle(snapshot);
    return all;
}

void waitAtExit() { waitForThreadStarts(); }

// Registered before any static object's destructor, so it runs after them,
// just before the runtime ends the process.
__attribute__((constructor(101))) void registerExitWait() { std::atexit(waitAtExit); }

}  // namespace

bool waitForThreadStarts(unsigned maxMilliseconds) {
    const ULONGLONG deadline = GetTickCount64() + maxMilliseconds;
    for (;;) {
        if (everyOtherThreadHasStarted()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
}

}  // namespace offline

// The runtime's TLS directory calls every pointer between .CRT$XLA and .CRT$XLZ
// for each thread attach and detach, in the program itself, not only in DLLs.
extern "C" __attribute__((section(".CRT$XLM"), used))
const PIMAGE_TLS_CALLBACK offlineThreadStartCallback = offline::onThreadEvent;

#else

namespace offline {

bool waitForThreadStarts(unsigned) { return true; }

}  // namespace offline

#endif
