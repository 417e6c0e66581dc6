/*
 * Runs a group's checks one at a time and reports each to the group's sink, beside helpers that
 * pick sample rates, compare outputs and drive a module. A check passes the resume point and the
 * selection, is announced, is looked up in the plan, and then its body's verdict becomes a result.
 * The announcement has to come before the body, since a process that ends midway is charged with
 * the check it was in.
 */
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>

namespace validator {

// The level sets how much of the list is used: level 1 keeps 4 + 2 = 6 rates, level 8 all 20.
// Random rates start at level 8 with one, so below that rng is left untouched.
std::vector<float> sampleRates(const Scale& scale, Rng& rng) {
    // Ends and fractional rates first, so every level has them.
    std::vector<float> rates = {1000.0f,  768000.0f, 44100.0f,  47999.5f, 48000.0f,  96000.0f,
                                22050.0f, 8000.0f,   192000.0f, 1000.5f,  11025.0f, 88200.0f,
                                176400.0f, 384000.0f, 44099.75f, 352800.0f, 705600.0f, 767999.25f,
                                16000.0f, 32000.0f};
    const std::size_t count = std::min(rates.size(), static_cast<std::size_t>(4 + 2 * scale.level));
    rates.resize(count);
    for (int extra = 0; extra < scale.level - 7; ++extra)
        rates.push_back(static_cast<float>(1000.0 + rng.unit() * 767000.0));
    return rates;
}

bool printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; });
}

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with identical bits match. Two empty
// vectors are equal without reaching memcmp, whose pointers must not be null.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

Description describeOnce(MainEntry entry) {
    HostDriver host(entry, checkedCalls());
    return host.describe();
}

std::string needsOutputs(const Description& module) {
    if (module.outputs.empty()) return "the module has no stream outputs to compare";
    return {};
}

RunResult runDisturbed(MainEntry entry, const Scenario& scenario, const Calls& calls,
                       const std::function<void(HostDriver&, std::size_t, std::int32_t)>& disturb) {
    const RunOptions options{.declaredBlock = largestCall(calls), .keepGoing = true};
    return runScenario(entry, scenario, calls, options, {.beforeCall = disturb});
}

void Group::check(const char* id, const std::function<Verdict(Rng&)>& body) { check(id, 0, body); }

// Looks at case 0 only, and falls back to Failure when the table has no such case.
Severity Group::severity(const char* id) const {
    const auto planned = plannedCase(name, CheckRef{id, 0}, options.level, options.seed);
    return planned ? planned->severity : Severity::Failure;
}

void Group::check(const char* id, std::size_t index, const std::function<Verdict(Rng&)>& body) {
    const CheckRef ref{id, index};
    // After a restart, everything before options.from is passed over without a report; that case
    // itself runs, and so does all that follows. This precedes the selection test, so the resume
    // point is met even if it is not selected.
    if (!options.from.id.empty() && !resumed) {
        if (ref != options.from) return;
        resumed = true;
    }
    if (!selected(name, id, options)) return;
    CheckResult result;
    result.group = name;
    result.id = id;
    result.index = index;
    const auto planned = plannedCase(name, ref, options.level, options.seed);
    sink.begin(ref);
    if (!planned) {
        // The parent, which holds the plan, refuses it.
        result.check = id;
        result.outcome = Outcome::Found;
        result.detail = "a check the table does not hold";
        sink.result(result);
        return;
    }
    const std::string& check = planned->text;
    const auto started = std::chrono::steady_clock::now();
    // The seed comes from group and check text, so the draws don't depend on which other checks
    // ran; rewording a check changes them.
    Rng rng(checkSeed(options.seed, name + "/" + check));
    Verdict verdict;
    if (options.level < planned->fromLevel) {
        // Still reported, because the parent expects a result for every planned check.
        verdict = skip(format("runs from level %d", planned->fromLevel));
    } else {
        // Cleared here so that the silent opens counted below belong to this check alone.
        offline::HostDriver::resetOpenTally();
        try {
            verdict = body(rng);
        } catch (const std::exception& error) {
            verdict = fail(std::string("the check stopped: ") + error.what());
        }
    }
    result.check = check;
    result.outcome = verdict.outcome;
    result.severity = verdict.severity.value_or(planned->severity);
    result.detail = verdict.detail;
    // Pending events, pins that never change, a clock of its own: what the
    // failure says points nowhere near open.
    if (result.failed() && offline::HostDriver::openTally().silent > 0)
        result.detail += std::string("\nlikely cause: ") + kSilentOpen +
                         ", so no event reaches a pin and the module's clock is not the host's";
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sink.result(result);
}

} // namespace validator
