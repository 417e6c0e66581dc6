// The recalculation of the second-order low-pass section, as a pure function.
//
// Outputs are 0.1 times the coefficients of
//     H(z) = (a0 + a1 z^-1 + a2 z^-2) / (1 + b1 z^-1 + b2 z^-2),
// so that an output read in volts (sample x 10) is the coefficient itself.
// The design is the usual bilinear low-pass (cf. R. Bristow-Johnson, "Audio
// EQ Cookbook"): w = 0.86 * 2 pi hz / fs, alpha = sin(w) / (2 Qf) with
// Qf = 1.15 (10 q^4 + 0.5), optionally scaled in pass-band gain by
// gc = 2 / (q^2 + 2) ("2P") or gc^3 ("4P").
//
// Every step is computed in double precision from single-precision inputs and
// rounded once to single precision where it is stored (the float locals);
// those rounding points fix every output bit and must not move. The power
// 2^(10 c - 5) is exp2, which gives the float of pow(2, 10 c - 5) for every
// float c with glibc and with mingw (tests/module/power_check.cpp shows it over
// all 2^32). The math runs under the module's floating-point state
// (framework/float_environment.h), whatever the host's.
#pragma once

#include <cmath>
#include <cstdint>

/// Freq Scale choices (pin 7); any value but 0 reads as kVoltPerKilohertz.
enum FreqScale : std::int16_t {
    kVoltPerOctave = 0,   ///< "1 Volt/Octave": 440 Hz at 5 V, doubling per volt
    kVoltPerKilohertz = 1 ///< "1 Volt/kHz": 1000 Hz per volt
};

/// Gain Comp choices (pin 8); any other value reads as kGainCompOff.
enum GainComp : std::int16_t {
    kGainCompOff = 0,   ///< "Off"
    kGainCompTwoPole = 1, ///< "2P": pass-band gain times gc
    kGainCompFourPole = 2 ///< "4P": pass-band gain times gc^3
};

/// One recalculation's results, as the module holds them.
struct LowpassCoefficients {
    float normCutoff; ///< cutoff / (fs / 2), clamped to [0.0001, 1]
    float a0, a1, a2, b1, b2;
};

/// The "1 Volt/Octave" power 2^(10 c - 5) of a Cutoff sample c, rounded
/// once to single precision where the recalculation stores it.
inline float voltsPerOctavePower(float cutoff) noexcept {
    return static_cast<float>(std::exp2(double{cutoff} * 10.0 - 5.0));
}

/// Recalculates from one Cutoff and one Q sample (sample units: value x 10 is
/// volts), the two list choices and twoOverFs = 2 / sample rate in 1/Hz.
LowpassCoefficients computeLowpassCoefficients(float cutoff, float q, std::int16_t freqScale,
                                               std::int16_t gainComp, float twoOverFs) noexcept;

/// Double-precision lanes of the batched recalculation: SSE2's two, the
/// 32-bit DLL's baseline, or AVX2's four, natively where the processor and
/// the operating system run them.
enum class LaneWidth : std::uint8_t { kTwo = 2, kFour = 4 };
/// The widest lanes this build, processor and system run (CPUID, XGETBV).
LaneWidth widestLaneWidth() noexcept;

/// Where a batch puts its results: one array per output, point k's in
/// element k (a2 equals a0 and has none). Each array has room for the count
/// rounded up to a multiple of 4: the lanes write whole groups.
struct LowpassBatchOut {
    float* normCutoff;
    float* a0;
    float* a1;
    float* b1;
    float* b2;
};

/// count recalculations under one set of choices: point k from cutoff[k] and
/// q[k], each bit for bit what computeLowpassCoefficients gives, computed in
/// lanes (lowpass_batch.h). Under the module's floating-point state only.
void computeLowpassCoefficientsBatch(const float* cutoff, const float* q, std::uint32_t count,
                                     std::int16_t freqScale, std::int16_t gainComp, float twoOverFs,
                                     LaneWidth lanes, const LowpassBatchOut& out) noexcept;

/// For the exhaustive checks: the power, and cos and sin of w, as the batch
/// computes them, for count values (a multiple of 4) and with the lanes that
/// went to the C library counted.
struct LaneFallbacks {
    std::uint64_t power = 0, cosSin = 0;
};
void voltsPerOctavePowersInLanes(const float* cutoff, std::uint32_t count, LaneWidth lanes, float* power,
                                 LaneFallbacks& fallbacks) noexcept;
void cosSinInLanes(const float* w, std::uint32_t count, LaneWidth lanes, float* cs, float* sn,
                   LaneFallbacks& fallbacks) noexcept;
