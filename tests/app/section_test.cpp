// The section that --audio runs: a sine through it comes out with the gain
// of |H(e^jw)|, evaluated here term by term in real arithmetic.
#include "section.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using app::Section;

double magnitude(const Section& s, double hz, double rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    const double nr = s.a0 + s.a1 * std::cos(w) + s.a2 * std::cos(2 * w);
    const double ni = -(s.a1 * std::sin(w) + s.a2 * std::sin(2 * w));
    const double dr = 1.0 + s.b1 * std::cos(w) + s.b2 * std::cos(2 * w);
    const double di = -(s.b1 * std::sin(w) + s.b2 * std::sin(2 * w));
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

struct SineCase {
    const char* name;
    float a0, a1, b1, b2; // module outputs; a2 equals a0
    double hz;
};

// Outputs of the module's worked recalculations at 44100 Hz.
const SineCase kSineCases[] = {
    {"440Hz_Q0_at_100Hz", 6.93945e-05f, 0.000138789f, -0.190770f, 0.0910479f, 100},
    {"440Hz_Q0_at_5kHz", 6.93945e-05f, 0.000138789f, -0.190770f, 0.0910479f, 5000},
    {"440Hz_Q1_resonant_at_380Hz", 7.24844e-05f, 0.000144969f, -0.199265f, 0.0995547f, 380},
    {"upper_bound_at_10kHz", 0.0695069f, 0.139014f, 0.132068f, 0.0459595f, 10000},
};

class SineThroughSection : public testing::TestWithParam<SineCase> {};

TEST_P(SineThroughSection, HasTheGainOfTheResponse) {
    const auto& c = GetParam();
    constexpr double kRate = 44100;
    // 4410 samples hold a whole number of periods of every frequency above.
    constexpr int kWindow = 4410, kSettle = 44100;
    const Section section = app::sectionFromOutputs(c.a0, c.a1, c.a0, c.b1, c.b2);
    app::SectionFilter filter;
    double sinSum = 0, cosSum = 0;
    for (int n = 0; n < kSettle + kWindow; ++n) {
        const double phase = 2.0 * std::numbers::pi * c.hz * n / kRate;
        const double y = filter.step(std::sin(phase), section);
        if (n < kSettle) continue;
        sinSum += y * std::sin(phase);
        cosSum += y * std::cos(phase);
    }
    const double measured = 2.0 / kWindow * std::hypot(sinSum, cosSum);
    const double expected = magnitude(section, c.hz, kRate);
    EXPECT_NEAR(measured / expected, 1.0, 1e-6);
    EXPECT_NEAR(std::abs(app::sectionResponse(section, c.hz, kRate)) / expected, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Section, SineThroughSection, testing::ValuesIn(kSineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Section, OutputsAreReadAsVolts) {
    const Section s = app::sectionFromOutputs(0.01f, 0.02f, 0.01f, -0.1f, 0.05f);
    // At DC: 10(a0+a1+a2) / (1 + 10 b1 + 10 b2).
    EXPECT_NEAR(std::abs(app::sectionResponse(s, 0, 44100)), 0.4 / 0.5, 1e-6);
    // a0 = a2 = a1/2 puts a zero at half the sample rate.
    EXPECT_LT(app::sectionGainDb(s, 22050, 44100), -200.0);
}

TEST(Section, FilterKeepsItsStateUntilReset) {
    const Section delay{0, 1, 0, 0, 0}; // y[n] = x[n-1]
    app::SectionFilter filter;
    EXPECT_EQ(filter.step(3.0, delay), 0.0);
    EXPECT_EQ(filter.step(0.0, delay), 3.0);
    filter.step(5.0, delay);
    filter.reset();
    EXPECT_EQ(filter.step(0.0, delay), 0.0);
}

} // namespace
