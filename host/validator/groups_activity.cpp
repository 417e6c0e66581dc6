// The activity group: the status a module reports for its outputs and its
// requests to sleep. A host that obeys a request stops calling the module, so
// a request is safe only when the outputs would not change any more.
#include "check_support.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace validator {

namespace {

/// Inputs stream from the start; at `change` the first input (or all of
/// them) goes static at a new constant value.
struct ActivityCase {
    Scenario scenario;
    std::int32_t change = 0;
};

ActivityCase makeActivityCase(const Description& module, Rng& rng, std::int32_t block, bool allStatic) {
    ActivityCase made;
    const std::int32_t period = std::max(block, 17);
    made.change = 3 * period + static_cast<std::int32_t>(rng.below(static_cast<std::uint32_t>(period)));
    Scenario& scenario = made.scenario;
    scenario.length = made.change + std::max(8 * block, 4096);
    scenario.startClock = rng.below(1u << 30);
    for (std::size_t i = 0; i < module.inputs.size(); ++i) {
        std::vector<float> samples(static_cast<std::size_t>(scenario.length));
        const bool goesStatic = allStatic || i == 0;
        const auto steady = static_cast<float>(rng.unit() * 2.0 - 1.0);
        for (std::int32_t at = 0; at < scenario.length; ++at)
            samples[static_cast<std::size_t>(at)] =
                goesStatic && at >= made.change ? steady : static_cast<float>(rng.unit() * 2.0 - 1.0);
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

/// Runs the case and answers the end of the call during which the module
/// first asked to sleep, or -1.
std::int32_t firstSleepRequest(MainEntry entry, const Scenario& scenario, const std::vector<Call>& calls,
                               std::string& fault) {
    Runner runner(entry, scenario, calls);
    std::int32_t position = 0;
    std::int32_t request = -1;
    for (std::size_t i = 0; i < calls.size() && !runner.done(); ++i) {
        const std::size_t before = runner.harness().callCounts[HOST_SLEEP];
        runner.step();
        position += calls[i].frames;
        if (runner.harness().callCounts[HOST_SLEEP] > before) {
            request = position;
            break;
        }
    }
    fault = runner.finish().fault;
    return request;
}

const char* caseName(bool allStatic) {
    return allStatic ? "every input goes static" : "the first input goes static, the others stream on";
}

} // namespace

void activityGroup(Group& group, MainEntry entry, const Scale&) {
    const Description module = describeOnce(entry);
    group.check("sleep is asked for only when the outputs no longer change", [&](Rng& rng) {
        if (module.inputs.empty() || module.outputs.empty()) return skip("the module has no stream inputs and outputs");
        int requests = 0;
        for (const std::int32_t block : {1, 8, 16, 17, 64, 1024}) {
            for (const bool allStatic : {true, false}) {
                const ActivityCase made = makeActivityCase(module, rng, block, allStatic);
                const auto calls = fixedSchedule(made.scenario.length, block);
                std::string fault;
                const std::int32_t request = firstSleepRequest(entry, made.scenario, calls, fault);
                if (!fault.empty()) return fail(fault);
                if (request < 0 || request >= made.scenario.length) continue;
                ++requests;
                // The same run again, but from the request on the inputs hold
                // their last values and nothing more is sent: what a host that
                // obeys would freeze must be what the module would go on giving.
                Scenario held = made.scenario;
                for (auto& samples : held.inputs)
                    std::fill(samples.begin() + request, samples.end(), samples[static_cast<std::size_t>(request - 1)]);
                held.events.erase(std::remove_if(held.events.begin(), held.events.end(),
                                                 [&](const TimedEvent& e) { return e.at >= static_cast<std::uint32_t>(request); }),
                                  held.events.end());
                const RunResult run = runScenario(entry, held, calls);
                if (!run.fault.empty()) return fail(run.fault);
                for (std::size_t o = 0; o < run.outputs.size(); ++o) {
                    const auto& samples = run.outputs[o];
                    const float frozen = samples[static_cast<std::size_t>(request - 1)];
                    for (std::size_t i = static_cast<std::size_t>(request); i < samples.size(); ++i) {
                        if (std::bit_cast<std::uint32_t>(samples[i]) == std::bit_cast<std::uint32_t>(frozen)) continue;
                        const std::int32_t pin = module.outputs[o];
                        return fail(format("blocks of %d, %s at sample %d: the module asked to sleep in the call that ends "
                                           "at sample %d, but with the inputs held from there output %d \"%s\" still "
                                           "changes at sample %zu, from %s to %s",
                                           block, caseName(allStatic), made.change, request, pin,
                                           module.pins[static_cast<std::size_t>(pin)].name.c_str(), i,
                                           describeFloat(frozen).c_str(), describeFloat(samples[i]).c_str()));
                    }
                }
            }
        }
        if (requests == 0) return pass("the module never asked to sleep");
        return pass(format("%d requests, each safe", requests));
    });
    group.check("output status is reported and sleep asked for only after a change", CheckKind{Severity::Warning},
                [&](Rng& rng) {
        if (module.inputs.empty() || module.outputs.empty()) return skip("the module has no stream inputs and outputs");
        const ActivityCase made = makeActivityCase(module, rng, 64, true);
        const auto calls = fixedSchedule(made.scenario.length, 64);
        Runner runner(entry, made.scenario, calls);
        auto log = std::make_unique<CallLog>();
        runner.harness().callLog = log.get();
        std::size_t sleepyCalls = 0, callsBefore = 0;
        std::size_t changeLogAt = 0;
        std::int32_t position = 0;
        for (std::size_t i = 0; i < calls.size() && !runner.done(); ++i) {
            const std::size_t before = runner.harness().callCounts[HOST_SLEEP];
            if (position <= made.change && position + calls[i].frames > made.change) changeLogAt = log->count;
            runner.step();
            if (position + calls[i].frames <= made.change) {
                ++callsBefore;
                sleepyCalls += runner.harness().callCounts[HOST_SLEEP] > before;
            }
            position += calls[i].frames;
        }
        const std::string fault = runner.finish().fault;
        if (!fault.empty()) return fail(fault);
        std::size_t reports = 0;
        std::vector<std::int32_t> lastStatus(module.pins.size(), -1);
        bool reportedSinceChange = false;
        for (std::size_t i = 0; i < log->count; ++i) {
            const HostCall& call = log->calls[i];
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
        for (const std::int32_t pin : module.outputs)
            if (lastStatus[static_cast<std::size_t>(pin)] >= ST_STREAMING)
                return fail(format("after every input went static at sample %d, output %d \"%s\" is still reported "
                                   "as streaming",
                                   made.change, pin, module.pins[static_cast<std::size_t>(pin)].name.c_str()));
        return pass(format("%zu status reports", reports));
    });
}

} // namespace validator
