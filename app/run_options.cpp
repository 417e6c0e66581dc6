/*
 * Turns the run's command-line options into a RunOptions and carries the settled values from
 * parent to child as named fields. Each option goes to readRunOption, which hands the numeric ones
 * to readRunValue. After the last one, checkRunOptions refuses excluding pairs and setRunLength
 * works out total, which depends on the final rate. putRunOptions and takeRunOptions mirror each
 * other, so a field changed in one must change in the other.
 */
#include "run_options.h"

#include "host/printable_text.h"

#include <cmath>

namespace app {

// Has three outcomes: true with taken set for a stored option, false with taken set for a bad
// value, and true with taken cleared when the name belongs to the caller.
bool readRunOption(ArgReader& reader, RunOptions& options, bool& taken, std::string& error) {
    const std::string& name = reader.name();
    taken = true;
    if (name == "trace" || name == "keep-calling") {
        if (!reader.noValue(error)) return false;
        (name == "trace" ? options.trace : options.keepCalling) = true;
        return true;
    }
    // A foreign name must leave before reader.value is called, so that its value is still there
    // for the caller to read.
    if (name != "rate" && name != "block" && name != "duration" && name != "samples" && name != "csv" &&
        name != "trace-file" && name != "timeout")
        return taken = false, true;
    std::string value;
    if (!reader.value(value, error)) return false;
    if (name == "timeout") return parseTimeout(value, options.timeout, error);
    if (name == "csv") return options.csv = value, true;
    if (name == "trace-file") return options.traceFile = value, true;
    return readRunValue(name, value, options, error);
}

bool readRunValue(const std::string& name, const std::string& value, RunOptions& options, std::string& error,
                  std::uint64_t maxSamples) {
    if (name == "rate") return parseSampleRate(value, options.rate, error);
    const std::string shown = "--" + name + " '" + offline::printableText(value) + "' ";
    if (name == "block") {
        if (const auto fault = integerFault(value, 1, kMaxBlock); !fault.empty())
            return error = shown + fault + " (samples per block)", false;
        // integerFault has accepted the text for this range, so the parse result needs no check.
        parseInt32(value, options.block);
    } else if (name == "duration") {
        double seconds = 0;
        if (const auto fault = numberFault(value); !fault.empty()) return error = shown + fault + " (seconds)", false;
        if (!parseDouble(value, seconds) || seconds <= 0) return error = shown + "is not above 0 seconds", false;
        options.duration = seconds;
    } else {
        // Whatever name is left counts as samples; a new option needs its own branch above.
        std::uint64_t count = 0;
        if (const auto fault = integerFault(value, 1, maxSamples); !fault.empty())
            return error = shown + fault + " (a sample count)", false;
        parseUint64(value, count);
        options.samples = count;
    }
    return true;
}

bool checkRunOptions(const RunOptions& options, std::string& error) {
    if (options.duration && options.samples) return error = "give --duration or --samples, not both", false;
    if (options.trace && options.traceFile) return error = "give --trace or --trace-file, not both", false;
    return true;
}

bool setRunLength(RunOptions& options, std::string& error) {
    // A sample count wins over a duration. 0.5 seconds at 44100 gives 22050, and neither option
    // gives one second, 44100. 0.00001 seconds gives 0.441, which rounds to 0 and is refused
    // below.
    options.total = options.samples
                        ? *options.samples
                        : static_cast<std::uint64_t>(std::llround(options.duration.value_or(1.0) * options.rate));
    if (options.total == 0 || options.total > kMaxSamples)
        return error = "the run must last from 1 to " + std::to_string(kMaxSamples) + " samples", false;
    return true;
}

void putRunOptions(offline::Fields& fields, const RunOptions& options) {
    fields.put("rate", options.rate).put("block", options.block).putUnsigned("total", options.total);
    fields.put("csv", options.csv.has_value()).put("trace", options.trace || options.traceFile.has_value());
    fields.put("keep-calling", options.keepCalling);
}

bool takeRunOptions(const offline::Fields& fields, RunOptions& options) {
    const auto* rate = fields.getDouble("rate");
    const auto* block = fields.getInt("block");
    const auto* total = fields.getUnsigned("total");
    const auto* csv = fields.getBool("csv");
    const auto* trace = fields.getBool("trace");
    const auto* keepCalling = fields.getBool("keep-calling");
    // Nothing is stored until all six fields are found, so a refused message leaves options as
    // they were.
    if (!rate || !block || !total || !csv || !trace || !keepCalling) return false;
    options.rate = *rate;
    options.block = static_cast<std::int32_t>(*block);
    options.total = *total;
    // Only the presence of csv counts here, since the path stays with the parent.
    if (*csv) options.csv = "";
    options.trace = *trace;
    options.keepCalling = *keepCalling;
    return true;
}

} // namespace app
