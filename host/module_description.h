// What a module tells a host about itself, asked the way a host asks.
#pragma once

#include "framework/host_api.h"

#include <cstdint>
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
};

/// A module text copied, or nothing for a null address.
std::optional<std::string> moduleText(const char* text);

/// Asks for the module's properties, then for pins 0, 1, ... until one
/// answers 0 or maxPins are described, each into a cleared record.
/// ask(opcode, index, pointer) makes one dispatcher call.
template <class Ask>
ModuleDescription describeModule(Ask&& ask, std::int32_t maxPins) {
    ModuleDescription description;
    ModuleProperties properties{};
    description.described = ask(OPC_GET_MODULE_PROPERTIES, 0, &properties) != 0;
    if (description.described) {
        description.name = moduleText(properties.name).value_or("");
        description.identifier = moduleText(properties.identifier).value_or("");
        description.credit = moduleText(properties.credit).value_or("");
    }
    for (std::int32_t index = 0; index < maxPins; ++index) {
        PinProperties pin{};
        if (ask(OPC_GET_PIN_PROPERTIES, index, &pin) == 0) break;
        description.pins.push_back({index, moduleText(pin.name).value_or(""), pin.direction,
                                    pin.datatype, moduleText(pin.defaultValue),
                                    moduleText(pin.choiceList), pin.flags, pin.variable});
    }
    return description;
}

} // namespace offline
