/*
 * Builds the host's own copy of what a module says about itself. describeModule() asks for the
 * module's properties, then for pin after pin, and passes the text pointers through
 * readModuleText(), which checks them before copying. A bad text does not stop the reading; the
 * first fault found is kept.
 */
#include "module_description.h"

#include "record_check.h"

namespace offline {

bool readModuleText(const char* address, const std::string& what, std::optional<std::string>& text,
                    std::string& fault) {
    // Cleared first, since callers reuse one variable: a null or bad address must not leave the
    // previous text behind. Null counts as no text, not as a fault.
    text.reset();
    if (!address) return true;
    std::string copy;
    if (!readText(address, kMaxModuleText, copy)) {
        if (fault.empty())
            fault = what + (isReadable(address, 1)
                                ? " is not terminated within " + std::to_string(kMaxModuleText) + " bytes"
                                : " points at memory that cannot be read");
        return false;
    }
    text = std::move(copy);
    return true;
}

ModuleDescription describeModule(const Dispatch& ask, std::int32_t maxPins) {
    ModuleDescription description;
    std::string& fault = description.fault;
    std::optional<std::string> text;
    ModuleProperties properties{};
    description.described = ask(OPC_GET_MODULE_PROPERTIES, 0, &properties) != 0;
    if (description.described) {
        readModuleText(properties.name, "the module's name", text, fault);
        description.name = text.value_or("");
        readModuleText(properties.identifier, "the module's identifier", text, fault);
        description.identifier = text.value_or("");
        readModuleText(properties.credit, "the module's credit text", text, fault);
        description.credit = text.value_or("");
    }
    for (std::int32_t index = 0; index < maxPins; ++index) {
        PinProperties pin{};
        // The first 0 ends the list, so a pin's index is also its position in pins.
        if (ask(OPC_GET_PIN_PROPERTIES, index, &pin) == 0) break;
        const std::string what = "pin " + std::to_string(index) + "'s ";
        PinInfo info{index, {}, pin.direction, pin.datatype, {}, {}, pin.flags, pin.variable};
        readModuleText(pin.name, what + "name", text, fault);
        info.name = text.value_or("");
        readModuleText(pin.defaultValue, what + "default", info.defaultValue, fault);
        readModuleText(pin.choiceList, what + "choice list", info.choiceList, fault);
        if (info.isStream() && info.direction == DIR_IN) description.inputs.push_back(index);
        if (info.isStream() && info.direction == DIR_OUT) description.outputs.push_back(index);
        description.pins.push_back(std::move(info));
    }
    return description;
}

// Splits at commas and keeps empty entries: "a,,b" gives "a", "" and "b", and an empty list gives
// one empty entry. For the last entry comma is npos, and substr() stops at the end of the text.
std::vector<std::string> PinInfo::choices() const {
    std::vector<std::string> entries;
    if (!choiceList) return entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = choiceList->find(',', start);
        entries.push_back(choiceList->substr(start, comma - start));
        if (comma == std::string::npos) return entries;
        start = comma + 1;
    }
}

} // namespace offline
