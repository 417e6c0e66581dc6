// Counts heap calls made while armed (native build without sanitizers).
//
// The program's own malloc, free and operator new/delete replace the C
// library's; a module library loaded later binds to them, so its heap calls
// are seen too.
#pragma once

#include <cstddef>
#include <string>

namespace validator {

/// False where the allocator is not replaced; reason() says why.
bool allocWatchAvailable() noexcept;
const char* allocWatchUnavailableReason() noexcept;

/// Counting starts at arm() and ends at disarm(); neither allocates.
void allocWatchArm() noexcept;
void allocWatchDisarm() noexcept;

struct AllocCounts {
    std::size_t allocations = 0; ///< malloc, calloc, realloc, aligned, new
    std::size_t frees = 0;       ///< free, delete of a non-null pointer
};
AllocCounts allocWatchCounts() noexcept;
void allocWatchReset() noexcept;

/// The first counted call: its kind ("malloc", "free" ...) and its stack,
/// symbolised now (call only while disarmed). Empty when none was counted.
std::string allocWatchFirstCall();

} // namespace validator
