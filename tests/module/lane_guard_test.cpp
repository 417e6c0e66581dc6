// The guard of the lane math (module/lane_math.h): where the lanes' double
// is too near a float boundary to be sure of the C library's float, the lane
// goes to the C library. Inputs known to be handed over, each given the
// scalar path's bits; and the kernels' error against the C library's double
// results, within the tolerance the guard assumes.
#include "framework/float_environment.h"
#include "module/lowpass_batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<LaneWidth> widths() {
    if (widestLaneWidth() == LaneWidth::kFour) return {LaneWidth::kTwo, LaneWidth::kFour};
    return {LaneWidth::kTwo};
}

struct Handed {
    std::uint32_t bits;
    const char* why;
};

// From the exhaustive runs (power_check, cos_sin_check), the same on both
// builds. "Boundary below/above": the float boundary nearest the lane's
// double lies that side of it, just inside the tolerance; a guard made
// narrower or one-sided keeps that lane.
const Handed kCutoffs[] = {
    {0x3a8a6023u, "the lanes' own float is one above the library's"},
    {0x3c6cfc8du, "the lanes' own float is one below the library's"},
    {0x380c088eu, "boundary below"},
    {0xb8794245u, "boundary above"},
};
const Handed kAngles[] = {
    {0x3a2953fcu, "cos: boundary below"},
    {0x3d5e6981u, "cos: boundary above"},
    {0x3acd483eu, "sin: boundary below"},
    {0x3b8e9a95u, "sin: boundary above"},
};

TEST(LaneGuard, HandsKnownCutoffsToTheCLibrary) {
    module_framework::FloatEnvironment moduleState(true);
    for (const LaneWidth width : widths())
        for (const Handed& c : kCutoffs) {
            const float cutoff = std::bit_cast<float>(c.bits);
            float in[4] = {cutoff, cutoff, cutoff, cutoff}, power[4];
            LaneFallbacks fallbacks;
            voltsPerOctavePowersInLanes(in, 4, width, power, fallbacks);
            EXPECT_EQ(fallbacks.power, 4u) << std::hex << c.bits << ": " << c.why;
            for (const float p : power)
                EXPECT_EQ(bitsOf(p), bitsOf(lowpass_lanes::scalarPower(cutoff))) << std::hex << c.bits << ": " << c.why;
        }
}

TEST(LaneGuard, HandsKnownAnglesToTheCLibrary) {
    module_framework::FloatEnvironment moduleState(true);
    for (const LaneWidth width : widths())
        for (const Handed& a : kAngles) {
            const float w = std::bit_cast<float>(a.bits);
            float in[4] = {w, w, w, w}, cs[4], sn[4], wantCos, wantSin;
            lowpass_lanes::scalarCosSin(w, wantCos, wantSin);
            LaneFallbacks fallbacks;
            cosSinInLanes(in, 4, width, cs, sn, fallbacks);
            EXPECT_EQ(fallbacks.cosSin, 4u) << std::hex << a.bits << ": " << a.why;
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(bitsOf(cs[k]), bitsOf(wantCos)) << std::hex << a.bits << ": " << a.why;
                EXPECT_EQ(bitsOf(sn[k]), bitsOf(wantSin)) << std::hex << a.bits << ": " << a.why;
            }
        }
}

/// The largest |d - library| / tolerance seen, and where.
struct Worst {
    double ratio = 0;
    std::uint32_t bits = 0;
    void see(double d, double library, double tolerance, std::uint32_t input) {
        const double ratio = std::fabs(d - library) / tolerance;
        if (!(ratio <= this->ratio)) this->ratio = ratio, bits = input;
    }
};

// Two lanes; four run the same operations.
TEST(LaneGuard, KernelsStayWithinTheGuardsTolerance) {
    module_framework::FloatEnvironment moduleState(true);
    using L = Lanes2;
    Worst power;
    constexpr std::uint64_t kCutoffStride = 2053; // about a million Cutoffs in the lanes' range
    for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << 32); pattern += kCutoffStride) {
        const float c = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
        const double y = double{c} * 10.0 - 5.0;
        if (!(y >= kPowerLow && y <= kPowerHigh)) continue;
        unsigned keep;
        double d[2];
        _mm_storeu_pd(d, exp2Lanes<L>(L::set(y), keep));
        power.see(d[0], std::exp2(y), std::fabs(d[0]) * kGuardRelative, static_cast<std::uint32_t>(pattern));
    }
    Worst cosine, sine;
    const std::uint32_t first = bitsOf(static_cast<float>(kAngleLow)), last = bitsOf(static_cast<float>(kAngleHigh));
    constexpr std::uint32_t kAngleStride = 53; // about two million angles
    for (std::uint32_t pattern = first; pattern <= last; pattern += kAngleStride) {
        const double w = std::bit_cast<float>(pattern);
        L::D cs, sn;
        unsigned keep;
        cosSinLanes<L>(L::set(w), cs, sn, keep);
        double c[2], s[2];
        _mm_storeu_pd(c, cs);
        _mm_storeu_pd(s, sn);
        cosine.see(c[0], std::cos(w), std::fabs(c[0]) * kGuardRelative + kGuardCosAbsolute, pattern);
        sine.see(s[0], std::sin(w), std::fabs(s[0]) * kGuardRelative, pattern);
    }
    const struct {
        const char* kernel;
        const Worst& worst;
    } kernels[] = {{"exp2", power}, {"cos", cosine}, {"sin", sine}};
    for (const auto& k : kernels) {
        EXPECT_LE(k.worst.ratio, 1.0) << k.kernel << " at input " << std::hex << k.worst.bits;
        std::printf("%s: at most %.3g of the guard's tolerance (input %08x)\n", k.kernel, k.worst.ratio, k.worst.bits);
    }
}

} // namespace
