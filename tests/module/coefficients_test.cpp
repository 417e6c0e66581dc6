// What one recalculation writes, through the loaded library: the worked
// values, the equivalent inputs, the bounds, and the defaults before any
// list choice arrives.
#include "module_rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using namespace module_tests;

// Only 0 selects the octave scale; the equivalence table below shows other values acting as
// kilohertz.
constexpr std::int32_t kOctave = 0, kKilohertz = 1;
constexpr std::int32_t kOff = 0, k2P = 1, k4P = 2;

/// Six significant digits, as the worked values are given.
std::string sixDigits(double value) {
    // One digit before the point and five after make six significant digits whatever the
    // magnitude. The worked strings pass through the same format, so 0.0199546 becomes 1.99546e-02
    // and differences of notation don't matter.
    char text[32];
    std::snprintf(text, sizeof text, "%.5e", value);
    return text;
}
std::string sixDigits(const char* value) { return sixDigits(std::strtod(value, nullptr)); }

/// Values the outputs imply, for comparison with the worked intermediates.
struct Recovered {
    double alpha, d, cs, sn, t, w, normCutoff;
};
// Works backwards from the outputs, which hold a tenth of the filter's coefficients, hence the
// factors of 10. For the first worked row b2 is 0.0910479, so alpha = (1 - 0.910479) / (1 +
// 0.910479) = 0.046858. gainFactor must be the one the module applied; it is 1 for Off or for Q 0,
// and a wrong one spoils t alone.
Recovered recover(const Outputs& out, float q, double gainFactor) {
    const double b1 = 10.0 * out.b1, b2 = 10.0 * out.b2, a1 = 10.0 * out.a1;
    Recovered r{};
    r.alpha = (1.0 - b2) / (1.0 + b2); // b2 = (1 - alpha) / (1 + alpha)
    r.d = 1.0 + r.alpha;
    r.cs = -b1 * r.d / 2.0;
    const double q2 = double{q} * q;
    // Inverts alpha = sn / (2.3 * (10 * q^4 + 0.5)). At Q 0 the divisor is 1.15, so alpha 0.046858
    // gives sn 0.053887.
    r.sn = r.alpha * (10.0 * q2 * q2 + 0.5) * 2.3;
    r.t = a1 / gainFactor * r.d / 10.0;
    // Both sine and cosine are needed because the angle can exceed a quarter turn: at the upper
    // bound cs is -0.904827 and w is 2.70177, which an arcsine would fold back to about 0.44.
    r.w = std::atan2(r.sn, r.cs);
    r.normCutoff = r.w / 2.7017696;
    return r;
}

// Expected values are kept as text so that a row shows the digits as given; sixDigits and strtod
// turn them into numbers.
struct WorkedRow {
    const char* label;
    float cutoff, q;
    std::int32_t freqScale, gainComp; // gainComp -1: every choice (Q 0)
    float sampleRate;
    const char *normCutoff, *a0, *a1, *b1, *b2;
};

// On the octave scale the frequency is 13.75 * 2^(10 * cutoff), so 0.5 is 440 Hz and 1.0 is 14080
// Hz; on the kilohertz scale it is 10000 * cutoff. normCutoff is that over half the rate, 440 /
// 22050 = 0.0199546, held between 0.0001 and 1. For the -1 rows the gain choice has no effect,
// since 2 / (0 + 2) is 1.
const WorkedRow kWorkedRows[] = {
    {"440 Hz, Q 0, 2P", 0.5f, 0.0f, kOctave, k2P, 44100, "0.0199546", "6.93945e-05", "0.000138789", "-0.190770", "0.0910479"},
    {"440 Hz, Q 0.5, Off", 0.5f, 0.5f, kOctave, kOff, 44100, "0.0199546", "7.11641e-05", "0.000142328", "-0.195635", "0.0959198"},
    {"440 Hz, Q 0.5, 2P", 0.5f, 0.5f, kOctave, k2P, 44100, "0.0199546", "6.32570e-05", "0.000126514", "-0.195635", "0.0959198"},
    {"440 Hz, Q 0.5, 4P", 0.5f, 0.5f, kOctave, k4P, 44100, "0.0199546", "4.99808e-05", "9.99616e-05", "-0.195635", "0.0959198"},
    {"440 Hz, Q 1, Off", 0.5f, 1.0f, kOctave, kOff, 44100, "0.0199546", "7.24844e-05", "0.000144969", "-0.199265", "0.0995547"},
    {"440 Hz, Q 1, 2P", 0.5f, 1.0f, kOctave, k2P, 44100, "0.0199546", "4.83229e-05", "9.66459e-05", "-0.199265", "0.0995547"},
    {"440 Hz, Q 1, 4P", 0.5f, 1.0f, kOctave, k4P, 44100, "0.0199546", "2.14769e-05", "4.29537e-05", "-0.199265", "0.0995547"},
    {"14080 Hz", 1.0f, 0.0f, kOctave, -1, 44100, "0.638549", "0.0310292", "0.0620584", "0.0165448", "7.57206e-03"},
    {"upper bound, octave", 1.2f, 0.0f, kOctave, -1, 44100, "1", "0.0695069", "0.139014", "0.132068", "0.0459595"},
    {"upper bound, kHz", 2.5f, 0.0f, kKilohertz, -1, 44100, "1", "0.0695069", "0.139014", "0.132068", "0.0459595"},
    {"13.75 Hz", 0.0f, 0.0f, kOctave, -1, 44100, "0.000623583", "7.14209e-08", "1.42842e-07", "-0.199707", "0.0997074"},
    {"lower bound, octave", -0.5f, 0.0f, kOctave, -1, 44100, "0.0001", "2.97953e-09", "5.95906e-09", "-0.199953", "0.0999530"},
    {"lower bound, kHz", 0.0f, 0.0f, kKilohertz, -1, 44100, "0.0001", "2.97953e-09", "5.95906e-09", "-0.199953", "0.0999530"},
    {"1000 Hz", 0.1f, 0.0f, kKilohertz, -1, 44100, "0.0453515", "0.000338852", "0.000677704", "-0.179431", "0.0807859"},
    {"5000 Hz, Q 0.5, 2P", 0.5f, 0.5f, kKilohertz, k2P, 44100, "0.226757", "6.61341e-03", "0.0132268", "-0.133874", "0.0636346"},
    {"440 Hz at 48 kHz", 0.5f, 0.0f, kOctave, -1, 48000, "0.0183333", "5.87930e-05", "0.000117586", "-0.191509", "0.0917446"},
};

TEST(WorkedValues, EveryRowToSixDigits) {
    for (const WorkedRow& row : kWorkedRows) {
        const bool everyChoice = row.gainComp < 0;
        for (std::int32_t gainComp : {kOff, k2P, k4P}) {
            // A row with a specific choice runs once, a row marked -1 three times against the same
            // expected values.
            if (!everyChoice && gainComp != row.gainComp) continue;
            SCOPED_TRACE(std::string(row.label) + ", gain comp " + std::to_string(gainComp));
            const Outputs out = computeOnce(row.cutoff, row.q, row.freqScale, gainComp, row.sampleRate);
            EXPECT_EQ(sixDigits(out.a0), sixDigits(row.a0));
            EXPECT_EQ(sixDigits(out.a1), sixDigits(row.a1));
            EXPECT_EQ(sixDigits(out.b1), sixDigits(row.b1));
            EXPECT_EQ(sixDigits(out.b2), sixDigits(row.b2));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out.a2), std::bit_cast<std::uint32_t>(out.a0));
            EXPECT_EQ(out.a1, 2.0f * out.a0); // exact: both share one rounding of t / d

            // normCutoff is not an output; the angle the outputs imply shows it.
            const double q2 = double{row.q} * row.q;
            // Off leaves the numerator as it is, 2P scales it by 2 / (q^2 + 2) and 4P by the cube
            // of that. At Q 1 these are 2/3 and 8/27, which take a0 from 7.24844e-05 to
            // 4.83229e-05 and 2.14769e-05.
            const double gc = gainComp == k2P ? 2.0 / (q2 + 2.0)
                            : gainComp == k4P ? std::pow(2.0 / (q2 + 2.0), 3) : 1.0;
            const double expected = std::strtod(row.normCutoff, nullptr);
            // The tolerance is loose because the recovery loses digits at low cutoffs: at the
            // lower bound 10 * b2 is 0.999530, so 1 - b2 keeps few of the digits a float holds.
            EXPECT_NEAR(recover(out, row.q, gc).normCutoff, expected, 1e-3 * expected);
        }
    }
}

// The intermediate values of the worked notes, as far as the outputs show
// them (recovered in double, so to about five digits).
TEST(WorkedValues, IntermediatesImpliedByOutputs) {
    // 2P is chosen here, yet 1.0 is the right gain factor for recover because Q is 0.
    const Outputs row1 = computeOnce(0.5f, 0.0f, kOctave, k2P);
    const Recovered r1 = recover(row1, 0.0f, 1.0);
    struct Note { const char* name; double got, expected; };
    const Note notes[] = {
        {"440 Hz w", r1.w, 0.0539129},     {"440 Hz cs", r1.cs, 0.998547},
        {"440 Hz sn", r1.sn, 0.0538867},   {"440 Hz alpha", r1.alpha, 0.0468580},
        {"440 Hz t", r1.t, 0.000145292},   {"440 Hz d", r1.d, 1.04686},
    };
    // The tolerance is relative, as the values range from about 0.0001 to 1.
    for (const Note& note : notes) EXPECT_NEAR(note.got, note.expected, 2e-5 * std::abs(note.expected)) << note.name;

    const Recovered upper = recover(computeOnce(1.2f, 0.0f, kOctave, kOff), 0.0f, 1.0);
    EXPECT_NEAR(upper.w, 2.70177, 2e-5);
    EXPECT_NEAR(upper.cs, -0.904827, 2e-5);
    EXPECT_NEAR(upper.sn, 0.425779, 2e-5);

    // cos(w) rounded to single precision gives 1 - 2^-24 there, so t is 2^-24 / 10.
    const Outputs lower = computeOnce(-0.5f, 0.0f, kOctave, kOff);
    const Recovered low = recover(lower, 0.0f, 1.0);
    EXPECT_NEAR(low.w, 0.000270177, 0.000270177 * 1e-3);
    EXPECT_EQ(sixDigits(low.t), sixDigits("5.96046e-09"));
    // t is (1 - cs) / 10, so 1 - 10 * t gives the cosine back. Near 1 this is far more precise
    // than the cs recovered from b1 and b2.
    EXPECT_NEAR(1.0 - 10.0 * low.t, 1.0 - std::ldexp(1.0, -24), 1e-12);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Inputs and choices that must give exactly the outputs of another.
TEST(Recalculation, EquivalentInputsGiveIdenticalBits) {
    // The first four values are the input under test; the same... fields are the input whose
    // outputs it must reproduce.
    struct Case {
        const char* label;
        float cutoff, q;
        std::int32_t freqScale, gainComp;
        float sameCutoff, sameQ;
        std::int32_t sameFreqScale, sameGainComp;
    };
    // The cutoff cases meet at the limits: +inf, 1e30 and an overflowing power land on the upper
    // bound, while NaN, -inf and negative kilohertz values land on the lower. 2 Hz is there too,
    // as 2 / 22050 is about 0.00009, below 0.0001. Since a bound hides the scale, an octave input
    // can be matched with a kilohertz one. A negative Q equals its positive twin because Q enters
    // only through its square.
    const Case cases[] = {
        {"Q -1 as Q 1, Off", 0.5f, -1.0f, kOctave, kOff, 0.5f, 1.0f, kOctave, kOff},
        {"Q -1 as Q 1, 2P", 0.5f, -1.0f, kOctave, k2P, 0.5f, 1.0f, kOctave, k2P},
        {"Q -1 as Q 1, 4P", 0.3f, -1.0f, kKilohertz, k4P, 0.3f, 1.0f, kKilohertz, k4P},
        {"Q -0.37 as Q 0.37", 0.7f, -0.37f, kOctave, k4P, 0.7f, 0.37f, kOctave, k4P},
        {"freq scale 2 as kHz", 0.1f, 0.5f, 2, k2P, 0.1f, 0.5f, kKilohertz, k2P},
        {"freq scale -1 as kHz", 0.5f, 0.2f, -1, kOff, 0.5f, 0.2f, kKilohertz, kOff},
        {"freq scale 32767 as kHz", 0.05f, 0.0f, 32767, kOff, 0.05f, 0.0f, kKilohertz, kOff},
        {"gain comp 3 as Off", 0.5f, 0.5f, kOctave, 3, 0.5f, 0.5f, kOctave, kOff},
        {"gain comp -1 as Off", 0.5f, 1.0f, kOctave, -1, 0.5f, 1.0f, kOctave, kOff},
        {"gain comp 100 as Off", 0.2f, 0.8f, kKilohertz, 100, 0.2f, 0.8f, kKilohertz, kOff},
        // Only the low 16 bits of a list value reach the member.
        {"freq scale 65536 as octave", 0.5f, 0.5f, 65536, k2P, 0.5f, 0.5f, kOctave, k2P},
        {"gain comp 65538 as 4P", 0.5f, 0.5f, kOctave, 65538, 0.5f, 0.5f, kOctave, k4P},
        {"octave above the rate", 1.2f, 0.3f, kOctave, k2P, 2.5f, 0.3f, kKilohertz, k2P},
        {"+inf, octave", kInf, 0.0f, kOctave, kOff, 1.2f, 0.0f, kOctave, kOff},
        {"+inf, kHz", kInf, 0.5f, kKilohertz, k2P, 2.5f, 0.5f, kKilohertz, k2P},
        {"1e30, octave", 1e30f, 0.5f, kOctave, k4P, 1.2f, 0.5f, kOctave, k4P},
        {"pow overflow, octave", 20.0f, 0.0f, kOctave, kOff, 1.2f, 0.0f, kOctave, kOff},
        {"NaN, octave", kNaN, 0.0f, kOctave, kOff, 0.0f, 0.0f, kKilohertz, kOff},
        {"NaN, kHz", kNaN, 0.5f, kKilohertz, k2P, 0.0f, 0.5f, kKilohertz, k2P},
        {"-inf, octave", -kInf, 0.0f, kOctave, kOff, -0.5f, 0.0f, kOctave, kOff},
        {"-inf, kHz", -kInf, 0.0f, kKilohertz, kOff, 0.0f, 0.0f, kKilohertz, kOff},
        {"negative, kHz", -0.5f, 0.0f, kKilohertz, kOff, 0.0f, 0.0f, kKilohertz, kOff},
        {"2 Hz, kHz", 0.0002f, 0.0f, kKilohertz, kOff, 0.0f, 0.0f, kKilohertz, kOff},
        {"0.43 Hz, octave", -0.5f, 1.0f, kOctave, k4P, 0.0f, 1.0f, kKilohertz, k4P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Outputs got = computeOnce(c.cutoff, c.q, c.freqScale, c.gainComp);
        const Outputs same = computeOnce(c.sameCutoff, c.sameQ, c.sameFreqScale, c.sameGainComp);
        EXPECT_EQ(got.bits(), same.bits());
    }
    // Not everything is equivalent: the table above would pass for a module
    // that ignores its choices.
    EXPECT_NE(computeOnce(0.1f, 0.5f, kOctave, k2P).bits(), computeOnce(0.1f, 0.5f, kKilohertz, k2P).bits());
    // 0.1 means 27.5 Hz on the octave scale but 1000 Hz on the kilohertz scale. The next two lines
    // use a nonzero Q, without which the gain choices would agree.
    EXPECT_NE(computeOnce(0.5f, 0.5f, kOctave, kOff).bits(), computeOnce(0.5f, 0.5f, kOctave, k2P).bits());
    EXPECT_NE(computeOnce(0.5f, 0.5f, kOctave, k2P).bits(), computeOnce(0.5f, 0.5f, kOctave, k4P).bits());
}

TEST(Recalculation, HugeQLeavesNoGainAndNoDamping) {
    // 1e20 squared is 1e40, beyond the largest float of about 3.4e38, so the finite values act
    // like the infinite ones. The gain factor falls to 0, which clears a0, a1 and a2; alpha falls
    // to 0 as well, so b2 becomes (1 - 0) / (1 + 0) / 10 = 0.1. b1 stays negative because the
    // cosine at 440 Hz is positive.
    for (float q : {1e20f, -1e20f, kInf, -kInf}) {
        SCOPED_TRACE(q);
        for (std::int32_t gainComp : {k2P, k4P}) {
            const Outputs out = computeOnce(0.5f, q, kOctave, gainComp);
            EXPECT_EQ(out.a0, 0.0f);
            EXPECT_EQ(out.a1, 0.0f);
            EXPECT_EQ(out.a2, 0.0f);
            EXPECT_EQ(out.b2, 0.1f);
            EXPECT_LT(out.b1, 0.0f);
        }
        // Without compensation the numerator stays: t / 2, t, t / 2.
        const Outputs off = computeOnce(0.5f, q, kOctave, kOff);
        EXPECT_GT(off.a0, 0.0f);
        EXPECT_EQ(off.a1, 2.0f * off.a0);
        EXPECT_EQ(off.b2, 0.1f);
    }
}

TEST(Recalculation, NaNQPoisonsUntilANumberIsRead) {
    for (std::int32_t gainComp : {kOff, k2P, k4P}) {
        SCOPED_TRACE(gainComp);
        Rig rig;
        // The rig is opened before choices and inputs are queued for its samples.
        rig.open();
        rig.choose(0, kOctave, gainComp);
        // Two periods are filled, with NaN as Q in the first and a number in the second.
        // Recalculations happen at samples 0 and 17, so the NaN must last for exactly 17 samples.
        rig.fillInputs(0, 17, 0.5f, kNaN);
        rig.fillInputs(17, 17, 0.5f, 0.5f);
        rig.host.process(0, 34);
        for (std::int32_t i = 0; i < 17; ++i)
            for (float value : rig.at(i).values()) EXPECT_TRUE(std::isnan(value)) << "sample " << i;
        // The reference comes from a separate computation that never saw a NaN, so equality shows
        // that nothing of it carries over into the next recalculation.
        const Outputs clean = computeOnce(0.5f, 0.5f, kOctave, gainComp);
        for (std::int32_t i = 17; i < 34; ++i) EXPECT_EQ(rig.at(i), clean) << "sample " << i;
    }
}

// Before any list event: "1 Volt/Octave" and "2P".
TEST(Recalculation, DefaultsBeforeAnyChoice) {
    for (float cutoff : {0.5f, 0.1f, 0.9f}) {
        SCOPED_TRACE(cutoff);
        Rig rig;
        rig.open();
        // No choose call is made, so the defaults stay in force. Q has to be nonzero here: at Q 0
        // the gain choices give the same outputs and a different default would pass unnoticed.
        rig.fillInputs(0, 17, cutoff, 0.5f);
        rig.host.process(0, 17);
        EXPECT_EQ(rig.at(0), computeOnce(cutoff, 0.5f, kOctave, k2P));
    }
    Rig rig;
    rig.open();
    rig.fillInputs(0, 17, 0.5f, 0.5f);
    rig.host.process(0, 17);
    // Also checked against the worked row for 440 Hz, Q 0.5, 2P, so the test doesn't rest solely
    // on comparing the module with itself.
    EXPECT_EQ(sixDigits(rig.at(0).a0), sixDigits("6.32570e-05"));
}

} // namespace
