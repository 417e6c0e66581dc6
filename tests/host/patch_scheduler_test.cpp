// The scheduler over Gain instances (Out = In times the Amount choice, Out's
// status follows In's, asleep one block after In turns static).
#include "host/patch_scheduler.h"

#include "support/built_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using offline::PatchScheduler;
using offline::PatchWire;

// Runs one or two Gain instances block by block and checks calling order, cycle delays, forwarded
// statuses, sleep and the cap on forwarded reports. Patch builds the library, scheduler and hosts.
// A test then queues events, writes samples straight into the hosts' buffers, runs a block and
// reads back buffers, stats or what the Recorder collected. Events are queued before the run whose
// samples they fall in, and their times count from the start of the patch, so the third block
// begins at 128.
constexpr std::int32_t kIn = 0, kOut = 1, kAmount = 2, kBlock = 64;

struct Handed {
    std::size_t instance;
    HostEvent event;
};

struct Recorder final : offline::SchedulerListener {
    // In order of arrival across instances and blocks, and not cleared between runs, so front and
    // back are the first and last events handed over.
    std::vector<Handed> handed;
    std::vector<std::size_t> slept, woke;
    void eventHanded(std::size_t i, const HostEvent& e) override { handed.push_back({i, e}); }
    void asleep(std::size_t i) override { slept.push_back(i); }
    void woken(std::size_t i) override { woke.push_back(i); }
};

/// count Gain instances at +6 dB, opened at block kBlock, wired.
struct Patch {
    // Declared first so that it is destroyed last: the hosts hold an entry point that lives in
    // this library. They also go before the scheduler, whose watchers they were given.
    std::unique_ptr<offline::ModuleLibrary> library;
    PatchScheduler scheduler;
    std::vector<std::unique_ptr<offline::HostDriver>> hosts;
    Recorder recorder;

    Patch(std::size_t count, std::vector<PatchWire> wires, bool keepCalling = false) : scheduler(count, keepCalling) {
        std::string error;
        library = offline::ModuleLibrary::load(testing_support::builtLibraryPath("Gain"), error);
        EXPECT_TRUE(library) << error;
        for (std::size_t i = 0; i < count; ++i) {
            hosts.push_back(std::make_unique<offline::HostDriver>(library->mainEntry(), nullptr, nullptr,
                                                                  scheduler.watcher(i)));
            // Rate and block size are set before open, so the module opens with the values it will
            // run at.
            hosts.back()->setSampleRate(44100.0f);
            hosts.back()->setBlockSize(kBlock);
            hosts.back()->open();
            scheduler.attach(i, hosts.back().get());
            // Amount's choice 2, due at sample 0: each instance doubles its input from the first
            // block on, and two in series multiply by 4.
            scheduler.queue(i, {0, EV_PIN_STATUS, ST_STATIC, 2, kAmount});
        }
        scheduler.connect(std::move(wires));
        scheduler.setListener(&recorder);
    }
    float* buffer(std::size_t i, std::int32_t pin) { return hosts[i]->buffer(pin); }
};

TEST(PatchScheduler, RunsUpstreamFirstWithinTheBlock) {
    // Instance 0 is fed by 1: 1 runs first, so 0 reads this block's samples.
    Patch patch(2, {{1, kOut, 0, kIn}});
    // The wiring decides the order, not the instance numbers.
    EXPECT_EQ(patch.scheduler.order(), (std::vector<std::size_t>{1, 0}));
    // No wire feeds this In, so the test queues its status itself.
    patch.scheduler.queue(1, {0, EV_PIN_STATUS, ST_STREAMING, 0, kIn});
    for (std::int32_t k = 0; k < kBlock; ++k) patch.buffer(1, kIn)[k] = 0.01f * static_cast<float>(k);
    patch.scheduler.run(kBlock);
    // Sample 10 goes from 0.1 to 0.2 to 0.4. Comparing exactly works because doubling a float
    // changes only its exponent here.
    for (std::int32_t k = 0; k < kBlock; ++k) ASSERT_EQ(patch.buffer(0, kOut)[k], 4.0f * patch.buffer(1, kIn)[k]) << k;
}

TEST(PatchScheduler, TheWireClosingACycleLastCarriesADelay) {
    Patch cycle(2, {{0, kOut, 1, kIn}, {1, kOut, 0, kIn}});
    // isDelay takes the wire's place in the list: wire 0 runs forwards, wire 1 closes the cycle.
    EXPECT_FALSE(cycle.scheduler.isDelay(0));
    EXPECT_TRUE(cycle.scheduler.isDelay(1));
    EXPECT_EQ(cycle.scheduler.order(), (std::vector<std::size_t>{0, 1}));
    // A wire into its own instance: the input reads the last block's output.
    Patch self(1, {{0, kOut, 0, kIn}});
    EXPECT_TRUE(self.scheduler.isDelay(0));
    // Set by hand as if a block had already run. The run carries it to In and then overwrites Out,
    // so sample 5 goes from 5 to 10.
    for (std::int32_t k = 0; k < kBlock; ++k) self.buffer(0, kOut)[k] = static_cast<float>(k);
    self.scheduler.run(kBlock);
    for (std::int32_t k = 0; k < kBlock; ++k) ASSERT_EQ(self.buffer(0, kOut)[k], 2.0f * static_cast<float>(k)) << k;
}

TEST(PatchScheduler, WiredInputsStreamFirstThenGetForwardedStatuses) {
    Patch patch(2, {{0, kOut, 1, kIn}});
    patch.scheduler.queue(0, {10, EV_PIN_STATUS, ST_STATIC, 0, kIn});
    patch.scheduler.run(kBlock);
    std::vector<HostEvent> toSecond;
    // Matching the pin as well leaves out the Amount event the constructor queued for instance 1.
    for (const auto& h : patch.recorder.handed)
        if (h.instance == 1 && h.event.param3 == kIn) toSecond.push_back(h.event);
    ASSERT_GE(toSecond.size(), 2u);
    EXPECT_EQ(toSecond.front().param1, ST_STREAMING);
    EXPECT_EQ(toSecond.front().time, 0u);
    // Out reported static where In turned static.
    EXPECT_EQ(toSecond.back().param1, ST_STATIC);
    EXPECT_EQ(toSecond.back().time, 10u);
}

TEST(PatchScheduler, ASleepingModuleHoldsItsOutputsUntilAnEventWakesIt) {
    for (const bool keepCalling : {false, true}) {
        Patch patch(1, {}, keepCalling);
        patch.scheduler.queue(0, {0, EV_PIN_STATUS, ST_STATIC, 0, kIn});
        for (std::int32_t k = 0; k < kBlock; ++k) patch.buffer(0, kIn)[k] = 0.25f;
        patch.scheduler.run(kBlock); // winds down over this block, asks to sleep
        // A changed input tells the two modes apart: a held output stays at 2 * 0.25 = 0.5, a
        // computed one becomes 2 * 0.125 = 0.25.
        for (std::int32_t k = 0; k < kBlock; ++k) patch.buffer(0, kIn)[k] = 0.125f;
        patch.scheduler.run(kBlock);
        const auto& stats = patch.scheduler.stats(0);
        EXPECT_GE(stats.sleepRequests, 1u);
        if (keepCalling) {
            EXPECT_EQ(stats.processed, 2u);
            EXPECT_EQ(patch.buffer(0, kOut)[kBlock - 1], 0.25f);
            continue;
        }
        EXPECT_EQ(stats.processed, 1u);
        EXPECT_EQ(stats.slept, 1u);
        for (std::int32_t k = 0; k < kBlock; ++k) ASSERT_EQ(patch.buffer(0, kOut)[k], 0.5f) << k;
        EXPECT_EQ(patch.hosts[0]->clock(), 2u * kBlock); // the clock ran on
        // Time 128 is the first sample of the third block only because the clock advanced through
        // the block slept.
        patch.scheduler.queue(0, {2 * kBlock, EV_PIN_STATUS, ST_STREAMING, 0, kIn});
        patch.scheduler.run(kBlock);
        EXPECT_EQ(patch.recorder.woke, std::vector<std::size_t>{0});
        EXPECT_EQ(patch.scheduler.stats(0).processed, 2u);
        EXPECT_EQ(patch.buffer(0, kOut)[0], 0.25f);
    }
}

TEST(PatchScheduler, ReportsOverTheCapAreDroppedAndCounted) {
    Patch patch(2, {{0, kOut, 1, kIn}});
    // A status change at every sample: Out reports each.
    for (std::int32_t k = 0; k < kBlock; ++k)
        patch.scheduler.queue(0, {static_cast<std::uint32_t>(k), EV_PIN_STATUS, k % 2 ? ST_STATIC : ST_STREAMING, 0, kIn});
    // Sample 63 is odd and so turned In static; this second event at the same sample leaves it
    // streaming, so the instance is not winding down in the next block.
    patch.scheduler.queue(0, {kBlock - 1, EV_PIN_STATUS, ST_STREAMING, 0, kIn});
    patch.scheduler.run(kBlock);
    // Taken before the second run, so it counts the first block's reports alone.
    const std::uint64_t reports = patch.hosts[0]->callCounts()[HOST_SET_PIN_STATUS];
    // Without more reports than the cap nothing would be dropped, and the unsigned subtraction
    // below could wrap.
    ASSERT_GT(reports, PatchScheduler::kForwardedPerBlock);
    patch.scheduler.run(kBlock);
    // Drops are charged to the receiving instance, not to the one that reported.
    EXPECT_EQ(patch.scheduler.stats(1).dropped, reports - PatchScheduler::kForwardedPerBlock);
}

} // namespace
