// What a module tells a host about itself, asked the way a host asks and
// read the one way every command and the validator read it: each text the
// module points at is checked before it is copied.
#pragma once

#include "framework/host_api.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace offline {

/// One pin as the module describes it.
struct PinInfo {
    std::int32_t index = 0;
    std::string name;
    std::int32_t direction = 0;
    std::int32_t datatype = 0;
    std::optional<std::string> defaultValue;
    std::optional<std::string> choiceList;
    std::int32_t flags = 0;
    void* variable = nullptr;

    bool isStream() const noexcept { return datatype == DT_FLOAT_STREAM; }
    /// The entries of choiceList, split at commas; empty without a list.
    std::vector<std::string> choices() const;
};

/// What OPC_GET_MODULE_PROPERTIES and OPC_GET_PIN_PROPERTIES tell.
struct ModuleDescription {
    bool described = false; ///< OPC_GET_MODULE_PROPERTIES answered 1
    std::string name, identifier, credit;
    std::vector<PinInfo> pins;
    std::vector<std::int32_t> inputs;  ///< stream pins with DIR_IN
    std::vector<std::int32_t> outputs; ///< stream pins with DIR_OUT
    /// The first text that could not be read, and why ("pin 1's name is not
    /// terminated within 4096 bytes"); empty when every text was read. Such
    /// a text is left out (empty, or none); the pins are all there.
    std::string fault;
};

/// One dispatcher call made through the host core, so that its caller and
/// watcher see it.
using Dispatch = std::function<std::int32_t(std::int32_t opcode, std::int32_t index, void* pointer)>;

/// Asks for the module's properties, then for pins 0, 1, ... until one
/// answers 0 or maxPins are described, each into a cleared record. Every
/// text must be null, or readable and terminated within kMaxModuleText
/// bytes: a host that trusts a text past that reads what the module never
/// meant it to, or faults.
ModuleDescription describeModule(const Dispatch& ask, std::int32_t maxPins);

/// One text as describeModule reads it: none for null; false when it cannot
/// be read whole, with why in fault (what names the text) unless fault
/// already holds an earlier reason.
bool readModuleText(const char* address, const std::string& what, std::optional<std::string>& text,
                    std::string& fault);

} // namespace offline
