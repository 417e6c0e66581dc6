/*
 * Turns one cutoff and Q pair into the coefficients of a two-pole low-pass filter. Cutoff becomes
 * hertz, then a clamped fraction of half the sample rate, then an angle; Q sets the damping term
 * alpha and the gain compensation. The function keeps no state, so equal inputs give equal
 * results.
 */
#include "lowpass_coefficients.h"

#include <cmath>

namespace {

// Single-precision constants, widened exactly where they are used.
constexpr float kMinNormCutoff = 0.0001f; // 9.99999974737875e-05
constexpr float kAngleScale = 2.7017696f; // 0.86 pi, 2.70176959037781
constexpr float kQScale = 2.3f;           // 2.29999995231628
constexpr float kOutputScale = 0.1f;      // 0.100000001490116

} // namespace

LowpassCoefficients computeLowpassCoefficients(float cutoff, float q, std::int16_t freqScale,
                                               std::int16_t gainComp, float twoOverFs) noexcept {
    const double c = cutoff;
    const double qd = q;

    // Each line: double arithmetic, left to right, one rounding at the store.
    const float q2 = static_cast<float>(qd * qd);
    // Q enters only through its square, so its sign has no effect. Q = 0 gives gc = 1 and r = 0; Q
    // = 1 gives gc = 2/3 and r = 10.
    const float gc = static_cast<float>(2.0 / (double{q2} + 2.0));
    const float r = static_cast<float>(double{q2} * double{q2} * 10.0);
    float hz;
    if (freqScale == kVoltPerOctave) {
        // An input of 0.5 gives 2^0, so 440 Hz; each further 0.1 doubles it, so 0.6 gives 880 Hz.
        const float p = static_cast<float>(std::pow(2.0, c * 10.0 - 5.0));
        hz = static_cast<float>(double{p} * 440.0);
    } else {
        hz = static_cast<float>(c * 10000.0);
    }
    float normCutoff = static_cast<float>(double{hz} * double{twoOverFs});
    // With both clamps w ends near 2.70, short of pi, so sn stays above zero and so does alpha.
    if (normCutoff >= 1.0f) normCutoff = 1.0f;
    if (!(normCutoff > kMinNormCutoff)) normCutoff = kMinNormCutoff; // also NaN
    const float w = static_cast<float>(double{normCutoff} * double{kAngleScale});
    // Rounded to single precision each: at low cutoffs a cs left in double
    // would change a1 in its third digit.
    const float cs = static_cast<float>(std::cos(double{w}));
    const float sn = static_cast<float>(std::sin(double{w}));
    const float alpha = static_cast<float>(double{sn} / ((double{r} + 0.5) * double{kQScale}));
    const float t = static_cast<float>((1.0 - double{cs}) * double{kOutputScale});
    const float d = static_cast<float>(double{alpha} + 1.0);
    // a0 is half of a1 and is returned as a2 too.
    float a0 = static_cast<float>(double{t} / (double{d} + double{d}));
    float a1 = static_cast<float>(double{t} / double{d});
    if (gainComp == kGainCompTwoPole) {
        a0 = static_cast<float>(double{a0} * double{gc});
        a1 = static_cast<float>(double{a1} * double{gc});
    } else if (gainComp == kGainCompFourPole) {
        // The two-pole factor cubed: at Q = 1 about 0.296 instead of 0.667.
        const float g3 = static_cast<float>(double{gc} * double{gc} * double{gc});
        a0 = static_cast<float>(double{g3} * double{a0});
        a1 = static_cast<float>(double{g3} * double{a1});
    }
    // All five outputs carry kOutputScale. With it divided out and compensation off, a0 + a1 + a2
    // equals 1 + b1 + b2 up to rounding: unity gain at DC when the feedback terms are subtracted.
    const float b1 = static_cast<float>(double{cs} * -2.0 * double{kOutputScale} / double{d});
    const float b2 = static_cast<float>((1.0 - double{alpha}) * double{kOutputScale} / double{d});
    return {normCutoff, a0, a1, a0, b1, b2};
}
