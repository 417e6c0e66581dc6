// Random inputs for sweeps through the module: the same sequence on every
// platform, weighted towards the ranges and the special values that matter.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace module_tests {

/// splitmix64: the same sequence on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    float between(double low, double high) { return static_cast<float>(low + (high - low) * unit()); }
    float sign() { return (next() & 1) ? -1.0f : 1.0f; }
    float huge(double fromExponent) { return sign() * static_cast<float>(std::pow(10.0, fromExponent + (38.0 - fromExponent) * unit())); }
    // Bits, not floats: a 32-bit x86 float return passes the x87, which
    // quiets a signalling NaN.
    std::uint32_t anyBits() { return static_cast<std::uint32_t>(next()); }
    std::uint32_t nan() {
        const std::uint32_t mantissa = static_cast<std::uint32_t>(next() & 0x7FFFFF) | 1u;
        return (static_cast<std::uint32_t>(next()) & 0x80000000u) | 0x7F800000u | mantissa;
    }
    std::uint32_t subnormal() { return (static_cast<std::uint32_t>(next()) & 0x807FFFFFu) | 1u; }

private:
    std::uint64_t state;
};

inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

inline std::uint32_t randomCutoff(Random& r) {
    const std::uint32_t pick = r.below(100);
    if (pick < 35) return bits(r.between(-0.7, 1.4)); // octave range and past it
    if (pick < 55) return bits(r.between(-0.3, 3.0)); // kHz range and past it
    if (pick < 60) return bits(r.between(-0.01, 0.01));
    if (pick < 68) return bits(r.huge(2.0));
    if (pick < 72) return r.nan();
    if (pick < 76) return bits(r.sign() * INFINITY);
    if (pick < 80) return r.subnormal();
    return r.anyBits();
}

inline std::uint32_t randomQ(Random& r) {
    const std::uint32_t pick = r.below(100);
    if (pick < 50) return bits(r.between(-1.2, 1.2));
    if (pick < 60) return bits(r.between(0.0, 1.0));
    if (pick < 64) return bits(r.sign() * 0.0f);
    if (pick < 72) return bits(r.huge(5.0));
    if (pick < 76) return r.nan();
    if (pick < 80) return bits(r.sign() * INFINITY);
    return r.anyBits();
}

inline std::int32_t randomFreqScale(Random& r) {
    static constexpr std::int32_t kOdd[] = {2, -1, 3, 32767, -32768, 65536, 65537};
    const std::uint32_t pick = r.below(100);
    if (pick < 45) return 0;
    if (pick < 90) return 1;
    return kOdd[r.below(7)];
}

inline std::int32_t randomGainComp(Random& r) {
    static constexpr std::int32_t kOdd[] = {3, -1, 4, 100, -32768, 65538, 131073};
    const std::uint32_t pick = r.below(100);
    if (pick < 30) return 0;
    if (pick < 60) return 1;
    if (pick < 90) return 2;
    return kOdd[r.below(7)];
}

} // namespace module_tests
