// Two doubles at once for the parametrisation's inner loops, whose operations over joints and
// rows are independent. x86-64 always has SSE2; elsewhere the same operations run on two
// scalars. Each operation rounds as its scalar counterpart does, so a loop over pairs gives the
// scalar loop's values; min and max follow the scalar `a < b ? a : b` (b where either is NaN),
// which makes reductions over them independent of the order.
#pragma once

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvelkin::toppra::lanes {

#if defined(__SSE2__)

struct Pair {
    __m128d v;
};
struct Mask {
    __m128d v;
};

inline Pair load(const double* p) { return {_mm_loadu_pd(p)}; }
inline Pair splat(double a) { return {_mm_set1_pd(a)}; }
inline Pair operator+(Pair a, Pair b) { return {_mm_add_pd(a.v, b.v)}; }
inline Pair operator-(Pair a, Pair b) { return {_mm_sub_pd(a.v, b.v)}; }
inline Pair operator*(Pair a, Pair b) { return {_mm_mul_pd(a.v, b.v)}; }
inline Pair operator/(Pair a, Pair b) { return {_mm_div_pd(a.v, b.v)}; }
inline Pair operator-(Pair a) { return {_mm_xor_pd(a.v, _mm_set1_pd(-0.0))}; }
inline Pair abs(Pair a) { return {_mm_andnot_pd(_mm_set1_pd(-0.0), a.v)}; }
// a < b ? a : b and a > b ? a : b, lane by lane.
inline Pair min(Pair a, Pair b) { return {_mm_min_pd(a.v, b.v)}; }
inline Pair max(Pair a, Pair b) { return {_mm_max_pd(a.v, b.v)}; }
inline Mask operator<(Pair a, Pair b) { return {_mm_cmplt_pd(a.v, b.v)}; }
inline Mask operator<=(Pair a, Pair b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline Mask operator>(Pair a, Pair b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline Mask operator>=(Pair a, Pair b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline Mask operator!=(Pair a, Pair b) { return {_mm_cmpneq_pd(a.v, b.v)}; }
inline Mask operator&(Mask a, Mask b) { return {_mm_and_pd(a.v, b.v)}; }
inline Mask operator|(Mask a, Mask b) { return {_mm_or_pd(a.v, b.v)}; }
inline Mask and_not(Mask a, Mask b) { return {_mm_andnot_pd(b.v, a.v)}; }  // a and not b
// Bit 0 for the first lane, bit 1 for the second.
inline int bits(Mask m) { return _mm_movemask_pd(m.v); }
inline Pair select(Mask m, Pair a, Pair b) { return {_mm_or_pd(_mm_and_pd(m.v, a.v), _mm_andnot_pd(m.v, b.v))}; }
inline double first(Pair a) { return _mm_cvtsd_f64(a.v); }
// p[0..3] = a's first lane, b's first, a's second, b's second.
inline void store_interleaved(double* p, Pair a, Pair b) {
    _mm_storeu_pd(p, _mm_unpacklo_pd(a.v, b.v));
    _mm_storeu_pd(p + 2, _mm_unpackhi_pd(a.v, b.v));
}
inline double second(Pair a) { return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v)); }

// lo = max(lo, bound) or hi = min(hi, bound) by the sign of coef (hi where coef > 0), with no
// branch: the signs follow no pattern a branch could predict.
inline void narrow_by_sign(double coef, double bound, double& lo, double& hi) {
    const __m128d up = _mm_cmpgt_sd(_mm_set_sd(coef), _mm_setzero_pd());
    const __m128d b = _mm_set_sd(bound);
    const __m128d inf = _mm_set_sd(std::numeric_limits<double>::infinity());
    const __m128d hi_candidate = _mm_or_pd(_mm_and_pd(up, b), _mm_andnot_pd(up, inf));
    const __m128d lo_candidate = _mm_or_pd(_mm_and_pd(up, _mm_xor_pd(inf, _mm_set_sd(-0.0))), _mm_andnot_pd(up, b));
    hi = _mm_cvtsd_f64(_mm_min_sd(hi_candidate, _mm_set_sd(hi)));
    lo = _mm_cvtsd_f64(_mm_max_sd(lo_candidate, _mm_set_sd(lo)));
}

#else

struct Pair {
    double a, b;
};
struct Mask {
    bool a, b;
};

inline Pair load(const double* p) { return {p[0], p[1]}; }
inline Pair splat(double a) { return {a, a}; }
inline Pair operator+(Pair x, Pair y) { return {x.a + y.a, x.b + y.b}; }
inline Pair operator-(Pair x, Pair y) { return {x.a - y.a, x.b - y.b}; }
inline Pair operator*(Pair x, Pair y) { return {x.a * y.a, x.b * y.b}; }
inline Pair operator/(Pair x, Pair y) { return {x.a / y.a, x.b / y.b}; }
inline Pair operator-(Pair x) { return {-x.a, -x.b}; }
inline Pair abs(Pair x) { return {std::abs(x.a), std::abs(x.b)}; }
inline Pair min(Pair x, Pair y) { return {x.a < y.a ? x.a : y.a, x.b < y.b ? x.b : y.b}; }
inline Pair max(Pair x, Pair y) { return {x.a > y.a ? x.a : y.a, x.b > y.b ? x.b : y.b}; }
inline Mask operator<(Pair x, Pair y) { return {x.a < y.a, x.b < y.b}; }
inline Mask operator<=(Pair x, Pair y) { return {x.a <= y.a, x.b <= y.b}; }
inline Mask operator>(Pair x, Pair y) { return {x.a > y.a, x.b > y.b}; }
inline Mask operator>=(Pair x, Pair y) { return {x.a >= y.a, x.b >= y.b}; }
inline Mask operator!=(Pair x, Pair y) { return {x.a != y.a, x.b != y.b}; }
inline Mask operator&(Mask x, Mask y) { return {x.a && y.a, x.b && y.b}; }
inline Mask operator|(Mask x, Mask y) { return {x.a || y.a, x.b || y.b}; }
inline Mask and_not(Mask x, Mask y) { return {x.a && !y.a, x.b && !y.b}; }
inline int bits(Mask m) { return (m.a ? 1 : 0) | (m.b ? 2 : 0); }
inline Pair select(Mask m, Pair x, Pair y) { return {m.a ? x.a : y.a, m.b ? x.b : y.b}; }
inline double first(Pair x) { return x.a; }
inline void store_interleaved(double* p, Pair x, Pair y) {
    p[0] = x.a;
    p[1] = y.a;
    p[2] = x.b;
    p[3] = y.b;
}
inline double second(Pair x) { return x.b; }

inline void narrow_by_sign(double coef, double bound, double& lo, double& hi) {
    if (coef > 0.0) {
        hi = bound < hi ? bound : hi;
    } else {
        lo = bound > lo ? bound : lo;
    }
}

#endif

}  // namespace tarvelkin::toppra::lanes
