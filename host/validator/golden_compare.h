// A golden record against its replay: every difference counted, per output
// and per callback opcode, the first few of each output kept, the largest
// |a - b| found, and one verdict.
#pragma once

#include "golden_record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace validator {

struct GoldenCompareOptions {
    /// The samples alone: no description, no callbacks.
    bool outputsOnly = false;
    /// Samples whose bits differ by at most this are within tolerance; with
    /// none, samples are equal only bit for bit (-0 is not +0). Callbacks
    /// and the description compare exactly in any case.
    std::optional<double> tolerance;
};

/// How many differences of each output the report shows.
inline constexpr std::size_t kShownDifferences = 5;

struct SampleDifference {
    std::size_t scenario = 0;
    std::uint64_t sample = 0;
    float recorded = 0.0f, replayed = 0.0f;
};

struct OutputComparison {
    std::int32_t pin = 0;
    std::uint64_t samples = 0;   ///< compared, in every scenario
    std::uint64_t beyond = 0;    ///< differ (beyond the tolerance, when one is given)
    std::uint64_t within = 0;    ///< differ in bits, within the tolerance
    std::size_t scenarios = 0;   ///< scenarios in which some sample differs
    /// The first differences beyond the tolerance; when there are none,
    /// the first within it.
    std::vector<SampleDifference> first;
};

struct OpcodeComparison {
    std::int32_t opcode = 0;
    std::uint64_t recorded = 0, replayed = 0; ///< calls of this opcode
    /// The nth call of an opcode is compared with the nth on replay; one
    /// without a counterpart differs too.
    std::uint64_t differing = 0;
    // The first difference: its scenario, its position in the recorded
    // (or, for a call only the replay made, the replayed) calls, and both
    // calls, absent for the side that made none.
    std::size_t scenario = 0;
    std::size_t position = 0;
    std::optional<GoldenCall> recordedCall, replayedCall;
};

struct GoldenComparison {
    enum class Verdict { Identical, WithinTolerance, Different };
    Verdict verdict = Verdict::Identical;
    GoldenCompareOptions options;
    /// One line each: the description's differences, and scenarios set up
    /// differently, whose samples and calls are then not compared.
    std::vector<std::string> description, setup;
    std::vector<OutputComparison> outputs;
    std::vector<OpcodeComparison> opcodes; ///< by opcode, those called on either side
    std::uint64_t samples = 0, calls = 0, callsDiffering = 0;
    std::uint64_t droppedRecorded = 0, droppedReplayed = 0; ///< calls beyond the log
    /// The largest |a - b| of the samples that differ, infinite for a NaN or
    /// an infinity against another value; where it is.
    std::optional<double> largest;
    std::int32_t largestPin = 0;
    SampleDifference largestAt;
};

GoldenComparison compareGolden(const GoldenRecord& recorded, const GoldenRecord& replayed,
                               const GoldenCompareOptions& options = {});

/// The report: the verdict line ("IDENTICAL: ...", "WITHIN TOLERANCE: ..."
/// or "DIFFERENT: ..."), then for a difference the lines that explain it,
/// each output's first differences with the samples around them.
std::string reportComparison(const GoldenComparison& comparison, const GoldenRecord& recorded,
                             const GoldenRecord& replayed);

/// A patch's record against its replay, instance by instance.
struct PatchComparison {
    GoldenComparison::Verdict verdict = GoldenComparison::Verdict::Identical;
    /// One line each: how the patch or the instances differ from the
    /// record's; the instances are then not compared.
    std::vector<std::string> setup;
    std::vector<GoldenComparison> instances; ///< in module order, when set up alike
};

PatchComparison comparePatches(const GoldenPatch& recorded, const GoldenPatch& replayed,
                               const GoldenCompareOptions& options = {});

/// The verdict line, naming the instances that differ, then each such
/// instance's report (as reportComparison's) after its name and library.
std::string reportPatchComparison(const PatchComparison& comparison, const GoldenPatch& recorded,
                                  const GoldenPatch& replayed);

} // namespace validator
