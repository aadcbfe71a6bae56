// Forward-mode automatic differentiation: a value with N directional derivatives.
//
// `Dual<double, N>` carries first derivatives along N seeded directions. Nesting it,
// `Dual<Dual<double, N>, N>`, carries second derivatives too (forward over forward): the outer
// derivatives of the inner derivatives are the Hessian entries of the two seed blocks.
//
// N is fixed at compile time so every operation is a short loop the compiler unrolls; problems with
// more variables than N evaluate in several passes, each seeding another block of directions.
//
// Non-smooth operations take the derivative of the branch the value selects (fmin, fmax, fabs and
// comparisons look at values only). Where the derivative is infinite or undefined (sqrt at 0, acos
// at +-1, atan2 at the origin) it is taken as 0, so a point on the edge of the domain never turns a
// whole gradient into NaN.
#pragma once

#include <array>
#include <cmath>
#include <type_traits>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::nlp {

template <typename T, int N>
struct Dual {
    static_assert(N > 0);
    using Inner = T;
    static constexpr int directions = N;

    T v{};
    std::array<T, N> d{};

    Dual() = default;
    // A constant: all derivatives zero.
    Dual(double x) : v(x) {}  // NOLINT: implicit on purpose, constants mix freely with variables
    template <typename U = T, typename = std::enable_if_t<!std::is_same_v<U, double>>>
    Dual(const T& x) : v(x) {}  // NOLINT

    // The variable x seeded along direction k (k < 0: a constant).
    static Dual variable(const T& x, int k) {
        Dual r(x);
        if (k >= 0) r.d[static_cast<std::size_t>(k)] = T(1.0);
        return r;
    }

    Dual& operator+=(const Dual& o) {
        v += o.v;
        for (int i = 0; i < N; ++i) d[i] += o.d[i];
        return *this;
    }
    Dual& operator-=(const Dual& o) {
        v -= o.v;
        for (int i = 0; i < N; ++i) d[i] -= o.d[i];
        return *this;
    }
    Dual& operator*=(const Dual& o) {
        for (int i = 0; i < N; ++i) d[i] = d[i] * o.v + v * o.d[i];
        v *= o.v;
        return *this;
    }
    Dual& operator/=(const Dual& o) {
        const T inv = T(1.0) / o.v;
        v *= inv;
        for (int i = 0; i < N; ++i) d[i] = (d[i] - v * o.d[i]) * inv;
        return *this;
    }
};

// The plain double value at the bottom of a (possibly nested) dual number.
inline double value_of(double x) { return x; }
template <typename T, int N>
double value_of(const Dual<T, N>& x) {
    return value_of(x.v);
}

template <typename T, int N>
Dual<T, N> operator-(const Dual<T, N>& a) {
    Dual<T, N> r;
    r.v = -a.v;
    for (int i = 0; i < N; ++i) r.d[i] = -a.d[i];
    return r;
}
template <typename T, int N>
Dual<T, N> operator+(const Dual<T, N>& a) {
    return a;
}
template <typename T, int N>
Dual<T, N> operator+(Dual<T, N> a, const Dual<T, N>& b) {
    return a += b;
}
template <typename T, int N>
Dual<T, N> operator-(Dual<T, N> a, const Dual<T, N>& b) {
    return a -= b;
}
template <typename T, int N>
Dual<T, N> operator*(Dual<T, N> a, const Dual<T, N>& b) {
    return a *= b;
}
template <typename T, int N>
Dual<T, N> operator/(Dual<T, N> a, const Dual<T, N>& b) {
    return a /= b;
}
// Mixed with plain numbers (cheaper than promoting them).
template <typename T, int N>
Dual<T, N> operator+(Dual<T, N> a, double b) {
    a.v += b;
    return a;
}
template <typename T, int N>
Dual<T, N> operator+(double b, Dual<T, N> a) {
    a.v += b;
    return a;
}
template <typename T, int N>
Dual<T, N> operator-(Dual<T, N> a, double b) {
    a.v -= b;
    return a;
}
template <typename T, int N>
Dual<T, N> operator-(double b, const Dual<T, N>& a) {
    Dual<T, N> r = -a;
    r.v += b;
    return r;
}
template <typename T, int N>
Dual<T, N> operator*(Dual<T, N> a, double b) {
    a.v *= b;
    for (int i = 0; i < N; ++i) a.d[i] *= b;
    return a;
}
template <typename T, int N>
Dual<T, N> operator*(double b, Dual<T, N> a) {
    return a * b;
}
template <typename T, int N>
Dual<T, N> operator/(Dual<T, N> a, double b) {
    return a * (1.0 / b);
}
template <typename T, int N>
Dual<T, N> operator/(double a, const Dual<T, N>& b) {
    return Dual<T, N>(a) / b;
}

#define TARVELKIN_DUAL_COMPARISON(op)                                        \
    template <typename T, int N>                                             \
    bool operator op(const Dual<T, N>& a, const Dual<T, N>& b) {             \
        return value_of(a) op value_of(b);                                   \
    }                                                                        \
    template <typename T, int N>                                             \
    bool operator op(const Dual<T, N>& a, double b) {                        \
        return value_of(a) op b;                                             \
    }                                                                        \
    template <typename T, int N>                                             \
    bool operator op(double a, const Dual<T, N>& b) {                        \
        return a op value_of(b);                                             \
    }
TARVELKIN_DUAL_COMPARISON(<)
TARVELKIN_DUAL_COMPARISON(<=)
TARVELKIN_DUAL_COMPARISON(>)
TARVELKIN_DUAL_COMPARISON(>=)
TARVELKIN_DUAL_COMPARISON(==)
TARVELKIN_DUAL_COMPARISON(!=)
#undef TARVELKIN_DUAL_COMPARISON

// f(a) with f(a.v) = fv and f'(a.v) = dfv: the chain rule on every direction.
template <typename T, int N>
Dual<T, N> chain(const Dual<T, N>& a, const T& fv, const T& dfv) {
    Dual<T, N> r;
    r.v = fv;
    for (int i = 0; i < N; ++i) r.d[i] = dfv * a.d[i];
    return r;
}

template <typename T, int N>
Dual<T, N> sin(const Dual<T, N>& a) {
    using std::cos;
    using std::sin;
    return chain(a, T(sin(a.v)), T(cos(a.v)));
}
template <typename T, int N>
Dual<T, N> cos(const Dual<T, N>& a) {
    using std::cos;
    using std::sin;
    return chain(a, T(cos(a.v)), T(-sin(a.v)));
}
template <typename T, int N>
Dual<T, N> sqrt(const Dual<T, N>& a) {
    using std::sqrt;
    const T s = sqrt(a.v);
    if (!(value_of(s) > 0.0)) return chain(a, s, T(0.0));
    return chain(a, s, T(0.5) / s);
}
template <typename T, int N>
Dual<T, N> acos(const Dual<T, N>& a) {
    using std::acos;
    using std::sqrt;
    const T one_minus_sq = T(1.0) - a.v * a.v;
    if (!(value_of(one_minus_sq) > 0.0)) return chain(a, T(acos(a.v)), T(0.0));
    return chain(a, T(acos(a.v)), T(-1.0) / sqrt(one_minus_sq));
}
// atan2(y, x), with derivative (x dy - y dx) / (x^2 + y^2); at the origin, where the angle has no
// derivative, it is taken as 0.
template <typename T, int N>
Dual<T, N> atan2(const Dual<T, N>& y, const Dual<T, N>& x) {
    using std::atan2;
    Dual<T, N> r;
    r.v = atan2(y.v, x.v);
    const T r2 = y.v * y.v + x.v * x.v;
    if (!(value_of(r2) > 0.0)) return r;
    const T inv = T(1.0) / r2;
    for (int i = 0; i < N; ++i) r.d[i] = (x.v * y.d[i] - y.v * x.d[i]) * inv;
    return r;
}
template <typename T, int N>
Dual<T, N> fabs(const Dual<T, N>& a) {
    return value_of(a) < 0.0 ? -a : a;
}
template <typename T, int N>
Dual<T, N> abs(const Dual<T, N>& a) {
    return fabs(a);
}
template <typename T, int N>
Dual<T, N> fmin(const Dual<T, N>& a, const Dual<T, N>& b) {
    return value_of(b) < value_of(a) ? b : a;
}
template <typename T, int N>
Dual<T, N> fmax(const Dual<T, N>& a, const Dual<T, N>& b) {
    return value_of(b) > value_of(a) ? b : a;
}
template <typename T, int N>
bool isfinite(const Dual<T, N>& a) {
    using std::isfinite;
    if (!isfinite(a.v)) return false;
    for (int i = 0; i < N; ++i)
        if (!isfinite(a.d[i])) return false;
    return true;
}

}  // namespace tarvelkin::nlp

namespace Eigen {

template <typename T, int N>
struct NumTraits<tarvelkin::nlp::Dual<T, N>> : NumTraits<double> {
    using Real = tarvelkin::nlp::Dual<T, N>;
    using NonInteger = tarvelkin::nlp::Dual<T, N>;
    using Nested = tarvelkin::nlp::Dual<T, N>;
    using Literal = double;
    enum {
        IsComplex = 0,
        IsInteger = 0,
        IsSigned = 1,
        RequireInitialization = 1,
        ReadCost = 1,
        AddCost = 1 + N,
        MulCost = 1 + 2 * N,
    };
};

template <typename T, int N, typename BinaryOp>
struct ScalarBinaryOpTraits<tarvelkin::nlp::Dual<T, N>, double, BinaryOp> {
    using ReturnType = tarvelkin::nlp::Dual<T, N>;
};
template <typename T, int N, typename BinaryOp>
struct ScalarBinaryOpTraits<double, tarvelkin::nlp::Dual<T, N>, BinaryOp> {
    using ReturnType = tarvelkin::nlp::Dual<T, N>;
};

}  // namespace Eigen
