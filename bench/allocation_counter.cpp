// Counts the library's heap requests while armed.
//
// Linux: the program defines malloc, calloc and realloc, which the loaded
// library (and the C++ runtime's operator new under it) binds to before
// the C library's. Windows: the DLL carries its own runtime, whose calls into
// msvcrt.dll go through the DLL's import table; those entries are redirected.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// These start as constants, so a malloc call made before main already finds a disarmed counter.
bool gArmed = false;
std::uint64_t gCount = 0;
std::uint64_t gBytes = 0;

// Runs inside malloc itself, so it must not allocate. It counts requests, not successes, and a
// realloc from 100 to 200 bytes adds the full 200.
inline void note(std::size_t bytes) noexcept {
    if (!gArmed) return;
    ++gCount;
    gBytes += bytes;
}

} // namespace

namespace bench {

// Arming keeps the totals, so counting can pause and resume; only resetAllocationCounter clears
// them.
void armAllocationCounter(bool armed) noexcept { gArmed = armed; }
std::uint64_t countedAllocations() noexcept { return gCount; }
std::uint64_t countedBytes() noexcept { return gBytes; }
void resetAllocationCounter() noexcept { gCount = gBytes = 0; }

} // namespace bench

#if defined(_WIN32)

namespace {

using MallocFn = void*(__cdecl*)(std::size_t);
using CallocFn = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFn = void*(__cdecl*)(void*, std::size_t);
// Former slot contents, filled in by patch. One whose function is not imported stays null, but
// then no slot leads to its counting function either.
MallocFn realMalloc = nullptr;
CallocFn realCalloc = nullptr;
ReallocFn realRealloc = nullptr;

void* __cdecl countingMalloc(std::size_t bytes) {
    note(bytes);
    return realMalloc(bytes);
}
void* __cdecl countingCalloc(std::size_t count, std::size_t size) {
    note(count * size);
    return realCalloc(count, size);
}
void* __cdecl countingRealloc(void* block, std::size_t bytes) {
    note(bytes);
    return realRealloc(block, bytes);
}

// Import slots may be read-only, so the page is opened for the write and then given its old
// protection back. The original is saved before the slot changes, so a counting function has its
// target from the first redirected call.
void patch(ULONG_PTR* slot, void* replacement, void** original) {
    DWORD previous = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous);
    *original = reinterpret_cast<void*>(*slot);
    *slot = reinterpret_cast<ULONG_PTR>(replacement);
    VirtualProtect(slot, sizeof *slot, previous, &previous);
}

} // namespace

// Call after the library is loaded: GetModuleHandleA finds a loaded module but loads none. Only
// this module's import table is changed, so calls from other modules are not counted.
void bench::installAllocationCounter(const std::string& libraryPath) {
    const std::size_t slash = libraryPath.find_last_of("/\\");
    const std::string file = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
    auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(file.c_str()));
    if (!base) {
        std::fprintf(stderr, "benchmark: %s is not loaded\n", file.c_str());
        std::abort();
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Addresses in a loaded image are offsets from base. The descriptor list ends with a zeroed
    // entry, hence the test of Name.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "msvcrt.dll") != 0) continue;
        // Two parallel arrays: the first keeps the imported names, while the loader has
        // overwritten the second with function addresses. Names are matched in one and the same
        // position is patched in the other, so both must advance together.
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            auto* slot = reinterpret_cast<ULONG_PTR*>(&slots->u1.Function);
            if (std::strcmp(name, "malloc") == 0)
                patch(slot, reinterpret_cast<void*>(&countingMalloc), reinterpret_cast<void**>(&realMalloc));
            else if (std::strcmp(name, "calloc") == 0)
                patch(slot, reinterpret_cast<void*>(&countingCalloc), reinterpret_cast<void**>(&realCalloc));
            else if (std::strcmp(name, "realloc") == 0)
                patch(slot, reinterpret_cast<void*>(&countingRealloc), reinterpret_cast<void**>(&realRealloc));
        }
    }
    // Without a redirected malloc the counts would stay at zero and look like a result, so the run
    // stops instead.
    if (!realMalloc) {
        std::fprintf(stderr, "benchmark: %s imports no malloc from msvcrt.dll\n", file.c_str());
        std::abort();
    }
}

#else

extern "C" {
// The C library's own entry points. Calling malloc by name from the replacement would recurse
// without end. Blocks still come from the C library's heap, so its free, not replaced here, can
// release them.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

// Default visibility keeps the symbol exportable even in a build that hides symbols, so a loaded
// library can bind to it.
__attribute__((visibility("default"))) void* malloc(std::size_t bytes) noexcept {
    note(bytes);
    return __libc_malloc(bytes);
}
__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) noexcept {
    note(count * size);
    return __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* block, std::size_t bytes) noexcept {
    note(bytes);
    return __libc_realloc(block, bytes);
}
}

// Nothing to install: the definitions above take effect through symbol binding.
void bench::installAllocationCounter(const std::string&) {}

#endif
