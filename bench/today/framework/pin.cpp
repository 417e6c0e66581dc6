/*
 * Binds a pin to the variable that holds its value, writes incoming values there and passes status
 * changes to the owner. init must run first, because the other methods go through the owner it
 * stores. Both init and setPinStatus write 16 bits for an enum, 8 for a bool and 32 for an int, so
 * a module's variable must have that width.
 */
#include "pin.h"

#include "module_base.h"

#include <cstdint>
#include <cstring>

namespace {

/// Writes the low bytes of value through variable. memcpy, because the
/// variable may be the pin's own storage word used at a narrower width.
template <class T>
void store(void* variable, T value) noexcept {
    std::memcpy(variable, &value, sizeof value);
}

} // namespace

void Pin::init(ModuleBase* owner, std::int32_t index, std::int32_t datatype, void* moduleVariable) noexcept {
    ownerModule = owner;
    pinIndex = index;
    pinDatatype = datatype;
    pinVariable = moduleVariable;
    pinStatus = ST_STATIC;
    pinStorage = 0;
    if (pinVariable) return;
    switch (pinDatatype) {
    case DT_ENUM: pinVariable = &pinStorage; store(pinVariable, std::int16_t{0}); break;
    case DT_BOOL: pinVariable = &pinStorage; store(pinVariable, std::uint8_t{0}); break;
    case DT_INT: pinVariable = &pinStorage; store(pinVariable, std::int32_t{0}); break;
    case DT_FLOAT_STREAM:
        pinStorage = static_cast<std::uintptr_t>(ownerModule->callHost(HOST_GET_PIN_BUFFER, pinIndex));
        pinVariable = &pinStorage;
        break;
    default: break; // no value, no variable
    }
}

void Pin::setPinStatus(std::int32_t newStatus, std::int32_t value) noexcept {
    pinStatus = newStatus;
    switch (pinDatatype) {
    case DT_ENUM: store(pinVariable, static_cast<std::int16_t>(value & 0xFFFF)); break;
    case DT_1: ownerModule->callHost(HOST_FORWARD_VALUE, pinIndex, value); break;
    // Compared with zero before narrowing: 256 stores 1, where a plain cast to eight bits would
    // store 0.
    case DT_BOOL: store(pinVariable, std::uint8_t{value != 0}); break;
    case DT_INT: store(pinVariable, value); break;
    default: break;
    }
    // Runs after the store, so the module already finds the new value in its variable.
    ownerModule->onPinStatusChange(*this);
    if (pinStatus == ST_ONE_OFF) pinStatus = ST_STATIC;
}

// The clock travels in the pointer argument as a plain number, widened to pointer width first.
HostWord Pin::sendOutputStatus(std::uint32_t clock, std::int32_t outputStatus) const noexcept {
    return ownerModule->callHost(HOST_SET_PIN_STATUS, pinIndex, outputStatus,
                                 reinterpret_cast<void*>(static_cast<std::uintptr_t>(clock)));
}
