// The module computes cos(w) and sin(w) of the recalculation in double
// lanes, guarded. This program shows that the floats it keeps are those of
// its scalar path (the recalculation's own lines, which the compiler may
// turn into one sincos call) and the C library's (float)cos(w) and
// (float)sin(w), for every float w the lanes accept (every w the clamped
// cutoff can give lies among them) and a margin of floats on either side,
// in the lanes of each width this processor runs, under the floating-point
// state the module computes in; it counts the lanes the guard handed to the
// C library. Over every float, the guard must hand over the number of
// angles it handed when the kernels were last measured.
//
//   cos_sin_check [--stride N] [--threads N]     (default: every float)
//
// Exit 0 when no value differs, 1 when one does or the guard's count
// changed, 2 on bad arguments.
#include "exhaustive_run.h"
#include "module/lowpass_batch.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

__attribute__((noinline)) float libraryCos(float w) { return static_cast<float>(std::cos(double{w})); }
__attribute__((noinline)) float librarySin(float w) { return static_cast<float>(std::sin(double{w})); }

/// Angles in the lanes' range that the guard hands to the C library over
/// every float, in each width.
constexpr std::uint64_t kGuardHandsOverAll = 377;

constexpr std::uint32_t kMargin = 4096; // floats beyond each end of the lanes' range
const std::uint32_t kFirst = std::bit_cast<std::uint32_t>(static_cast<float>(kAngleLow)) - kMargin;
const std::uint32_t kLast = std::bit_cast<std::uint32_t>(static_cast<float>(kAngleHigh)) + kMargin;

struct Counts {
    std::uint64_t checked = 0, differing = 0, inLanes = 0;
    std::uint32_t firstDifference = 0;
    std::uint64_t pathDiffering = 0; ///< the scalar path against cos and sin
    std::uint32_t firstPathDifference = 0;
    LaneFallbacks fallbacks[2];
};

Counts run(std::uint64_t begin, std::uint64_t end, std::uint64_t stride) {
    exhaustive::useModuleState();
    Counts counts;
    const std::vector<LaneWidth> lanes = exhaustive::widths();
    constexpr std::uint32_t kBlock = 4096;
    std::vector<float> w(kBlock), cs(kBlock), sn(kBlock), wantCos(kBlock), wantSin(kBlock), pathCos(kBlock),
        pathSin(kBlock);
    for (std::uint64_t pattern = begin; pattern < end;) {
        std::uint32_t n = 0;
        for (; n < kBlock && pattern < end; ++n, pattern += stride) {
            w[n] = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
            wantCos[n] = libraryCos(w[n]);
            wantSin[n] = librarySin(w[n]);
            lowpass_lanes::scalarCosSin(w[n], pathCos[n], pathSin[n]);
            if (std::bit_cast<std::uint32_t>(pathCos[n]) != std::bit_cast<std::uint32_t>(wantCos[n]) ||
                std::bit_cast<std::uint32_t>(pathSin[n]) != std::bit_cast<std::uint32_t>(wantSin[n])) {
                if (counts.pathDiffering++ == 0) counts.firstPathDifference = std::bit_cast<std::uint32_t>(w[n]);
            }
            if (w[n] >= kAngleLow && w[n] <= kAngleHigh) ++counts.inLanes;
        }
        const std::uint32_t padded = (n + 3) / 4 * 4;
        // Padding outside the range: always handed over, so not counted below.
        for (std::uint32_t k = n; k < padded; ++k) w[k] = 4.0f;
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            cosSinInLanes(w.data(), padded, lanes[l], cs.data(), sn.data(), counts.fallbacks[l]);
            counts.fallbacks[l].cosSin -= padded - n;
            for (std::uint32_t k = 0; k < n; ++k)
                if ((std::bit_cast<std::uint32_t>(cs[k]) != std::bit_cast<std::uint32_t>(pathCos[k]) ||
                     std::bit_cast<std::uint32_t>(sn[k]) != std::bit_cast<std::uint32_t>(pathSin[k])) &&
                    counts.differing++ == 0)
                    counts.firstDifference = std::bit_cast<std::uint32_t>(w[k]);
        }
        counts.checked += n;
    }
    return counts;
}

} // namespace

int main(int argc, char** argv) {
    exhaustive::Options options;
    if (!exhaustive::parseOptions(argc, argv, "cos_sin_check", options)) return 2;
    const std::uint64_t stride = options.stride;
    const unsigned threads = options.threads;

    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t patterns = std::uint64_t{kLast} - kFirst + 1;
    const std::uint64_t steps = exhaustive::stepsOf(patterns, options);
    const std::vector<Counts> counts = exhaustive::runInShares<Counts>(kFirst, patterns, options, run);
    Counts total;
    for (unsigned t = 0; t < threads; ++t) {
        total.checked += counts[t].checked;
        total.inLanes += counts[t].inLanes;
        for (int l = 0; l < 2; ++l) total.fallbacks[l].cosSin += counts[t].fallbacks[l].cosSin;
        if (counts[t].differing && !total.differing) total.firstDifference = counts[t].firstDifference;
        total.differing += counts[t].differing;
        if (counts[t].pathDiffering && !total.pathDiffering) total.firstPathDifference = counts[t].firstPathDifference;
        total.pathDiffering += counts[t].pathDiffering;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("cos_sin_check: %llu angles w from %.9g to %.9g (every %llu. float), %llu in the lanes' range "
                "[%.9g, %.9g]; %llu differ from the scalar path, which differs from cos and sin in %llu; %.1f s on %u "
                "threads\n",
                static_cast<unsigned long long>(total.checked), double{std::bit_cast<float>(kFirst)},
                double{std::bit_cast<float>(kLast)}, static_cast<unsigned long long>(stride),
                static_cast<unsigned long long>(total.inLanes), kAngleLow, kAngleHigh,
                static_cast<unsigned long long>(total.differing), static_cast<unsigned long long>(total.pathDiffering),
                seconds, threads);
    const std::vector<LaneWidth> lanes = exhaustive::widths();
    for (std::size_t l = 0; l < lanes.size(); ++l)
        std::printf("cos_sin_check: %u lanes: %llu angles went to the C library, %llu of them by the guard\n",
                    static_cast<unsigned>(lanes[l]), static_cast<unsigned long long>(total.fallbacks[l].cosSin),
                    static_cast<unsigned long long>(total.fallbacks[l].cosSin - (total.checked - total.inLanes)));
    if (total.checked != steps) {
        std::printf("cos_sin_check: expected %llu values\n", static_cast<unsigned long long>(steps));
        return 1;
    }
    if (total.pathDiffering) {
        const float w = std::bit_cast<float>(total.firstPathDifference);
        std::printf("cos_sin_check: the scalar path differs first at w %.9g (%08x)\n", double{w},
                    total.firstPathDifference);
        return 1;
    }
    if (total.differing) {
        const float w = std::bit_cast<float>(total.firstDifference);
        std::printf("cos_sin_check: first difference at w %.9g (%08x): the C library gives cos %.9g, sin %.9g\n",
                    double{w}, total.firstDifference, double{libraryCos(w)}, double{librarySin(w)});
        return 1;
    }
    if (stride == 1)
        for (std::size_t l = 0; l < lanes.size(); ++l) {
            const std::uint64_t byGuard = total.fallbacks[l].cosSin - (total.checked - total.inLanes);
            if (byGuard != kGuardHandsOverAll) {
                std::printf("cos_sin_check: the guard handed %llu angles to the C library in %u lanes, not %llu\n",
                            static_cast<unsigned long long>(byGuard), static_cast<unsigned>(lanes[l]),
                            static_cast<unsigned long long>(kGuardHandsOverAll));
                return 1;
            }
        }
    return 0;
}
