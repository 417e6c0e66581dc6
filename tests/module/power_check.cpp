// The module computes the volts-per-octave power 2^(10 c - 5) in double
// lanes, guarded, where the recalculation as first written used pow(2, y)
// and later exp2. This program shows that the float the module keeps is the
// same every way: for every float Cutoff c (all 2^32 bit patterns, or every
// STRIDE-th of them),
//     the lanes' float, of each width this processor runs,
//     (float)exp2(c * 10.0 - 5.0)  and  (float)pow(2.0, c * 10.0 - 5.0),
// with this platform's C library, under the floating-point state the module
// computes in, and counts the lanes the guard handed to the C library. Both
// NaN counts as the same: the module turns any NaN power into the lowest
// cutoff. Over every pattern, the guard must hand over the number of lanes
// it handed when the kernels were last measured: a guard made narrower or
// one-sided, or a kernel changed, shows here even where no float differs.
//
//   power_check [--stride N] [--threads N]     (default: every pattern)
//
// Exit 0 when no value differs, 1 when one does or the guard's count
// changed, 2 on bad arguments.
#include "exhaustive_run.h"
#include "module/lowpass_coefficients.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

/// Lanes in the lanes' range that the guard hands to the C library over
/// every pattern, in each width.
constexpr std::uint64_t kGuardHandsOverAll = 780;

// Out of line and opaque, so that neither call is folded into the other.
__attribute__((noinline)) float viaExp2(float cutoff) { return voltsPerOctavePower(cutoff); }

__attribute__((noinline)) float viaPow(float cutoff) {
    const double c = cutoff;
    volatile double two = 2.0;
    return static_cast<float>(std::pow(two, c * 10.0 - 5.0));
}

struct Counts {
    std::uint64_t checked = 0, differing = 0, bothNaN = 0;
    std::uint64_t outOfLanes = 0; ///< y outside [-126, 127] or NaN: always the C library's
    std::uint32_t firstDifference = 0;
    LaneFallbacks fallbacks[2]; ///< two lanes, four lanes
};

bool same(float a, float b, std::uint64_t* bothNaN = nullptr) {
    std::uint32_t aBits, bBits;
    std::memcpy(&aBits, &a, sizeof a);
    std::memcpy(&bBits, &b, sizeof b);
    if (aBits == bBits) return true;
    if (std::isnan(a) && std::isnan(b)) {
        if (bothNaN) ++*bothNaN;
        return true;
    }
    return false;
}


Counts run(std::uint64_t begin, std::uint64_t end, std::uint64_t stride) {
    exhaustive::useModuleState();
    Counts counts;
    constexpr std::uint32_t kBlock = 4096;
    std::vector<float> cutoff(kBlock), lanes(kBlock);
    std::vector<std::uint32_t> patterns(kBlock);
    for (std::uint64_t pattern = begin; pattern < end;) {
        std::uint32_t n = 0;
        for (; n < kBlock && pattern < end; ++n, pattern += stride) {
            patterns[n] = static_cast<std::uint32_t>(pattern);
            std::memcpy(&cutoff[n], &patterns[n], sizeof(float));
            const double y = double{cutoff[n]} * 10.0 - 5.0;
            if (!(y >= -126.0 && y <= 127.0)) ++counts.outOfLanes;
        }
        const std::uint32_t padded = (n + 3) / 4 * 4;
        for (std::uint32_t k = n; k < padded; ++k) cutoff[k] = 0.0f;
        std::vector<const float*> fromLanes;
        for (std::size_t w = 0; w < exhaustive::widths().size(); ++w) {
            float* out = lanes.data();
            voltsPerOctavePowersInLanes(cutoff.data(), padded, exhaustive::widths()[w], out, counts.fallbacks[w]);
            for (std::uint32_t k = 0; k < n; ++k) {
                const float a = viaExp2(cutoff[k]);
                if (w == 0 && !same(a, viaPow(cutoff[k]), &counts.bothNaN) && counts.differing++ == 0)
                    counts.firstDifference = patterns[k];
                if (!same(a, out[k]) && counts.differing++ == 0) counts.firstDifference = patterns[k];
            }
        }
        counts.checked += n;
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    exhaustive::Options options;
    if (!exhaustive::parseOptions(argc, argv, "power_check", options)) return 2;
    const std::uint64_t stride = options.stride;
    const unsigned threads = options.threads;

    const auto started = std::chrono::steady_clock::now();
    constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
    const std::uint64_t steps = exhaustive::stepsOf(kPatterns, options);
    const std::vector<Counts> counts = exhaustive::runInShares<Counts>(0, kPatterns, options, run);
    Counts total;
    for (unsigned t = 0; t < threads; ++t) {
        total.checked += counts[t].checked;
        for (int w = 0; w < 2; ++w) {
            total.fallbacks[w].power += counts[t].fallbacks[w].power;
        }
        total.bothNaN += counts[t].bothNaN;
        total.outOfLanes += counts[t].outOfLanes;
        if (counts[t].differing && !total.differing) total.firstDifference = counts[t].firstDifference;
        total.differing += counts[t].differing;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("power_check: %llu Cutoff values (every %llu. bit pattern), %llu differ, %llu NaN from both "
                "(payloads aside), %.1f s on %u threads\n",
                static_cast<unsigned long long>(total.checked), static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(total.differing), static_cast<unsigned long long>(total.bothNaN), seconds,
                threads);
    for (std::size_t w = 0; w < exhaustive::widths().size(); ++w)
        std::printf("power_check: %u lanes: %llu of %llu values in the lanes' range went to the C library by the "
                    "guard (and the %llu outside it)\n",
                    static_cast<unsigned>(exhaustive::widths()[w]),
                    static_cast<unsigned long long>(total.fallbacks[w].power - total.outOfLanes),
                    static_cast<unsigned long long>(total.checked - total.outOfLanes),
                    static_cast<unsigned long long>(total.outOfLanes));
    if (total.checked != steps) {
        std::printf("power_check: expected %llu values\n", static_cast<unsigned long long>(steps));
        return 1;
    }
    if (total.differing) {
        float c;
        std::memcpy(&c, &total.firstDifference, sizeof c);
        float lanes[4] = {c, 0, 0, 0};
        LaneFallbacks ignored;
        voltsPerOctavePowersInLanes(lanes, 4, LaneWidth::kTwo, lanes, ignored);
        std::printf("power_check: first difference at Cutoff %.9g (%08x): exp2 gives %.9g, pow %.9g, two lanes %.9g\n",
                    double{c}, total.firstDifference, double{viaExp2(c)}, double{viaPow(c)}, double{lanes[0]});
        return 1;
    }
    if (stride == 1)
        for (std::size_t w = 0; w < exhaustive::widths().size(); ++w)
            if (total.fallbacks[w].power - total.outOfLanes != kGuardHandsOverAll) {
                std::printf("power_check: the guard handed %llu values to the C library in %u lanes, not %llu\n",
                            static_cast<unsigned long long>(total.fallbacks[w].power - total.outOfLanes),
                            static_cast<unsigned>(exhaustive::widths()[w]),
                            static_cast<unsigned long long>(kGuardHandsOverAll));
                return 1;
            }
    return 0;
}
