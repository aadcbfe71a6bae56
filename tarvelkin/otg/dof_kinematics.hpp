// The pieces every stage of one joint's plan is built from: the time-optimal ramps to a velocity,
// the sweep to a cruise velocity and the stop from it (D(vp) and T(vp)), and the root finding on
// them.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvelkin/otg/dof_planner.hpp"

namespace tarvelkin::otg::detail {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

inline void integrate(double& p, double& v, double& a, double jerk, double t) {
    p += t * (v + t * (0.5 * a + t * jerk * (1.0 / 6.0)));
    v += t * (a + 0.5 * t * jerk);
    a += t * jerk;
}

// The limits with the reciprocals the hot paths multiply by.
struct Kinematics {
    double velocity;
    double acceleration;
    double jerk;
    double inverse_acceleration;
    double inverse_jerk;
    double acceleration_squared;

    explicit Kinematics(const Limits& limits)
        : velocity(limits.velocity),
          acceleration(limits.acceleration),
          jerk(limits.jerk),
          inverse_acceleration(1.0 / limits.acceleration),
          inverse_jerk(1.0 / limits.jerk),
          acceleration_squared(limits.acceleration * limits.acceleration) {}

    // Velocity reached by ramping the acceleration straight to zero.
    double natural(double v, double a) const { return v + 0.5 * a * std::abs(a) * inverse_jerk; }
};

// Time-optimal change from (v0, a0) to velocity vt at zero acceleration: jerk `jerk` for t1, a
// plateau at the acceleration limit for t2, jerk -`jerk` for t3.
struct Ramp {
    double t1 = 0.0;
    double t2 = 0.0;
    double t3 = 0.0;
    double jerk = 0.0;

    double duration() const { return t1 + t2 + t3; }
};

// `natural` is k.natural(v0, a0): ramping the acceleration straight to zero ends there, and
// beyond it the ramp first pushes the acceleration further in the direction of vt.
inline Ramp velocity_ramp(double v0, double a0, double natural, double vt, const Kinematics& k) {
    const double s = vt >= natural ? 1.0 : -1.0;
    const double a = s * a0;
    const double dv = s * (vt - v0);
    Ramp ramp;
    ramp.jerk = s * k.jerk;
    const double peak_squared = k.jerk * dv + 0.5 * a * a;
    if (peak_squared <= k.acceleration_squared) {
        const double peak = std::sqrt(std::max(peak_squared, 0.0));
        ramp.t1 = std::max((peak - a) * k.inverse_jerk, 0.0);
        ramp.t3 = peak * k.inverse_jerk;
    } else {
        ramp.t1 = std::max((k.acceleration - a) * k.inverse_jerk, 0.0);
        ramp.t2 = std::max(
            (dv - (k.acceleration_squared - 0.5 * a * a) * k.inverse_jerk) * k.inverse_acceleration, 0.0);
        ramp.t3 = k.acceleration * k.inverse_jerk;
    }
    return ramp;
}

inline Ramp velocity_ramp(double v0, double a0, double vt, const Kinematics& k) {
    return velocity_ramp(v0, a0, k.natural(v0, a0), vt, k);
}

// Displacement of the fastest stop from (v, a); its duration is returned in `duration`.
inline double fastest_stop(double v, double a, const Kinematics& k, double& duration) {
    const Ramp stop = velocity_ramp(v, a, 0.0, k);
    double p = 0.0;
    integrate(p, v, a, stop.jerk, stop.t1);
    integrate(p, v, a, 0.0, stop.t2);
    integrate(p, v, a, -stop.jerk, stop.t3);
    duration = stop.duration();
    return p;
}

// Duration of the time-optimal stop from cruise velocity vp; its mean velocity is vp / 2.
inline double stop_duration(double vp, const Kinematics& k) {
    const double speed = std::abs(vp);
    return speed * k.jerk <= k.acceleration_squared ? 2.0 * std::sqrt(speed * k.inverse_jerk)
                                                     : speed * k.inverse_acceleration + k.acceleration * k.inverse_jerk;
}

struct Sweeper {
    double velocity;
    double acceleration;
    Kinematics kinematics;
    double natural;

    Sweeper(double v, double a, const Limits& limits)
        : velocity(v), acceleration(a), kinematics(limits), natural(kinematics.natural(v, a)) {}

    Sweep operator()(double vp) const {
        const Ramp ramp = velocity_ramp(velocity, acceleration, natural, vp, kinematics);
        double p = 0.0;
        double v = velocity;
        double a = acceleration;
        integrate(p, v, a, ramp.jerk, ramp.t1);
        integrate(p, v, a, 0.0, ramp.t2);
        integrate(p, v, a, -ramp.jerk, ramp.t3);
        const double stop = stop_duration(vp, kinematics);
        return {ramp.duration() + stop, p + 0.5 * vp * stop};
    }
};

// How D and T change with vp, for a ramp in the direction s (+1: vp above the natural
// velocity, -1: below; at the natural velocity itself D has a kink and the side matters). Per
// unit of its end velocity the ramp's displacement grows by s vp / P + P / 2J and its duration by
// s / P (P its peak acceleration); the stop's displacement by 3/2 sqrt(|vp| / J) and its duration
// by 1 / sqrt(J |vp|), or by |vp| / A + A / 2J and 1 / A with an acceleration plateau.
struct SweepRates {
    double displacement;
    double duration;
};

inline SweepRates sweep_rates(const Sweeper& sweep, double vp, double s) {
    const Kinematics& k = sweep.kinematics;
    const double a = s * sweep.acceleration;
    const double peak =
        std::min(std::sqrt(std::max(k.jerk * s * (vp - sweep.velocity) + 0.5 * a * a, 0.0)), k.acceleration);
    const double speed = std::abs(vp);
    const double direction = vp < 0.0 ? -1.0 : 1.0;
    SweepRates rates{s * vp / peak + 0.5 * peak * k.inverse_jerk, s / peak};
    if (speed * k.jerk <= k.acceleration_squared) {
        rates.displacement += 1.5 * std::sqrt(speed * k.inverse_jerk);
        rates.duration += direction / std::sqrt(k.jerk * speed);
    } else {
        rates.displacement += speed * k.inverse_acceleration + 0.5 * k.acceleration * k.inverse_jerk;
        rates.duration += direction * k.inverse_acceleration;
    }
    return rates;
}

// A function of the cruise velocity that remembers the sweep of its latest evaluation, so the
// root a solver returns needs no second evaluation.
template <class Value>
struct RememberingSweep {
    const Sweeper& sweep;
    Value value;
    mutable double last_velocity = std::numeric_limits<double>::quiet_NaN();
    mutable Sweep last;

    double operator()(double vp) const {
        last = sweep(vp);
        last_velocity = vp;
        return value(vp, last);
    }

    Sweep at(double vp) const { return vp == last_velocity ? last : sweep(vp); }
};

template <class Value>
RememberingSweep<Value> remembering(const Sweeper& sweep, Value value) {
    return {sweep, value};
}

// Brent's method on [a, b], where f(a) and f(b) do not have the same sign.
template <class F>
double find_root(const F& f, double a, double b, double fa, double fb, double tolerance) {
    if (fa == 0.0) return a;
    if (fb == 0.0) return b;
    double c = a;
    double fc = fa;
    double step = b - a;
    double previous_step = step;
    for (int iteration = 0; iteration < 200; ++iteration) {
        if ((fb > 0.0) == (fc > 0.0)) {
            c = a;
            fc = fa;
            step = previous_step = b - a;
        }
        if (std::abs(fc) < std::abs(fb)) {
            a = b;
            b = c;
            c = a;
            fa = fb;
            fb = fc;
            fc = fa;
        }
        const double tol = 2.0 * kEpsilon * std::abs(b) + 0.5 * tolerance;
        const double half = 0.5 * (c - b);
        if (std::abs(half) <= tol || fb == 0.0) return b;
        if (std::abs(previous_step) >= tol && std::abs(fa) > std::abs(fb)) {
            const double s = fb / fa;
            double p;
            double q;
            if (a == c) {
                p = 2.0 * half * s;
                q = 1.0 - s;
            } else {
                const double qa = fa / fc;
                const double r = fb / fc;
                p = s * (2.0 * half * qa * (qa - r) - (b - a) * (r - 1.0));
                q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0.0) {
                q = -q;
            } else {
                p = -p;
            }
            if (2.0 * p < std::min(3.0 * half * q - std::abs(tol * q), std::abs(previous_step * q))) {
                previous_step = step;
                step = p / q;
            } else {
                step = previous_step = half;
            }
        } else {
            step = previous_step = half;
        }
        a = b;
        fa = fb;
        b += std::abs(step) > tol ? step : (half > 0.0 ? tol : -tol);
        fb = f(b);
    }
    return b;
}

}  // namespace tarvelkin::otg::detail
