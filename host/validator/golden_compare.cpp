/*
 * Compares two runs held as run-length encoded outputs and callback lists, then turns the counts
 * into text. compareGolden pairs scenarios by position, hands matching outputs to compareSamples
 * and the callbacks to compareCalls, and these add to one GoldenComparison whose entries per pin
 * and per opcode carry over from scenario to scenario. reportComparison looks for no new
 * differences: it reads that result and goes back to the two records for names and neighbouring
 * samples, so it must be given the same records that were compared. comparePatches and
 * reportPatchComparison repeat both steps instance by instance, and the worst verdict stands for
 * the patch.
 */
#include "golden_compare.h"

#include "scenario.h"

#include "host/host_driver.h"
#include "host/printable_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace validator {

namespace {

// Puts one callback on one line. The pointer kinds print differently: 0 as "null", 1 as "an
// address" without saying which, 2 as the stored number in decimal. snprintf cuts whatever exceeds
// the 200 bytes and still ends the text properly.
std::string describeCall(const GoldenCall& call) {
    char text[200];
    const char* pointer = call.pointerKind == 0 ? "null" : call.pointerKind == 1 ? "an address" : "";
    char number[32];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(call.number));
    std::snprintf(text, sizeof text, "opcode %d, index %d, value %d, pointer %s, float %s", call.opcode, call.index,
                  call.value, call.pointerKind == 2 ? number : pointer,
                  describeFloat(std::bit_cast<float>(call.optBits)).c_str());
    return text;
}

/// A text of the module's or of the file's, quoted: safe to print.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    out += offline::printableText(text);
    out += '"';
    return out;
}

// The quotes keep a missing value apart from a text that happens to read none: the first prints
// bare, the second in quotes. compareDescriptions compares these strings, so it relies on that.
std::string describeValue(const std::optional<std::string>& value) { return value ? quoted(*value) : std::string("none"); }

/// Walks two outputs of one length as stretches over which neither changes:
/// visit(first sample, count, recorded bits, replayed bits).
template <typename Visit> void forEachStretch(const GoldenOutput& a, const GoldenOutput& b, Visit visit) {
    // Both run lists are walked at once, each pass taking the shorter of the two remainders. Runs
    // of 3 and 5 samples against runs of 4 and 4 give stretches of 3 (at 0), 1 (at 3) and 4 (at
    // 4). The cost follows the number of runs, not the number of samples.
    std::uint64_t at = 0;
    std::size_t i = 0, j = 0;
    std::uint32_t leftA = a.runs.empty() ? 0 : a.runs[0].count, leftB = b.runs.empty() ? 0 : b.runs[0].count;
    while (i < a.runs.size() && j < b.runs.size()) {
        const std::uint32_t step = std::min(leftA, leftB);
        // A run with a count of 0 makes a step of 0: there is nothing to visit, but the index
        // still moves on below, so the loop does not stall.
        if (step > 0) visit(at, step, a.runs[i].bits, b.runs[j].bits);
        at += step;
        leftA -= step;
        leftB -= step;
        // The next count is loaded only if there is a next run, and both sides may move on in one
        // pass. If one side ended early, the rest of the other would go unvisited; compareGolden
        // therefore checks for equal lengths first.
        if (leftA == 0 && ++i < a.runs.size()) leftA = a.runs[i].count;
        if (leftB == 0 && ++j < b.runs.size()) leftB = b.runs[j].count;
    }
}

// Searches from the first run on every call, which suits the handful of samples around a shown
// difference but not a loop over a whole output. A sample past the end reads as 0.
float sampleAt(const GoldenOutput& output, std::uint64_t sample) {
    std::uint64_t start = 0;
    for (const GoldenRun& run : output.runs) {
        if (sample < start + run.count) return std::bit_cast<float>(run.bits);
        start += run.count;
    }
    return 0.0f;
}

/// |a - b|, infinite where either is a NaN or the difference is.
double distance(float a, float b) {
    // The subtraction is done in double, so two huge floats of opposite sign give a finite
    // distance where float arithmetic would overflow to infinity.
    const double d = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    // Infinity minus infinity is a NaN as well. A NaN would answer false both to "within the
    // tolerance" and to "larger than the largest so far"; as infinity it orders above every finite
    // distance.
    return std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
}

// Takes the pin's number as its position in record.pins, which checkAgreement demands of a decoded
// file. A number outside the list gives an empty name instead of an out-of-range read.
std::string pinName(const GoldenRecord& record, std::int32_t pin) {
    return pin >= 0 && static_cast<std::size_t>(pin) < record.pins.size() ? record.pins[static_cast<std::size_t>(pin)].name
                                                                          : std::string();
}

// Scenarios are numbered from 1 in messages, so index 0 is "scenario 1". The index is not checked
// here: it must lie within this record's scenarios.
std::string scenarioName(const GoldenRecord& record, std::size_t scenario) {
    return "scenario " + std::to_string(scenario + 1) + " " + quoted(record.scenarios[scenario].name);
}

void compareDescriptions(const GoldenRecord& recorded, const GoldenRecord& replayed, std::vector<std::string>& out) {
    auto differs = [&](const std::string& what, const std::string& a, const std::string& b) {
        // The lines are built from the same strings that are compared, so what a line shows is
        // what was found to differ.
        if (a != b) out.push_back("the description differs: " + what + " recorded " + a + ", got " + b);
    };
    differs("the display name", quoted(recorded.name), quoted(replayed.name));
    differs("the identifier", quoted(recorded.identifier), quoted(replayed.identifier));
    differs("the credit text", quoted(recorded.credit), quoted(replayed.credit));
    differs("the pin count", std::to_string(recorded.pins.size()), std::to_string(replayed.pins.size()));
    // Pins are matched by position up to the shorter list. A pin that one side has in addition
    // shows up in the pin count alone, while a pin inserted in the middle makes those after it
    // differ too.
    for (std::size_t i = 0; i < std::min(recorded.pins.size(), replayed.pins.size()); ++i) {
        const auto& a = recorded.pins[i];
        const auto& b = replayed.pins[i];
        const std::string pin = "pin " + std::to_string(i) + "'s ";
        differs(pin + "name", quoted(a.name), quoted(b.name));
        differs(pin + "direction", std::to_string(a.direction), std::to_string(b.direction));
        differs(pin + "datatype", std::to_string(a.datatype), std::to_string(b.datatype));
        differs(pin + "flags", std::to_string(a.flags), std::to_string(b.flags));
        differs(pin + "default", describeValue(a.defaultValue), describeValue(b.defaultValue));
        differs(pin + "choices", describeValue(a.choiceList), describeValue(b.choiceList));
    }
}

// Adds one output of one scenario to the pin's running totals. The caller has made sure that both
// sides have the same length. The reference to the entry stays valid because nothing here adds to
// result.outputs.
void compareSamples(const GoldenOutput& a, const GoldenOutput& b, std::size_t scenario, GoldenComparison& result,
                    OutputComparison& output) {
    const std::optional<double>& tolerance = result.options.tolerance;
    bool differs = false;
    forEachStretch(a, b, [&](std::uint64_t at, std::uint32_t count, std::uint32_t x, std::uint32_t y) {
        // Equality is one of bits: two NaNs with the same bits are equal, while +0 and -0 go on to
        // be counted although their distance is 0.
        if (x == y) return;
        differs = true;
        const float recorded = std::bit_cast<float>(x), replayed = std::bit_cast<float>(y);
        const double d = distance(recorded, replayed);
        // Without a tolerance every difference in bits is beyond. With a tolerance of 0, +0
        // against -0 has distance 0 and is within it. The negated form also puts a difference
        // beyond when the tolerance itself is a NaN.
        const bool beyond = !tolerance || !(d <= *tolerance);
        (beyond ? output.beyond : output.within) += count;
        // The largest is shared by the outputs and scenarios of the record. Since only a greater
        // distance replaces it, the first place found is kept among equals, and it names the first
        // sample of its stretch.
        if (!result.largest || d > *result.largest) {
            result.largest = d;
            result.largestPin = output.pin;
            result.largestAt = {scenario, at, recorded, replayed};
        }
        // The first differences beyond the tolerance are shown; those within
        // it only when nothing is beyond.
        const bool shown = beyond || output.beyond == 0;
        if (!shown) return;
        // The totals were raised above, so beyond == count means that this is the output's first
        // stretch beyond the tolerance; the list then still holds differences within it, and they
        // make way. Say 3 samples within are listed and a stretch of 2 beyond follows: beyond is
        // 2, the list is cleared and gets those 2. A later stretch of 4 makes beyond 6, nothing is
        // cleared, and 3 more fill the list to 5.
        if (beyond && !output.first.empty() && output.beyond == count) output.first.clear();
        // The samples of a stretch are listed one by one until the list is full; the counts above
        // cover the rest.
        for (std::uint32_t n = 0; n < count && output.first.size() < kShownDifferences; ++n)
            output.first.push_back({scenario, at + n, recorded, replayed});
    });
    output.samples += a.length();
    // Counted once per call, however many stretches differ. The total is right because
    // compareGolden calls this once for an output in a scenario.
    if (differs) ++output.scenarios;
}

/// The scenario's calls, split by opcode in their order: positions in calls.
std::map<std::int32_t, std::vector<std::size_t>> byOpcode(const GoldenCalls& calls) {
    // Splitting by opcode lets calls of different opcodes change places without counting as
    // different. Opcodes 5, 7, 5 against 7, 5, 5 give 5 the positions 0, 2 against 1, 2, and 7 the
    // position 1 against 0; each pair is then compared by content.
    std::map<std::int32_t, std::vector<std::size_t>> split;
    for (std::size_t n = 0; n < calls.size(); ++n) split[calls[n].opcode].push_back(n);
    return split;
}

void compareCalls(const GoldenScenario& a, const GoldenScenario& b, std::size_t scenario, GoldenComparison& result) {
    const auto recorded = byOpcode(a.calls), replayed = byOpcode(b.calls);
    // The recorded opcodes come first in ascending order, as the map holds them, then those that
    // only the replay called. An opcode missing from both sides of this scenario gets no entry
    // from it.
    std::vector<std::int32_t> opcodes;
    for (const auto& [opcode, calls] : recorded) opcodes.push_back(opcode);
    for (const auto& [opcode, calls] : replayed)
        if (!recorded.count(opcode)) opcodes.push_back(opcode);
    // Stands in for the side that never made the call. It is a named vector of the same const
    // type, so the references below bind to it or to the map's own vector without a copy.
    static const std::vector<std::size_t> none;
    for (const std::int32_t opcode : opcodes) {
        const auto& x = recorded.count(opcode) ? recorded.at(opcode) : none;
        const auto& y = replayed.count(opcode) ? replayed.at(opcode) : none;
        auto entry = std::find_if(result.opcodes.begin(), result.opcodes.end(),
                                  [&](const OpcodeComparison& known) { return known.opcode == opcode; });
        if (entry == result.opcodes.end()) {
            result.opcodes.push_back({});
            // push_back may move the elements and invalidate the iterator, so it is taken anew
            // from the end.
            entry = result.opcodes.end() - 1;
            entry->opcode = opcode;
        }
        entry->recorded += x.size();
        entry->replayed += y.size();
        // The entry outlives the scenario, so the first difference is kept only if no earlier
        // scenario had one; together with the local count this fills the fields below just once.
        const bool firstSeen = entry->differing == 0;
        std::uint64_t differing = 0;
        // Runs to the longer list, so with 3 recorded calls against 2 the third has no counterpart
        // and counts as a difference. At least one of p and q is set on each pass, which the
        // choice of position below depends on.
        for (std::size_t n = 0; n < std::max(x.size(), y.size()); ++n) {
            const GoldenCall* p = n < x.size() ? &a.calls[x[n]] : nullptr;
            const GoldenCall* q = n < y.size() ? &b.calls[y[n]] : nullptr;
            if (p && q && *p == *q) continue;
            if (firstSeen && differing == 0) {
                entry->scenario = scenario;
                entry->position = p ? x[n] : y[n];
                entry->recordedCall = p ? std::optional<GoldenCall>(*p) : std::nullopt;
                entry->replayedCall = q ? std::optional<GoldenCall>(*q) : std::nullopt;
            }
            ++differing;
        }
        entry->differing += differing;
        result.callsDiffering += differing;
    }
    // The total of calls is the recorded side's; calls only the replay made appear in
    // callsDiffering and in their opcode's replayed count.
    result.calls += a.calls.size();
    result.droppedRecorded += a.droppedCalls;
    result.droppedReplayed += b.droppedCalls;
}

std::string describeNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

/// Each shown difference with two samples either side, in the scenarios
/// they fall in; "..." where a window ends before the next one.
void appendContext(std::string& out, const OutputComparison& output, const GoldenRecord& recorded,
                   const GoldenRecord& replayed, const std::optional<double>& tolerance) {
    constexpr std::uint64_t kAround = 2;
    std::size_t at = 0;
    // The differences were collected scenario by scenario and by rising sample, so those of one
    // scenario lie next to each other and one pass over the list can group them.
    while (at < output.first.size()) {
        const std::size_t scenario = output.first[at].scenario;
        std::size_t end = at;
        while (end < output.first.size() && output.first[end].scenario == scenario) ++end;
        const GoldenScenario& a = recorded.scenarios[scenario];
        const GoldenScenario& b = replayed.scenarios[scenario];
        // The pin is found because its entry was made from the recorded outputs of a scenario that
        // was compared. The same position serves for the replay, since compareGolden required
        // equal pins at equal positions.
        const auto side = std::find_if(a.outputs.begin(), a.outputs.end(),
                                       [&](const GoldenOutput& o) { return o.pin == output.pin; });
        const std::size_t o = static_cast<std::size_t>(side - a.outputs.begin());
        const std::uint64_t length = a.outputs[o].length();
        out += "    " + scenarioName(recorded, scenario) + ":\n";
        char line[200];
        std::snprintf(line, sizeof line, "      %-10s %-28s %s\n", "sample", "recorded", "got");
        out += line;
        std::uint64_t next = 0; // the first sample not yet shown
        bool started = false;
        for (std::size_t d = at; d < end; ++d) {
            const std::uint64_t sample = output.first[d].sample;
            // Each window starts where the last one ended if they overlap. For differences at 10,
            // 11 and 20 the first window shows 8 to 12, the second adds only 13, and the third
            // prints "..." and then 18 to 22. The test against kAround keeps the unsigned
            // subtraction from wrapping at samples 0 and 1.
            const std::uint64_t from = std::max(sample >= kAround ? sample - kAround : 0, next);
            const std::uint64_t to = std::min(sample + kAround + 1, length);
            if (started && from > next) out += "      ...\n";
            started = true;
            for (std::uint64_t s = from; s < to; ++s) {
                const float x = sampleAt(a.outputs[o], s), y = sampleAt(b.outputs[o], s);
                const bool bitsDiffer = std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(y);
                const double dist = distance(x, y);
                // '>' marks a difference beyond the tolerance, or any difference when there is
                // none; '~' marks one within it. The rule must stay that of compareSamples, or the
                // marks would contradict the counts.
                const char mark = !bitsDiffer ? ' ' : (!tolerance || !(dist <= *tolerance)) ? '>' : '~';
                std::snprintf(line, sizeof line, "    %c %-10llu %-28s %s\n", mark, static_cast<unsigned long long>(s),
                              describeFloat(x).c_str(), describeFloat(y).c_str());
                out += line;
            }
            next = std::max(next, to);
        }
        at = end;
    }
}

} // namespace

GoldenComparison compareGolden(const GoldenRecord& recorded, const GoldenRecord& replayed,
                               const GoldenCompareOptions& options) {
    GoldenComparison result;
    result.options = options;
    if (!options.outputsOnly) compareDescriptions(recorded, replayed, result.description);
    // A differing number of scenarios is noted, and those both sides have are still compared.
    if (recorded.scenarios.size() != replayed.scenarios.size())
        result.setup.push_back("recorded " + std::to_string(recorded.scenarios.size()) + " scenarios, replayed " +
                               std::to_string(replayed.scenarios.size()));
    for (std::size_t s = 0; s < std::min(recorded.scenarios.size(), replayed.scenarios.size()); ++s) {
        const auto& a = recorded.scenarios[s];
        const auto& b = replayed.scenarios[s];
        // The rates are compared by bits, so the test is exact. The loop that follows stops at the
        // first output that does not match, leaving comparable false.
        bool comparable = a.name == b.name && std::bit_cast<std::uint32_t>(a.rate) == std::bit_cast<std::uint32_t>(b.rate) &&
                          a.startClock == b.startClock && a.blockSize == b.blockSize && a.outputs.size() == b.outputs.size();
        for (std::size_t o = 0; comparable && o < a.outputs.size(); ++o)
            comparable = a.outputs[o].pin == b.outputs[o].pin && a.outputs[o].length() == b.outputs[o].length();
        if (!comparable) {
            result.setup.push_back(scenarioName(recorded, s) + " is set up differently on replay (" + quoted(b.name) +
                                   "), its outputs other pins or lengths: a record of another program version?");
            continue;
        }
        for (std::size_t o = 0; o < a.outputs.size(); ++o) {
            // Entries are looked up by pin, so an output's counts add up over the scenarios
            // instead of starting anew in each.
            auto entry = std::find_if(result.outputs.begin(), result.outputs.end(),
                                      [&](const OutputComparison& known) { return known.pin == a.outputs[o].pin; });
            if (entry == result.outputs.end()) {
                result.outputs.push_back({});
                entry = result.outputs.end() - 1;
                entry->pin = a.outputs[o].pin;
            }
            compareSamples(a.outputs[o], b.outputs[o], s, result, *entry);
            result.samples += a.outputs[o].length();
        }
        if (!options.outputsOnly) compareCalls(a, b, s, result);
    }
    std::uint64_t beyond = 0, within = 0;
    for (const auto& output : result.outputs) beyond += output.beyond, within += output.within;
    // With outputsOnly the description, the calls and the dropped counts were left empty or 0 and
    // cannot tip the verdict. A sample counts as within only when a tolerance is set, so a
    // WithinTolerance verdict implies one; reportComparison dereferences it on that ground.
    const bool different = !result.description.empty() || !result.setup.empty() || beyond > 0 ||
                           result.callsDiffering > 0 || result.droppedRecorded != result.droppedReplayed;
    result.verdict = different      ? GoldenComparison::Verdict::Different
                     : within > 0   ? GoldenComparison::Verdict::WithinTolerance
                                    : GoldenComparison::Verdict::Identical;
    return result;
}

std::string reportComparison(const GoldenComparison& comparison, const GoldenRecord& recorded,
                             const GoldenRecord& replayed) {
    const bool outputsOnly = comparison.options.outputsOnly;
    const std::optional<double>& tolerance = comparison.options.tolerance;
    std::uint64_t beyond = 0, within = 0;
    for (const auto& output : comparison.outputs) beyond += output.beyond, within += output.within;
    const std::string samples = std::to_string(comparison.samples) + " output samples";
    const std::string calls = outputsOnly ? std::string("host callbacks not compared")
                                          : std::to_string(comparison.calls) + " host callbacks";
    std::string out;
    using Verdict = GoldenComparison::Verdict;
    if (comparison.verdict == Verdict::Identical) {
        return "IDENTICAL: " + std::to_string(recorded.scenarios.size()) + " scenarios, " + samples + ", " + calls + "\n";
    }
    if (comparison.verdict == Verdict::WithinTolerance) {
        out = "WITHIN TOLERANCE: " + std::to_string(within) + " of " + samples + " differ by at most " +
              describeNumber(*tolerance) + "; " + calls + (outputsOnly ? "" : " identical") + "\n";
    } else {
        // Only the kinds of difference that occurred are named, joined by commas. The samples
        // within the tolerance are left out of this line when something else makes the verdict.
        std::vector<std::string> parts;
        if (!comparison.description.empty()) parts.push_back("the description");
        if (!comparison.setup.empty()) parts.push_back("the scenarios' set-up");
        if (beyond > 0)
            parts.push_back(std::to_string(beyond) + " of " + samples + (tolerance ? " (beyond the tolerance)" : ""));
        if (comparison.callsDiffering > 0) parts.push_back(std::to_string(comparison.callsDiffering) + " of " + calls);
        if (comparison.droppedRecorded != comparison.droppedReplayed)
            parts.push_back("the count of host callbacks beyond the log");
        out = "DIFFERENT:";
        for (std::size_t n = 0; n < parts.size(); ++n) out += (n == 0 ? " " : ", ") + parts[n];
        out += "\n";
    }
    for (const auto& line : comparison.description) out += "  " + line + "\n";
    for (const auto& line : comparison.setup) out += "  " + line + "\n";
    for (const auto& output : comparison.outputs) {
        if (output.beyond == 0 && output.within == 0) continue;
        out += "  output pin " + std::to_string(output.pin) + " " + quoted(pinName(recorded, output.pin)) + ": ";
        // With 12 samples beyond and 3 within out of 18000, the line reads "12 of 18000 samples
        // differ beyond the tolerance, 3 of 18000 within it", followed by the scenario count.
        const std::string of = " of " + std::to_string(output.samples);
        if (output.beyond > 0) out += std::to_string(output.beyond) + of + " samples differ";
        if (tolerance && output.beyond > 0) out += " beyond the tolerance";
        if (output.beyond > 0 && output.within > 0) out += ", " + std::to_string(output.within) + of + " within it";
        if (output.beyond == 0) out += std::to_string(output.within) + of + " samples differ within the tolerance";
        out += ", in " + std::to_string(output.scenarios) + " of " + std::to_string(recorded.scenarios.size()) +
               " scenarios; the first " + std::to_string(output.first.size()) + ":\n";
        appendContext(out, output, recorded, replayed, tolerance);
    }
    if (!outputsOnly && comparison.callsDiffering > 0) {
        out += "  host callbacks: " + std::to_string(comparison.callsDiffering) + " differ (the nth call of an opcode "
               "against the nth on replay)\n";
        // An opcode that agreed throughout still has an entry, for its counts, and is passed over.
        // The position is stored from 0 and printed from 1.
        for (const auto& opcode : comparison.opcodes) {
            if (opcode.differing == 0) continue;
            out += "    " + std::string(offline::hostOpcodeName(opcode.opcode)) + " (opcode " +
                   std::to_string(opcode.opcode) + "): " + std::to_string(opcode.differing) + " differ, recorded " +
                   std::to_string(opcode.recorded) + ", got " + std::to_string(opcode.replayed) + "; the first, " +
                   scenarioName(recorded, opcode.scenario) + " callback " + std::to_string(opcode.position + 1) +
                   ": recorded " + (opcode.recordedCall ? describeCall(*opcode.recordedCall) : "none") + "; got " +
                   (opcode.replayedCall ? describeCall(*opcode.replayedCall) : "none") + "\n";
        }
    }
    if (!outputsOnly && comparison.droppedRecorded != comparison.droppedReplayed)
        out += "  host callbacks beyond the log: recorded " + std::to_string(comparison.droppedRecorded) + ", got " +
               std::to_string(comparison.droppedReplayed) + "\n";
    // Set as soon as any sample differs in bits, so a report within the tolerance also says how
    // near to it the replay came.
    if (comparison.largest) {
        const SampleDifference& at = comparison.largestAt;
        out += "  largest |a - b|: " + describeNumber(*comparison.largest) + ", output pin " +
               std::to_string(comparison.largestPin) + " " + quoted(pinName(recorded, comparison.largestPin)) + ", " +
               scenarioName(recorded, at.scenario) + ", sample " + std::to_string(at.sample) + ": recorded " +
               describeFloat(at.recorded) + ", got " + describeFloat(at.replayed) + "\n";
    }
    return out;
}

PatchComparison comparePatches(const GoldenPatch& recorded, const GoldenPatch& replayed,
                               const GoldenCompareOptions& options) {
    PatchComparison result;
    const std::size_t lines = std::max(recorded.setup.size(), replayed.setup.size());
    for (std::size_t n = 0; n < lines; ++n) {
        const std::string a = n < recorded.setup.size() ? quoted(recorded.setup[n]) : std::string("nothing");
        const std::string b = n < replayed.setup.size() ? quoted(replayed.setup[n]) : std::string("nothing");
        if (a != b) {
            result.setup.push_back("the patch differs from the recorded one: statement " + std::to_string(n + 1) +
                                   " recorded " + a + ", got " + b);
            // Only the first differing statement is reported: after an inserted or removed one,
            // the following statements would differ merely by being shifted.
            break;
        }
    }
    bool alike = result.setup.empty() && recorded.instances.size() == replayed.instances.size();
    // Instances are paired by position and must bear the same names in the same order. Without
    // that the loop below would compare unrelated modules, or read past the shorter list.
    for (std::size_t i = 0; alike && i < recorded.instances.size(); ++i)
        alike = recorded.instances[i].name == replayed.instances[i].name;
    if (result.setup.empty() && !alike)
        result.setup.push_back("the replay's instances are not the record's");
    if (!result.setup.empty()) {
        result.verdict = GoldenComparison::Verdict::Different;
        return result;
    }
    for (std::size_t i = 0; i < recorded.instances.size(); ++i) {
        result.instances.push_back(compareGolden(recorded.instances[i].record, replayed.instances[i].record, options));
        // std::max works on the order of the enumerators: Identical, WithinTolerance, Different.
        // They must stay sorted from best to worst. With no instances the verdict remains
        // Identical.
        result.verdict = std::max(result.verdict, result.instances.back().verdict);
    }
    return result;
}

std::string reportPatchComparison(const PatchComparison& comparison, const GoldenPatch& recorded,
                                  const GoldenPatch& replayed) {
    using Verdict = GoldenComparison::Verdict;
    std::uint64_t samples = 0, calls = 0;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < comparison.instances.size(); ++i) {
        samples += comparison.instances[i].samples;
        calls += comparison.instances[i].calls;
        // Names the instances that share the patch's own verdict. If one is Different and another
        // within tolerance, the first line names the former alone, but the reports below cover
        // both.
        if (comparison.instances[i].verdict == comparison.verdict && comparison.verdict != Verdict::Identical)
            named.push_back(offline::printableText(recorded.instances[i].name));
    }
    const std::string count = std::to_string(recorded.instances.size()) + " instances";
    if (comparison.verdict == Verdict::Identical) {
        const bool outputsOnly = !comparison.instances.empty() && comparison.instances[0].options.outputsOnly;
        return "IDENTICAL: " + count + ", " + std::to_string(samples) + " output samples, " +
               (outputsOnly ? std::string("host callbacks not compared") : std::to_string(calls) + " host callbacks") +
               "\n";
    }
    std::string out = comparison.verdict == Verdict::Different ? "DIFFERENT: " : "WITHIN TOLERANCE: ";
    // comparePatches leaves the instances empty when the set-up differs, so there is nothing
    // further to report.
    if (!comparison.setup.empty()) {
        out += "the patch's set-up\n";
        for (const auto& line : comparison.setup) out += "  " + line + "\n";
        return out;
    }
    out += "instance" + std::string(named.size() > 1 ? "s " : " ");
    for (std::size_t n = 0; n < named.size(); ++n) out += (n == 0 ? "" : ", ") + named[n];
    out += " of " + count + " (in module order; a module's change reaches the instances it feeds)\n";
    for (std::size_t i = 0; i < comparison.instances.size(); ++i) {
        if (comparison.instances[i].verdict == Verdict::Identical) continue;
        const GoldenInstance& a = recorded.instances[i];
        const std::string report = reportComparison(comparison.instances[i], a.record, replayed.instances[i].record);
        const std::string& library = replayed.instances[i].library;
        out += "  instance " + offline::printableText(a.name) + " (" +
               (library == a.library ? offline::printableText(library)
                                     : "recorded with " + offline::printableText(a.library) + ", replayed with " +
                                           offline::printableText(library)) +
               "): ";
        // Its own report, a level further in.
        std::size_t start = 0;
        // Every report ends in a line break, and the loop needs that: without one, find would
        // return npos, end + 1 would wrap to 0 and the loop would start over. The first line
        // follows the instance's name and gets no indent.
        while (start < report.size()) {
            const std::size_t end = report.find('\n', start);
            if (start > 0) out += "  ";
            out.append(report, start, end - start + 1);
            start = end + 1;
        }
    }
    return out;
}

} // namespace validator
