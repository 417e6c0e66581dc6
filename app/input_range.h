// --input-range PIN=LO:HI: the span a command draws a stream input's
// random values from (validate, and the benchmark).
#pragma once

#include <string>
#include <vector>

namespace app {

struct InputRange {
    std::string pin;
    double low = 0.0, high = 0.0; ///< sample values, low <= high
};

/// Reads PIN=LO:HI, each end a level as --set reads one (a sample value
/// "0.5" or volts "5V"), into ranges; a pin named twice is refused. On an
/// error, says why in error.
bool parseInputRange(const std::string& text, std::vector<InputRange>& ranges, std::string& error);

} // namespace app
