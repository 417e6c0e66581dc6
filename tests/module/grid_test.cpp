// The 17-sample recalculation grid as the outputs show it: where values
// change under inputs that change on every sample, and that no way of
// cutting the samples into calls, stretches or events moves it.
#include "module_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace module_tests;

constexpr std::int32_t kOctave = 0, kKilohertz = 1;
constexpr std::int32_t k2P = 1, k4P = 2;

/// A Cutoff that differs on every sample, and a Q that differs too.
void rampInputs(Rig& rig, std::int32_t from, std::int32_t count, float base = 0.2f) {
    for (std::int32_t i = 0; i < count; ++i) {
        rig.host.buffer(kCutoff)[from + i] = base + 0.003f * static_cast<float>(from + i);
        rig.host.buffer(kQ)[from + i] = 0.1f + 0.002f * static_cast<float>(from + i);
    }
}

/// Samples of [from, from + count) whose outputs differ from the sample before
/// (for from itself: from `before`).
std::vector<std::int32_t> changePoints(Rig& rig, std::int32_t from, std::int32_t count, Outputs before) {
    std::vector<std::int32_t> points;
    for (std::int32_t i = 0; i < count; ++i) {
        const Outputs now = rig.at(from + i);
        if (!(now == before)) points.push_back(i);
        before = now;
    }
    return points;
}

const Outputs kCleared{0, 0, 0, 0, 0};

TEST(Grid, RecalculatesOnEvery17thSampleAcrossStretches) {
    Rig rig;
    rig.open();
    rampInputs(rig, 0, 128);
    rig.host.process(0, 64);
    rig.host.process(64, 64);
    EXPECT_EQ(changePoints(rig, 0, 64, kCleared), (std::vector<std::int32_t>{0, 17, 34, 51}));
    EXPECT_EQ(changePoints(rig, 64, 64, rig.at(63)), (std::vector<std::int32_t>{4, 21, 38, 55}));
    // Each held value is the one computed from the inputs at its grid point.
    for (std::int32_t point : {0, 17, 34, 51, 68, 85, 102, 119}) {
        SCOPED_TRACE(point);
        EXPECT_EQ(rig.at(point),
                  computeOnce(rig.host.buffer(kCutoff)[point], rig.host.buffer(kQ)[point], kOctave, k2P));
    }
}

TEST(Grid, CutoffChangeAfterARecalculationShowsAtTheNext) {
    Rig rig;
    rig.open();
    rig.fillInputs(0, 17, 0.5f, 0.5f);
    rig.fillInputs(1, 33, 0.7f, 0.5f);
    rig.host.process(0, 34);
    for (std::int32_t i = 1; i < 17; ++i) EXPECT_EQ(rig.at(i), rig.at(0)) << i;
    EXPECT_EQ(rig.at(17), computeOnce(0.7f, 0.5f, kOctave, k2P));
    EXPECT_FALSE(rig.at(17) == rig.at(16));
}

std::vector<Outputs> runWhole(std::int32_t total) {
    Rig rig;
    rig.open();
    rampInputs(rig, 0, total);
    rig.host.process(0, total);
    return rig.range(0, total);
}

/// Cut points that split [0, total) into random pieces, 0 and total included.
std::vector<std::int32_t> randomCuts(std::mt19937& random, std::int32_t total) {
    std::vector<std::int32_t> cuts{0, total};
    const int pieces = std::uniform_int_distribution<int>(1, 40)(random);
    for (int i = 0; i < pieces; ++i) cuts.push_back(std::uniform_int_distribution<std::int32_t>(0, total)(random));
    std::sort(cuts.begin(), cuts.end());
    return cuts; // repeated cuts make zero-length calls, which must change nothing
}

TEST(Grid, SplittingIntoCallsChangesNoSample) {
    constexpr std::int32_t kTotal = 600;
    const std::vector<Outputs> whole = runWhole(kTotal);
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Rig rig;
        rig.open();
        rampInputs(rig, 0, kTotal);
        const std::vector<std::int32_t> cuts = randomCuts(random, kTotal);
        for (std::size_t i = 1; i < cuts.size(); ++i) rig.host.process(cuts[i - 1], cuts[i] - cuts[i - 1]);
        ASSERT_EQ(rig.range(0, kTotal), whole);
    }
}

// Inputs that hold for a while (often across several grid points) and calls
// cut anywhere: every sample carries what its latest grid point computes.
TEST(Grid, HeldValuesComeFromTheLatestGridPoint) {
    constexpr std::int32_t kTotal = 700;
    const float cutoffs[] = {0.3f, 0.55f, -0.2f, 1.3f};
    const float qs[] = {0.0f, 0.7f};
    std::map<std::pair<float, float>, Outputs> expected;
    for (float c : cutoffs)
        for (float q : qs) expected[{c, q}] = computeOnce(c, q, kOctave, k2P);

    for (unsigned seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Rig rig;
        rig.open();
        for (std::int32_t from = 0; from < kTotal;) {
            const std::int32_t length = std::min(kTotal - from, std::uniform_int_distribution<std::int32_t>(1, 80)(random));
            rig.fillInputs(from, length, cutoffs[random() % 4], qs[random() % 2]);
            from += length;
        }
        const std::vector<std::int32_t> cuts = randomCuts(random, kTotal);
        for (std::size_t i = 1; i < cuts.size(); ++i) rig.host.process(cuts[i - 1], cuts[i] - cuts[i - 1]);
        for (std::int32_t i = 0; i < kTotal; ++i) {
            const std::int32_t point = i - i % 17;
            const std::pair<float, float> inputs{rig.host.buffer(kCutoff)[point], rig.host.buffer(kQ)[point]};
            ASSERT_EQ(rig.at(i), expected.at(inputs)) << "sample " << i;
        }
    }
}

TEST(Grid, EmptyAndNegativeCallsWriteNothingAndKeepTheGrid) {
    const std::vector<Outputs> whole = runWhole(64);
    for (std::int32_t frames : {0, -1, -5, INT32_MIN, INT32_MIN + 17}) {
        SCOPED_TRACE(frames);
        Rig rig;
        rig.open();
        rampInputs(rig, 0, 64);
        const float marker = 123.0f;
        for (std::int32_t pin : kOutputPins) rig.fill(pin, 0, 64, marker);
        rig.host.process(0, 10);
        rig.host.process(10, frames);
        for (std::int32_t pin : kOutputPins) EXPECT_EQ(rig.host.buffer(pin)[10], marker);
        rig.host.process(10, 54);
        EXPECT_EQ(rig.range(0, 64), whole);
        for (std::int32_t pin : kOutputPins) EXPECT_TRUE(rig.host.guardsIntact(pin));
    }
}

TEST(Grid, SecondOpenRestartsTheGridAndRecalculates) {
    for (float secondRate : {44100.0f, 96000.0f}) {
        SCOPED_TRACE(secondRate);
        Rig rig;
        rig.open();
        rig.fillInputs(0, 64, 0.5f, 0.5f);
        rig.host.process(0, 30);
        rig.host.setSampleRate(secondRate);
        rig.open();
        // The same inputs as before the open: its first sample must still
        // recalculate, not keep the cleared values.
        rig.host.process(0, 64);
        const Outputs fresh = computeOnce(0.5f, 0.5f, kOctave, k2P, secondRate);
        for (std::int32_t i = 0; i < 64; ++i) ASSERT_EQ(rig.at(i), fresh) << i;

        rampInputs(rig, 0, 64);
        rig.host.process(0, 10);
        rig.open();
        rig.host.process(0, 64);
        EXPECT_EQ(changePoints(rig, 0, 64, fresh), (std::vector<std::int32_t>{0, 17, 34, 51}));
    }
}

// A list change due at t applies at the first grid point at or after t.
TEST(Events, ListChangeTakesEffectAtTheNextRecalculation) {
    struct Case { std::uint32_t due; std::int32_t firstChanged; };
    const Case cases[] = {{0, 0}, {17, 17}, {18, 34}, {33, 34}, {34, 34}, {40, 51}, {51, 51}};
    for (const Case& c : cases) {
        for (std::int32_t pin : {kFreqScale, kGainComp}) {
            SCOPED_TRACE(testing::Message() << "due " << c.due << " pin " << pin);
            Rig rig;
            rig.open();
            rig.fillInputs(0, 80, 0.3f, 0.6f);
            rig.host.addPinEvent(c.due, pin, ST_STATIC, pin == kFreqScale ? kKilohertz : k4P);
            rig.host.process(0, 80);
            const Outputs before = computeOnce(0.3f, 0.6f, kOctave, k2P);
            const Outputs after = pin == kFreqScale ? computeOnce(0.3f, 0.6f, kKilohertz, k2P)
                                                    : computeOnce(0.3f, 0.6f, kOctave, k4P);
            for (std::int32_t i = 0; i < 80; ++i)
                ASSERT_EQ(rig.at(i), i < c.firstChanged ? before : after) << "sample " << i;
        }
    }
}

// Events that change nothing still split the blocks; no output may move.
TEST(Events, NeutralEventSchedulesChangeNoSample) {
    constexpr std::int32_t kBlock = 256, kBlocks = 4, kTotal = kBlock * kBlocks;
    auto run = [&](std::mt19937* random) {
        Rig rig(44100.0f, kBlock);
        rig.open();
        rampInputs(rig, 0, kTotal, -0.3f);
        rig.choose(0, kKilohertz, k4P);
        std::vector<Outputs> out;
        for (std::int32_t block = 0; block < kBlocks; ++block) {
            const std::uint32_t start = rig.host.clock();
            if (random) {
                const int events = std::uniform_int_distribution<int>(0, 12)(*random);
                for (int e = 0; e < events; ++e) {
                    // Up to one block past the end, and sometimes late.
                    const std::uint32_t due =
                        start + std::uniform_int_distribution<std::uint32_t>(0, 2 * kBlock)(*random) - 8;
                    switch (std::uniform_int_distribution<int>(0, 6)(*random)) {
                    case 0: rig.host.addPinEvent(due, kFreqScale, ST_STATIC, kKilohertz); break;
                    case 1: rig.host.addPinEvent(due, kGainComp, ST_STATIC, k4P); break;
                    case 2: rig.host.addEvent(HostEvent{due, 1, 5, 6, kFreqScale}); break;
                    case 3: rig.host.addEvent(HostEvent{due, 2, 1, 0, 0}); break;
                    case 4: rig.host.addPinEvent(due, kCutoff, ST_STREAMING, 0); break;
                    case 5: rig.host.addPinEvent(due, kQ, ST_ONE_OFF, 0); break;
                    default: rig.host.addPinEvent(due, 40, ST_STATIC, kOctave); break; // no such pin
                    }
                }
            }
            // The inputs sit at the block's own offsets in this host.
            rig.host.process(block * kBlock, kBlock);
        }
        return rig.range(0, kTotal);
    };
    const std::vector<Outputs> quiet = run(nullptr);
    for (unsigned seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        ASSERT_EQ(run(&random), quiet);
    }
}

} // namespace
