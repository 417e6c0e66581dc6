/*
 * Turns a cutoff and a Q into the five coefficients of a second-order lowpass section, each scaled
 * by 0.1, along with the limited cutoff. The work passes through a Stages record: qTerms fills the
 * part that depends on Q, hertz and angle the part that depends on cutoff, cosSin builds on the
 * angle, and section combines them all. The batch function takes pairs through these same stages
 * and hands an odd last item to the single one.
 */
#include "lowpass_coefficients.h"

#include <cmath>

namespace {

// Single-precision constants, widened exactly where they are used.
constexpr float kMinNormCutoff = 0.0001f; // 9.99999974737875e-05
constexpr float kAngleScale = 2.7017696f; // 0.86 pi, 2.70176959037781
constexpr float kQScale = 2.3f;           // 2.29999995231628
constexpr float kOutputScale = 0.1f;      // 0.100000001490116

// One recalculation in stages, so that two can be interleaved stage by
// stage. Each line: double arithmetic, left to right, one rounding at the
// store.

struct Stages {
    // Starts uninitialised: angle must run before cosSin, and qTerms and cosSin before section.
    float q2, gc, r, normCutoff, w, cs, sn;
};

// Only the square of q is used, so its sign has no effect. For q = 2: q2 = 4, gc = 2/6 = 0.333 and
// r = 160.
inline void qTerms(Stages& s, float q) noexcept {
    const double qd = q;
    s.q2 = static_cast<float>(qd * qd);
    s.gc = static_cast<float>(2.0 / (double{s.q2} + 2.0));
    s.r = static_cast<float>(double{s.q2} * double{s.q2} * 10.0);
}

// Any scale other than kVoltPerOctave counts as linear, where a cutoff of 0.5 gives 5000 Hz.
inline float hertz(float cutoff, std::int16_t freqScale) noexcept {
    if (freqScale == kVoltPerOctave) {
        const float p = voltsPerOctavePower(cutoff);
        return static_cast<float>(double{p} * 440.0);
    }
    return static_cast<float>(double{cutoff} * 10000.0);
}

// The limits keep w between about 0.00027 and 2.70, inside (0, pi), so its sine stays positive.
// With twoOverFs = 2/48000, 5000 Hz gives normCutoff 0.2083 and w 0.563.
inline void angle(Stages& s, float hz, float twoOverFs) noexcept {
    float normCutoff = static_cast<float>(double{hz} * double{twoOverFs});
    if (normCutoff >= 1.0f) normCutoff = 1.0f;
    if (!(normCutoff > kMinNormCutoff)) normCutoff = kMinNormCutoff; // also NaN
    s.normCutoff = normCutoff;
    s.w = static_cast<float>(double{normCutoff} * double{kAngleScale});
}

inline void cosSin(Stages& s) noexcept {
    // Rounded to single precision each: at low cutoffs a cs left in double
    // would change a1 in its third digit.
    s.cs = static_cast<float>(std::cos(double{s.w}));
    s.sn = static_cast<float>(std::sin(double{s.w}));
}

inline LowpassCoefficients section(const Stages& s, std::int16_t gainComp) noexcept {
    // The added 0.5 keeps the divisor above zero when q is 0.
    const float alpha = static_cast<float>(double{s.sn} / ((double{s.r} + 0.5) * double{kQScale}));
    const float t = static_cast<float>((1.0 - double{s.cs}) * double{kOutputScale});
    const float d = static_cast<float>(double{alpha} + 1.0);
    // a1 is twice a0, and a0 also serves as a2. Before compensation the gain at 0 Hz is 1, since
    // the numerator and denominator both sum to 2 (1 - cs) / d.
    float a0 = static_cast<float>(double{t} / (double{d} + double{d}));
    float a1 = static_cast<float>(double{t} / double{d});
    // Compensation scales the numerator alone, so the poles stay put. At q = 2 the gain falls to
    // 1/3 for two poles and 1/27 for four.
    if (gainComp == kGainCompTwoPole) {
        a0 = static_cast<float>(double{a0} * double{s.gc});
        a1 = static_cast<float>(double{a1} * double{s.gc});
    } else if (gainComp == kGainCompFourPole) {
        const float g3 = static_cast<float>(double{s.gc} * double{s.gc} * double{s.gc});
        a0 = static_cast<float>(double{g3} * double{a0});
        a1 = static_cast<float>(double{g3} * double{a1});
    }
    const float b1 = static_cast<float>(double{s.cs} * -2.0 * double{kOutputScale} / double{d});
    const float b2 = static_cast<float>((1.0 - double{alpha}) * double{kOutputScale} / double{d});
    return {s.normCutoff, a0, a1, a0, b1, b2};
}

} // namespace

LowpassCoefficients computeLowpassCoefficients(float cutoff, float q, std::int16_t freqScale,
                                               std::int16_t gainComp, float twoOverFs) noexcept {
    Stages s;
    qTerms(s, q);
    angle(s, hertz(cutoff, freqScale), twoOverFs);
    cosSin(s);
    return section(s, gainComp);
}

void computeLowpassCoefficientsBatch(const float* cutoff, const float* q, std::uint32_t count,
                                     std::int16_t freqScale, std::int16_t gainComp, float twoOverFs,
                                     LowpassCoefficients* out) noexcept {
    std::uint32_t k = 0;
    for (; k + 2 <= count; k += 2) {
        Stages s0, s1;
        qTerms(s0, q[k]);
        qTerms(s1, q[k + 1]);
        const float hz0 = hertz(cutoff[k], freqScale);
        const float hz1 = hertz(cutoff[k + 1], freqScale);
        angle(s0, hz0, twoOverFs);
        angle(s1, hz1, twoOverFs);
        cosSin(s0);
        cosSin(s1);
        out[k] = section(s0, gainComp);
        out[k + 1] = section(s1, gainComp);
    }
    // With count = 5 the loop handles items 0 to 3 and item 4 is done here; a count of 0 writes
    // nothing.
    if (k < count) out[k] = computeLowpassCoefficients(cutoff[k], q[k], freqScale, gainComp, twoOverFs);
}
