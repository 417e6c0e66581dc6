// The options render and patch share: the run's length, rate and block, its
// trace, time limit, CSV and whether sleeping modules are called on.
#pragma once

#include "cli.h"

#include "host/child_fields.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app {

// Longest run: event times and the clock stay far from wrapping.
constexpr std::uint64_t kMaxSamples = 0x7FFFFFFFu;
constexpr std::int32_t kMaxBlock = 1 << 20;

struct RunOptions {
    double rate = 44100;
    std::int32_t block = 64;
    std::optional<double> duration;
    std::optional<std::uint64_t> samples;
    std::uint64_t total = 0; ///< the run's samples, from the two above
    std::optional<std::string> csv, traceFile;
    bool trace = false, keepCalling = false;
    int timeout = 600;
};

/// Takes the reader's current option when it is one of the above: taken
/// tells whether it was; false, with error set, for a bad value.
bool readRunOption(ArgReader& reader, RunOptions& options, bool& taken, std::string& error);
/// The value of --rate, --block, --duration or --samples (name without its
/// dashes) into options; false, with error set, for a bad one.
bool readRunValue(const std::string& name, const std::string& value, RunOptions& options, std::string& error,
                  std::uint64_t maxSamples = kMaxSamples);
/// False, with error set, for options that exclude each other.
bool checkRunOptions(const RunOptions& options, std::string& error);
/// Sets total from --samples or --duration (1 second by default); false,
/// with error set, when it is not from 1 to kMaxSamples.
bool setRunLength(RunOptions& options, std::string& error);

/// What the child needs of them: no path, only whether each file is wanted
/// (the parent writes them), and no time limit (the parent keeps it).
void putRunOptions(offline::Fields& fields, const RunOptions& options);
bool takeRunOptions(const offline::Fields& fields, RunOptions& options);

} // namespace app
