#include "floors.h"

#include "module/lowpass_batch.h"
#include "module/lowpass_coefficients.h"

#include <algorithm>

#include <immintrin.h>

// F2's recalculation is the module's as of commit 99fe4e1 (pow, sin, cos),
// compiled from that commit's sources under this name (floor_recalculation.cpp).
LowpassCoefficients computeLowpassCoefficients99fe4e1(float cutoff, float q, std::int16_t freqScale,
                                                      std::int16_t gainComp, float twoOverFs) noexcept;

// F3's is the module's as of commit 793d5f9, from its sources (floor_today.cpp).
namespace today_793d5f9 {
struct LowpassCoefficients {
    float normCutoff, a0, a1, a2, b1, b2;
};
void computeLowpassCoefficientsBatch(const float* cutoff, const float* q, std::uint32_t count,
                                     std::int16_t freqScale, std::int16_t gainComp, float twoOverFs,
                                     LowpassCoefficients* out) noexcept;
} // namespace today_793d5f9

namespace bench {

// --- Floors -------------------------------------------------------------------

namespace {

constexpr float kFloorValues[kOutputs] = {6.3257e-05f, 1.26514e-04f, 6.3257e-05f, -0.195635f, 0.0959198f};

// Four aligned stores a step, as the module's long runs make them: a loop of
// one store and its count runs at half speed.
#if defined(__x86_64__) && !defined(_WIN32)
__attribute__((target("avx"), noinline)) void widestAvx(float* const out[kOutputs], std::int32_t frames) noexcept {
    for (int k = 0; k < kOutputs; ++k) {
        float* const o = out[k];
        const __m256 x = _mm256_set1_ps(kFloorValues[k]);
        std::int32_t i = 0;
        for (; i + 32 <= frames; i += 32) {
            _mm256_store_ps(o + i, x);
            _mm256_store_ps(o + i + 8, x);
            _mm256_store_ps(o + i + 16, x);
            _mm256_store_ps(o + i + 24, x);
        }
        for (; i < frames; i += 8) _mm256_store_ps(o + i, x);
    }
}
#endif
__attribute__((noinline)) void widestSse2(float* const out[kOutputs], std::int32_t frames) noexcept {
    for (int k = 0; k < kOutputs; ++k) {
        float* const o = out[k];
        const __m128 x = _mm_set1_ps(kFloorValues[k]);
        for (std::int32_t i = 0; i < frames; i += 16) {
            _mm_store_ps(o + i, x);
            _mm_store_ps(o + i + 4, x);
            _mm_store_ps(o + i + 8, x);
            _mm_store_ps(o + i + 12, x);
        }
    }
}

} // namespace

void floorWidest(float* const out[kOutputs], std::int32_t frames) noexcept {
#if defined(__x86_64__) && !defined(_WIN32)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) return widestAvx(out, frames);
#endif
    widestSse2(out, frames);
}

__attribute__((noinline)) void FloorRuns::process(float* const out[kOutputs], std::int32_t frames) noexcept {
    for (std::int32_t i = 0; i < frames;) {
        const std::int32_t run = std::min(17 - phase, frames - i);
        // A value of its own for each run, so that no store is redundant.
        const float bump = static_cast<float>(serial & 7u) * 1e-7f;
        for (int k = 0; k < kOutputs; ++k) {
            float* __restrict o = out[k];
            const float value = kFloorValues[k] + bump;
            for (std::int32_t j = 0; j < run; ++j) o[i + j] = value;
        }
        i += run;
        phase += run;
        if (phase == 17) phase = 0, ++serial;
    }
}

__attribute__((noinline)) void floorStores(float* const out[kOutputs], std::int32_t frames) noexcept {
    static constexpr float kValues[kOutputs] = {6.3257e-05f, 1.26514e-04f, 6.3257e-05f, -0.195635f, 0.0959198f};
    // One loop for all five: five stores per step keep the loop's own cost
    // (and its sensitivity to code placement) out of the floor.
    float* __restrict a0 = out[0];
    float* __restrict a1 = out[1];
    float* __restrict a2 = out[2];
    float* __restrict b1 = out[3];
    float* __restrict b2 = out[4];
    for (std::int32_t i = 0; i < frames; ++i) {
        a0[i] = kValues[0];
        a1[i] = kValues[1];
        a2[i] = kValues[2];
        b1[i] = kValues[3];
        b2[i] = kValues[4];
    }
}

FloorRecalc::FloorRecalc(float sampleRate) noexcept : twoOverFs(static_cast<float>(2.0 / double{sampleRate})) {}

namespace {
// Where the floors' recalculations land; kept so that no call is dead.
LowpassCoefficients gFloorSink;
// F3's and F4's batches of grid points.
constexpr std::uint32_t kFloorBatch = 32;
today_793d5f9::LowpassCoefficients gFastestSink[kFloorBatch];
// F4's, an array per output as the module keeps them.
float gLanesSink[5][kFloorBatch];
const LowpassBatchOut gLanesOut{gLanesSink[0], gLanesSink[1], gLanesSink[2], gLanesSink[3], gLanesSink[4]};
} // namespace

__attribute__((noinline)) void FloorRecalc::process(const float* cutoff, const float* q,
                                                    float* const out[kOutputs],
                                                    std::int32_t frames) noexcept {
    floorStores(out, frames);
    std::int32_t i = phase == 0 ? 0 : 17 - phase;
    for (; i < frames; i += 17)
        gFloorSink = computeLowpassCoefficients99fe4e1(cutoff[i], q[i], kVoltPerOctave, kGainCompTwoPole, twoOverFs);
    phase = (phase + frames) % 17;
}

namespace {

/// The grid points of frames samples, counted across calls like the
/// module's grid, handed to compute(cutoffs, qs, count) in batches.
template <class Compute>
inline void batchesOfGridPoints(const float* cutoff, const float* q, std::int32_t frames, std::int32_t& phase,
                                Compute compute) noexcept {
    constexpr std::uint32_t kBatch = kFloorBatch;
    float c[kBatch], qs[kBatch];
    std::uint32_t n = 0;
    for (std::int32_t i = phase == 0 ? 0 : 17 - phase; i < frames; i += 17) {
        c[n] = cutoff[i];
        qs[n] = q[i];
        if (++n == kBatch) {
            compute(c, qs, n);
            n = 0;
        }
    }
    if (n > 0) compute(c, qs, n);
    phase = (phase + frames) % 17;
}

} // namespace

FloorFastest::FloorFastest(float sampleRate) noexcept : twoOverFs(static_cast<float>(2.0 / double{sampleRate})) {}

__attribute__((noinline)) void FloorFastest::process(const float* cutoff, const float* q,
                                                     float* const out[kOutputs],
                                                     std::int32_t frames) noexcept {
    floorStores(out, frames);
    batchesOfGridPoints(cutoff, q, frames, phase, [this](const float* c, const float* qs, std::uint32_t n) {
        today_793d5f9::computeLowpassCoefficientsBatch(c, qs, n, kVoltPerOctave, kGainCompTwoPole, twoOverFs,
                                                       gFastestSink);
    });
}

FloorLanes::FloorLanes(float sampleRate) noexcept
    : twoOverFs(static_cast<float>(2.0 / double{sampleRate})), lanes(widestLaneWidth()) {}

__attribute__((noinline)) void FloorLanes::process(const float* cutoff, const float* q, float* const out[kOutputs],
                                                   std::int32_t frames) noexcept {
    floorStores(out, frames);
    batchesOfGridPoints(cutoff, q, frames, phase, [this](const float* c, const float* qs, std::uint32_t n) {
        computeLowpassCoefficientsBatch(c, qs, n, kVoltPerOctave, kGainCompTwoPole, twoOverFs, lanes, gLanesOut);
    });
}

} // namespace bench
