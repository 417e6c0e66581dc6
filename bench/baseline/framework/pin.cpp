/*
 * Ties one pin to the variable its module reads and to the host. init must come first, since it
 * settles the address that setPinStatus later writes through. Status travels both ways:
 * setPinStatus brings a change in and calls the owner's hook, while sendOutputStatus takes one out
 * through the owner's callHost.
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

void Pin::init(ModuleBase* owner, std::int32_t pinIndex, std::int32_t pinDatatype,
               void* moduleVariable) noexcept {
    module = owner;
    index = pinIndex;
    datatype = pinDatatype;
    variable = moduleVariable;
    status = ST_STATIC;
    storage = 0;
    // A variable supplied by the module keeps its present contents, and no buffer is requested for
    // it.
    if (variable) return;
    switch (datatype) {
    case DT_ENUM: variable = &storage; store(variable, std::int16_t{0}); break;
    case DT_BOOL: variable = &storage; store(variable, std::uint8_t{0}); break;
    case DT_INT: variable = &storage; store(variable, std::int32_t{0}); break;
    case DT_FLOAT_STREAM:
        storage = static_cast<std::uintptr_t>(module->callHost(HOST_GET_PIN_BUFFER, index));
        variable = &storage;
        break;
    default: break; // no value, no variable
    }
}

void Pin::setPinStatus(std::int32_t newStatus, std::int32_t value) noexcept {
    status = newStatus;
    switch (datatype) {
    // Only the low 16 bits count: 65537 is stored as 1.
    case DT_ENUM: store(variable, static_cast<std::int16_t>(value & 0xFFFF)); break;
    case DT_1: module->callHost(HOST_FORWARD_VALUE, index, value); break;
    case DT_BOOL: store(variable, std::uint8_t{value != 0}); break;
    case DT_INT: store(variable, value); break;
    default: break;
    }
    module->onPinStatusChange(*this);
    // Must follow the hook, so that onPinStatusChange still sees ST_ONE_OFF in the pin.
    if (status == ST_ONE_OFF) status = ST_STATIC;
}

HostWord Pin::sendOutputStatus(std::uint32_t clock, std::int32_t outputStatus) noexcept {
    // The pointer argument carries the clock as a number, not as an address.
    return module->callHost(HOST_SET_PIN_STATUS, index, outputStatus,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(clock)));
}
