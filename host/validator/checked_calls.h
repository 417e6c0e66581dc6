// How the validator enters the module: on 32-bit Windows every call goes
// through the ABI thunk, which checks the calling convention and the
// floating-point control state around it; elsewhere calls are direct.
#pragma once

#include "abi_call.h"
#include "host/host_core.h"

#include <cstddef>
#include <string>

namespace validator {

/// First ABI faults seen since the last reset, across all instances, by
/// kind: stack pointer, callee-saved registers, floating-point control.
struct AbiFault {
    bool seen = false;
    std::string where;
    AbiSnapshot snapshot{};
};
struct AbiFaults {
    std::size_t calls = 0;
    AbiFault stack, registers, control;
};
AbiFaults& abiFaults();

/// The caller every validator instance is driven through (HostDriver's
/// caller); null where the thunk is not available.
offline::EntryCaller* checkedCalls() noexcept;

} // namespace validator
