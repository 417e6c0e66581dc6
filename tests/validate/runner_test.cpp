// The validator's one block loop: where each hook comes in a call, what
// ends a run, a run that goes on past a fault, and a reopen.
#include "host/validator/scenario.h"

#include "support/built_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::builtModule;
using validator::Call;
using validator::HostDriver;
using validator::RunHooks;
using validator::Runner;
using validator::RunOptions;
using validator::RunResult;
using validator::Scenario;

// The driver lives only long enough to describe the module's pins. The generator is seeded afresh
// on each call, so the same arguments draw the same random sequence.
Scenario scenarioOf(MainEntry entry, std::uint64_t seed, std::int32_t length, bool withEvents = true) {
    HostDriver host(entry);
    validator::Rng rng(seed);
    return validator::makeScenario(host.describe(), rng, length, 44100.0f, validator::Signal::Nominal, withEvents);
}

TEST(Runner, EachHookComesInItsPlaceInEveryCall) {
    const MainEntry entry = builtModule().mainEntry();
    const Scenario scenario = scenarioOf(entry, 3, 1000);
    // Each call is an offset into the buffers and a frame count. The counts add up to the
    // scenario's 1000 samples, and the calls start at positions 0, 100, 101, 101 and 501. The
    // empty third call must still reach all three hooks, and it leaves the position where it was.
    const validator::Calls calls = {{0, 100}, {7, 1}, {0, 0}, {3, 400}, {0, 499}};
    std::vector<std::string> seen;
    RunHooks hooks;
    hooks.beforeCall = [&](HostDriver& host, std::size_t index, std::int32_t position) {
        seen.push_back("call " + std::to_string(index) + " at " + std::to_string(position));
        // Added as unsigned 32-bit values, so a start clock near the top of its range wraps
        // instead of overflowing.
        EXPECT_EQ(host.clock(), scenario.startClock + static_cast<std::uint32_t>(position));
    };
    hooks.beforeProcess = [&](HostDriver& host, std::size_t index, const Call& call) {
        seen.push_back("process " + std::to_string(index));
        // The inputs are in place by now.
        const std::int32_t input = host.describe().inputs.front();
        // The buffer is read from the call's offset, the scenario from the running position, which
        // the clock gives. In call 3, buffer sample 3 must equal scenario sample 101. A failed
        // ASSERT leaves only this lambda, not the test.
        for (std::int32_t i = 0; i < call.frames; ++i)
            ASSERT_EQ(host.buffer(input)[call.offset + i], scenario.inputs.front()[static_cast<std::size_t>(
                                                               host.clock() - scenario.startClock + static_cast<std::uint32_t>(i))]);
    };
    hooks.afterProcess = [&](HostDriver&, std::size_t index, const Call&) {
        seen.push_back("after " + std::to_string(index));
        // An empty text means no fault, so the run goes on to the next call.
        return std::string();
    };
    const RunResult run = validator::runScenario(entry, scenario, calls, {}, hooks);
    EXPECT_EQ(run.fault, "");
    std::vector<std::string> expected;
    // Advances by frames alone; offsets move data within the buffers, not along the scenario.
    std::int32_t position = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        expected.push_back("call " + std::to_string(i) + " at " + std::to_string(position));
        expected.push_back("process " + std::to_string(i));
        expected.push_back("after " + std::to_string(i));
        position += calls[i].frames;
    }
    EXPECT_EQ(seen, expected);
}

// The schedule would need ten calls of 100 samples. The text returned at index 2 must make done()
// true, so beforeCall has counted calls 0, 1 and 2 and no more.
TEST(Runner, ATextFromAfterProcessEndsTheRunAsItsFault) {
    const MainEntry entry = builtModule().mainEntry();
    const Scenario scenario = scenarioOf(entry, 4, 1000);
    int calls = 0;
    RunHooks hooks;
    hooks.beforeCall = [&](HostDriver&, std::size_t, std::int32_t) { ++calls; };
    hooks.afterProcess = [](HostDriver&, std::size_t index, const Call&) {
        return index == 2 ? std::string("stopped at call 2") : std::string();
    };
    Runner runner(entry, scenario, validator::fixedSchedule(scenario.length, 100), {}, hooks);
    while (!runner.done()) runner.step();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(runner.finish().fault, "stopped at call 2");
}

TEST(Runner, AnAuditFaultEndsTheRunUnlessItGoesOn) {
    // This module writes past every stretch it is given.
    std::string error;
    // The library is kept in scope for the whole test because entry comes from it.
    const auto library = offline::ModuleLibrary::load(testing_support::builtLibraryPath("val_fixture_overrun"), error);
    ASSERT_TRUE(library);
    const MainEntry entry = library->mainEntry();
    const Scenario scenario = scenarioOf(entry, 5, 1000);
    const auto calls = validator::fixedSchedule(scenario.length, 100);
    // Both passes use the same scenario and calls, so only keepGoing can explain a different
    // number of calls.
    for (const bool keepGoing : {false, true}) {
        SCOPED_TRACE(keepGoing ? "keepGoing" : "stops");
        std::size_t made = 0;
        RunHooks hooks;
        hooks.beforeCall = [&](HostDriver&, std::size_t, std::int32_t) { ++made; };
        RunOptions options;
        options.capacity = 200; // room past the stretch to write into
        options.fullBufferCheck = true;
        options.keepGoing = keepGoing;
        const RunResult run = validator::runScenario(entry, scenario, calls, options, hooks);
        // The fault must name the first call in both modes, so going on past it must not replace
        // it with a later one.
        EXPECT_NE(run.fault.find("call 0"), std::string::npos) << run.fault;
        // beforeCall counts all the scheduled calls when the run goes on, but only call 0 when its
        // fault ends the run.
        EXPECT_EQ(made, keepGoing ? calls.size() : 1u);
    }
}

TEST(Runner, AReopenWhoseCallsOutgrowTheBuffersIsRefused) {
    const MainEntry entry = builtModule().mainEntry();
    const Scenario scenario = scenarioOf(entry, 8, 600);
    Runner runner(entry, scenario, validator::fixedSchedule(scenario.length, 50));
    while (!runner.done()) runner.step();
    // The first schedule's blocks of 50 set the buffer size, and blocks of 64 would run past it.
    // The refusal shows as a run that is already done, with the fault left for finish() to return.
    runner.reopen(scenario, validator::fixedSchedule(scenario.length, 64));
    EXPECT_TRUE(runner.done());
    EXPECT_EQ(runner.finish().fault, "the reopened run's calls reach sample 64 of buffers of 50");
}

TEST(Runner, AReopenStartsTheScenarioOverLikeAFreshInstance) {
    const MainEntry entry = builtModule().mainEntry();
    // No events before: the pins they set would outlast the reopen.
    const Scenario before = scenarioOf(entry, 6, 600, false);
    const Scenario scenario = scenarioOf(entry, 7, 900);
    // The earlier run also uses blocks of 64, so this schedule fits the buffers that the runner
    // already has.
    const auto calls = validator::fixedSchedule(scenario.length, 64);
    int reopened = 0;
    RunHooks hooks;
    // The clock must already stand at the new scenario's start when this hook runs. The hook then
    // sets the rate before it sends the open opcode.
    hooks.reopen = [&](HostDriver& host, const Scenario& again) {
        ++reopened;
        EXPECT_EQ(host.clock(), again.startClock);
        host.setSampleRate(again.rate);
        host.dispatch(OPC_OPEN);
    };
    Runner runner(entry, before, validator::fixedSchedule(before.length, 64), {}, hooks);
    while (!runner.done()) runner.step();
    // Called once the first run is done; the same instance then plays the new scenario from its
    // start.
    runner.reopen(scenario, calls);
    while (!runner.done()) runner.step();
    const RunResult again = runner.finish();
    EXPECT_EQ(reopened, 1);
    const RunResult fresh = validator::runScenario(entry, scenario, calls);
    EXPECT_EQ(again.fault, "");
    // Needed only for the pin description that compareOutputs takes. An empty text from it means
    // that the reopened run and the fresh one agree.
    HostDriver host(entry);
    EXPECT_EQ(validator::compareOutputs(host.describe(), fresh, again), "");
}

} // namespace
