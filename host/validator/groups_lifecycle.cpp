// The lifecycle groups: instances created, run, reopened and closed.
#include "check_support.h"
#include "load_cycles.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace validator {

// --- lifecycle ---------------------------------------------------------------

void lifecycleGroup(Group& group, MainEntry entry, const Scale& scale) {
    const Description module = describeOnce(entry);
    // The first run sets the measure. The later runs replay the same scenario with the same calls,
    // so anything an earlier instance leaves behind in the module shows up as a difference in
    // output.
    group.check("many-lifecycles", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 2048, 44100.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 128);
        const RunResult first = runScenario(entry, scenario, calls);
        if (!first.fault.empty()) return fail(first.fault);
        // The count starts at 1 because the run above is cycle 1. With scale.cycles() at 10, nine
        // more runs follow, and a difference in the first of them is reported as cycle 2.
        for (int cycle = 1; cycle < scale.cycles(); ++cycle) {
            const std::string difference = compareOutputs(module, first, runScenario(entry, scenario, calls));
            if (!difference.empty()) return fail(format("cycle %d: ", cycle + 1) + difference);
        }
        return pass(format("%d cycles", scale.cycles()));
    });
    group.check("many-instances", [&](Rng& rng) {
        const int count = scale.instances();
        std::vector<Scenario> scenarios;
        std::vector<Calls> schedules;
        std::vector<RunResult> alone;
        for (int i = 0; i < count; ++i) {
            // Instances 0, 3, 6 and so on run at 48000 Hz and the others at 44100 Hz, so
            // rate-dependent values that the module shares between instances would be wrong for
            // some of them.
            const float rate = i % 3 == 0 ? 48000.0f : 44100.0f;
            scenarios.push_back(makeScenario(module, rng, 6000, rate, Signal::Nominal, true));
            schedules.push_back(randomSchedule(6000, 700, 1024, rng));
        }
        // The lone runs finish before the first Runner below exists and use the same capacity,
        // which leaves the company of other instances as the one intended difference.
        for (int i = 0; i < count; ++i) alone.push_back(runScenario(entry, scenarios[static_cast<std::size_t>(i)], schedules[static_cast<std::size_t>(i)], RunOptions{.capacity = 1024}));
        std::vector<std::unique_ptr<Runner>> runners;
        // All runners are built before the first step, so the instances exist side by side for the
        // whole interleaved part.
        for (int i = 0; i < count; ++i)
            runners.push_back(std::make_unique<Runner>(entry, scenarios[static_cast<std::size_t>(i)], schedules[static_cast<std::size_t>(i)], RunOptions{.capacity = 1024}));
        // Each round steps one randomly chosen unfinished runner first and then the other
        // unfinished ones, so the order of calls between instances varies from round to round.
        for (;;) {
            std::vector<std::size_t> live;
            // The list is rebuilt each round because the schedules are random and the runners may
            // finish at different times.
            for (std::size_t i = 0; i < runners.size(); ++i)
                if (!runners[i]->done()) live.push_back(i);
            if (live.empty()) break;
            const std::size_t a = live[rng.below(static_cast<std::uint32_t>(live.size()))];
            runners[a]->step();
            // What A wrote must survive a call into every other instance.
            std::vector<std::vector<float>> written;
            // written owns its samples, so a later change in the instance's buffer cannot change
            // this side of the comparison too.
            for (std::size_t o = 0; o < module.outputs.size(); ++o) written.push_back(runners[a]->lastStretch(o));
            // Runner a is left out because the comparison below needs its last stretch to be still
            // the one from the step above.
            for (std::size_t b : live)
                if (b != a && !runners[b]->done()) runners[b]->step();
            for (std::size_t o = 0; o < module.outputs.size(); ++o)
                if (!sameBits(written[o], runners[a]->lastStretch(o)))
                    return fail(format("instance %zu's output %d changed while other instances processed", a, module.outputs[o]));
        }
        for (int i = 0; i < count; ++i) {
            // This second comparison covers whole runs. It catches instances that disturb each
            // other's state without touching each other's buffers.
            const std::string difference = compareOutputs(module, alone[static_cast<std::size_t>(i)], runners[static_cast<std::size_t>(i)]->finish());
            if (!difference.empty()) return fail(format("instance %d of %d, run alongside the others: ", i, count) + difference);
        }
        return pass(format("%d instances", count));
    });
    group.check("reopen-new-rate", [&](Rng& rng) {
        const Scenario scenario = makeScenario(module, rng, 8000, 96000.0f, Signal::Nominal, true);
        const auto calls = fixedSchedule(scenario.length, 100);
        const RunResult fresh = runScenario(entry, scenario, calls);
        // The same scenario on an instance that first ran at another rate.
        Scenario before = makeScenario(module, rng, 3000, 22050.0f, Signal::Nominal, false);
        RunHooks hooks;
        // The rate is set before OPC_OPEN so that the module opens with the new one. No close is
        // dispatched here: the hook acts on the same host that ran the first scenario.
        hooks.reopen = [](HostDriver& host, const Scenario& again) {
            host.setSampleRate(again.rate);
            host.dispatch(OPC_OPEN);
        };
        Runner runner(entry, before, fixedSchedule(before.length, 100), {}, hooks);
        while (!runner.done()) runner.step();
        // The reopened instance gets the very scenario and calls of the fresh run, so a difference
        // can only stem from what the 22050 Hz run left behind or from how the module reopens.
        runner.reopen(scenario, calls);
        while (!runner.done()) runner.step();
        const RunResult reopened = runner.finish();
        const std::string difference = compareOutputs(module, fresh, reopened);
        if (!difference.empty()) return fail("reopened at 96000 Hz after running at 22050 Hz, compared with a fresh instance: " + difference);
        return pass();
    });
}

// The entry point stays unnamed because this check works from the library's path and not from the
// module already loaded.
void loadCyclesGroup(Group& group, MainEntry, const Scale& scale) {
    group.check("load-unload", [&](Rng&) {
        const Options& options = group.options;
        if (options.libraryPath.empty()) return skip("the library's path is unknown");
        // The last argument is five less than timeoutSeconds but at least 5: a timeout of 60 gives
        // 55, and one of 8 gives 5 rather than 3.
        const LoadCycleResult result =
            runLoadCycles(options.libraryPath, scale.loadCycles(), std::max(5, options.timeoutSeconds - 5));
        // This process holds the module: what stops it starting one is the
        // module's doing as far as anyone can tell, so no skip hides it.
        if (!result.ran) return fail(result.detail + ", from the process the module is loaded in");
        return result.clean ? pass(result.detail) : fail(result.detail);
    });
}

} // namespace validator
