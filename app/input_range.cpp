#include "input_range.h"

#include "cli.h"

#include "host/printable_text.h"

#include <algorithm>
#include <cmath>
#include <cfloat>

namespace app {

bool parseInputRange(const std::string& text, std::vector<InputRange>& ranges, std::string& error) {
    const std::string quoted = "--input-range '" + offline::printableText(text) + "'";
    const std::size_t equals = text.rfind('=');
    const std::size_t colon = equals == std::string::npos ? std::string::npos : text.find(':', equals);
    if (equals == std::string::npos || equals == 0 || colon == std::string::npos)
        return error = quoted + " is not PIN=LO:HI", false;
    InputRange range;
    range.pin = text.substr(0, equals);
    const std::string low = text.substr(equals + 1, colon - equals - 1), high = text.substr(colon + 1);
    // A sample value must be one as a float; the module gets floats.
    const auto level = [](const std::string& end, double& out) {
        return parseLevel(end, out) && std::isfinite(out) && std::fabs(out) <= FLT_MAX;
    };
    if (!level(low, range.low) || !level(high, range.high))
        return error = quoted + ": LO and HI are sample values (0.5) or volts (5V)", false;
    if (range.low > range.high) return error = quoted + ": LO is above HI", false;
    if (std::any_of(ranges.begin(), ranges.end(), [&](const InputRange& r) { return r.pin == range.pin; }))
        return error = quoted + ": pin " + offline::printableText(range.pin) + " has a range already", false;
    ranges.push_back(range);
    return true;
}

} // namespace app
