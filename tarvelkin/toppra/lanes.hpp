// Two doubles at once for the parametrisation's inner loops, whose operations over joints and
// rows are independent. x86-64 always has SSE2; elsewhere the same operations run on two
// scalars. Each operation rounds as its scalar counterpart does, so a loop over pairs gives the
// scalar loop's values; min and max follow the scalar `a < b ? a : b` (b where either is NaN),
// which makes reductions over them independent of the order.
#pragma once

#include <cmath>
#include <limits>

#include "tarvelkin/core/cpu_clones.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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
inline void store(double* p, Pair a) { _mm_storeu_pd(p, a.v); }
inline Pair splat(double a) { return {_mm_set1_pd(a)}; }
inline Pair make(double first, double second) { return {_mm_set_pd(second, first)}; }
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
inline Mask operator~(Mask a) { return {_mm_xor_pd(a.v, _mm_castsi128_pd(_mm_set1_epi32(-1)))}; }
inline Mask none() { return {_mm_setzero_pd()}; }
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
inline void store(double* p, Pair x) {
    p[0] = x.a;
    p[1] = x.b;
}
inline Pair splat(double a) { return {a, a}; }
inline Pair make(double first, double second) { return {first, second}; }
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
inline Mask operator~(Mask x) { return {!x.a, !x.b}; }
inline Mask none() { return {false, false}; }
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

// An interval [lowest, highest] of a line's parameter t narrowed by constraints coef t <= rhs,
// two at a time. A constraint with coef negligible against `coef_scale` is parallel to the
// line: it is met where rhs >= -tolerance rhs_scale (rhs_scale the magnitude of the terms rhs
// was computed from) and makes the interval infeasible otherwise.
class Interval {
public:
    explicit Interval(double tolerance) : minus_tolerance_(splat(-tolerance)) {}

    void narrow(Pair coef, Pair rhs, Pair coef_scale, Pair rhs_scale) {
        const Mask parallel = abs(coef) <= splat(1e-13) * coef_scale;
        unmet_ = unmet_ | and_not(parallel, rhs >= minus_tolerance_ * rhs_scale);
        const Pair bound = rhs / coef;
        const Mask up = coef > splat(0.0);
        const Pair inf = splat(std::numeric_limits<double>::infinity());
        highest_ = min(select(and_not(up, parallel), bound, inf), highest_);
        lowest_ = max(select(and_not(~up, parallel), bound, -inf), lowest_);
    }

    // Narrows by an interval found elsewhere (as minima and maxima, whatever the order).
    void take(double lowest, double highest, bool feasible) {
        highest_ = min(splat(highest), highest_);
        lowest_ = max(splat(lowest), lowest_);
        if (!feasible) unmet_ = ~none();
    }

    bool feasible() const { return bits(unmet_) == 0; }
    double lowest() const {
        const double a = first(lowest_), b = second(lowest_);
        return a > b ? a : b;
    }
    double highest() const {
        const double a = first(highest_), b = second(highest_);
        return a < b ? a : b;
    }

private:
    Pair minus_tolerance_;
    Pair lowest_ = splat(-std::numeric_limits<double>::infinity());
    Pair highest_ = splat(std::numeric_limits<double>::infinity());
    Mask unmet_ = none();
};

}  // namespace tarvelkin::toppra::lanes
