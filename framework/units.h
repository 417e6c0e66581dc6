// Conversions between the units a module's inputs and outputs carry, each
// named for its units, and two helpers that modules with a tail or a clock
// input need: a one-pole smoother and an edge detector with hysteresis.
//
// A stream sample of 1.0 is 10 V. A time input reads volts as seconds (1 V
// is 1 s): samplesFromSeconds(voltsFromSample(in[i]), rate).
//
// The linear conversions are constexpr. The exponential ones (V/oct and Hz,
// dB and gain) compute in double with + - * / only, so that a module gives
// the same bits natively and as a 32-bit Windows DLL, where the C library's
// exp2 and log2 are other code.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>

namespace module_framework {

// --- Sample values and volts ----------------------------------------------

template <std::floating_point T>
constexpr T voltsFromSample(T sample) noexcept {
    return sample * T{10};
}
template <std::floating_point T>
constexpr T sampleFromVolts(T volts) noexcept {
    return volts / T{10};
}

// --- Seconds and samples --------------------------------------------------

constexpr double samplesFromSeconds(double seconds, double sampleRate) noexcept { return seconds * sampleRate; }
constexpr double secondsFromSamples(double samples, double sampleRate) noexcept { return samples / sampleRate; }

// --- Volts and Hz at 1 V/kHz ------------------------------------------------

constexpr double hzFromVoltsPerKhz(double volts) noexcept { return volts * 1000.0; }
constexpr double voltsPerKhzFromHz(double hz) noexcept { return hz / 1000.0; }

// --- The exponential kernels ----------------------------------------------

namespace units_detail {

inline constexpr double kLn2 = 0.69314718055994530942;
inline constexpr double kLog2E = 1.44269504088896340736;

/// 2^n for an integer n in -1022 .. 1023, exactly.
inline double powerOfTwo(int n) noexcept {
    return std::bit_cast<double>(static_cast<std::uint64_t>(n + 1023) << 52);
}

/// 2^x within 2 ulp; +inf from 1024 up, 0 below -1075, NaN for NaN.
inline double exp2(double x) noexcept {
    if (x != x) return x;
    if (x >= 1024.0) return std::numeric_limits<double>::infinity();
    if (x < -1075.0) return 0.0;
    // x = n + f, |f| <= 1/2 (a hair more where x + 0.5 rounds): 2^f = e^t.
    double n = static_cast<double>(static_cast<std::int64_t>(x + 0.5));
    if (n > x + 0.5) n -= 1.0; // truncation went up, below zero
    const double t = (x - n) * kLn2;
    // Taylor to t^14/14!: |t| <= 0.35 leaves under 1e-17.
    double p = 1.0 / 87178291200.0;
    constexpr double kFactorials[] = {6227020800.0, 479001600.0, 39916800.0, 3628800.0, 362880.0, 40320.0, 5040.0,
                                      720.0,        120.0,       24.0,       6.0,       2.0,      1.0,    1.0};
    for (const double f : kFactorials) p = p * t + 1.0 / f;
    const int k = static_cast<int>(n);
    if (k > 1023) return p * powerOfTwo(1023) * 2.0;
    if (k < -1022) return p * powerOfTwo(k + 64) * powerOfTwo(-64);
    return p * powerOfTwo(k);
}

/// log2(x) within 2 ulp; -inf for 0, NaN below 0 and for NaN, +inf for +inf.
inline double log2(double x) noexcept {
    if (!(x > 0.0)) return x == 0.0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity()) return x;
    int e = 0;
    if (x < std::numeric_limits<double>::min()) {
        x *= powerOfTwo(64);
        e = -64;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    e += static_cast<int>(bits >> 52 & 0x7FF) - 1023;
    // x = m 2^e with m in [sqrt(1/2), sqrt(2)).
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFu) | 0x3FF0000000000000u);
    if (m > 1.41421356237309504880) {
        m *= 0.5;
        e += 1;
    }
    // ln m = 2 atanh(s), s = (m - 1)/(m + 1), |s| <= 0.1716: ten terms of
    // the odd series leave under 1e-17.
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double series = 1.0 / 23.0;
    for (int k = 21; k >= 1; k -= 2) series = series * z + 1.0 / k;
    return static_cast<double>(e) + 2.0 * s * series * kLog2E;
}

} // namespace units_detail

// --- Volts and Hz at 1 V/oct ------------------------------------------------

/// referenceHz at 0 V, doubling with each volt.
inline double hzFromVoltsPerOctave(double volts, double referenceHz) noexcept {
    return referenceHz * units_detail::exp2(volts);
}
inline double voltsPerOctaveFromHz(double hz, double referenceHz) noexcept {
    return units_detail::log2(hz / referenceHz);
}

// --- dB and gain ------------------------------------------------------------

/// 10^(dB/20); -inf dB is a gain of 0.
inline double gainFromDb(double db) noexcept {
    return units_detail::exp2(db * 0.16609640474436811739); // log2(10) / 20
}
/// 20 log10(gain); 0 gives -inf, a negative gain NaN.
inline double dbFromGain(double gain) noexcept {
    return units_detail::log2(gain) * 6.0205999132796239042; // 20 / log2(10)
}

// --- Helpers --------------------------------------------------------------

/// A one-pole low-pass: each sample moves a fixed share of the distance left
/// towards the target, and lands on it once within arrival, so that its
/// tail ends and a module can sleep.
class OnePoleSmoother {
public:
    explicit constexpr OnePoleSmoother(double arrival = 1e-7) noexcept : arrival(arrival) {}

    /// The time constant: after seconds the distance left is 1/e of what it
    /// was. Less than a sample (0, negative, NaN): it jumps at once.
    void setTime(double seconds, double sampleRate) noexcept {
        const double samples = samplesFromSeconds(seconds, sampleRate);
        share = samples > 1.0 ? 1.0 - units_detail::exp2(-units_detail::kLog2E / samples) : 1.0;
    }

    constexpr void reset(double value) noexcept { level = value; }

    /// One sample on; a target that is not finite is ignored and the level holds.
    constexpr double next(double target) noexcept {
        if (!(target - target == 0.0)) return level; // NaN or infinite
        level += share * (target - level);
        const double left = target - level;
        if (left <= arrival && left >= -arrival) level = target;
        return level;
    }

    constexpr double value() const noexcept { return level; }

private:
    double arrival;
    double share = 1.0;
    double level = 0.0;
};

/// A gate or clock input's edges: high once the input reaches high, low
/// again once it falls to low or below; between the two it keeps its state,
/// so noise around one threshold gives no edges. NaN keeps the state too.
class EdgeDetector {
public:
    enum Edge : int { kNone, kRising, kFalling };

    /// low <= high, in the units of the input given to next.
    constexpr EdgeDetector(float low, float high) noexcept : lowThreshold(low), highThreshold(high) {}

    constexpr Edge next(float input) noexcept {
        if (!high && input >= highThreshold) {
            high = true;
            return kRising;
        }
        if (high && input <= lowThreshold) {
            high = false;
            return kFalling;
        }
        return kNone;
    }

    constexpr bool isHigh() const noexcept { return high; }
    constexpr void reset(bool startHigh = false) noexcept { high = startHigh; }

private:
    float lowThreshold;
    float highThreshold;
    bool high = false;
};

} // namespace module_framework
