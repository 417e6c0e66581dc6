// The framework's object for one pin of an instance.
#pragma once

#include "host_api.h"

#include <cstdint>

class ModuleBase;

/// One pin, bound at open to the variable through which the module sees its
/// value. Only the framework writes the fields; modules read them.
class Pin {
public:
    Pin() noexcept = default;
    virtual ~Pin() = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    /// Binds the pin. Called only by ModuleBase::open. With no variable given,
    /// the pin's own storage serves as one for the datatypes that have a value.
    void init(ModuleBase* owner, std::int32_t pinIndex, std::int32_t pinDatatype,
              void* moduleVariable) noexcept;

    /// Applies a status and value from an EV_PIN_STATUS event, then tells the
    /// module. Called by ModuleBase::handleEvent, between two stretches.
    void setPinStatus(std::int32_t newStatus, std::int32_t value) noexcept;

    /// Reports an output's status to the host; clock is the sample position.
    HostWord sendOutputStatus(std::uint32_t clock, std::int32_t outputStatus) noexcept;

    /// False for a pin that open left without init: it has no owner, and
    /// changes addressed to it are ignored.
    bool isBound() const noexcept { return module != nullptr; }

    void* variable = nullptr;       ///< the module's variable or &storage; null if none
    ModuleBase* module = nullptr;   ///< the owner; null until init
    std::int32_t index = -1;        ///< place in ModuleBase::pins
    std::int32_t status = ST_STATIC;///< PinStatus
    std::int32_t datatype = -1;     ///< PinDatatype; -1 (no datatype) until init
    /// Serves as the variable when the module supplies none: 8, 16 or 32 bits
    /// of it for a value (low bytes, little-endian), all of it for a buffer
    /// address, so it is pointer-wide.
    std::uintptr_t storage = 0;
};
