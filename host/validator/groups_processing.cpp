// The processing groups: block sizes and rates, determinism, buffers.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace validator {

// --- block sizes and sample rates --------------------------------------------

std::vector<std::string> blockSizeCases(int, std::uint64_t) {
    // The order must stay that of kBlockSizes: blockSizesGroup passes the position in that table
    // as the case index, and the text at the same position describes the case.
    std::vector<std::string> texts;
    for (const std::int32_t size : kBlockSizes) texts.push_back(format("block size %d", size));
    return texts;
}

// The generator is built anew from the seed and a fixed label, so sampleRateCases and
// blockSizesGroup get the same rates in the same order for the same level and seed. Drawing from a
// shared generator would let a case index stand for two different rates.
std::vector<float> blockSizesRates(int level, std::uint64_t seed) {
    Rng rateRng(checkSeed(seed, "rates"));
    return sampleRates(Scale{level}, rateRng);
}

// Text n describes case n of the sample-rate check. Nine significant digits are enough to tell any
// two floats apart.
std::vector<std::string> sampleRateCases(int level, std::uint64_t seed) {
    std::vector<std::string> texts;
    for (const float rate : blockSizesRates(level, seed)) texts.push_back(format("sample rate %.9g Hz", static_cast<double>(rate)));
    return texts;
}

// These checks report only the faults a run itself notices; whether the output depends on the
// block size is left to determinismGroup.
void blockSizesGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    for (std::size_t index = 0; index < std::size(kBlockSizes); ++index) {
        const std::int32_t size = kBlockSizes[index];
        // size is captured by copy because it belongs to this pass of the loop, while the names
        // captured by reference live as long as the whole group.
        group.check("block-size", index, [&, size](Rng& rng) {
            // The scenario lasts at least two blocks, so that a large size still gets a second
            // full call: with scale.length() at 5000, a block size of 4096 raises it to 8192.
            const Scenario scenario = makeScenario(module, rng, std::max(scale.length(), 2 * size), 44100.0f, Signal::Nominal, true);
            return failIf(runScenario(entry, scenario, fixedSchedule(scenario.length, size)).fault);
        });
    }
    group.check("random-block-size", [&](Rng& rng) {
        for (int round = 0; round < scale.schedules(); ++round) {
            // Scenario and schedule are both drawn anew from the same generator, so a round
            // depends on the rounds before it and cannot be repeated by its number alone.
            const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, true);
            const auto calls = randomSchedule(scenario.length, 4096, 4096, rng);
            // The declared block size and the capacity match the 4096 that the schedule was drawn
            // with; raise one of them and the others must follow.
            const RunResult run = runScenario(entry, scenario, calls, RunOptions{.declaredBlock = 4096, .capacity = 4096});
            if (!run.fault.empty()) return fail(format("schedule %d: ", round + 1) + run.fault);
        }
        return pass(format("%d schedules", scale.schedules()));
    });
    group.check("first-call-empty", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 4096, 44100.0f, Signal::Nominal, true);
        auto calls = fixedSchedule(scenario.length, 64);
        // A call of zero frames at offset 0 goes in front. It adds no samples, so the calls after
        // it still cover the scenario, but the module meets an empty call before it has processed
        // anything.
        calls.insert(calls.begin(), Call{0, 0});
        return failIf(runScenario(entry, scenario, calls).fault);
    });
    // These are the rates sampleRateCases describes, taken from the same level and seed, so index
    // means the same case in both places.
    const std::vector<float> rates = blockSizesRates(scale.level, group.options.seed);
    for (std::size_t index = 0; index < rates.size(); ++index) {
        const float rate = rates[index];
        group.check("sample-rate", index, [&, rate](Rng& rng) {
            const Scenario scenario = makeScenario(module, rng, 20000, rate, Signal::Nominal, true);
            return failIf(runScenario(entry, scenario, fixedSchedule(scenario.length, 512)).fault);
        });
    }
}

// --- determinism and split invariance -------------------------------------

void determinismGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // An empty text means that there are outputs to compare; otherwise it is the reason each check
    // below gives for skipping.
    const std::string noOutputs = needsOutputs(module);
    // The yardstick for this group: blocks of 64 with default options. The checks below change one
    // thing against it and expect the same output.
    auto reference = [&](const Scenario& scenario) {
        return runScenario(entry, scenario, fixedSchedule(scenario.length, 64));
    };
    // Two runs with nothing changed between them. This is the base for the rest of the group: if
    // it fails, for instance through uninitialised memory, differences in the other checks say
    // little about blocks or events.
    group.check("fresh-instance", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length(), 44100.0f, Signal::Nominal, true);
        return failIf(compareOutputs(module, reference(scenario), reference(scenario)));
    });
    group.check("every-block-size", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length(), 48000.0f, Signal::Nominal, true);
        const RunResult expected = reference(scenario);
        // One reference run serves all sizes, so a failure names the size that departs from blocks
        // of 64.
        for (const std::int32_t size : kBlockSizes) {
            const std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, fixedSchedule(scenario.length, size)));
            if (!difference.empty()) return fail(format("blocks of %d against blocks of 64: ", size) + difference);
        }
        return pass();
    });
    group.check("arbitrary-splits", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        for (int round = 0; round < scale.schedules(); ++round) {
            const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
            const RunResult expected = reference(scenario);
            // The second argument lies between 1 and 3000 and is drawn anew each round, so that
            // rounds differ in how finely they cut the scenario. The added 1 keeps it from being
            // zero.
            const auto calls = randomSchedule(scenario.length, 1 + static_cast<std::int32_t>(rng.below(3000)), 4096, rng);
            const std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, calls, RunOptions{.declaredBlock = 4096, .capacity = 4096}));
            if (!difference.empty()) return fail(format("random schedule %d of %zu calls: ", round + 1, calls.size()) + difference);
        }
        return pass(format("%d schedules", scale.schedules()));
    });
    group.check("event-placement", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        // Without events both schedules below would only be further arbitrary splits.
        if (scenario.events.empty()) return skip("the module has no pin that takes events");
        const RunResult expected = reference(scenario);
        // Boundaries exactly at every event time, and boundaries never at one.
        Calls atEvents, inside;
        // at is the end of the last block so far. Events at 100, 100 and 250 in a scenario of 400
        // samples give blocks of 100, 150 and 150.
        std::int32_t at = 0;
        for (const auto& timed : scenario.events) {
            const auto time = static_cast<std::int32_t>(timed.at);
            // An event at the current boundary adds no block, so neither an event at 0 nor a
            // second one at the same time creates an empty call.
            if (time > at) atEvents.push_back({0, time - at});
            // Taking the larger value keeps the boundary from moving back should an event be
            // earlier than the one before it.
            at = std::max(at, time);
        }
        // The rest after the last event, left out when that event already sits at the end, so that
        // the blocks add up to the scenario's length.
        if (at < scenario.length) atEvents.push_back({0, scenario.length - at});
        at = 0;
        // Blocks start out 1 to 500 samples long, and the last one is cut at the scenario's end.
        while (at < scenario.length) {
            std::int32_t end = std::min(scenario.length, at + 1 + static_cast<std::int32_t>(rng.below(500)));
            // A boundary that meets an event moves on by one sample: with events at 200 and 201,
            // an end of 200 becomes 201 and then 202. One pass is enough while the events are in
            // time order. The length test keeps the end within the scenario.
            for (const auto& timed : scenario.events)
                if (static_cast<std::int32_t>(timed.at) == end && end + 1 <= scenario.length) ++end;
            inside.push_back({0, end - at});
            at = end;
        }
        std::string difference = compareOutputs(module, expected, runScenario(entry, scenario, atEvents));
        if (!difference.empty()) return fail("blocks that end at the event times: " + difference);
        difference = compareOutputs(module, expected, runScenario(entry, scenario, inside));
        if (!difference.empty()) return fail("blocks with every event inside: " + difference);
        return pass();
    });
    // Both runs use the same blocks of 64 and differ only in eventsEarly, so a mismatch comes from
    // when the events are handed over and not from the splitting.
    group.check("event-queue-timing", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        return failIf(compareOutputs(module, reference(scenario),
                                     runScenario(entry, scenario, fixedSchedule(scenario.length, 64), RunOptions{.eventsEarly = true})));
    });
    group.check("arrival-order", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        // The pointers refer to elements of module.pins, which stays unchanged for as long as this
        // check runs.
        std::vector<const PinDesc*> lists;
        for (const auto& pin : module.pins)
            if (pin.datatype == DT_ENUM && pin.choiceList && pin.choices().size() >= 2) lists.push_back(&pin);
        // Two choices are the least that allow a real change; with one, the draw from choices - 1
        // below would have an empty range.
        if (lists.empty()) return skip("the module has no list pin with two choices");
        // Pairs of list changes due at one sample: the later of each pair
        // must win, as if it had come alone.
        Scenario alone = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, false);
        // The copy is taken before list changes are added, so both scenarios share everything else
        // and differ only in the extra first change of each pair.
        Scenario pairs = alone;
        for (int n = 0; n < 40; ++n) {
            const PinDesc& pin = *lists[rng.below(static_cast<std::uint32_t>(lists.size()))];
            const auto choices = static_cast<std::uint32_t>(pin.choices().size());
            const auto first = static_cast<std::int32_t>(rng.below(choices));
            // last differs from first because the step is between 1 and choices - 1 and so never a
            // full turn. With four choices, first = 2 and a draw of 1 give (2 + 1 + 1) % 4 = 0.
            const auto last = static_cast<std::int32_t>((static_cast<std::uint32_t>(first) + 1 + rng.below(choices - 1)) % choices);
            const auto at = rng.below(static_cast<std::uint32_t>(alone.length));
            alone.events.push_back({at, HostEvent{0, EV_PIN_STATUS, ST_STATIC, last, pin.index}});
            // first is added before last at the same time, and this order of insertion is what the
            // check is about.
            pairs.events.push_back({at, HostEvent{0, EV_PIN_STATUS, ST_STATIC, first, pin.index}});
            pairs.events.push_back({at, HostEvent{0, EV_PIN_STATUS, ST_STATIC, last, pin.index}});
        }
        auto byTime = [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; };
        // The sort must be stable: events due at one sample keep the order they were added in,
        // whereas std::sort could swap the two of a pair. Pairs that happen to share a sample and
        // a pin also stay in the same order in both scenarios.
        std::stable_sort(alone.events.begin(), alone.events.end(), byTime);
        std::stable_sort(pairs.events.begin(), pairs.events.end(), byTime);
        const std::string difference = compareOutputs(module, reference(alone), reference(pairs));
        if (!difference.empty())
            return fail("two list changes due at one sample, against the later one alone: " + difference);
        return pass();
    });
    group.check("empty-calls", [&](Rng& rng) {
        if (!noOutputs.empty()) return skip(noOutputs);
        const Scenario scenario = makeScenario(module, rng, scale.length() / 2, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 64);
        RunOptions options;
        // About one call in four is chosen. The indices refer to calls in this schedule, ascending
        // and without repeats: zero draws at calls 0 and 5 give the list 0, 5.
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (rng.below(4) == 0) options.zeroCallsBefore.push_back(i);
        // The schedule has the same blocks of 64 as the reference, so the chosen empty calls are
        // all that differs; they must neither advance the module's state nor change its output.
        return failIf(compareOutputs(module, reference(scenario), runScenario(entry, scenario, calls, options)));
    });
}

// --- buffers -----------------------------------------------------------------

void buffersGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    group.check("stretch-written", [&](Rng& rng) {
        // One direction is enough to go on: a module with inputs alone still has buffers to check.
        if (module.outputs.empty() && module.inputs.empty()) return skip("the module has no stream pins");
        for (int round = 0; round < scale.schedules(); ++round) {
            const Scenario scenario = makeScenario(module, rng, 6000, 44100.0f, Signal::Nominal, true);
            const auto calls = randomSchedule(scenario.length, 600, 1000, rng);
            // Capacity, declared block size and the schedule's own limit are all 1000 and belong
            // together. fullBufferCheck is what sets this run apart from those of the block size
            // group.
            const RunResult run = runScenario(entry, scenario, calls, RunOptions{.fullBufferCheck = true, .declaredBlock = 1000, .capacity = 1000});
            if (!run.fault.empty()) return fail(format("schedule %d: ", round + 1) + run.fault);
        }
        return pass(format("%d schedules with random buffer offsets", scale.schedules()));
    });
    group.check("stretch-at-end", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 2000, 44100.0f, Signal::Nominal, true);
        Calls calls;
        // Each call ends exactly at sample 256, the end of the buffer, so running one sample too
        // far leaves it. Full calls are 37 frames at offset 219; a length of 2000 takes 54 of them
        // and then a last call of 2 frames at offset 254.
        for (std::int32_t at = 0; at < scenario.length; at += 37) calls.push_back({256 - std::min(37, scenario.length - at), std::min(37, scenario.length - at)});
        return failIf(runScenario(entry, scenario, calls, RunOptions{.fullBufferCheck = true, .declaredBlock = 256, .capacity = 256}).fault);
    });
}

} // namespace validator
