// Output status reports and sleep requests, read from the host's log of
// callback calls.
#include "module_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

using namespace module_tests;
using offline::CallbackCall;

constexpr std::int32_t kBlock = 1024;

struct PinChange {
    std::uint32_t time;
    std::int32_t pin, status, value;
};

/// Opens a module whose log starts empty, with every sleep request checked
/// for coming after the block's last output sample was written.
class Activity {
    /// Counts sleep requests made while the marked sample still holds its mark.
    struct SleepWatch final : offline::CallWatcher {
        void hostCalled(const CallbackCall& call) noexcept override {
            if (call.opcode == HOST_SLEEP && marked && *marked == kMarker) ++early;
        }
        const float* marked = nullptr;
        int early = 0;
    };
    SleepWatch watch; ///< before the rig: it sees the calls made inside main

public:
    explicit Activity(std::int32_t blockSize = kBlock, std::int32_t pinCount = -1) : rig(44100.0f, blockSize, &watch) {
        if (pinCount >= 0) rig.host.setPinCount(pinCount);
        rig.open();
        rig.fillInputs(0, kBlock, 0.5f, 0.5f);
        rig.host.clearCalls();
    }

    /// One host block of frames samples at offset 0; answers the sleep
    /// requests it made.
    std::size_t block(std::int32_t frames = kBlock) {
        lastSample = frames > 0 ? frames - 1 : -1;
        watch.marked = lastSample >= 0 ? rig.host.buffer(kA0) + lastSample : nullptr;
        if (lastSample >= 0) rig.host.buffer(kA0)[lastSample] = kMarker;
        const std::size_t before = callsOf(rig.host, HOST_SLEEP).size();
        rig.host.process(0, frames);
        return callsOf(rig.host, HOST_SLEEP).size() - before;
    }
    void change(const PinChange& c) { rig.host.addPinEvent(c.time, c.pin, c.status, c.value); }

    std::vector<CallbackCall> reports() const { return callsOf(rig.host, HOST_SET_PIN_STATUS); }

    static constexpr float kMarker = -77.0f;
    Rig rig;
    std::int32_t lastSample = 0;
    const int& earlySleeps = watch.early;
};

/// Five reports, pins 2 to 6 in order, each with status and position.
void expectReported(const std::vector<CallbackCall>& calls, std::size_t first, std::int32_t status,
                    std::uint32_t position) {
    ASSERT_GE(calls.size(), first + 5);
    for (std::int32_t k = 0; k < 5; ++k) {
        const CallbackCall& call = calls[first + static_cast<std::size_t>(k)];
        EXPECT_EQ(call.index, kA0 + k);
        EXPECT_EQ(call.value, status);
        EXPECT_EQ(call.pointer, position);
    }
}

TEST(Sleep, AsksAtTheEndOfTheBlockThatUsesUpOneBlockLength) {
    Activity a;
    a.change({100, kCutoff, ST_STATIC, 0});
    EXPECT_EQ(a.block(), 0u); // 924 samples leave 100
    expectReported(a.reports(), 0, ST_STATIC, 100);
    EXPECT_EQ(a.reports().size(), 5u);
    EXPECT_EQ(a.block(), 1u); // -924: asks once its samples are done
    const CallbackCall& last = a.rig.host.calls().back();
    EXPECT_EQ(last.opcode, HOST_SLEEP);
    EXPECT_EQ(last.index, 0);
    EXPECT_EQ(last.value, 0);
    EXPECT_EQ(last.pointer, 0u);
    EXPECT_EQ(last.opt, 0.0f);
    // A host that goes on calling: every call computes and asks again.
    for (std::int32_t frames : {kBlock, 64, 1, kBlock, 0, 300}) EXPECT_EQ(a.block(frames), 1u) << frames;
    EXPECT_EQ(a.earlySleeps, 0);
    EXPECT_EQ(a.reports().size(), 5u);
}

TEST(Sleep, StatusesReportedAndWhetherTheModuleWindsDown) {
    struct Case {
        const char* label;
        std::vector<PinChange> changes; // all within the first block
        std::vector<std::int32_t> reported;
        bool sleeps;
    };
    const Case cases[] = {
        {"Cutoff static", {{100, kCutoff, ST_STATIC, 0}}, {ST_STATIC}, true},
        {"Cutoff streaming", {{100, kCutoff, ST_STREAMING, 0}}, {ST_STREAMING}, false},
        {"Q streaming", {{100, kQ, ST_STREAMING, 0}}, {ST_STREAMING}, false},
        {"one-off, then back to static",
         {{100, kCutoff, ST_ONE_OFF, 0}, {200, kGainComp, ST_STATIC, 2}}, {ST_ONE_OFF, ST_STATIC}, true},
        {"one-off alone", {{100, kCutoff, ST_ONE_OFF, 0}}, {ST_ONE_OFF}, true},
        {"list change, inputs static", {{100, kFreqScale, ST_STATIC, 1}}, {ST_STATIC}, true},
        {"list change, Q streaming",
         {{100, kQ, ST_STREAMING, 0}, {200, kFreqScale, ST_STATIC, 1}, {300, kGainComp, ST_STATIC, 0}},
         {ST_STREAMING, ST_STREAMING, ST_STREAMING}, false},
        {"streaming ends",
         {{100, kCutoff, ST_STREAMING, 0}, {200, kCutoff, ST_STATIC, 0}}, {ST_STREAMING, ST_STATIC}, true},
        {"one input still streams",
         {{100, kCutoff, ST_STREAMING, 0}, {150, kQ, ST_STREAMING, 0}, {200, kCutoff, ST_STATIC, 0}},
         {ST_STREAMING, ST_STREAMING, ST_STREAMING}, false},
        {"stream starts again",
         {{100, kCutoff, ST_STATIC, 0}, {900, kQ, ST_STREAMING, 0}}, {ST_STATIC, ST_STREAMING}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Activity a;
        for (const PinChange& change : c.changes) a.change(change);
        std::size_t asked = 0;
        for (int i = 0; i < 4; ++i) asked += a.block();
        const auto reports = a.reports();
        ASSERT_EQ(reports.size(), 5 * c.reported.size());
        for (std::size_t i = 0; i < c.reported.size(); ++i)
            expectReported(reports, 5 * i, c.reported[i], c.changes[i].time);
        if (c.sleeps) EXPECT_GE(asked, 1u);
        else EXPECT_EQ(asked, 0u);
    }
}

TEST(Sleep, NothingBeforeTheFirstStatusEvent) {
    Activity a;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.block(), 0u);
    EXPECT_TRUE(a.reports().empty());
}

TEST(Sleep, ListChangeWhileStaticBuysAnotherBlockLength) {
    Activity a;
    a.change({100, kCutoff, ST_STATIC, 0});
    a.change({1500, kGainComp, ST_STATIC, 0}); // in the second block
    EXPECT_EQ(a.block(), 0u);
    EXPECT_EQ(a.block(), 0u); // 548 samples after the reset leave 476
    EXPECT_EQ(a.block(), 1u);
    expectReported(a.reports(), 5, ST_STATIC, 1500);
}

TEST(Sleep, LateEventIsStampedWithTheCurrentPosition) {
    Activity a;
    a.block();
    a.block();
    a.change({1000, kCutoff, ST_STATIC, 0});
    // Handled before the block's first sample: its 1024 samples bring the
    // countdown to exactly 0, which asks.
    EXPECT_EQ(a.block(), 1u);
    expectReported(a.reports(), 0, ST_STATIC, 2048);
    EXPECT_EQ(a.reports()[0].hostClock, 2048u);
}

TEST(Sleep, BlockSizeZeroOrLessAsksAtTheFirstCall) {
    for (std::int32_t size : {0, -1, -4096}) {
        SCOPED_TRACE(size);
        Activity a(size);
        a.change({100, kCutoff, ST_STATIC, 0});
        EXPECT_EQ(a.block(), 1u);
        EXPECT_EQ(a.rig.host.calls().back().opcode, HOST_SLEEP);
        EXPECT_EQ(a.earlySleeps, 0);
    }
}

TEST(Sleep, PendingEventHoldsBackTheRequest) {
    struct Case {
        const char* label;
        HostEvent later;
        std::vector<std::size_t> asked; // per block from the third on
    };
    const Case cases[] = {
        // Handled in the fifth block (4096 .. 5119); its rest asks.
        {"kind 1", HostEvent{5000, 1, 0, 0, 0}, {0, 0, 1, 1}},
        {"list change", HostEvent{5000, EV_PIN_STATUS, ST_STATIC, 1, kFreqScale}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Activity a;
        a.change({100, kCutoff, ST_STATIC, 0});
        a.rig.host.addEvent(c.later);
        EXPECT_EQ(a.block(), 0u);
        EXPECT_EQ(a.block(), 0u); // the countdown has run out, but an event waits
        std::vector<std::size_t> asked;
        for (std::size_t i = 0; i < c.asked.size(); ++i) asked.push_back(a.block());
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(Sleep, NewBlockSizeCountsFromTheNextChange) {
    Activity a;
    a.change({100, kCutoff, ST_STATIC, 0});
    EXPECT_EQ(a.block(), 0u);
    a.rig.host.setBlockSize(4096);
    EXPECT_EQ(a.block(), 1u); // the running countdown kept its 1024
    a.change({3072 + 100, kQ, ST_STATIC, 0});
    // Block 3 waits for the event; from 3172 on, 4096 samples are left.
    for (int block = 3; block <= 7; ++block) EXPECT_EQ(a.block(), 0u) << "block " << block;
    EXPECT_EQ(a.block(), 1u);
}

// A host that holds fewer pins than the module describes.
TEST(Sleep, FewerPinsReportOnlyThoseThatExist) {
    struct Case {
        std::int32_t pinCount;
        PinChange change;
        bool sleeps;
    };
    const Case cases[] = {
        {1, {100, kCutoff, ST_STATIC, 0}, true},     // Q missing: static
        {1, {100, kCutoff, ST_STREAMING, 0}, false},
        {2, {100, kQ, ST_STREAMING, 0}, false},
        {2, {100, kCutoff, ST_STATIC, 0}, true},
        {3, {100, kCutoff, ST_STATIC, 0}, true},
        {4, {100, kQ, ST_ONE_OFF, 0}, true},
        {6, {100, kCutoff, ST_STREAMING, 0}, false},
        {7, {100, kCutoff, ST_STATIC, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pinCount << " pins, pin " << c.change.pin << " status "
                                        << c.change.status);
        Activity a(kBlock, c.pinCount);
        a.change(c.change);
        std::size_t asked = 0;
        for (int i = 0; i < 3; ++i) asked += a.block();
        const auto reports = a.reports();
        std::vector<std::int32_t> pins;
        for (const CallbackCall& call : reports) {
            pins.push_back(call.index);
            EXPECT_EQ(call.value, c.change.status);
            EXPECT_EQ(call.pointer, c.change.time);
        }
        std::vector<std::int32_t> expected;
        for (std::int32_t pin = kA0; pin <= kB2 && pin < c.pinCount; ++pin) expected.push_back(pin);
        EXPECT_EQ(pins, expected);
        if (c.sleeps) EXPECT_GE(asked, 1u);
        else EXPECT_EQ(asked, 0u);
    }
}

// Sleep is safe: once the module asks, processing on with the inputs held
// changes no output sample. Cutoff streams, then goes static at a new value
// at changeAt; the grid reads it at the next multiple of 17. A countdown of
// one block length alone asks too early at blocks shorter than 17.
struct SafeSleepRun {
    std::vector<Outputs> samples;    ///< every output sample, from sample 0
    std::int64_t firstRequest = -1;  ///< last sample of the block that first asked
};

SafeSleepRun runToSleep(std::int32_t blockSize, std::uint32_t changeAt, std::uint32_t until) {
    Activity a(blockSize);
    a.change({0, kCutoff, ST_STREAMING, 0});
    a.change({changeAt, kCutoff, ST_STATIC, 0});
    SafeSleepRun run;
    for (std::uint32_t start = 0; start < until; start += static_cast<std::uint32_t>(blockSize)) {
        for (std::int32_t i = 0; i < blockSize; ++i) {
            const std::uint32_t n = start + static_cast<std::uint32_t>(i);
            a.rig.fill(kCutoff, i, 1, n < changeAt ? 0.1f + 0.001f * static_cast<float>(n) : 0.7f);
        }
        const std::size_t asked = a.block(blockSize);
        for (std::int32_t i = 0; i < blockSize; ++i) run.samples.push_back(a.rig.at(i));
        if (asked > 0 && run.firstRequest < 0) run.firstRequest = start + static_cast<std::uint32_t>(blockSize) - 1;
    }
    EXPECT_EQ(a.earlySleeps, 0);
    return run;
}

TEST(Sleep, ShortBlocksAskOnlyOnceTheGridHasReadTheFinalInputs) {
    // Blocks of 8, static at 103: the grid reads it at 119, so the request
    // comes after 112 .. 119, not after 104 .. 111.
    const SafeSleepRun run = runToSleep(8, 103, 400);
    EXPECT_EQ(run.firstRequest, 119);
    EXPECT_FALSE(run.samples[118] == run.samples[119]) << "the grid point takes the final Cutoff";
    for (std::size_t n = 119; n < run.samples.size(); ++n)
        ASSERT_TRUE(run.samples[n] == run.samples[119]) << "output changed at sample " << n << " while asleep";
}

TEST(Sleep, NoOutputChangesAfterTheRequestAtAnyBlockLength) {
    for (std::int32_t blockSize : {1, 2, 5, 8, 13, 16, 17, 18, 24, 31, 64}) {
        for (std::uint32_t changeAt : {100u, 102u, 103u, 118u, 119u, 120u}) {
            SCOPED_TRACE(testing::Message() << "blocks of " << blockSize << ", static at " << changeAt);
            const SafeSleepRun run = runToSleep(blockSize, changeAt, 600);
            ASSERT_GE(run.firstRequest, 0) << "never asked";
            const std::uint32_t wait = static_cast<std::uint32_t>(std::max<std::int32_t>(blockSize, 17));
            // The first stretch-end at which changeAt + wait samples are done.
            EXPECT_GE(run.firstRequest + 1, std::int64_t{changeAt} + wait);
            EXPECT_LT(run.firstRequest + 1, std::int64_t{changeAt} + wait + blockSize);
            const auto held = static_cast<std::size_t>(run.firstRequest);
            for (std::size_t n = held; n < run.samples.size(); ++n)
                ASSERT_TRUE(run.samples[n] == run.samples[held]) << "output changed at sample " << n;
        }
    }
}

// The countdown starts right at the edge of its range; 64 samples more must
// not wrap it to a large positive count.
TEST(Sleep, CountdownSaturates) {
    for (std::int32_t size : {INT32_MIN, INT32_MIN + 5, INT32_MIN + 63}) {
        SCOPED_TRACE(size);
        Activity a(size);
        a.change({10, kCutoff, ST_STATIC, 0});
        for (int i = 0; i < 20; ++i) EXPECT_EQ(a.block(64), 1u) << "block " << i;
    }
}

} // namespace
