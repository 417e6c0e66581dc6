// The batched recalculation in two SSE2 lanes, the choice of lane width, and
// the entry points that take it.
#include "lowpass_batch.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace lowpass_lanes {

constinit const Width kTwoLanes = widthOf<Lanes2>();

} // namespace lowpass_lanes

namespace {

const lowpass_lanes::Width& widthFor(LaneWidth lanes) noexcept {
#if defined(__x86_64__)
    if (lanes == LaneWidth::kFour) return lowpass_lanes::kFourLanes;
#endif
    (void)lanes;
    return lowpass_lanes::kTwoLanes;
}

} // namespace

LaneWidth widestLaneWidth() noexcept {
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return LaneWidth::kTwo;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return LaneWidth::kTwo;
    // The system saves the XMM and YMM registers on a switch.
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6u) != 6u) return LaneWidth::kTwo;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return LaneWidth::kTwo;
    return (b & bit_AVX2) ? LaneWidth::kFour : LaneWidth::kTwo;
#else
    return LaneWidth::kTwo;
#endif
}

void computeLowpassCoefficientsBatch(const float* cutoff, const float* q, std::uint32_t count,
                                     std::int16_t freqScale, std::int16_t gainComp, float twoOverFs,
                                     LaneWidth lanes, const LowpassBatchOut& out) noexcept {
    // One point alone waits on the four lanes' long chains; glibc's
    // table-driven math is quicker there, and its floats are the same.
    if (count == 1 && lanes == LaneWidth::kFour) {
        const LowpassCoefficients one = computeLowpassCoefficients(cutoff[0], q[0], freqScale, gainComp, twoOverFs);
        out.normCutoff[0] = one.normCutoff;
        out.a0[0] = one.a0;
        out.a1[0] = one.a1;
        out.b1[0] = one.b1;
        out.b2[0] = one.b2;
        return;
    }
    widthFor(lanes).batch(cutoff, q, count, freqScale, gainComp, twoOverFs, out);
}

void writeHeldRuns(LaneWidth lanes, float* const out[kHeldStreams], const LowpassBatchOut& values,
                   const std::uint32_t* begins, std::uint32_t count) noexcept {
    widthFor(lanes).runs(out, values, begins, count);
}

void writeHeldRun(LaneWidth lanes, float* const out[kHeldStreams], const float (&value)[kHeldStreams],
                  std::uint32_t count) noexcept {
    widthFor(lanes).held(out, value, count);
}

void voltsPerOctavePowersInLanes(const float* cutoff, std::uint32_t count, LaneWidth lanes, float* power,
                                 LaneFallbacks& fallbacks) noexcept {
    widthFor(lanes).powers(cutoff, count, power, fallbacks);
}

void cosSinInLanes(const float* w, std::uint32_t count, LaneWidth lanes, float* cs, float* sn,
                   LaneFallbacks& fallbacks) noexcept {
    widthFor(lanes).cosSin(w, count, cs, sn, fallbacks);
}
