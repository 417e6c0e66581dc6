// The inputs a user sets on render and response, checked once, here:
// --set PIN=VALUE, its aliases, and the pins and values of events.
#pragma once

#include "host/child_fields.h"
#include "host/module_description.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace app {

/// One --set (or alias option) as typed.
struct InputSetting {
    std::string option; ///< how it was given, for messages: "--set Cutoff=..." or "--cutoff"
    std::string pin;    ///< a pin's exact name, else its index
    std::string value;  ///< everything after the first '='
    bool alias = false; ///< aliases read choices ignoring case too, and response gathers their levels
};

/// "PIN=VALUE"; false, with error set, without '='.
bool parseSetting(const std::string& text, InputSetting& setting, std::string& error);

/// The pin that text names: a pin's exact name, else its index.
const offline::PinInfo* resolvePin(const offline::ModuleDescription& module, const std::string& text);

/// A level: a sample value ("0.5") or volts ("5V", a tenth of that as sample
/// value), finite in single precision.
bool parseFiniteLevel(const std::string& text, double& out);

struct Level {
    double start = 0, end = 0;
    bool ramps() const { return start != end; }
    /// The sample at position n of a run whose last sample is last; every
    /// value lies between start and end.
    float at(double n, double last) const;
};

/// "V" or "START:END".
bool parseRamp(const std::string& text, Level& level);

/// A list pin's value: a choice (exact text; alias: else ignoring case) or
/// its index; any other number only with raw. On failure error lists the
/// choices.
bool resolveListValue(const offline::PinInfo& pin, const std::string& text, bool raw, bool alias,
                      std::int32_t& value, std::string& error);

/// What the settings make of the module's inputs: every stream input with
/// its levels (one for render, one or more for response), the pin's default
/// in volts when not set; the list pins that were set with their values.
struct ResolvedInputs {
    struct Stream {
        std::int32_t pin;
        std::vector<Level> levels;
    };
    std::vector<Stream> streams;
    std::vector<std::pair<std::int32_t, std::int32_t>> choices;
};

enum class LevelForm { Ramp, List };

/// Later settings of a pin win, except aliases under LevelForm::List, whose
/// levels gather.
bool resolveInputs(const offline::ModuleDescription& module, const std::vector<InputSetting>& settings,
                   LevelForm form, bool raw, ResolvedInputs& inputs, std::string& error);

/// The pin's default read as volts; 0 when it is none or no number.
double defaultLevel(const offline::PinInfo& pin);

/// Output pins by name (or index), in the order given; error names one that
/// is missing or no stream output.
bool resolveOutputs(const offline::ModuleDescription& module, const std::vector<std::string>& names,
                    const std::string& option, std::vector<std::int32_t>& pins, std::string& error);

} // namespace app

namespace app {

/// The settings as fields of a child's options, and back; false for fields
/// that are not such.
void putSettings(offline::Fields& fields, const std::vector<InputSetting>& settings);
bool takeSettings(const offline::Fields& fields, std::vector<InputSetting>& settings);

} // namespace app
