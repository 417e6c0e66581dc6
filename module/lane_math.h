// exp2, cos and sin in double-precision lanes, each with a guard that says
// in which lanes the float the recalculation keeps is certainly the float of
// the C library's result; the other lanes go to the C library.
//
// The guard. Let d be a lane's double result and tol = 2^-44 |d| (for cos
// also + 2^-62). The lane is kept only where float(d - tol) == float(d + tol).
// The C library's double result L lies within tol of d wherever
// |d - L| <= tol: then float(L) lies between those two equal floats, so it
// is float(d), which the lane stores. The bound holds with room:
//   - the kernels here: below 2^-50 relative (the truncated series below
//     2^-52, and a dozen roundings of at most 2^-53 each on values the size
//     of the result; the reduction of w by pi/2 is exact to 2^-53 of r, its
//     first part by Sterbenz's lemma);
//   - glibc's exp2, cos and sin: below one unit in the last place (2^-52);
//     mingw's, measured over every input below: at most 2^-50.5 relative,
//     except its x87 cos near pi/2 (2^-44.3 relative at float(pi/2), about
//     2e-21), which the absolute term covers.
// tests/module/power_check.cpp and cos_sin_check.cpp show the floats
// equal over every input these lanes accept, on both builds, and count the
// lanes handed over; lane_guard_test.cpp measures the kernels' error.
//
// Lanes outside the accepted ranges, not-a-number ones included, always go
// to the C library.
#pragma once

#include "lanes.h"

namespace {

/// Lanes with y in [-126, 127]: 2^y is a normal float there.
constexpr double kPowerLow = -126.0, kPowerHigh = 127.0;
/// The angles the clamp allows: float(0.0001f * 2.7017696f) .. 2.7017696f.
constexpr float kAngleScaleSingle = 2.7017696f;
constexpr double kAngleLow = static_cast<float>(double{0.0001f} * double{kAngleScaleSingle});
constexpr double kAngleHigh = static_cast<float>(1.0 * double{kAngleScaleSingle});

constexpr double kGuardRelative = 0x1p-44;
constexpr double kGuardCosAbsolute = 0x1p-62;
/// Adding and subtracting it rounds a double below 2^51 to an integer.
constexpr double kRoundShift = 0x1.8p52;

/// Bits of the lanes whose d the guard keeps.
template <class L>
inline unsigned guardKeeps(typename L::D d, typename L::D tol) noexcept {
    return L::sameSingle(L::sub(d, tol), L::add(d, tol));
}

/// 2^y per lane; keep: bits of the lanes whose float is certain.
template <class L>
inline typename L::D exp2Lanes(typename L::D y, unsigned& keep) noexcept {
    using D = typename L::D;
    const D inRange = L::both(L::ge(y, L::set(kPowerLow)), L::le(y, L::set(kPowerHigh)));
    const D x = L::select(inRange, y, L::set(0.0));
    // y = n + r: n an integer, r = y - n exact, |r| <= 1/2.
    const D shifted = L::add(x, L::set(kRoundShift));
    const D n = L::sub(shifted, L::set(kRoundShift));
    const D r = L::sub(x, n);
    // 2^r: its Taylor series to r^12, (ln 2)^k / k!, by Estrin's scheme.
    const D r2 = L::mul(r, r), r4 = L::mul(r2, r2), r8 = L::mul(r4, r4);
    const auto pair = [r](double a, double b) { return L::add(L::set(a), L::mul(L::set(b), r)); };
    const D q0 = pair(0x1p0, 0x1.62e42fefa39efp-1), q1 = pair(0x1.ebfbdff82c58fp-3, 0x1.c6b08d704a0c0p-5);
    const D q2 = pair(0x1.3b2ab6fba4e77p-7, 0x1.5d87fe78a6731p-10), q3 = pair(0x1.430912f86c787p-13, 0x1.ffcbfc588b0c7p-17);
    const D q4 = pair(0x1.62c0223a5c824p-20, 0x1.b5253d395e7c4p-24), q5 = pair(0x1.e4cf5158b8ecap-28, 0x1.e8cac7351bb25p-32);
    const D s0 = L::add(q0, L::mul(q1, r2)), s1 = L::add(q2, L::mul(q3, r2)), s2 = L::add(q4, L::mul(q5, r2));
    const D t0 = L::add(s0, L::mul(s1, r4));
    const D t1 = L::add(s2, L::mul(L::set(0x1.c3bd650fc2986p-36), r4));
    const D p = L::add(t0, L::mul(t1, r8));
    const D d = L::mul(p, L::powerOfTwo(shifted)); // exact: 2^n is a normal double
    keep = L::bits(inRange) & guardKeeps<L>(d, L::mul(L::abs(d), L::set(kGuardRelative)));
    return d;
}

/// cos(w) and sin(w) per lane; keep: bits of the lanes where both floats are certain.
template <class L>
inline void cosSinLanes(typename L::D w, typename L::D& cs, typename L::D& sn, unsigned& keep) noexcept {
    using D = typename L::D;
    const D inRange = L::both(L::ge(w, L::set(kAngleLow)), L::le(w, L::set(kAngleHigh)));
    const D x = L::select(inRange, w, L::set(1.0));
    // w = n pi/2 + r, n in {0, 1, 2}. pi/2 = P1 + P2: n P1 and n P2 are exact,
    // and so is x - n P1 wherever n > 0 and x is near n pi/2.
    const D n = L::sub(L::add(L::mul(x, L::set(0x1.45f306dc9c883p-1)), L::set(kRoundShift)), L::set(kRoundShift));
    const D r = L::sub(L::sub(x, L::mul(n, L::set(0x1.921fb54442d18p+0))), L::mul(n, L::set(0x1.1a62633145c07p-54)));
    const D z = L::mul(r, r), z2 = L::mul(z, z), z4 = L::mul(z2, z2);
    const auto pair = [z](double a, double b) { return L::add(L::set(a), L::mul(L::set(b), z)); };
    // sin r = r + r z (-1/3! + z/5! - ... - z^6/15!); cos r = 1 + z (-1/2! + ... + z^7/16!).
    const D sp = L::add(L::add(pair(-0x1.5555555555555p-3, 0x1.1111111111111p-7),
                               L::mul(pair(-0x1.a01a01a01a01ap-13, 0x1.71de3a556c734p-19), z2)),
                        L::mul(L::add(pair(-0x1.ae64567f544e4p-26, 0x1.6124613a86d09p-33),
                                      L::mul(L::set(-0x1.ae7f3e733b81fp-41), z2)),
                               z4));
    const D cp = L::add(L::add(pair(-0x1p-1, 0x1.5555555555555p-5), L::mul(pair(-0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-16), z2)),
                        L::mul(L::add(pair(-0x1.27e4fb7789f5cp-22, 0x1.1eed8eff8d898p-29),
                                      L::mul(pair(-0x1.93974a8c07c9dp-37, 0x1.ae7f3e733b81fp-45), z2)),
                               z4));
    const D sinR = L::add(r, L::mul(L::mul(r, z), sp));
    const D cosR = L::add(L::set(1.0), L::mul(z, cp));
    const D one = L::eq(n, L::set(1.0)), two = L::eq(n, L::set(2.0));
    cs = L::select(one, L::neg(sinR), L::select(two, L::neg(cosR), cosR));
    sn = L::select(one, cosR, L::select(two, L::neg(sinR), sinR));
    const D tolCos = L::add(L::mul(L::abs(cs), L::set(kGuardRelative)), L::set(kGuardCosAbsolute));
    keep = L::bits(inRange) & guardKeeps<L>(cs, tolCos) & guardKeeps<L>(sn, L::mul(L::abs(sn), L::set(kGuardRelative)));
}

} // namespace
