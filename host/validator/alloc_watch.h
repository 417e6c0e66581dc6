// Counts heap calls made while armed.
//
// Natively (without sanitizers) the program's own malloc, free and operator
// new/delete replace the C library's; a module library loaded later binds to
// them, so its heap calls are seen too. On Windows a library's imports of
// the heap functions (malloc, calloc, realloc, free and the _aligned_ ones
// of any C runtime; HeapAlloc, HeapReAlloc, HeapFree; RtlAllocateHeap,
// RtlReAllocateHeap, RtlFreeHeap) are pointed at counting ones, which call the originals; only
// that library's calls are counted, operator new in a -static build too,
// since its new calls malloc through those imports.
//
// For a caller of its own (a benchmark): allocWatchLibrary() once the
// library is loaded, then reset and arm before a stretch, disarm and read
// the counts after it.
#pragma once

#include <cstddef>
#include <string>

namespace validator {

/// False where the allocator is not replaced; reason() says why.
bool allocWatchAvailable() noexcept;
const char* allocWatchUnavailableReason() noexcept;

/// Watches the library that holds address (its entry point, say): a no-op
/// natively, where every heap call of the process is seen. False, with why,
/// where the library's imports cannot be watched. Again after a reload.
bool allocWatchLibrary(const void* address, std::string& why);
/// What the counts cannot show, in words for a result line.
const char* allocWatchUnseen() noexcept;

/// Counting starts at arm() and ends at disarm(); neither allocates.
void allocWatchArm() noexcept;
void allocWatchDisarm() noexcept;

struct AllocCounts {
    std::size_t allocations = 0; ///< malloc, calloc, realloc, aligned, new
    std::size_t frees = 0;       ///< free, delete of a non-null pointer
};
AllocCounts allocWatchCounts() noexcept;
void allocWatchReset() noexcept;

/// The first counted call: its kind ("malloc", "free" ...) and its stack
/// (on Windows its caller, as library+offset), symbolised now (call only
/// while disarmed). Empty when none was counted.
std::string allocWatchFirstCall();

} // namespace validator
