// --input-range PIN=LO:HI: the span a command's random stream inputs keep to,
// in samples or volts. One parser for every command that takes it.
#pragma once

#include "host/child_fields.h"
#include "host/module_description.h"

#include <string>
#include <vector>

namespace app {

struct InputRange {
    std::string pin; ///< a pin's exact name, else its index
    double low = -1, high = 1;
};

/// "PIN=LO:HI", each bound a sample value (0.5) or volts (5V), LO <= HI,
/// both finite in single precision; false with error set.
bool parseInputRange(const std::string& text, InputRange& range, std::string& error);

void putInputRanges(offline::Fields& fields, const std::vector<InputRange>& ranges);
bool takeInputRanges(const offline::Fields& fields, std::vector<InputRange>& ranges);

/// The range of each of the module's stream inputs, in description order:
/// [-1, 1] unless a range names it (the later one wins). false, with
/// error set, for a range on a pin that is no stream input.
bool resolveInputRanges(const offline::ModuleDescription& module, const std::vector<InputRange>& ranges,
                        std::vector<InputRange>& perInput, std::string& error);

} // namespace app
