/*
 * Keeps the paths of temporary files in a static table of slots, so that a signal handler can
 * delete them, and opens files in a way that works while such a file is held open on Windows. A
 * slot's atomic state guards its path: registering moves it from free through busy to held,
 * forgetting takes it back, and the functions that look up or delete files pass over slots that
 * are not held. The two open functions do not touch the table.
 */
#include "temporary_files.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace offline {

namespace {

constexpr int kSlots = 32;
// Includes the terminating zero, so the longest path accepted has 4095 bytes.
constexpr std::size_t kPathBytes = 4096;

// kBusy means one caller has claimed the slot and its path may be half written; kHeld means path
// and heldOpen are complete.
enum : int { kFree, kBusy, kHeld };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<void*> heldOpen{nullptr};
    char path[kPathBytes];
};

Slot slots[kSlots];

} // namespace

bool registerTemporary(const std::string& path, void* heldOpen) noexcept {
    if (path.empty() || path.size() >= kPathBytes) return false;
    for (Slot& slot : slots) {
        // Set anew for each slot, because a failed exchange overwrites expected with the state it
        // found.
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kBusy)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.heldOpen.store(heldOpen);
        // Stored last: a signal that arrives during the copy finds kBusy and skips the slot
        // instead of reading a partial path.
        slot.state.store(kHeld);
        return true;
    }
    return false;
}

// Frees only the first match, so a path registered twice needs two calls. heldOpen is not closed
// here; the next registration overwrites it.
void forgetTemporary(const std::string& path) noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != kHeld || path != slot.path) continue;
        int expected = kHeld;
        if (slot.state.compare_exchange_strong(expected, kBusy)) slot.state.store(kFree);
        return;
    }
}

// Without this, removeTemporariesNow() would close a handle value that is already closed and that
// Windows may have given to another object.
void releasedTemporary(const std::string& path) noexcept {
    for (Slot& slot : slots)
        if (slot.state.load() == kHeld && path == slot.path) slot.heldOpen.store(nullptr);
}

void removeTemporariesNow() noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != kHeld) continue;
#if defined(_WIN32)
        // The exchange hands the handle to one caller only, so a second run does not close it
        // again. The slot itself stays held.
        if (void* held = slot.heldOpen.exchange(nullptr)) CloseHandle(static_cast<HANDLE>(held));
        DeleteFileA(slot.path);
#else
        ::unlink(slot.path);
#endif
    }
}

#if !defined(_WIN32)
namespace {

// Its own stack: a stack overflow leaves none to run on.
char faultStack[1 << 16];

void onFault(int signal) {
    removeTemporariesNow();
    // The handler was reset: the default action, once this returns.
    std::raise(signal);
}

} // namespace
#endif

void removeTemporariesOnFault() noexcept {
#if !defined(_WIN32)
    // An alternate signal stack belongs to the calling thread alone, so this must run on the
    // thread whose stack overflow is to be handled.
    stack_t stack{};
    stack.ss_sp = faultStack;
    stack.ss_size = sizeof faultStack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFault;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK puts the handler on faultStack. SA_RESETHAND restores the default action first,
    // so the signal raised in onFault() ends the process instead of entering onFault() again.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, nullptr);
#endif
}

std::FILE* openForWriting(const std::string& path, bool binary) noexcept {
#if defined(_WIN32)
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Empties an existing file, and creates one only if none was found. If another process creates
    // the file between the two attempts, CREATE_NEW fails and the caller gets EACCES.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        handle = CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return nullptr;
    }
    // On success the descriptor owns the handle, and later the FILE owns the descriptor. Each
    // failure below therefore closes just the outermost owner reached so far.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | (binary ? _O_BINARY : _O_TEXT));
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, binary ? "wb" : "w");
    if (!file) _close(fd);
    return file;
#else
    return std::fopen(path.c_str(), binary ? "wb" : "w");
#endif
}

std::FILE* openForReading(const std::string& path) noexcept {
#if defined(_WIN32)
    // The share flags must admit the access that other open handles already have, including
    // deletion, or the open fails with a sharing violation.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ENOENT;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file) _close(fd);
    return file;
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

} // namespace offline
