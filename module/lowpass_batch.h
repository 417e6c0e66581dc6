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

#include "lane_math.h"
#include "lowpass_coefficients.h"

#include <cstdint>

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
                  std::int16_t gainComp, float twoOverFs, LowpassCoefficients* out) noexcept;
    void (*powers)(const float* cutoff, std::uint32_t count, float* power, LaneFallbacks& fallbacks) noexcept;
    void (*cosSin)(const float* w, std::uint32_t count, float* cs, float* sn, LaneFallbacks& fallbacks) noexcept;
};
extern const Width kTwoLanes;
#if defined(__x86_64__)
extern const Width kFourLanes;
#endif

} // namespace lowpass_lanes

namespace {

constexpr std::uint32_t kChunk = 32;

template <class L>
inline void powersOfChunk(const float* c, std::uint32_t count, float* p, LaneFallbacks* counts) noexcept {
    using D = typename L::D;
    for (std::uint32_t i = 0; i < count; i += L::kWidth) {
        const D y = L::sub(L::mul(L::load(c + i), L::set(10.0)), L::set(5.0));
        unsigned keep;
        L::store(p + i, exp2Lanes<L>(y, keep));
        unsigned hand = ~keep & ((1u << L::kWidth) - 1);
        while (hand) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(hand));
            hand &= hand - 1;
            p[i + lane] = lowpass_lanes::scalarPower(c[i + lane]);
            if (counts) ++counts->power;
        }
    }
}

template <class L>
inline void cosSinOfChunk(const float* w, std::uint32_t count, float* cs, float* sn,
                          LaneFallbacks* counts) noexcept {
    using D = typename L::D;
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
                         std::int16_t gainComp, float twoOverFs, LowpassCoefficients* out) noexcept {
    using D = typename L::D;
    alignas(32) float c[kChunk], qs[kChunk], hz[kChunk], nc[kChunk], w[kChunk], cs[kChunk], sn[kChunk];
    alignas(32) float a0[kChunk], a1[kChunk], b1[kChunk], b2[kChunk];
    const std::uint32_t lanes = (count + L::kWidth - 1) / L::kWidth * L::kWidth;
    for (std::uint32_t k = 0; k < count; ++k) {
        c[k] = cutoff[k];
        qs[k] = q[k];
    }
    for (std::uint32_t k = count; k < lanes; ++k) c[k] = qs[k] = 0.0f;

    // Steps 4 and 5: hz.
    if (freqScale == kVoltPerOctave) {
        powersOfChunk<L>(c, lanes, hz, nullptr);
        for (std::uint32_t i = 0; i < lanes; i += L::kWidth) L::store(hz + i, L::mul(L::load(hz + i), L::set(440.0)));
    } else {
        for (std::uint32_t i = 0; i < lanes; i += L::kWidth) L::store(hz + i, L::mul(L::load(c + i), L::set(10000.0)));
    }
    // Steps 6 and 7: normCutoff, clamped to [0.0001, 1] (NaN to 0.0001), and w.
    const D toNorm = L::set(double{twoOverFs});
    for (std::uint32_t i = 0; i < lanes; i += L::kWidth) {
        D n = L::single(L::mul(L::load(hz + i), toNorm));
        n = L::select(L::ge(n, L::set(1.0)), L::set(1.0), n);
        n = L::select(L::gt(n, L::set(double{0.0001f})), n, L::set(double{0.0001f}));
        L::store(nc + i, n);
        L::store(w + i, L::mul(n, L::set(double{kAngleScaleSingle})));
    }
    // Step 8.
    cosSinOfChunk<L>(w, lanes, cs, sn, nullptr);
    // Steps 1 to 3 and 9 to 16.
    const D two = L::set(2.0), one = L::set(1.0), scale = L::set(double{0.1f});
    for (std::uint32_t i = 0; i < lanes; i += L::kWidth) {
        const D qd = L::load(qs + i);
        const D q2 = L::single(L::mul(qd, qd));
        const D gc = L::single(L::div(two, L::add(q2, two)));
        const D r = L::single(L::mul(L::mul(q2, q2), L::set(10.0)));
        const D csd = L::load(cs + i);
        const D alpha = L::single(L::div(L::load(sn + i), L::mul(L::add(r, L::set(0.5)), L::set(double{2.3f}))));
        const D t = L::single(L::mul(L::sub(one, csd), scale));
        const D d = L::single(L::add(alpha, one));
        // t / (d + d) is t / d halved, rounded alike: t / d lies far inside
        // the normal doubles (t >= 5.9e-9, 1 <= d < 2, or NaN), where halving
        // is exact; one division fewer.
        const D quotient = L::div(t, d);
        D x0 = L::single(L::mul(quotient, L::set(0.5)));
        D x1 = L::single(quotient);
        if (gainComp == kGainCompTwoPole) {
            x0 = L::mul(x0, gc);
            x1 = L::mul(x1, gc);
        } else if (gainComp == kGainCompFourPole) {
            const D g3 = L::single(L::mul(L::mul(gc, gc), gc));
            x0 = L::mul(g3, x0);
            x1 = L::mul(g3, x1);
        }
        L::store(a0 + i, x0);
        L::store(a1 + i, x1);
        L::store(b1 + i, L::div(L::mul(L::mul(csd, L::set(-2.0)), scale), d));
        L::store(b2 + i, L::div(L::mul(L::sub(one, alpha), scale), d));
    }
    for (std::uint32_t k = 0; k < count; ++k) out[k] = {nc[k], a0[k], a1[k], a0[k], b1[k], b2[k]};
}

template <class L>
inline void batchInLanes(const float* cutoff, const float* q, std::uint32_t count, std::int16_t freqScale,
                         std::int16_t gainComp, float twoOverFs, LowpassCoefficients* out) noexcept {
    for (std::uint32_t done = 0; done < count; done += kChunk) {
        const std::uint32_t n = count - done < kChunk ? count - done : kChunk;
        chunkInLanes<L>(cutoff + done, q + done, n, freqScale, gainComp, twoOverFs, out + done);
    }
}

/// The three entry points of one width.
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
    };
}

} // namespace
