// The filter the five outputs describe, evaluated from the written values
// alone: H(z) = (a0 + a1 z^-1 + a2 z^-2) / (1 + b1 z^-1 + b2 z^-2), every
// output times 10 (volts).
#include "module_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using namespace module_tests;

constexpr std::int32_t kOctave = 0, kKilohertz = 1;
constexpr std::int32_t kOff = 0, k2P = 1, k4P = 2;

double gainAt(const Outputs& out, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    const std::complex<double> num = 10.0 * (double{out.a0} + double{out.a1} * z1 + double{out.a2} * z2);
    const std::complex<double> den = 1.0 + 10.0 * (double{out.b1} * z1 + double{out.b2} * z2);
    return std::abs(num / den);
}

struct Setting {
    float cutoff;
    std::int32_t freqScale;
    float sampleRate;
    double hz() const {
        return freqScale == kOctave ? 440.0 * std::pow(2.0, 10.0 * cutoff - 5.0) : 10000.0 * cutoff;
    }
    /// The section's angle: 0.86 of the cutoff's angular frequency.
    double w0() const { return 0.86 * 2.0 * std::numbers::pi * hz() / sampleRate; }
};

const Setting kSettings[] = {
    {0.5f, kOctave, 44100},    // 440 Hz
    {0.1f, kKilohertz, 44100}, // 1 kHz
    {0.5f, kKilohertz, 44100}, // 5 kHz
    {0.6f, kOctave, 48000},    // 880 Hz
    {0.3f, kKilohertz, 96000}, // 3 kHz
};

double qualityFactor(float q) { return 1.15 * (10.0 * std::pow(double{q}, 4) + 0.5); }
double gainFactor(float q) { return 2.0 / (double{q} * q + 2.0); }

TEST(Response, ZeroFrequencyGainFollowsGainComp) {
    for (const Setting& s : kSettings) {
        for (float q : {0.0f, 0.5f, 0.8f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "cutoff " << s.cutoff << " scale " << s.freqScale
                                            << " rate " << s.sampleRate << " q " << q);
            const double gc = gainFactor(q);
            const double expected[] = {1.0, gc, gc * gc * gc};
            for (std::int32_t gainComp : {kOff, k2P, k4P}) {
                const Outputs out = computeOnce(s.cutoff, q, s.freqScale, gainComp, s.sampleRate);
                EXPECT_NEAR(gainAt(out, 0.0), expected[gainComp], 2e-3 * expected[gainComp]) << gainComp;
            }
        }
    }
}

TEST(Response, NoGainAtHalfTheSampleRate) {
    for (const Setting& s : kSettings)
        for (float q : {0.0f, 0.5f, 1.0f})
            for (std::int32_t gainComp : {kOff, k4P})
                EXPECT_LT(gainAt(computeOnce(s.cutoff, q, s.freqScale, gainComp, s.sampleRate),
                                 std::numbers::pi), 1e-6);
}

// At the section's own angle the normalised gain of this low-pass equals its
// quality factor exactly, so this pins both the angle and Qf.
TEST(Response, GainAtSectionFrequencyIsQualityFactor) {
    for (const Setting& s : kSettings) {
        for (float q : {0.0f, 0.3f, 0.5f, 0.7f, 0.9f, 1.0f}) {
            for (std::int32_t gainComp : {kOff, k4P}) {
                SCOPED_TRACE(testing::Message() << "cutoff " << s.cutoff << " scale " << s.freqScale
                                                << " rate " << s.sampleRate << " q " << q
                                                << " gain comp " << gainComp);
                const Outputs out = computeOnce(s.cutoff, q, s.freqScale, gainComp, s.sampleRate);
                const double normalised = gainAt(out, s.w0()) / gainAt(out, 0.0);
                EXPECT_NEAR(normalised, qualityFactor(q), 5e-3 * qualityFactor(q));
            }
        }
    }
}

// A resonant setting: the peak sits near 0.86 x the cutoff frequency and the
// -3 dB bandwidth is about w0 / Qf, less the warping.
TEST(Response, ResonancePeakAndBandwidth) {
    for (const Setting& s : kSettings) {
        for (float q : {0.8f, 0.9f, 1.0f}) {
            SCOPED_TRACE(testing::Message() << "cutoff " << s.cutoff << " rate " << s.sampleRate
                                            << " q " << q);
            const Outputs out = computeOnce(s.cutoff, q, s.freqScale, kOff, s.sampleRate);
            const double w0 = s.w0();
            const double step = w0 * 1e-5;
            double peakW = 0.0, peak = 0.0;
            for (double w = 0.5 * w0; w < 1.5 * w0; w += step) {
                const double g = gainAt(out, w);
                if (g > peak) peak = g, peakW = w;
            }
            EXPECT_NEAR(peakW / w0, 1.0, 0.015);
            EXPECT_NEAR(peak / gainAt(out, 0.0), qualityFactor(q), 0.01 * qualityFactor(q));

            const double edge = peak / std::sqrt(2.0);
            double low = peakW, high = peakW;
            while (gainAt(out, low) > edge) low -= step;
            while (gainAt(out, high) > edge) high += step;
            // The bilinear transform narrows the band by about sin(w0) / w0.
            const double warped = qualityFactor(q) * w0 / std::sin(w0);
            EXPECT_NEAR(w0 / (high - low), warped, 0.03 * warped);
        }
    }
}

} // namespace
