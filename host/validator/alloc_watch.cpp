/*
 * Counts heap allocations and frees while armed and remembers where the first one came from, in
 * one of three builds picked by the preprocessor. With glibc it defines the allocation functions
 * itself and forwards to the __libc_ ones; on Windows it redirects a library's import slots to
 * counting functions; otherwise the functions are stubs. In both counting builds the hooks go
 * through note, which tests the armed flag, bumps an atomic counter and stores the first call's
 * kind and origin. Reset clears that state, and allocWatchFirstCall turns the record into text,
 * which needs the heap itself and so belongs after disarming.
 */
#include "alloc_watch.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VALIDATOR_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, clang through __has_feature above. Should both
// apply, repeating an identical definition is allowed.
#define VALIDATOR_SANITIZED 1
#endif

#if !defined(_WIN32) && !defined(VALIDATOR_SANITIZED) && defined(__GLIBC__)
// Needs glibc, because the replacements forward to its __libc_ entry points, and no sanitizer,
// because that brings its own versions of the same functions.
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
// The hooks must call these and not malloc or free, which are the replacements below: a hook
// calling malloc would come straight back to itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

constexpr int kMaxFrames = 48;

// Constant-initialised, so heap calls made before this file's dynamic initialisers have run
// already find a valid, unarmed state.
std::atomic<bool> armed{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> frees{0};
// The first offending call, captured without allocating.
const char* firstKind = nullptr;
void* firstFrames[kMaxFrames];
int firstDepth = 0;
// While note runs, backtrace may itself use the heap. This flag makes such a call pass uncounted
// instead of recursing, and being per thread it does not hide the calls of other threads.
thread_local bool inHook = false;

// Not inlined, so that it has a stack frame of its own: allocWatchFirstCall drops frame 0 on that
// assumption and would otherwise lose a real caller.
__attribute__((noinline)) void note(const char* kind, bool isFree) noexcept {
    if (!armed.load(std::memory_order_relaxed) || inHook) return;
    inHook = true;
    // Summed before the increment, so the first call sees 0 and records itself, while a call after
    // 3 allocations and 1 free sees 4 and leaves the record alone.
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

// Counts as one allocation whatever it does: moving the block, or a size of 0, adds nothing to
// frees.
void* realloc(void* pointer, std::size_t size) {
    note("realloc", false);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    // Freeing null does nothing, so it is forwarded but not counted.
    if (pointer) note("free", true);
    __libc_free(pointer);
}

// The three aligned functions differ in the kind they note but share __libc_memalign, whose blocks
// the replaced free can take back like any others.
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
    // The answer is the error code itself, and *result is written only on success, so a failed
    // call leaves the caller's pointer as it was.
    if (!pointer) return ENOMEM;
    *result = pointer;
    return 0;
}

} // extern "C"

namespace {

// Goes to __libc_malloc directly, so one new is counted once and under its own kind, not a second
// time as malloc. A size of 0 becomes 1 because operator new must answer a non-null pointer even
// then.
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
// Does not use newBlock, which throws: here a failed allocation has to come back as null.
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
// The size and alignment some of the forms below receive are ignored. The glibc allocator finds a
// block's extent from its pointer, so they can all share deleteBlock.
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
bool allocWatchLibrary(const void*, std::string&) { return true; }
const char* allocWatchUnseen() noexcept { return "memory mapped by system call (mmap, brk)"; }
// The hooks read this flag with relaxed order, so a thread running alongside may notice a change
// slightly late. Exact counts need the watched work to start after arming and finish before
// disarming.
void allocWatchArm() noexcept { armed.store(true); }
void allocWatchDisarm() noexcept { armed.store(false); }

AllocCounts allocWatchCounts() noexcept { return {allocations.load(), frees.load()}; }

// Zeroing both counters is what makes the next counted call the first again. The old frames can
// stay, since firstDepth bounds what is read of them. Call it while disarmed: firstKind and
// firstDepth are plain variables that a running hook may write.
void allocWatchReset() noexcept {
    allocations.store(0);
    frees.store(0);
    firstKind = nullptr;
    firstDepth = 0;
}

std::string allocWatchFirstCall() {
    if (!firstKind) return {};
    std::string text = std::string(firstKind) + " called from:";
    // The result is one heap block holding both the pointers and the strings, so the single free
    // below releases it all. It is null on failure, and then each frame shows as "?".
    char** symbols = backtrace_symbols(firstFrames, firstDepth);
    // Frame 0 is the counter itself.
    for (int frame = 1; frame < firstDepth; ++frame) {
        // Numbering starts again at the caller: with a depth of 3, frames 1 and 2 are printed as
        // #0 and #1.
        text += "\n    #" + std::to_string(frame - 1) + " ";
        text += symbols ? symbols[frame] : "?";
    }
    std::free(symbols);
    return text;
}

} // namespace validator

#elif defined(_WIN32)

#include <windows.h>

#include "host/printable_text.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> frees{0};
const char* firstKind = nullptr;
std::atomic<void*> firstCaller{nullptr};

// Keeps only the caller's raw address and makes no heap call, so unlike the glibc build it needs
// no guard against re-entry. The address is turned into a name later, in allocWatchFirstCall.
void note(const char* kind, bool isFree, void* caller) noexcept {
    if (!armed.load(std::memory_order_relaxed)) return;
    const std::size_t before = allocations.load() + frees.load();
    (isFree ? frees : allocations).fetch_add(1);
    if (before == 0) {
        firstKind = kind;
        firstCaller.store(caller);
    }
}

// These values index the rows of kHooked and the second dimension of originals, so a new function
// needs its enumerator and its row at the same position. kFunctions stays last, as the count.
enum Function { kMalloc, kCalloc, kRealloc, kFree, kAlignedMalloc, kAlignedRealloc, kAlignedFree, kHeapAlloc,
                kHeapReAlloc, kHeapFree, kRtlAllocateHeap, kRtlReAllocateHeap, kRtlFreeHeap, kFunctions };

// One set of counting functions per library the heap functions are imported
// from (msvcrt, ucrtbase, kernel32, ntdll, ...): each calls that library's.
constexpr int kSources = 6;
// Lower-case library names in order of first use; an empty one marks the first free slot.
char sourceNames[kSources][64];
// What each import slot held before it was redirected. A counting function calls through its entry
// untested, so the entry must be set before the slot is switched.
void* originals[kSources][kFunctions];

// F has to match the real function's signature and calling convention exactly: the table holds
// bare pointers, and a wrong type would compile but corrupt the call.
template <class F>
F original(int source, Function function) noexcept {
    return reinterpret_cast<F>(originals[source][function]);
}

// A macro because the builtin must be evaluated inside the hook itself, where level 0 is the
// instruction in the library that made the heap call.
#define CALLER __builtin_return_address(0)

// An import slot holds just a code address and cannot carry data, so the source is compiled into
// the function: Counting<2>::malloc forwards to originals[2][kMalloc]. Keeping sources apart
// matters because a block from one C runtime's heap must go back to that same runtime.
template <int S>
struct Counting {
    static void* __cdecl malloc(std::size_t size) {
        note("malloc", false, CALLER);
        return original<void*(__cdecl*)(std::size_t)>(S, kMalloc)(size);
    }
    static void* __cdecl calloc(std::size_t count, std::size_t size) {
        note("calloc", false, CALLER);
        return original<void*(__cdecl*)(std::size_t, std::size_t)>(S, kCalloc)(count, size);
    }
    static void* __cdecl realloc(void* pointer, std::size_t size) {
        note("realloc", false, CALLER);
        return original<void*(__cdecl*)(void*, std::size_t)>(S, kRealloc)(pointer, size);
    }
    static void __cdecl free(void* pointer) {
        if (pointer) note("free", true, CALLER);
        original<void(__cdecl*)(void*)>(S, kFree)(pointer);
    }
    static void* __cdecl alignedMalloc(std::size_t size, std::size_t alignment) {
        note("_aligned_malloc", false, CALLER);
        return original<void*(__cdecl*)(std::size_t, std::size_t)>(S, kAlignedMalloc)(size, alignment);
    }
    static void* __cdecl alignedRealloc(void* pointer, std::size_t size, std::size_t alignment) {
        note("_aligned_realloc", false, CALLER);
        return original<void*(__cdecl*)(void*, std::size_t, std::size_t)>(S, kAlignedRealloc)(pointer, size, alignment);
    }
    static void __cdecl alignedFree(void* pointer) {
        if (pointer) note("_aligned_free", true, CALLER);
        original<void(__cdecl*)(void*)>(S, kAlignedFree)(pointer);
    }
    static LPVOID WINAPI heapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
        note("HeapAlloc", false, CALLER);
        return original<LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T)>(S, kHeapAlloc)(heap, flags, size);
    }
    static LPVOID WINAPI heapReAlloc(HANDLE heap, DWORD flags, LPVOID pointer, SIZE_T size) {
        note("HeapReAlloc", false, CALLER);
        return original<LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T)>(S, kHeapReAlloc)(heap, flags, pointer, size);
    }
    static BOOL WINAPI heapFree(HANDLE heap, DWORD flags, LPVOID pointer) {
        if (pointer) note("HeapFree", true, CALLER);
        return original<BOOL(WINAPI*)(HANDLE, DWORD, LPVOID)>(S, kHeapFree)(heap, flags, pointer);
    }
    static PVOID NTAPI rtlAllocateHeap(PVOID heap, ULONG flags, SIZE_T size) {
        note("RtlAllocateHeap", false, CALLER);
        return original<PVOID(NTAPI*)(PVOID, ULONG, SIZE_T)>(S, kRtlAllocateHeap)(heap, flags, size);
    }
    static PVOID NTAPI rtlReAllocateHeap(PVOID heap, ULONG flags, PVOID pointer, SIZE_T size) {
        note("RtlReAllocateHeap", false, CALLER);
        return original<PVOID(NTAPI*)(PVOID, ULONG, PVOID, SIZE_T)>(S, kRtlReAllocateHeap)(heap, flags, pointer, size);
    }
    static BOOLEAN NTAPI rtlFreeHeap(PVOID heap, ULONG flags, PVOID pointer) {
        if (pointer) note("RtlFreeHeap", true, CALLER);
        return original<BOOLEAN(NTAPI*)(PVOID, ULONG, PVOID)>(S, kRtlFreeHeap)(heap, flags, pointer);
    }
};

#undef CALLER

// Goes by way of an integer, since a direct cast from function pointer to void* is only
// conditionally supported in C++.
template <class F>
void* address(F function) noexcept {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(function));
}

struct Hooked {
    const char* name;
    void* counting[kSources];
};

// Lists one instance for each source, so it has to grow together with kSources: a shorter list
// would leave null pointers at the end of counting.
#define COUNTING(f)                                                                                                  \
    {address(&Counting<0>::f), address(&Counting<1>::f), address(&Counting<2>::f), address(&Counting<3>::f),        \
     address(&Counting<4>::f), address(&Counting<5>::f)}

const Hooked kHooked[kFunctions] = {
    {"malloc", COUNTING(malloc)},          {"calloc", COUNTING(calloc)},
    {"realloc", COUNTING(realloc)},        {"free", COUNTING(free)},
    {"_aligned_malloc", COUNTING(alignedMalloc)}, {"_aligned_realloc", COUNTING(alignedRealloc)},
    {"_aligned_free", COUNTING(alignedFree)},
    {"HeapAlloc", COUNTING(heapAlloc)},    {"HeapReAlloc", COUNTING(heapReAlloc)},
    {"HeapFree", COUNTING(heapFree)},      {"RtlAllocateHeap", COUNTING(rtlAllocateHeap)},
    {"RtlReAllocateHeap", COUNTING(rtlReAllocateHeap)}, {"RtlFreeHeap", COUNTING(rtlFreeHeap)},
};

#undef COUNTING

/// The slot of the library named dll (case aside), taken when new; -1 when all are taken.
int sourceOf(const char* dll) noexcept {
    // Zero-filled and cut at 63 characters, so it is terminated whatever the length. Lower case
    // lets KERNEL32.dll and kernel32.dll share one slot.
    char name[sizeof sourceNames[0]] = {};
    for (std::size_t i = 0; dll[i] && i + 1 < sizeof name; ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(dll[i])));
    for (int s = 0; s < kSources; ++s) {
        if (std::strcmp(sourceNames[s], name) == 0) return s;
        // Slots fill from the front and are not released, so the first empty one proves the name
        // is not listed further on.
        if (!sourceNames[s][0]) {
            std::memcpy(sourceNames[s], name, sizeof name);
            return s;
        }
    }
    return -1;
}

/// A library's name and the offset of address in it, "?" outside any.
std::string libraryOffset(const void* address) {
    // The lookup adds no reference, so there is no handle to release and the library's unloading
    // is not held up.
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return "?";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, sizeof path);
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '\\' || *c == '/') name = c + 1;
    char offset[32];
    // The module handle is the image's base address, so 0x1234 bytes into m.dll reads
    // "m.dll+0x1234".
    std::snprintf(offset, sizeof offset, "+0x%lx",
                  static_cast<unsigned long>(static_cast<const char*>(address) - reinterpret_cast<const char*>(module)));
    return name + std::string(offset);
}

} // namespace

namespace validator {

bool allocWatchAvailable() noexcept { return true; }
const char* allocWatchUnavailableReason() noexcept { return ""; }

// Walks the library's import descriptors and, for each import named in kHooked, saves the slot's
// pointer and puts a counting function there. When it fails part way, the slots already switched
// stay switched and keep forwarding. After a reload the loader has filled the slots afresh, so the
// same call redirects them again.
bool allocWatchLibrary(const void* address, std::string& why) {
    HMODULE module = nullptr;
    // Refuses an address in the program itself as well as one in no module: redirecting the
    // program's imports would count the host's own heap calls.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module) ||
        module == GetModuleHandleA(nullptr))
        return why = "the entry point lies in no library of its own", false;
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return true;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        // Without its table of names (a bound import) the library's imports cannot be told apart.
        if (!d->OriginalFirstThunk) continue;
        // Two tables that run in parallel: names keeps what was asked for, slots holds the
        // addresses the loader resolved. They must advance together, also past entries that are
        // skipped.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal has no name to compare, so it stays unwatched.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            int function = 0;
            while (function < kFunctions && std::strcmp(kHooked[function].name, name) != 0) ++function;
            if (function == kFunctions) continue;
            auto* slot = reinterpret_cast<void**>(&slots->u1.Function);
            const Hooked& hooked = kHooked[function];
            bool counting = false;
            // A slot that already holds a counting function was redirected by an earlier call.
            // Saving that as the original would make the hook call itself without end.
            for (void* hook : hooked.counting) counting = counting || *slot == hook;
            if (counting) continue;
            // Asked only once a heap function is found, so libraries that supply none do not use
            // up the few source slots.
            const int source = sourceOf(reinterpret_cast<const char*>(base + d->Name));
            if (source < 0) return why = "the library imports heap functions from too many libraries", false;
            originals[source][function] = *slot;
            DWORD was = 0;
            // Import slots may lie in read-only pages, so the page is opened for one write and
            // then given back the protection stored in was.
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was))
                return why = std::string("cannot change the library's import of ") + offline::printableText(name) +
                             ": VirtualProtect failed (Windows error " + std::to_string(GetLastError()) + ")",
                       false;
            *slot = hooked.counting[source];
            VirtualProtect(slot, sizeof *slot, was, &was);
        }
    }
    return true;
}

const char* allocWatchUnseen() noexcept {
    return "heap calls from other libraries the module loads, functions it looks up by name, VirtualAlloc";
}

void allocWatchArm() noexcept { armed.store(true); }
void allocWatchDisarm() noexcept { armed.store(false); }
AllocCounts allocWatchCounts() noexcept { return {allocations.load(), frees.load()}; }

void allocWatchReset() noexcept {
    allocations.store(0);
    frees.store(0);
    firstKind = nullptr;
    firstCaller.store(nullptr);
}

std::string allocWatchFirstCall() {
    if (!firstKind) return {};
    return std::string(firstKind) + " called from " + libraryOffset(firstCaller.load());
}

} // namespace validator

#else

namespace validator {

// With these stubs the counts stay 0 whatever the module does, so a caller must ask
// allocWatchAvailable before taking 0 to mean that no heap call was made.
bool allocWatchAvailable() noexcept { return false; }
const char* allocWatchUnavailableReason() noexcept { return "a sanitizer owns the allocator in this build"; }
bool allocWatchLibrary(const void*, std::string&) { return true; }
const char* allocWatchUnseen() noexcept { return ""; }
void allocWatchArm() noexcept {}
void allocWatchDisarm() noexcept {}
AllocCounts allocWatchCounts() noexcept { return {}; }
void allocWatchReset() noexcept {}
std::string allocWatchFirstCall() { return {}; }

} // namespace validator

#endif
