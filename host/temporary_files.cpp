#include "temporary_files.h"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace offline {

namespace {

constexpr int kSlots = 32;
constexpr std::size_t kPathBytes = 4096;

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
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kBusy)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.heldOpen.store(heldOpen);
        slot.state.store(kHeld);
        return true;
    }
    return false;
}

void forgetTemporary(const std::string& path) noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != kHeld || path != slot.path) continue;
        int expected = kHeld;
        if (slot.state.compare_exchange_strong(expected, kBusy)) slot.state.store(kFree);
        return;
    }
}

void releasedTemporary(const std::string& path) noexcept {
    for (Slot& slot : slots)
        if (slot.state.load() == kHeld && path == slot.path) slot.heldOpen.store(nullptr);
}

void removeTemporariesNow() noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != kHeld) continue;
#if defined(_WIN32)
        if (void* held = slot.heldOpen.exchange(nullptr)) CloseHandle(static_cast<HANDLE>(held));
        DeleteFileA(slot.path);
#else
        ::unlink(slot.path);
#endif
    }
}

} // namespace offline
