// The module computes its recalculations in batches, in double lanes of
// each width this processor runs; each must give exactly the bits of the
// one-at-a-time recalculation, whatever the batch's length and wherever a
// value falls in it.
#include "random_inputs.h"

#include "module/lowpass_coefficients.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using module_tests::Random;

// Values are compared as bit patterns because float equality would accept 0.0f for -0.0f and would
// reject a NaN that matches itself.
std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

class Batch : public testing::TestWithParam<LaneWidth> {};

TEST_P(Batch, EveryLengthGivesTheBitsOfSingleRecalculations) {
    // Only the four-lane instance can be skipped; the two-lane one runs wherever the test does.
    if (GetParam() == LaneWidth::kFour && widestLaneWidth() != LaneWidth::kFour)
        GTEST_SKIP() << "this processor has no four-lane path";
    Random random(77);
    constexpr float kTwoOverFs[] = {2.0f / 44100.0f, 2.0f / 48000.0f, 2.0f / 192000.0f};
    std::uint64_t compared = 0;
    // Lengths 0 to 70 include the empty batch and each remainder a batch can leave after groups of
    // two or four, so the tail handling is tried at many lengths.
    for (std::uint32_t count = 0; count <= 70; ++count) {
        for (int round = 0; round < 200; ++round) {
            std::vector<float> cutoff(count), q(count);
            for (std::uint32_t k = 0; k < count; ++k) {
                // The generators return raw words. They are copied in as bytes, because converting
                // them would turn the pattern into a number instead of the float it encodes.
                const std::uint32_t c = module_tests::randomCutoff(random), qBits = module_tests::randomQ(random);
                std::memcpy(&cutoff[k], &c, sizeof c);
                std::memcpy(&q[k], &qBits, sizeof qBits);
            }
            // Both choices and the rate are drawn once per round, since a batch takes a single
            // value of each for all its entries.
            const auto freqScale = static_cast<std::int16_t>(module_tests::randomFreqScale(random));
            const auto gainComp = static_cast<std::int16_t>(module_tests::randomGainComp(random));
            const float twoOverFs = kTwoOverFs[random.below(3)];
            // Room for the lanes' last group, as the batch asks.
            std::vector<float> got[5];
            // The size is rounded up to a multiple of four: count 5 gives 8 floats, count 8 stays
            // 8 and count 0 stays 0. Entries past count are scratch and are not compared.
            for (auto& values : got) values.assign((count + 3) / 4 * 4, 0.0f);
            // The output pointers go in the order normCutoff, a0, a1, b1, b2, which the want and
            // have arrays below must follow.
            computeLowpassCoefficientsBatch(cutoff.data(), q.data(), count, freqScale, gainComp, twoOverFs, GetParam(),
                                            {got[0].data(), got[1].data(), got[2].data(), got[3].data(), got[4].data()});
            for (std::uint32_t k = 0; k < count; ++k) {
                const LowpassCoefficients one = computeLowpassCoefficients(cutoff[k], q[k], freqScale, gainComp, twoOverFs);
                const float want[5] = {one.normCutoff, one.a0, one.a1, one.b1, one.b2};
                const float have[5] = {got[0][k], got[1][k], got[2][k], got[3][k], got[4][k]};
                for (int i = 0; i < 5; ++i)
                    ASSERT_EQ(bitsOf(have[i]), bitsOf(want[i]))
                        << "batch of " << count << ", entry " << k << ", value " << i << ", cutoff " << bitsOf(cutoff[k])
                        << ", q " << bitsOf(q[k]) << ", freq scale " << freqScale << ", gain comp " << gainComp;
                ++compared;
            }
        }
    }
    // Each length n adds 200 * n entries, and 1 + 2 + ... + 70 is 2485, so 497000 comparisons are
    // due. The total shows that the loops really compared something.
    EXPECT_EQ(compared, 200u * 70u * 71u / 2u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, Batch, testing::Values(LaneWidth::kTwo, LaneWidth::kFour),
                         [](const testing::TestParamInfo<LaneWidth>& info) {
                             return info.param == LaneWidth::kTwo ? "Two" : "Four";
                         });

} // namespace
