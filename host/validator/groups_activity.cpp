// The activity group: the status a module reports for its outputs and its
// requests to sleep. A host that obeys a request stops calling the module, so
// a request is safe only when the outputs would not change any more.
//
// Outputs may go on moving after the inputs stop (a slew limiter, an
// envelope, a filter ringing out), so a case runs until the module asks to
// sleep, or up to a bound that grows with the level (or the author's
// --activity-bound). A module that has not asked by then is not at fault,
// but its sleep went untested, and sleep-reached says so.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace validator {

namespace {

/// Rounds of cases per block size; each draws its own times.
int activityRounds(const Scale& scale) { return 1 + scale.level / 3; }

/// Inputs stream from the start; at `change` the first input (or all of
/// them) goes static at a new constant value.
struct ActivityCase {
    Scenario scenario;
    std::int32_t change = 0;
};

ActivityCase makeActivityCase(const Description& module, Rng& rng, std::int32_t block, bool allStatic,
                              std::int32_t bound) {
    ActivityCase made;
    // Any grid a module may read its inputs on is unknown here: the change
    // falls at any sample of a wide span, so that it lands on every residue
    // of any period up to the span's length, and after a few blocks of
    // streaming.
    made.change = 2 * block + static_cast<std::int32_t>(rng.below(4096));
    Scenario& scenario = made.scenario;
    scenario.length = made.change + bound;
    scenario.startClock = rng.below(1u << 30);
    for (std::size_t i = 0; i < module.inputs.size(); ++i) {
        offline::Samples samples(static_cast<std::size_t>(scenario.length));
        const bool goesStatic = allStatic || i == 0;
        const float steady = uniformInput(module, i, rng);
        for (std::int32_t at = 0; at < scenario.length; ++at)
            samples[static_cast<std::size_t>(at)] =
                goesStatic && at >= made.change ? steady : uniformInput(module, i, rng);
        scenario.inputs.push_back(std::move(samples));
    }
    for (const std::int32_t pin : module.inputs)
        scenario.events.push_back({0, HostEvent{0, EV_PIN_STATUS, ST_STREAMING, 0, pin}});
    for (std::size_t i = 0; i < module.inputs.size(); ++i)
        if (allStatic || i == 0)
            scenario.events.push_back({static_cast<std::uint32_t>(made.change),
                                       HostEvent{0, EV_PIN_STATUS, ST_STATIC, 0, module.inputs[i]}});
    return made;
}

/// Runs the case up to the end of the call during which the module first
/// asked to sleep, and answers that end, or -1 when it never asked.
std::int32_t firstSleepRequest(MainEntry entry, const Scenario& scenario, const Calls& calls,
                               std::string& fault) {
    Runner runner(entry, scenario, calls);
    std::int32_t position = 0;
    std::int32_t request = -1;
    for (std::size_t i = 0; i < calls.size() && !runner.done(); ++i) {
        const std::size_t before = runner.driver().callCounts()[HOST_SLEEP];
        runner.step();
        position += calls[i].frames;
        if (runner.driver().callCounts()[HOST_SLEEP] > before) {
            request = position;
            break;
        }
    }
    fault = runner.finish().fault;
    return request;
}

/// The case again, but from the request on the inputs hold their last values
/// for another bound's length and nothing more is sent.
Scenario heldFrom(const Scenario& scenario, std::int32_t request, std::int32_t bound) {
    Scenario held = scenario;
    held.length = request + bound;
    for (auto& samples : held.inputs) {
        const float last = samples[static_cast<std::size_t>(request - 1)];
        samples.resize(static_cast<std::size_t>(request));
        samples.resize(static_cast<std::size_t>(held.length), last);
    }
    held.events.erase(std::remove_if(held.events.begin(), held.events.end(),
                                     [&](const TimedEvent& e) { return e.at >= static_cast<std::uint32_t>(request); }),
                      held.events.end());
    return held;
}

const char* caseName(bool allStatic) {
    return allStatic ? "every input goes static" : "the first input goes static, the others stream on";
}

/// What the sleep cases found: how many asked to sleep, and the first
/// request that was not safe (or a fault), which ends them.
struct SleepSurvey {
    int cases = 0, requests = 0, settling = 0, settled = 0; // settling: all static, blocks of 64 and more
    std::string failure;
    std::string firstRequest; ///< where the first request came, in words
};

SleepSurvey surveySleep(const Description& module, MainEntry entry, const Scale& scale, const Options& options,
                        Rng& rng) {
    SleepSurvey survey;
    // Blocks shorter than a grid a module may read its inputs on, one that
    // may match it, and longer ones.
    for (int round = 0; round < activityRounds(scale); ++round) {
        for (const std::int32_t block : {1, 8, 16, 17, 64, 1024}) {
            for (const bool allStatic : {true, false}) {
                ++survey.cases;
                if (allStatic && block >= 64) ++survey.settling;
                const std::int32_t bound = activityBound(options, block);
                const ActivityCase made = makeActivityCase(module, rng, block, allStatic, bound);
                const auto calls = fixedSchedule(made.scenario.length, block);
                std::string fault;
                const std::int32_t request = firstSleepRequest(entry, made.scenario, calls, fault);
                if (!fault.empty()) return survey.failure = fault, survey;
                if (request <= 0) continue;
                if (survey.requests++ == 0)
                    survey.firstRequest = format("blocks of %d, %s at sample %d: a request in the call that ends at "
                                                 "sample %d",
                                                 block, caseName(allStatic), made.change, request);
                if (allStatic && block >= 64) ++survey.settled;
                // What a host that obeys would freeze must be what the
                // module would go on giving.
                const Scenario held = heldFrom(made.scenario, request, bound);
                const RunResult run = runScenario(entry, held, fixedSchedule(held.length, block));
                if (!run.fault.empty()) return survey.failure = run.fault, survey;
                for (std::size_t o = 0; o < run.outputs.size(); ++o) {
                    const auto& samples = run.outputs[o];
                    const float frozen = samples[static_cast<std::size_t>(request - 1)];
                    for (std::size_t i = static_cast<std::size_t>(request); i < samples.size(); ++i) {
                        if (std::bit_cast<std::uint32_t>(samples[i]) == std::bit_cast<std::uint32_t>(frozen))
                            continue;
                        const std::int32_t pin = module.outputs[o];
                        survey.failure = format(
                            "blocks of %d, %s at sample %d: the module asked to sleep in the call that ends at "
                            "sample %d, but with the inputs held from there output %d \"%s\" still changes at "
                            "sample %zu, from %s to %s",
                            block, caseName(allStatic), made.change, request, pin,
                            module.pins[static_cast<std::size_t>(pin)].name.c_str(), i, describeFloat(frozen).c_str(),
                            describeFloat(samples[i]).c_str());
                        return survey;
                    }
                }
            }
        }
    }
    return survey;
}

/// The bound in words: samples, and seconds at the cases' rate.
std::string boundText(std::int32_t samples) {
    return format("%d samples (%.2f s at 44.1 kHz)", samples, samples / kActivityRate);
}

} // namespace

std::int32_t activityBound(const Options& options, std::int32_t block) {
    if (options.activityBoundSeconds > 0.0)
        return static_cast<std::int32_t>(std::ceil(options.activityBoundSeconds * kActivityRate));
    // 0.37 s at 44.1 kHz at level 1, 3.7 s at level 10. Blocks shorter than
    // 64 samples are there for a grid the module may read its inputs on,
    // whose last read comes within a period; they cost a call every few
    // samples and wait a sixteenth of that.
    const std::int32_t samples = 16384 * std::clamp(options.level, kMinLevel, kMaxLevel);
    return block < 64 ? samples / 16 : samples;
}

void activityGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    const Options& options = group.options;
    // Both sleep checks judge the same cases, drawn as sleep-when-settled
    // draws them, whichever of the two runs first.
    std::optional<SleepSurvey> survey;
    auto surveyed = [&]() -> const SleepSurvey& {
        if (!survey) {
            Rng rng(checkSeed(options.seed, group.name + "/" + findCheck(group.name, "sleep-when-settled")->text));
            survey = surveySleep(module, entry, scale, options, rng);
        }
        return *survey;
    };
    const bool noStreams = module.inputs.empty() || module.outputs.empty();
    group.check("sleep-when-settled", [&](Rng&) {
        if (noStreams) return skip("the module has no stream inputs and outputs");
        const SleepSurvey& found = surveyed();
        if (!found.failure.empty()) return fail(found.failure);
        const std::int32_t longest = activityBound(options, 1024);
        if (found.requests == 0)
            return pass(format("the module never asked to sleep within %d samples of its inputs' change", longest));
        return pass(format("%d of %d cases asked to sleep, each safe; of the %d with every input static and blocks "
                           "of 64 or more, %d did within %d samples (%d at shorter blocks)",
                           found.requests, found.cases, found.settling, found.settled, longest,
                           activityBound(options, 1)));
    });
    group.check("sleep-reached", [&](Rng&) {
        if (noStreams) return skip("the module has no stream inputs and outputs");
        const SleepSurvey& found = surveyed();
        const std::int32_t bound = activityBound(options, 1024), shortBound = activityBound(options, 1);
        const std::string bounds =
            bound == shortBound ? boundText(bound)
                                : boundText(bound) + format(", %d at blocks shorter than 64", shortBound);
        if (options.noSleep) {
            if (found.requests > 0)
                return finding(Severity::Failure,
                               format("--no-sleep declares that the module never asks to sleep, but %d of the %d "
                                      "cases did; the first at ",
                                      found.requests, found.cases) + found.firstRequest);
            if (!found.failure.empty()) return skip("the sleep cases ended at sleep-when-settled's finding");
            return pass(format("as --no-sleep declares, none of %d cases asked to sleep, each waiting ", found.cases) +
                        bounds);
        }
        if (found.requests > 0)
            return pass(format("%d of %d cases reached a sleep request within ", found.requests, found.cases) + bounds);
        if (!found.failure.empty()) return skip("the sleep cases ended at sleep-when-settled's finding");
        return fail(format("none of the %d cases reached a sleep request within its bound after the inputs stopped, ",
                           found.cases) +
                    bounds +
                    ": sleep-when-settled tested no request. For a longer tail give "
                    "--activity-bound SECONDS (and --input-range for the inputs that set it), for a module that "
                    "never sleeps --no-sleep");
    });
    group.check("output-status", [&](Rng& rng) {
        if (module.inputs.empty() || module.outputs.empty()) return skip("the module has no stream inputs and outputs");
        const std::int32_t bound = activityBound(options, 64);
        const ActivityCase made = makeActivityCase(module, rng, 64, true, bound);
        const auto calls = fixedSchedule(made.scenario.length, 64);
        Runner runner(entry, made.scenario, calls);
        auto log = std::make_unique_for_overwrite<CallLog>();
        runner.driver().logCallsTo(log.get());
        std::size_t sleepyCalls = 0, callsBefore = 0;
        std::size_t changeLogAt = 0;
        std::int32_t position = 0;
        bool askedAfterChange = false;
        for (std::size_t i = 0; i < calls.size() && !runner.done() && !askedAfterChange; ++i) {
            const std::size_t before = runner.driver().callCounts()[HOST_SLEEP];
            if (position <= made.change && position + calls[i].frames > made.change) changeLogAt = log->count;
            runner.step();
            const bool asked = runner.driver().callCounts()[HOST_SLEEP] > before;
            if (position + calls[i].frames <= made.change) {
                ++callsBefore;
                sleepyCalls += asked;
            } else {
                askedAfterChange = asked;
            }
            position += calls[i].frames;
        }
        const std::string fault = runner.finish().fault;
        if (!fault.empty()) return fail(fault);
        std::size_t reports = 0;
        std::vector<std::int32_t> lastStatus(module.pins.size(), -1);
        bool reportedSinceChange = false;
        for (std::size_t i = 0; i < log->count; ++i) {
            const offline::CallbackCall& call = log->entries[i];
            if (call.opcode == HOST_SET_PIN_STATUS) {
                ++reports;
                if (i >= changeLogAt) {
                    reportedSinceChange = true;
                    if (call.index >= 0 && static_cast<std::size_t>(call.index) < lastStatus.size())
                        lastStatus[static_cast<std::size_t>(call.index)] = call.value;
                }
            }
            if (call.opcode == HOST_SLEEP && i >= changeLogAt && !reportedSinceChange)
                return fail(format("after the inputs went static at sample %d the module asked to sleep without "
                                   "reporting its outputs' status first", made.change));
        }
        if (reports == 0)
            return fail("the module never reported its outputs' status (HOST_SET_PIN_STATUS), though its inputs "
                        "started and stopped streaming: a host cannot tell when its outputs settle");
        if (callsBefore > 0 && sleepyCalls == callsBefore)
            return fail(format("the module asked to sleep in every one of the %zu calls while its inputs streamed",
                               callsBefore));
        // An output still moving may stay streaming; one whose module asks
        // to sleep may not.
        if (!askedAfterChange) return pass(format("%zu status reports; no sleep request within %d samples", reports, bound));
        for (const std::int32_t pin : module.outputs)
            if (lastStatus[static_cast<std::size_t>(pin)] >= ST_STREAMING)
                return fail(format("after every input went static at sample %d, the module asked to sleep at sample "
                                   "%d with output %d \"%s\" still reported as streaming",
                                   made.change, position, pin, module.pins[static_cast<std::size_t>(pin)].name.c_str()));
        return pass(format("%zu status reports", reports));
    });
}

} // namespace validator
