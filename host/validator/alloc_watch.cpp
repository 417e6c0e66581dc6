#include "alloc_watch.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VALIDATOR_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VALIDATOR_SANITIZED 1
#endif

#if !defined(_WIN32) && !defined(VALIDATOR_SANITIZED) && defined(__GLIBC__)
#define VALIDATOR_ALLOC_WATCH 1
#endif

#if VALIDATOR_ALLOC_WATCH

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <execinfo.h>
#include <new>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

constexpr int kMaxFrames = 48;

std::atomic<bool> armed{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> frees{0};
// The first offending call, captured without allocating.
const char* firstKind = nullptr;
void* firstFrames[kMaxFrames];
int firstDepth = 0;
thread_local bool inHook = false;

__attribute__((noinline)) void note(const char* kind, bool isFree) noexcept {
    if (!armed.load(std::memory_order_relaxed) || inHook) return;
    inHook = true;
    const std::size_t before = allocations.load() + frees.load();
    (isFree ? frees : allocations).fetch_add(1);
    if (before == 0) {
        firstKind = kind;
        firstDepth = backtrace(firstFrames, kMaxFrames);
    }
    inHook = false;
}

// backtrace() loads its unwinder on first use, which allocates: do that now.
[[maybe_unused]] const bool warmed = [] {
    void* frames[2];
    backtrace(frames, 2);
    return true;
}();

} // namespace

extern "C" {

void* malloc(std::size_t size) {
    note("malloc", false);
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    note("calloc", false);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    note("realloc", false);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer) note("free", true);
    __libc_free(pointer);
}

void* memalign(std::size_t alignment, std::size_t size) {
    note("memalign", false);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note("aligned_alloc", false);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    note("posix_memalign", false);
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) return ENOMEM;
    *result = pointer;
    return 0;
}

} // extern "C"

namespace {

void* newBlock(std::size_t size, const char* kind) {
    note(kind, false);
    if (void* pointer = __libc_malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}

void* newAligned(std::size_t size, std::align_val_t alignment, const char* kind) {
    note(kind, false);
    if (void* pointer = __libc_memalign(static_cast<std::size_t>(alignment), size ? size : 1))
        return pointer;
    throw std::bad_alloc();
}

void deleteBlock(void* pointer, const char* kind) noexcept {
    if (pointer) note(kind, true);
    __libc_free(pointer);
}

} // namespace

void* operator new(std::size_t size) { return newBlock(size, "operator new"); }
void* operator new[](std::size_t size) { return newBlock(size, "operator new[]"); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    note("operator new", false);
    return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    note("operator new[]", false);
    return __libc_malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t a) { return newAligned(size, a, "operator new"); }
void* operator new[](std::size_t size, std::align_val_t a) { return newAligned(size, a, "operator new[]"); }
void operator delete(void* p) noexcept { deleteBlock(p, "operator delete"); }
void operator delete[](void* p) noexcept { deleteBlock(p, "operator delete[]"); }
void operator delete(void* p, std::size_t) noexcept { deleteBlock(p, "operator delete"); }
void operator delete[](void* p, std::size_t) noexcept { deleteBlock(p, "operator delete[]"); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deleteBlock(p, "operator delete"); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteBlock(p, "operator delete[]"); }
void operator delete(void* p, std::align_val_t) noexcept { deleteBlock(p, "operator delete"); }
void operator delete[](void* p, std::align_val_t) noexcept { deleteBlock(p, "operator delete[]"); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { deleteBlock(p, "operator delete"); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { deleteBlock(p, "operator delete[]"); }

namespace validator {

bool allocWatchAvailable() noexcept { return true; }
const char* allocWatchUnavailableReason() noexcept { return ""; }
void allocWatchArm() noexcept { armed.store(true); }
void allocWatchDisarm() noexcept { armed.store(false); }

AllocCounts allocWatchCounts() noexcept { return {allocations.load(), frees.load()}; }

void allocWatchReset() noexcept {
    allocations.store(0);
    frees.store(0);
    firstKind = nullptr;
    firstDepth = 0;
}

std::string allocWatchFirstCall() {
    if (!firstKind) return {};
    std::string text = std::string(firstKind) + " called from:";
    char** symbols = backtrace_symbols(firstFrames, firstDepth);
    // Frame 0 is the counter itself.
    for (int frame = 1; frame < firstDepth; ++frame) {
        text += "\n    #" + std::to_string(frame - 1) + " ";
        text += symbols ? symbols[frame] : "?";
    }
    std::free(symbols);
    return text;
}

} // namespace validator

#else

namespace validator {

bool allocWatchAvailable() noexcept { return false; }
const char* allocWatchUnavailableReason() noexcept {
#if defined(_WIN32)
    return "the Windows build does not replace the allocator";
#else
    return "a sanitizer owns the allocator in this build";
#endif
}
void allocWatchArm() noexcept {}
void allocWatchDisarm() noexcept {}
AllocCounts allocWatchCounts() noexcept { return {}; }
void allocWatchReset() noexcept {}
std::string allocWatchFirstCall() { return {}; }

} // namespace validator

#endif
