// Calls into a module through a thunk that watches the calling convention
// and the floating-point control state (32-bit Windows build only).
#pragma once

#include <cstdint>

namespace validator {

/// What the thunk saw around one call. Field offsets are used by the
/// assembly thunk: keep the order.
struct AbiSnapshot {
    std::uint32_t espBefore, espAfter;
    std::uint32_t mxcsrBefore, mxcsrAfter;
    std::uint16_t fpuControlBefore, fpuControlAfter;
    std::uint32_t savedBefore[4]; ///< ebx, esi, edi, ebp
    std::uint32_t savedAfter[4];
};

/// True where the thunk exists (i686).
bool abiThunkAvailable() noexcept;

/// Calls fn(args[0], ..., args[count - 1]) with the C calling convention,
/// fills snapshot and answers eax. Afterwards the stack pointer, the saved
/// registers and the control state are the caller's again, whatever the
/// callee did. Not reentrant.
std::uint32_t abiCall(const void* fn, const std::uint32_t* args, int count,
                      AbiSnapshot& snapshot) noexcept;

} // namespace validator
