/*
 * Turns PIN=LO:HI texts into spans of sample values, carries them to a child as fields and matches
 * them to a module's stream inputs. Parsing needs no module: a pin stays the text the user typed
 * until resolveInputRanges looks it up, so a wrong pin shows only there. That last step answers
 * one slot per stream input, with the pin's index in decimal as its text.
 */
#include "input_range.h"

#include "cli.h"
#include "inputs.h"

#include "host/printable_text.h"

#include <algorithm>
#include <cmath>
#include <cfloat>

namespace app {

// Splits at the first colon and does not compare the ends; parseInputRange does that. "-5V:0.5"
// gives -0.5 and 0.5. On failure low may already be overwritten.
bool parseLevelSpan(const std::string& text, double& low, double& high) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    // A sample value must be one as a float; the module gets floats.
    const auto level = [](const std::string& end, double& out) {
        return parseLevel(end, out) && std::isfinite(out) && std::fabs(out) <= FLT_MAX;
    };
    return level(text.substr(0, colon), low) && level(text.substr(colon + 1), high);
}

bool parseInputRange(const std::string& text, std::vector<InputRange>& ranges, std::string& error) {
    // Splits at the last '=', so a pin name may itself hold '=' or ':': "a=b=0:1" is pin "a=b"
    // from 0 to 1.
    const std::string quoted = "--input-range '" + offline::printableText(text) + "'";
    const std::size_t equals = text.rfind('=');
    const std::size_t colon = equals == std::string::npos ? std::string::npos : text.find(':', equals);
    if (equals == std::string::npos || equals == 0 || colon == std::string::npos)
        return error = quoted + " is not PIN=LO:HI", false;
    InputRange range;
    range.pin = text.substr(0, equals);
    if (!parseLevelSpan(text.substr(equals + 1), range.low, range.high))
        return error = quoted + ": LO and HI are sample values (0.5) or volts (5V)", false;
    // Equal ends pass, so 0.5:0.5 holds an input at one value.
    if (range.low > range.high) return error = quoted + ": LO is above HI", false;
    // Compares the typed texts only. A pin given once by name and once by index passes, and
    // resolveInputRanges lets the later one win.
    if (std::any_of(ranges.begin(), ranges.end(), [&](const InputRange& r) { return r.pin == range.pin; }))
        return error = quoted + ": pin " + offline::printableText(range.pin) + " has a range already", false;
    ranges.push_back(range);
    return true;
}

void putInputRanges(offline::Fields& fields, const std::vector<InputRange>& ranges) {
    std::vector<std::string> pins, lows, highs;
    for (const auto& range : ranges) {
        pins.push_back(range.pin);
        lows.emplace_back();
        appendFloat(lows.back(), range.low);
        highs.emplace_back();
        appendFloat(highs.back(), range.high);
    }
    fields.put("range-pin", pins).put("range-low", lows).put("range-high", highs);
}

bool takeInputRanges(const offline::Fields& fields, std::vector<InputRange>& ranges) {
    const auto* pins = fields.getList("range-pin");
    const auto* lows = fields.getList("range-low");
    const auto* highs = fields.getList("range-high");
    // The three lists run parallel, entry i of each making one range, so unequal lengths cannot be
    // paired.
    if (!pins || !lows || !highs || lows->size() != pins->size() || highs->size() != pins->size()) return false;
    for (std::size_t i = 0; i < pins->size(); ++i) {
        InputRange range{(*pins)[i]};
        if (!parseDouble((*lows)[i], range.low) || !parseDouble((*highs)[i], range.high)) return false;
        ranges.push_back(range);
    }
    return true;
}

bool resolveInputRanges(const offline::ModuleDescription& module, const std::vector<InputRange>& ranges,
                        std::vector<InputRange>& perInput, std::string& error) {
    perInput.clear();
    for (const auto& pin : module.pins)
        if (isStreamInput(pin)) perInput.push_back({std::to_string(pin.index), -1, 1});
    for (const auto& range : ranges) {
        const auto* pin = resolvePin(module, range.pin);
        if (!pin || !isStreamInput(*pin))
            return error = "--input-range: the module has no stream input '" + offline::printableText(range.pin) + "'", false;
        // Matches by index, since range.pin may be a name while the slots hold indexes. With
        // stream inputs at 0 and 2, a range on pin 2 fills the second slot.
        for (auto& slot : perInput)
            if (slot.pin == std::to_string(pin->index)) slot.low = range.low, slot.high = range.high;
    }
    return true;
}

} // namespace app
