// The framework's object for one pin of an instance.
#pragma once

#include "host_api.h"

#include <cstdint>

class ModuleBase;

/// One pin, bound at open to the variable through which the module sees its
/// value. Only the framework writes its fields; modules read them.
class Pin {
public:
    Pin() noexcept = default;
    virtual ~Pin() = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    /// [process] Applies a status and value from an EV_PIN_STATUS event,
    /// then tells the module (onPinStatusChange). The framework's
    /// handleEvent calls it; a module's own handleEvent may too.
    void setPinStatus(std::int32_t newStatus, std::int32_t value) noexcept;

    /// [any] Reports an output's status to the host; clock is the sample
    /// position. Answers the host's answer.
    HostWord sendOutputStatus(std::uint32_t clock, std::int32_t outputStatus) const noexcept;

    /// False for a pin that open left without binding (the host holds more
    /// pins than the module declares): it has no owner, and changes
    /// addressed to it are ignored.
    bool isBound() const noexcept { return ownerModule != nullptr; }

    /// The module's variable or the pin's own storage; null if none.
    void* variable() const noexcept { return pinVariable; }
    /// Whether the variable is the pin's own storage word (the module gave none).
    bool variableIsStorage() const noexcept { return pinVariable == &pinStorage; }
    /// The owner; null until bound.
    ModuleBase* owner() const noexcept { return ownerModule; }
    /// Place among the module's pins (ModuleBase::pinAt); -1 until bound.
    std::int32_t index() const noexcept { return pinIndex; }
    /// PinStatus; ST_ONE_OFF only while onPinStatusChange runs.
    std::int32_t status() const noexcept { return pinStatus; }
    /// PinDatatype; -1 until bound.
    std::int32_t datatype() const noexcept { return pinDatatype; }
    /// The storage word: a value in its low bytes, or a stream buffer's address.
    std::uintptr_t storage() const noexcept { return pinStorage; }

private:
    friend class ModuleBase; // binds the pins in open

    /// Binds the pin. With no variable given, the pin's own storage serves as
    /// one for the datatypes that have a value.
    void init(ModuleBase* owner, std::int32_t index, std::int32_t datatype, void* moduleVariable) noexcept;

    void* pinVariable = nullptr;
    ModuleBase* ownerModule = nullptr;
    std::int32_t pinIndex = -1;
    std::int32_t pinStatus = ST_STATIC;
    std::int32_t pinDatatype = -1;
    /// Serves as the variable when the module supplies none: 8, 16 or 32 bits
    /// of it for a value (low bytes, little-endian), all of it for a buffer
    /// address, so it is pointer-wide.
    std::uintptr_t pinStorage = 0;
};
