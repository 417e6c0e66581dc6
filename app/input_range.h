// --input-range PIN=LO:HI: the span a command draws a stream input's
// random values from (validate, and the benchmark). One parser for both.
#pragma once

#include "host/child_fields.h"
#include "host/module_description.h"

#include <string>
#include <vector>

namespace app {

struct InputRange {
    std::string pin;              ///< a pin's exact name, else its index
    double low = -1.0, high = 1.0; ///< sample values, low <= high
};

/// Reads LO:HI, each end a level as --set reads one (a sample value "0.5"
/// or volts "5V") that a float holds, in sample values; false when not.
bool parseLevelSpan(const std::string& text, double& low, double& high);

/// Reads PIN=LO:HI, each end a level as --set reads one (a sample value
/// "0.5" or volts "5V"), into ranges; a pin named twice is refused. On an
/// error, says why in error.
bool parseInputRange(const std::string& text, std::vector<InputRange>& ranges, std::string& error);

/// The ranges as a child's fields, and back; false for fields that are not.
void putInputRanges(offline::Fields& fields, const std::vector<InputRange>& ranges);
bool takeInputRanges(const offline::Fields& fields, std::vector<InputRange>& ranges);

/// The range of each of the module's stream inputs, in description order:
/// [-1, 1] unless a range names it. false, with error set, for a range on
/// a pin that is no stream input.
bool resolveInputRanges(const offline::ModuleDescription& module, const std::vector<InputRange>& ranges,
                        std::vector<InputRange>& perInput, std::string& error);

} // namespace app
