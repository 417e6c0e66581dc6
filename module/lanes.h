// Double-precision lanes for the batched recalculation: two in SSE2, four in
// AVX2, and the same lanes as floats. Each operation is one IEEE operation
// per lane, rounded as the same scalar operation rounds, so a lane computes
// the bits a scalar line does.
// The conversions to single precision round by MXCSR, which holds round to
// nearest while the module computes (framework/float_environment.h).
//
// Internal linkage on purpose: the AVX2 instantiation lives in a file built
// with -mavx2, and no copy of this code may be shared with the SSE2 files.
#pragma once

#include <cstdint>
#include <emmintrin.h>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

struct Lanes2 {
    static constexpr unsigned kWidth = 2;
    using D = __m128d;

    static D set(double v) noexcept { return _mm_set1_pd(v); }
    /// kWidth floats from p, widened exactly.
    static D load(const float* p) noexcept {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    /// Rounded to single precision, as kWidth floats to p.
    static void store(float* p, D x) noexcept {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(x)));
    }
    /// Rounded to single precision and widened back: a float local.
    static D single(D x) noexcept { return _mm_cvtps_pd(_mm_cvtpd_ps(x)); }

    /// The same lanes as floats (the low kWidth of four; the others 0).
    using F = __m128;
    static F loadF(const float* p) noexcept {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeF(float* p, F x) noexcept { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(x)); }
    static F toF(D x) noexcept { return _mm_cvtpd_ps(x); }
    static D toD(F x) noexcept { return _mm_cvtps_pd(x); }

    static D add(D a, D b) noexcept { return _mm_add_pd(a, b); }
    static D sub(D a, D b) noexcept { return _mm_sub_pd(a, b); }
    static D mul(D a, D b) noexcept { return _mm_mul_pd(a, b); }
    static D div(D a, D b) noexcept { return _mm_div_pd(a, b); }
    static D neg(D a) noexcept { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    static D abs(D a) noexcept { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }

    // Masks: all ones in a lane where the comparison holds (never for NaN).
    static D ge(D a, D b) noexcept { return _mm_cmpge_pd(a, b); }
    static D gt(D a, D b) noexcept { return _mm_cmpgt_pd(a, b); }
    static D le(D a, D b) noexcept { return _mm_cmple_pd(a, b); }
    static D eq(D a, D b) noexcept { return _mm_cmpeq_pd(a, b); }
    static D both(D m, D n) noexcept { return _mm_and_pd(m, n); }
    /// m ? a : b, per lane.
    static D select(D m, D a, D b) noexcept { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    /// One bit per lane, lane 0 lowest.
    static unsigned bits(D m) noexcept { return static_cast<unsigned>(_mm_movemask_pd(m)); }
    /// Bits of the lanes in which a and b round to the same float.
    static unsigned sameSingle(D a, D b) noexcept {
        const __m128i x = _mm_castps_si128(_mm_cvtpd_ps(a)), y = _mm_castps_si128(_mm_cvtpd_ps(b));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y)))) & 3u;
    }
    /// 2^n, for shifted = n + 0x1.8p52 with n an integer in [-1022, 1023].
    static D powerOfTwo(D shifted) noexcept {
        const __m128i n = _mm_add_epi64(_mm_castpd_si128(shifted), _mm_set1_epi64x(1023));
        return _mm_castsi128_pd(_mm_slli_epi64(n, 52));
    }

    /// Held output values: kHeld floats, or one of them in every lane.
    using H = __m128;
    static constexpr unsigned kHeld = 4;
    static H loadHeld(const float* p) noexcept { return _mm_loadu_ps(p); }
    static H splat(float v) noexcept { return _mm_set1_ps(v); }
    /// Float j of x in every lane.
    template <unsigned j>
    static H heldLane(H x) noexcept {
        return _mm_shuffle_ps(x, x, j * 0x55);
    }
    /// 17 copies from p on, of x (one value in every lane): a whole period.
    static void period(float* p, H x) noexcept {
        _mm_storeu_ps(p, x);
        _mm_storeu_ps(p + 4, x);
        _mm_storeu_ps(p + 8, x);
        _mm_storeu_ps(p + 12, x);
        _mm_store_ss(p + 16, x);
    }
    /// n copies from p on.
    static void fill(float* p, H x, std::uint32_t n) noexcept {
        std::uint32_t j = 0;
        for (; j + 4 <= n; j += 4) _mm_storeu_ps(p + j, x);
        for (; j < n; ++j) _mm_store_ss(p + j, x);
    }
    static void storeAligned(float* p, H x) noexcept { _mm_store_ps(p, x); }
    static void storeUnaligned(float* p, H x) noexcept { _mm_storeu_ps(p, x); }
};

#if defined(__AVX2__)
struct Lanes4 {
    static constexpr unsigned kWidth = 4;
    using D = __m256d;

    static D set(double v) noexcept { return _mm256_set1_pd(v); }
    static D load(const float* p) noexcept { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static void store(float* p, D x) noexcept { _mm_storeu_ps(p, _mm256_cvtpd_ps(x)); }
    static D single(D x) noexcept { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }

    using F = __m128;
    static F loadF(const float* p) noexcept { return _mm_loadu_ps(p); }
    static void storeF(float* p, F x) noexcept { _mm_storeu_ps(p, x); }
    static F toF(D x) noexcept { return _mm256_cvtpd_ps(x); }
    static D toD(F x) noexcept { return _mm256_cvtps_pd(x); }

    static D add(D a, D b) noexcept { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) noexcept { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) noexcept { return _mm256_mul_pd(a, b); }
    static D div(D a, D b) noexcept { return _mm256_div_pd(a, b); }
    static D neg(D a) noexcept { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static D abs(D a) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }

    static D ge(D a, D b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static D gt(D a, D b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static D le(D a, D b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static D eq(D a, D b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D both(D m, D n) noexcept { return _mm256_and_pd(m, n); }
    static D select(D m, D a, D b) noexcept { return _mm256_blendv_pd(b, a, m); }
    static unsigned bits(D m) noexcept { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static unsigned sameSingle(D a, D b) noexcept {
        const __m128i x = _mm_castps_si128(_mm256_cvtpd_ps(a)), y = _mm_castps_si128(_mm256_cvtpd_ps(b));
        return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, y))));
    }
    static D powerOfTwo(D shifted) noexcept {
        const __m256i n = _mm256_add_epi64(_mm256_castpd_si256(shifted), _mm256_set1_epi64x(1023));
        return _mm256_castsi256_pd(_mm256_slli_epi64(n, 52));
    }

    using H = __m256;
    static constexpr unsigned kHeld = 8;
    static H loadHeld(const float* p) noexcept { return _mm256_loadu_ps(p); }
    static H splat(float v) noexcept { return _mm256_set1_ps(v); }
    template <unsigned j>
    static H heldLane(H x) noexcept {
        const __m256 inHalf = _mm256_permute_ps(x, (j % 4) * 0x55);
        return _mm256_permute2f128_ps(inHalf, inHalf, j < 4 ? 0x00 : 0x11);
    }
    static void period(float* p, H x) noexcept {
        _mm256_storeu_ps(p, x);
        _mm256_storeu_ps(p + 8, x);
        _mm_store_ss(p + 16, _mm256_castps256_ps128(x));
    }
    static void storeAligned(float* p, H x) noexcept { _mm256_store_ps(p, x); }
    static void storeUnaligned(float* p, H x) noexcept { _mm256_storeu_ps(p, x); }
    static void fill(float* p, H x, std::uint32_t n) noexcept {
        std::uint32_t j = 0;
        for (; j + 8 <= n; j += 8) _mm256_storeu_ps(p + j, x);
        const __m128 low = _mm256_castps256_ps128(x);
        if (j + 4 <= n) {
            _mm_storeu_ps(p + j, low);
            j += 4;
        }
        for (; j < n; ++j) _mm_store_ss(p + j, low);
    }
};
#endif

/// n >= L::kHeld copies of x from p on, aligned but for the first and the
/// last store: an unaligned store may cross a cache line, and a long run
/// would cross one at every other store.
template <class L>
inline void fillLong(float* p, typename L::H x, std::uint32_t n) noexcept {
    constexpr std::uintptr_t kBytes = L::kHeld * sizeof(float);
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    if (address % sizeof(float) != 0) { // no float lies on an aligned address
        L::fill(p, x, n);
        return;
    }
    constexpr std::uint32_t W = L::kHeld;
    float* const last = p + (n - W);
    L::storeUnaligned(p, x);
    float* q = p + (kBytes - address % kBytes) / sizeof(float);
    // Four stores a step: a loop of one store and its count ran at half speed.
    for (; q + 3 * W < last; q += 4 * W) {
        L::storeAligned(q, x);
        L::storeAligned(q + W, x);
        L::storeAligned(q + 2 * W, x);
        L::storeAligned(q + 3 * W, x);
    }
    for (; q < last; q += W) L::storeAligned(q, x);
    L::storeUnaligned(last, x);
}

} // namespace
