// The batched recalculation in lanes, for one lane width: every line of the
// scalar one (lowpass_coefficients.cpp) with the same operations in the same
// order, so each float is the scalar line's. Only exp2, cos and sin differ:
// lane_math.h computes them, and where its guard is not certain, the scalar
// C-library path decides.
//
// The work goes in passes over up to kChunk points, each a short loop of
// independent lanes: one long chain per point would leave the units idle.
// Internal linkage, as lanes.h.
#pragma once

#include "held_runs.h"
#include "lane_math.h"
#include "lowpass_coefficients.h"

#include <cstdint>
#include <utility>

namespace lowpass_lanes {

/// The scalar path for a lane the guard hands over: the C library's, as
/// lowpass_coefficients.cpp computes it. Out of line, in a file built for
/// the baseline instruction set.
float scalarPower(float cutoff) noexcept;
void scalarCosSin(float w, float& cs, float& sn) noexcept;

/// The batch, and the checks' entry points, for one lane width each
/// (lowpass_batch.cpp, lowpass_batch_avx2.cpp).
struct Width {
    void (*batch)(const float* cutoff, const float* q, std::uint32_t count, std::int16_t freqScale,
                  std::int16_t gainComp, float twoOverFs, const LowpassBatchOut& out) noexcept;
    void (*powers)(const float* cutoff, std::uint32_t count, float* power, LaneFallbacks& fallbacks) noexcept;
    void (*cosSin)(const float* w, std::uint32_t count, float* cs, float* sn, LaneFallbacks& fallbacks) noexcept;
    void (*runs)(float* const out[kHeldStreams], const LowpassBatchOut& values, const std::uint32_t* begins,
                 std::uint32_t count) noexcept;
    void (*held)(float* const out[kHeldStreams], const float (&value)[kHeldStreams], std::uint32_t count) noexcept;
};
extern const Width kTwoLanes;
#if defined(__x86_64__)
extern const Width kFourLanes;
#endif

} // namespace lowpass_lanes

namespace {

constexpr std::uint32_t kChunk = 32;

/// The power of one lane group of Cutoff samples c, as floats (the low
/// kWidth of four), the guard's lanes from the scalar path.
template <class L>
inline typename L::F powerGroup(const float* c, LaneFallbacks* counts) noexcept {
    using D = typename L::D;
    unsigned keep;
    const D y = L::sub(L::mul(L::load(c), L::set(10.0)), L::set(5.0));
    typename L::F p = L::toF(exp2Lanes<L>(y, keep));
    if (keep != (1u << L::kWidth) - 1) {
        alignas(16) float fixed[4];
        _mm_store_ps(fixed, p);
        for (unsigned lane = 0; lane < L::kWidth; ++lane)
            if (!(keep >> lane & 1u)) {
                fixed[lane] = lowpass_lanes::scalarPower(c[lane]);
                if (counts) ++counts->power;
            }
        p = _mm_load_ps(fixed);
    }
    return p;
}

template <class L>
inline void powersOfChunk(const float* c, std::uint32_t count, float* p, LaneFallbacks* counts) noexcept {
    for (std::uint32_t i = 0; i < count; i += L::kWidth) L::storeF(p + i, powerGroup<L>(c + i, counts));
}

template <class L>
inline void cosSinOfChunk(const float* w, std::uint32_t count, float* cs, float* sn,
                          LaneFallbacks* counts) noexcept {
    using D = typename L::D;
#pragma GCC unroll 2
    for (std::uint32_t i = 0; i < count; i += L::kWidth) {
        D c, s;
        unsigned keep;
        cosSinLanes<L>(L::load(w + i), c, s, keep);
        L::store(cs + i, c);
        L::store(sn + i, s);
        unsigned hand = ~keep & ((1u << L::kWidth) - 1);
        while (hand) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(hand));
            hand &= hand - 1;
            lowpass_lanes::scalarCosSin(w[i + lane], cs[i + lane], sn[i + lane]);
            if (counts) ++counts->cosSin;
        }
    }
}

/// count (at most kChunk) recalculations; the inputs are padded to whole lanes.
template <class L>
inline void chunkInLanes(const float* cutoff, const float* q, std::uint32_t count, std::int16_t freqScale,
                         std::int16_t gainComp, float twoOverFs, const LowpassBatchOut& out) noexcept {
    using D = typename L::D;
    using F = typename L::F;
    alignas(32) float c[kChunk], qs[kChunk], w[kChunk], cs[kChunk], sn[kChunk];
    const std::uint32_t lanes = (count + L::kWidth - 1) / L::kWidth * L::kWidth;
    // Every array is written and read a lane group at a time, so that each
    // load is served by one store of its own size; the padding lanes hold 0.
    const auto input = [count](const float* p, std::uint32_t k) { return k < count ? p[k] : 0.0f; };
    for (std::uint32_t i = 0; i < lanes; i += L::kWidth) {
        L::storeF(c + i, _mm_set_ps(input(cutoff, i + 3), input(cutoff, i + 2), input(cutoff, i + 1), input(cutoff, i)));
        L::storeF(qs + i, _mm_set_ps(input(q, i + 3), input(q, i + 2), input(q, i + 1), input(q, i)));
    }

    // Steps 4 to 7: hz, normCutoff clamped to [0.0001, 1] (NaN to 0.0001),
    // and w. Rows that are one operation on two floats are computed in
    // floats: a product of two floats is exact in double, and for a sum or
    // a quotient a double rounded to float is the float operation's result
    // (53 >= 2 x 24 + 2 bits: the double rounding is innocuous).
    const bool octave = freqScale == kVoltPerOctave;
    const F toNorm = _mm_set1_ps(twoOverFs), top = _mm_set1_ps(1.0f), bottom = _mm_set1_ps(0.0001f);
#pragma GCC unroll 2
    for (std::uint32_t i = 0; i < lanes; i += L::kWidth) {
        F hz;
        if (octave) {
            hz = _mm_mul_ps(powerGroup<L>(c + i, nullptr), _mm_set1_ps(440.0f));
        } else {
            hz = _mm_mul_ps(L::loadF(c + i), _mm_set1_ps(10000.0f));
        }
        F n = _mm_mul_ps(hz, toNorm);
        const F atTop = _mm_cmpge_ps(n, top);
        n = _mm_or_ps(_mm_and_ps(atTop, top), _mm_andnot_ps(atTop, n));
        const F above = _mm_cmpgt_ps(n, bottom);
        n = _mm_or_ps(_mm_and_ps(above, n), _mm_andnot_ps(above, bottom));
        L::storeF(out.normCutoff + i, n);
        L::storeF(w + i, _mm_mul_ps(n, _mm_set1_ps(kAngleScaleSingle)));
    }
    // Step 8.
    cosSinOfChunk<L>(w, lanes, cs, sn, nullptr);
    // Steps 1 to 3 and 9 to 16.
    const D two = L::set(2.0), one = L::set(1.0), scale = L::set(double{0.1f});
#pragma GCC unroll 2
    for (std::uint32_t i = 0; i < lanes; i += L::kWidth) {
        const F qf = L::loadF(qs + i);
        const F q2 = _mm_mul_ps(qf, qf);
        const D q2d = L::toD(q2);
        const F gc = L::toF(L::div(two, L::add(q2d, two)));
        const D r = L::single(L::mul(L::mul(q2d, q2d), L::set(10.0)));
        const D csd = L::toD(L::loadF(cs + i));
        const F alpha = L::toF(L::div(L::load(sn + i), L::mul(L::add(r, L::set(0.5)), L::set(double{2.3f}))));
        const F t = L::toF(L::mul(L::sub(one, csd), scale));
        const F d = _mm_add_ps(alpha, _mm_set1_ps(1.0f));
        // t / (d + d) is t / d halved, rounded alike: t / d lies far inside
        // the normal floats (t >= 5.9e-9, 1 <= d < 2, or NaN), where halving
        // is exact.
        F x1 = _mm_div_ps(t, d);
        F x0 = _mm_mul_ps(x1, _mm_set1_ps(0.5f));
        if (gainComp == kGainCompTwoPole) {
            x0 = _mm_mul_ps(x0, gc);
            x1 = _mm_mul_ps(x1, gc);
        } else if (gainComp == kGainCompFourPole) {
            const D gcd = L::toD(gc);
            const F g3 = L::toF(L::mul(L::mul(gcd, gcd), gcd));
            x0 = _mm_mul_ps(g3, x0);
            x1 = _mm_mul_ps(g3, x1);
        }
        L::storeF(out.a0 + i, x0);
        L::storeF(out.a1 + i, x1);
        const D dd = L::toD(d);
        L::store(out.b1 + i, L::div(L::mul(L::mul(csd, L::set(-2.0)), scale), dd));
        L::store(out.b2 + i, L::div(L::mul(L::sub(one, L::toD(alpha)), scale), dd));
    }
}

template <class L>
inline void batchInLanes(const float* cutoff, const float* q, std::uint32_t count, std::int16_t freqScale,
                         std::int16_t gainComp, float twoOverFs, const LowpassBatchOut& out) noexcept {
    for (std::uint32_t done = 0; done < count; done += kChunk) {
        const std::uint32_t n = count - done < kChunk ? count - done : kChunk;
        const LowpassBatchOut part{out.normCutoff + done, out.a0 + done, out.a1 + done, out.b1 + done, out.b2 + done};
        chunkInLanes<L>(cutoff + done, q + done, n, freqScale, gainComp, twoOverFs, part);
    }
}

/// The runs of one stream when each but the last is one period long: p
/// holds v[r] from 17 r on, the last run up to span.
template <class L>
inline void periodRuns(float* __restrict p, const float* v, std::uint32_t count, std::uint32_t span) noexcept {
    using H = typename L::H;
    constexpr std::uint32_t W = L::kHeld, kPeriod = 17;
    const std::uint32_t whole = count - 1;
    std::uint32_t r = 0;
    // The values W at a time, each group read before the stores it feeds.
    for (; r + W <= whole; r += W) {
        const H x = L::loadHeld(v + r);
        [&]<std::uint32_t... j>(std::integer_sequence<std::uint32_t, j...>) {
            (L::period(p + kPeriod * (r + j), L::template heldLane<j>(x)), ...);
        }(std::make_integer_sequence<std::uint32_t, W>{});
    }
    for (; r < whole; ++r) L::period(p + kPeriod * r, L::splat(v[r]));
    L::fill(p + kPeriod * whole, L::splat(v[whole]), span - kPeriod * whole);
}

template <class L>
inline void runsInLanes(float* const out[kHeldStreams], const LowpassBatchOut& values,
                        const std::uint32_t* begins, std::uint32_t count) noexcept {
    const float* const v[kHeldStreams] = {values.a0, values.a1, values.a0, values.b1, values.b2};
    // Runs start on the grid: in the common batch, a recalculation at every
    // point, each run but the last is one period.
    if (begins[0] == 0 && begins[count - 1] == 17 * (count - 1)) {
        for (std::uint32_t s = 0; s < kHeldStreams; ++s) periodRuns<L>(out[s], v[s], count, begins[count]);
        return;
    }
    for (std::uint32_t s = 0; s < kHeldStreams; ++s) {
        float* __restrict p = out[s];
        for (std::uint32_t r = 0; r < count; ++r) L::fill(p + begins[r], L::splat(v[s][r]), begins[r + 1] - begins[r]);
    }
}

/// The entry points of one width.
template <class L>
constexpr lowpass_lanes::Width widthOf() noexcept {
    return {
        &batchInLanes<L>,
        [](const float* cutoff, std::uint32_t count, float* power, LaneFallbacks& fallbacks) noexcept {
            powersOfChunk<L>(cutoff, count, power, &fallbacks);
        },
        [](const float* w, std::uint32_t count, float* cs, float* sn, LaneFallbacks& fallbacks) noexcept {
            cosSinOfChunk<L>(w, count, cs, sn, &fallbacks);
        },
        &runsInLanes<L>,
        [](float* const out[kHeldStreams], const float (&value)[kHeldStreams], std::uint32_t count) noexcept {
            for (std::uint32_t s = 0; s < kHeldStreams; ++s) fillLong<L>(out[s], L::splat(value[s]), count);
        },
    };
}

} // namespace
