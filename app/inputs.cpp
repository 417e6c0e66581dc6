/*
 * Resolves the pins and values a user typed against a module's description, giving stream inputs
 * their levels and list pins their choice numbers. parseSetting only splits the text;
 * resolveInputs later finds each pin, and the pin's kind decides how its value is read. Between
 * the two, putSettings and takeSettings can carry the settings through a child's fields, the
 * option text included, so that messages made there still quote what was typed. Failures answer
 * false, and user text is made printable before it enters a message.
 */
#include "inputs.h"

#include "cli.h"

#include "host/printable_text.h"

#include <cctype>
#include <cmath>

namespace app {

namespace {

// Compares byte by byte. The casts matter: std::tolower is undefined for a negative char, which a
// byte above 127 can be.
bool lowerEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Each entry brings its own leading space, because the message it completes ends in "the choices
// are" without one.
std::string choiceList(const offline::PinInfo& pin) {
    const auto choices = pin.choices();
    std::string text;
    for (std::size_t i = 0; i < choices.size(); ++i) text += (i ? ", \"" : " \"") + offline::printableText(choices[i]) + "\"";
    return choices.empty() ? " none" : text;
}

} // namespace

bool parseSetting(const std::string& text, InputSetting& setting, std::string& error) {
    // The first '=' splits, so a value may contain further ones: "A=b=c" is pin "A" with value
    // "b=c". An empty pin is not refused here; resolvePin decides on it.
    const auto equals = text.find('=');
    if (equals == std::string::npos) return error = "--set '" + offline::printableText(text) + "' is not PIN=VALUE", false;
    setting.option = "--set " + offline::printableText(text);
    setting.pin = text.substr(0, equals);
    setting.value = text.substr(equals + 1);
    return true;
}

const offline::PinInfo* resolvePin(const offline::ModuleDescription& module, const std::string& text) {
    // Names go first, so a pin named "1" hides the pin at index 1 from that text. The pointer
    // returned points into module.pins and lasts only as long as that vector is left unchanged.
    for (const auto& pin : module.pins)
        if (pin.name == text) return &pin;
    std::int32_t index = 0;
    if (parseInt32(text, index) && index >= 0 && static_cast<std::size_t>(index) < module.pins.size())
        return &module.pins[static_cast<std::size_t>(index)];
    return nullptr;
}

bool parseFiniteLevel(const std::string& text, double& out) {
    // A value such as 1e39 is finite as a double but not as a float, hence the cast before the
    // test.
    return parseLevel(text, out) && std::isfinite(static_cast<float>(out));
}

float Level::at(double n, double last) const {
    // The last sample is exactly end, free of rounding. This test also keeps a run of one sample
    // (last = 0) from dividing by zero. From 0 to 1 with last = 4, n = 1 gives 0.25.
    if (n >= last || !ramps()) return static_cast<float>(end);
    // Both ends are floats, so the difference and every step stay finite.
    return static_cast<float>(start + (end - start) * (n / last));
}

bool parseRamp(const std::string& text, Level& level) {
    const auto fields = split(text, ':');
    // A single level is a ramp with equal ends, which Level::ramps reports as none; "0:5V" runs
    // from 0 to 0.5. If that one field does not parse, the size test below answers false.
    if (fields.size() == 1 && parseFiniteLevel(fields[0], level.start)) return level.end = level.start, true;
    return fields.size() == 2 && parseFiniteLevel(fields[0], level.start) && parseFiniteLevel(fields[1], level.end);
}

bool resolveListValue(const offline::PinInfo& pin, const std::string& text, bool raw, bool alias,
                      std::int32_t& value, std::string& error) {
    const auto choices = pin.choices();
    // Exact text is tried before anything looser, so choices that differ only in case stay
    // distinct, and a choice whose text is a number wins over the index of that number.
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == text) return value = static_cast<std::int32_t>(i), true;
    if (alias)
        for (std::size_t i = 0; i < choices.size(); ++i)
            if (lowerEquals(choices[i], text)) return value = static_cast<std::int32_t>(i), true;
    if (parseInt32(text, value)) {
        // With three choices 0 to 2 pass, while 3 and -1 need raw. Under raw the value may
        // therefore lie outside the choices, and code that indexes them by it must allow for that.
        if (raw || (value >= 0 && static_cast<std::size_t>(value) < choices.size())) return true;
        error = "value " + text + " of " + offline::printableText(pin.name) + " lies beyond its " + std::to_string(choices.size()) +
                " choices (give --raw to send it anyway)";
        return false;
    }
    const std::string shown = offline::printableText(text);
    error = "'" + shown + "' is no choice of " + offline::printableText(pin.name) + "; the choices are" + choiceList(pin);
    return false;
}

double defaultLevel(const offline::PinInfo& pin) {
    double volts = 0;
    // The default is in volts and a sample value is a tenth of it: "5" becomes 0.5. Text that is
    // no number, or too large for a float, counts as 0.
    return pin.defaultValue && parseDouble(*pin.defaultValue, volts) && std::isfinite(static_cast<float>(volts / 10.0))
               ? volts / 10.0
               : 0;
}

bool resolveInputs(const offline::ModuleDescription& module, const std::vector<InputSetting>& settings,
                   LevelForm form, bool raw, ResolvedInputs& inputs, std::string& error) {
    inputs = {};
    // Marks the pins whose latest setting was an alias, so that the next alias adds to its levels.
    // It is indexed by pin index, which must stay below module.pins.size().
    std::vector<bool> gathered(module.pins.size(), false);
    // Every stream input starts with one constant level, its default, so inputs the user never
    // names are present too.
    for (const auto& pin : module.pins)
        if (isStreamInput(pin)) inputs.streams.push_back({pin.index, {Level{defaultLevel(pin), defaultLevel(pin)}}});
    for (const auto& setting : settings) {
        const auto* pin = resolvePin(module, setting.pin);
        if (!pin) return error = setting.option + ": the module has no pin '" + offline::printableText(setting.pin) + "'", false;
        if (isStreamInput(*pin)) {
            std::vector<Level> levels;
            if (form == LevelForm::Ramp) {
                Level level;
                if (!parseRamp(setting.value, level))
                    return error = setting.option + ": '" + offline::printableText(setting.value) +
                                   "' is not a finite level (0.5 or 5V) or START:END",
                           false;
                levels.push_back(level);
            } else {
                for (const auto& field : split(setting.value, ',')) {
                    double level = 0;
                    if (!parseFiniteLevel(field, level))
                        return error = setting.option + ": '" + offline::printableText(field) + "' is not a finite level (0.5 or 5V)", false;
                    levels.push_back({level, level});
                }
            }
            for (auto& stream : inputs.streams) {
                if (stream.pin != pin->index) continue;
                const auto at = static_cast<std::size_t>(pin->index);
                // The first alias replaces the default and later ones append: aliases giving 0.1,
                // then 0.2, leave both levels. A plain --set replaces them all and clears the
                // mark, so an alias after it starts afresh. Under Ramp the levels are replaced
                // each time, leaving exactly one.
                if (form == LevelForm::List && setting.alias && gathered[at])
                    stream.levels.insert(stream.levels.end(), levels.begin(), levels.end());
                else
                    stream.levels = levels;
                gathered[static_cast<std::size_t>(pin->index)] = setting.alias;
            }
        } else if (isListSetting(*pin)) {
            std::int32_t value = 0;
            if (!resolveListValue(*pin, setting.value, raw, setting.alias, value, error))
                return error = setting.option + ": " + error, false;
            bool replaced = false;
            // A list pin set again keeps its place in choices and takes the new value, so each pin
            // appears there once.
            for (auto& [index, chosen] : inputs.choices)
                if (index == pin->index) chosen = value, replaced = true;
            if (!replaced) inputs.choices.emplace_back(pin->index, value);
        } else {
            return error = setting.option + ": pin '" + offline::printableText(pin->name) +
                           "' is neither a stream input nor a list pin the host sets",
                   false;
        }
    }
    return true;
}

bool resolveOutputs(const offline::ModuleDescription& module, const std::vector<std::string>& names,
                    const std::string& option, std::vector<std::int32_t>& pins, std::string& error) {
    pins.clear();
    for (const auto& name : names) {
        const auto* pin = resolvePin(module, name);
        if (!pin) return error = option + ": the module has no pin '" + offline::printableText(name) + "'", false;
        if (!isStreamOutput(*pin)) return error = option + ": pin '" + offline::printableText(name) + "' is no stream output", false;
        // A name given twice is kept twice, since the order and number of pins follow the names.
        // On failure pins holds those resolved so far.
        pins.push_back(pin->index);
    }
    return true;
}

} // namespace app

namespace app {

void putSettings(offline::Fields& fields, const std::vector<InputSetting>& settings) {
    // Four parallel lists, entry i of each belonging to setting i; takeSettings refuses them when
    // their lengths differ.
    std::vector<std::string> option, pin, value, alias;
    for (const auto& setting : settings) {
        option.push_back(setting.option);
        pin.push_back(setting.pin);
        value.push_back(setting.value);
        alias.push_back(setting.alias ? "1" : "0");
    }
    fields.put("set-option", option).put("set-pin", pin).put("set-value", value).put("set-alias", alias);
}

bool takeSettings(const offline::Fields& fields, std::vector<InputSetting>& settings) {
    const auto* option = fields.getList("set-option");
    const auto* pin = fields.getList("set-pin");
    const auto* value = fields.getList("set-value");
    const auto* alias = fields.getList("set-alias");
    if (!option || !pin || !value || !alias || pin->size() != option->size() || value->size() != option->size() ||
        alias->size() != option->size())
        return false;
    for (std::size_t i = 0; i < option->size(); ++i)
        settings.push_back({(*option)[i], (*pin)[i], (*value)[i], (*alias)[i] == "1"});
    return true;
}

} // namespace app
