#include "tarvelkin/otg/dof_planner.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tarvelkin::otg::detail {

struct ProfileWriter {
    static void start(Profile& profile, double position, double velocity, double acceleration,
                      double target_position) {
        profile.phase_count_ = 0;
        profile.target_position_ = target_position;
        profile.start_time_[0] = 0.0;
        profile.position_[0] = position;
        profile.velocity_[0] = velocity;
        profile.acceleration_[0] = acceleration;
    }

    // Appends a phase; phases without duration are left out so that sampling never meets them.
    static void add(Profile& profile, double duration, double jerk) {
        if (!(duration > 0.0) || profile.phase_count_ >= Profile::kMaxPhases) return;
        const auto k = static_cast<std::size_t>(profile.phase_count_);
        const double p = profile.position_[k];
        const double v = profile.velocity_[k];
        const double a = profile.acceleration_[k];
        const double t = duration;
        profile.jerk_[k] = jerk;
        profile.start_time_[k + 1] = profile.start_time_[k] + t;
        profile.position_[k + 1] = p + t * (v + t * (0.5 * a + t * jerk / 6.0));
        profile.velocity_[k + 1] = v + t * (a + 0.5 * t * jerk);
        profile.acceleration_[k + 1] = a + t * jerk;
        ++profile.phase_count_;
    }

    static bool finite(const Profile& profile) {
        const auto k = static_cast<std::size_t>(profile.phase_count_);
        return std::isfinite(profile.start_time_[k]) && std::isfinite(profile.position_[k]);
    }

    // Sets the velocity and acceleration the phases so far were built to reach. Rounding
    // leaves a trace of acceleration behind that a long cruise would otherwise integrate.
    static void settle(Profile& profile, double velocity, double acceleration) {
        const auto k = static_cast<std::size_t>(profile.phase_count_);
        profile.velocity_[k] = velocity;
        profile.acceleration_[k] = acceleration;
    }
};

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// A target this close (relative to the positions involved) to where the joint comes to rest
// anyway counts as that point: the joint stops there and may wait.
constexpr double kRestTolerance = 1e-12;

void integrate(double& p, double& v, double& a, double jerk, double t) {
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
Ramp velocity_ramp(double v0, double a0, double natural, double vt, const Kinematics& k) {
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

Ramp velocity_ramp(double v0, double a0, double vt, const Kinematics& k) {
    return velocity_ramp(v0, a0, k.natural(v0, a0), vt, k);
}

// Displacement of the fastest stop from (v, a); its duration is returned in `duration`.
double fastest_stop(double v, double a, const Kinematics& k, double& duration) {
    const Ramp stop = velocity_ramp(v, a, 0.0, k);
    double p = 0.0;
    integrate(p, v, a, stop.jerk, stop.t1);
    integrate(p, v, a, 0.0, stop.t2);
    integrate(p, v, a, -stop.jerk, stop.t3);
    duration = stop.duration();
    return p;
}

// Duration of the time-optimal stop from cruise velocity vp; its mean velocity is vp / 2.
double stop_duration(double vp, const Kinematics& k) {
    const double speed = std::abs(vp);
    return speed * k.jerk <= k.acceleration_squared ? 2.0 * std::sqrt(speed * k.inverse_jerk)
                                                     : speed * k.inverse_acceleration + k.acceleration * k.inverse_jerk;
}

// From rest the ramp to a cruise velocity vp and the stop from it mirror each other, each lasting
// the stop's duration T(vp), so the two cover vp T(vp). The speed vp >= 0 that covers the
// distance d >= 0 with no cruise: 2 vp^(3/2) / sqrt(J) = d below the acceleration limit's knee
// (vp = A^2 / J), vp^2 / A + vp A / J = d above it.
double rest_sweep_speed(double distance, const Kinematics& k) {
    if (distance * k.jerk * k.jerk <= 2.0 * k.acceleration * k.acceleration_squared) {
        return std::cbrt(0.25 * distance * distance * k.jerk);
    }
    const double knee = k.acceleration_squared * k.inverse_jerk;
    return 2.0 * k.acceleration * distance / (knee + std::sqrt(knee * knee + 4.0 * k.acceleration * distance));
}

// The speeds vp from rest that cover the distance d > 0 in the total time t with a cruise at vp
// between ramp and stop, that is vp (t - T(vp)) = d, on the rising side (t > 3 T(vp) / 2 below
// the knee): with an acceleration plateau, the roots of vp^2 / A - vp (t - A/J) + d = 0 that
// have one; without, u = sqrt(vp) is the middle root of u^3 - (t sqrt(J) / 2) u^2 + sqrt(J) d / 2
// = 0, in the trigonometric form that stays exact for small d. Returns how many were found.
int rest_cruise_speeds(double t, double distance, const Kinematics& k, std::array<double, 3>& speeds) {
    int count = 0;
    const double knee = k.acceleration_squared * k.inverse_jerk;
    const double span = t - k.acceleration * k.inverse_jerk;
    const double disc = span * span - 4.0 * distance * k.inverse_acceleration;
    if (span > 0.0 && disc >= 0.0) {
        // Both roots, the smaller in the form that loses no digits.
        const double big = 0.5 * k.acceleration * (span + std::sqrt(disc));
        const double small = big > 0.0 ? distance / (big * k.inverse_acceleration) : 0.0;
        if (small >= knee) speeds[static_cast<std::size_t>(count++)] = small;
        if (big >= knee) speeds[static_cast<std::size_t>(count++)] = big;
    }
    const double root_jerk = std::sqrt(k.jerk);
    const double m = t * root_jerk / 6.0;
    const double delta = root_jerk * distance / (4.0 * m * m * m);  // 1 - cos(theta)
    if (m > 0.0 && delta >= 0.0 && delta <= 2.0) {
        const double half_sine = std::sin((1.0 / 3.0) * std::asin(std::sqrt(0.5 * delta)));
        const double half_cosine = std::sqrt(1.0 - half_sine * half_sine);
        const double u = m * (2.0 * half_sine * half_sine + 2.0 * std::sqrt(3.0) * half_sine * half_cosine);
        const double speed = u * u;
        if (speed <= knee) speeds[static_cast<std::size_t>(count++)] = speed;
    }
    return count;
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

SweepRates sweep_rates(const Sweeper& sweep, double vp, double s) {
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

// Newton's method on [a, b], where f(a) and f(b) do not have the same sign; f(x, slope) returns
// f(x) and sets its slope. It starts from the secant point of the ends and takes a bisection
// step instead whenever Newton's would leave the bracket or not halve the step before last.
template <class F>
double find_root_newton(const F& f, double a, double b, double fa, double fb, double tolerance) {
    if (fa == 0.0) return a;
    if (fb == 0.0) return b;
    double below = fa < 0.0 ? a : b;  // f < 0
    double above = fa < 0.0 ? b : a;  // f > 0
    double x = a - fa * (b - a) / (fb - fa);
    if (!(x > std::min(a, b) && x < std::max(a, b))) x = 0.5 * (a + b);
    double step_before = std::abs(b - a);
    double step = step_before;
    for (int iteration = 0; iteration < 200; ++iteration) {
        double slope = 0.0;
        const double fx = f(x, slope);
        if (fx == 0.0) return x;
        if (fx < 0.0) {
            below = x;
        } else {
            above = x;
        }
        const double lo = std::min(below, above);
        const double hi = std::max(below, above);
        const double newton = x - fx / slope;
        const double next = std::isfinite(newton) && newton > lo && newton < hi &&
                                    2.0 * std::abs(newton - x) <= std::abs(step_before)
                                ? newton
                                : 0.5 * (lo + hi);
        step_before = step;
        step = next - x;
        const double tol = 2.0 * kEpsilon * std::abs(next) + 0.5 * tolerance;
        if (std::abs(step) <= tol || hi - lo <= 2.0 * tol) return next;
        x = next;
    }
    return x;
}

// Where sigma * D(vp), which first falls and then rises between the natural velocity and zero
// ([lo, hi]; sigma is +1 if the natural velocity is negative), is lowest: the root of its slope
// (sweep_rates, with ramps towards zero: in the direction sigma) there, or false if it is lowest
// at an end. The slope is infinite at an end where the ramp has no time to build up any
// acceleration; bisection first moves such ends inwards so that Brent's method meets finite
// values only.
bool lowest_point(const Sweeper& sweep, double sigma, double lo, double hi, double& x) {
    const auto slope = [&](double vp) { return sigma * sweep_rates(sweep, vp, sigma).displacement; };
    double s_lo = slope(lo);
    double s_hi = slope(hi);
    if (!(s_lo < 0.0) || !(s_hi > 0.0)) return false;
    for (int iteration = 0; iteration < 64 && !(std::isfinite(s_lo) && std::isfinite(s_hi)); ++iteration) {
        const double mid = 0.5 * (lo + hi);
        const double s_mid = slope(mid);
        if (std::isnan(s_mid)) return false;
        if (s_mid < 0.0) {
            lo = mid;
            s_lo = s_mid;
        } else {
            hi = mid;
            s_hi = s_mid;
        }
    }
    if (!(std::isfinite(s_lo) && std::isfinite(s_hi))) return false;
    x = find_root(slope, lo, hi, s_lo, s_hi, kEpsilon * (hi - lo));
    return true;
}

}  // namespace

namespace {

// How a velocity beyond its limit is brought back: to the limit at rest acceleration; as hard as
// the joint can afford until the velocity is back at the limit, keeping a braking acceleration;
// or along the fastest ramp to a velocity within the limits (the fraction `stop_velocity` of the
// limit in the direction of motion: 0 is the fastest stop, -1 turns back) until the joint is
// first inside its limits and able to stay there.
// Land is the hard brake's shape with the end deceleration from which the fastest stop ends
// right at the target, for a target between where the released and the hardest ends let the
// joint stop.
enum class Brake { Release, Hard, Stop, Land };

// Where the velocity is beyond one limit and its natural velocity beyond the other, the velocity
// runs through the limits and past the other one whatever the jerk does. Braking against either
// excess may give the shorter motion, so both are tried (and a start and its mirror image are
// planned alike).
bool opposite_excess(double v, double natural, double V) {
    return (v > V && natural < -V) || (v < -V && natural > V);
}

// The side (+1 or -1) of the limit a brake works against: that of the velocity's excess, if any,
// else the natural velocity's; `other_side` swaps them where they are opposite.
double brake_side(double v, double natural, double V, bool other_side) {
    const bool positive = v > V || v < -V ? v > V : natural > V;
    return positive != other_side ? 1.0 : -1.0;
}

// The start of one joint's plan and its brake back into the limits of the given style: the brake
// phases, and the velocity and acceleration after them; the position there is returned in
// `braked_position`. False when a brake other than Release does not apply (nothing to brake, or a
// state it leaves outside the limits). `guess` is a likely first moment inside for the Stop
// brake (where the hard brake ends: the fastest stop often passes the limit velocity there).
bool brake_into_limits(double position, double velocity, double acceleration, double target_position,
                       const Limits& limits, Brake style, double stop_velocity, DofPlan& plan,
                       double& braked_position, double guess = 0.0, bool other_side = false) {
    const double V = limits.velocity;
    const double A = limits.acceleration;
    const double J = limits.jerk;
    plan.limits = limits;
    plan.start_position = position;
    plan.start_velocity = velocity;
    plan.start_acceleration = acceleration;
    plan.target_position = target_position;
    plan.brake_phase_count = 0;
    plan.brake_duration = 0.0;
    plan.branch_count = 0;
    const Kinematics kinematics(limits);

    double p = position;
    double v = velocity;
    double a = acceleration;
    const auto brake = [&](double duration, double jerk) {
        if (!(duration > 0.0)) return;
        const auto k = static_cast<std::size_t>(plan.brake_phase_count++);
        plan.brake_phase_duration[k] = duration;
        plan.brake_phase_jerk[k] = jerk;
        plan.brake_duration += duration;
        integrate(p, v, a, jerk, duration);
    };

    // Brake back into the limits: an acceleration beyond its limit is ramped back to it, then a
    // velocity that is beyond its limit, or will be whatever the jerk does, is brought back.
    if (a > A) {
        brake((a - A) / J, -J);
        a = A;
    } else if (a < -A) {
        brake((-A - a) / J, J);
        a = -A;
    }
    const double natural_after_brake = kinematics.natural(v, a);
    const bool beyond = natural_after_brake > V || natural_after_brake < -V || v > V || v < -V;
    if (other_side && !opposite_excess(v, natural_after_brake, V)) return false;
    if (style == Brake::Stop) {
        if (!beyond) return false;
        // The fastest change of velocity to the fraction `stop_velocity` of the limit (negative:
        // turning back), followed until the joint is first inside. Once inside (|v| <= V,
        // |natural| <= V) it stays inside: the natural velocity only moves towards the ramp's
        // end velocity, and the velocity keeps between it and its current value.
        const double sigma = brake_side(v, natural_after_brake, V, other_side);
        const Ramp stop = velocity_ramp(v, a, sigma * stop_velocity * V, kinematics);
        const std::array<double, 3> times{stop.t1, stop.t2, stop.t3};
        const std::array<double, 3> jerks{stop.jerk, 0.0, -stop.jerk};
        // How far outside the joint is after t (<= 0: inside). Continuous, and positive only
        // before the first time inside, so a root finder gets there in a few steps where
        // bisection would need one per bit.
        const auto outside_by = [&](double t) {
            double sp = 0.0, sv = v, sa = a;
            for (std::size_t k = 0; k < 3 && t > 0.0; ++k) {
                integrate(sp, sv, sa, jerks[k], std::min(t, times[k]));
                t -= times[k];
            }
            return std::max(std::abs(sv), std::abs(kinematics.natural(sv, sa))) - V;
        };
        const double end = stop.duration();
        const double outside_at_end = outside_by(end);
        if (outside_at_end > 0.0) return false;
        const double outside_at_start = outside_by(0.0);
        double inside = 0.0;
        // The guess is the first moment inside if the joint is inside then and outside just
        // before; that spares the search.
        const double before_guess = guess - 4.0 * kEpsilon * end;
        if (outside_at_start > 0.0 && outside_at_end < 0.0 && before_guess > 0.0 && guess <= end &&
            outside_by(guess) <= 0.0 && outside_by(before_guess) > 0.0) {
            inside = guess;
        } else if (outside_at_start > 0.0) {
            inside = find_root(outside_by, 0.0, end, outside_at_start, outside_at_end, kEpsilon * end);
            // The root may sit a rounding short of the limits: step on until inside.
            for (double step = kEpsilon * end; inside < end && outside_by(inside) > 0.0; step *= 2.0) {
                inside = std::min(end, inside + step);
            }
        }
        for (std::size_t k = 0; k < 3 && inside > 0.0; ++k) {
            brake(std::min(inside, times[k]), jerks[k]);
            inside -= times[k];
        }
    } else if (style == Brake::Hard || style == Brake::Land) {
        if (!beyond) return false;
        // Mirrored so that the excess is positive: the fastest change to the limit velocity
        // with the hardest braking acceleration the joint can still release without passing
        // -V (V - b^2 / 2J >= -V, and b <= A): jerk against the excess up to a peak
        // deceleration (at most A, held there if need be), then ease it to that end value.
        // Where the velocity is back at V before the deceleration reaches it, the brake ends
        // right there.
        const double sigma = brake_side(v, natural_after_brake, V, other_side);
        const double b = -sigma * a;        // deceleration now
        const double drop = sigma * v - V;  // velocity to lose (negative if it is still to rise)
        const double hardest = std::min(A, 2.0 * std::sqrt(J * V));
        const double end_squared = b * b + 2.0 * J * drop;  // the deceleration reached at V with no easing
        // The phases of that change ending with the deceleration b_end, which needs
        // b_end^2 <= end_squared and, for a joint already braking, a peak not below b.
        const auto to_limit = [&](double b_end, auto&& phase) {
            const double peak = std::sqrt(J * drop + 0.5 * (b * b + b_end * b_end));
            if (peak <= A) {
                phase((peak - b) * kinematics.inverse_jerk, -sigma * J);
                phase((peak - b_end) * kinematics.inverse_jerk, sigma * J);
            } else {
                phase((A - b) * kinematics.inverse_jerk, -sigma * J);
                phase(std::max((drop - (2.0 * A * A - b * b - b_end * b_end) * 0.5 * kinematics.inverse_jerk) *
                                   kinematics.inverse_acceleration,
                               0.0),
                      0.0);
                phase((A - b_end) * kinematics.inverse_jerk, sigma * J);
            }
        };
        double b_end = hardest;
        if (style == Brake::Land) {
            // Moving beyond the limit, the joint keeps moving that way until it stops, so a
            // target behind it is out of reach.
            if (!(end_squared > 0.0) || (drop > 0.0 && !(sigma * (target_position - p) > 0.0))) return false;
            const double high = std::min(hardest, std::sqrt(end_squared));
            const double low = b > 0.0 ? std::sqrt(std::max(2.0 * b * b - end_squared, 0.0)) : 0.0;
            if (!(low < high)) return false;
            // How far beyond the target (in the direction of the excess) the fastest stop after
            // the brake ending with b_end comes to rest: the harder the brake, the nearer.
            const auto overshoot = [&](double end_deceleration) {
                double lp = p, lv = v, la = a;
                to_limit(end_deceleration, [&](double t, double jerk) {
                    if (t > 0.0) integrate(lp, lv, la, jerk, t);
                });
                double ignored = 0.0;
                return sigma * (lp + fastest_stop(sigma * V, -sigma * end_deceleration, kinematics, ignored) -
                                target_position);
            };
            // Most targets lie short of the hard brake's stop, so that end is tried first.
            const double at_high = overshoot(high);
            if (!(at_high < 0.0)) return false;
            const double at_low = overshoot(low);
            if (!(at_low > 0.0)) return false;
            b_end = find_root(overshoot, low, high, at_low, at_high, kEpsilon * kEpsilon * high);
        }
        const double peak_squared = J * drop + 0.5 * (b * b + b_end * b_end);
        // A joint still accelerating into its excess (b < 0) always has its peak above b.
        if (peak_squared >= b_end * b_end && (b <= 0.0 || peak_squared >= b * b)) {
            to_limit(b_end, brake);
            a = -sigma * b_end;
        } else if (end_squared >= 0.0 && b_end >= b) {
            const double end = std::sqrt(end_squared);
            brake((end - b) * kinematics.inverse_jerk, -sigma * J);
            a = -sigma * end;
        } else {
            return false;
        }
        v = sigma * V;
        a = std::clamp(a, -A, A);
        const double natural_after_hold = kinematics.natural(v, a);
        if (natural_after_hold > V * (1.0 + 1e-12) || natural_after_hold < -V * (1.0 + 1e-12)) return false;
    } else if (natural_after_brake > V || natural_after_brake < -V) {
        const double vt = natural_after_brake > V ? V : -V;
        const Ramp ramp = velocity_ramp(v, a, vt, kinematics);
        brake(ramp.t1, ramp.jerk);
        brake(ramp.t2, 0.0);
        brake(ramp.t3, -ramp.jerk);
        v = vt;
        a = 0.0;
    } else if (v > V) {
        // Falling back into the limits: ramp the acceleration towards zero until v = V.
        const double excess = v - V;
        const double t = 2.0 * excess / (-a + std::sqrt(std::max(a * a - 2.0 * J * excess, 0.0)));
        brake(t, J);
        v = V;
    } else if (v < -V) {
        const double excess = -V - v;
        const double t = 2.0 * excess / (a + std::sqrt(std::max(a * a - 2.0 * J * excess, 0.0)));
        brake(t, -J);
        v = -V;
    }
    a = std::clamp(a, -A, A);
    plan.velocity = v;
    plan.acceleration = a;
    braked_position = p;
    return true;
}

// The motion after the plan's brake, which left the joint at position p: its branches of
// durations and its shortest duration. False if no motion could be found.
bool plan_after_brake(DofPlan& plan, double p) {
    const Limits& limits = plan.limits;
    const double V = limits.velocity;
    const double J = limits.jerk;
    const Kinematics kinematics(limits);
    const double target_position = plan.target_position;
    const double v = plan.velocity;
    const double a = plan.acceleration;
    plan.branch_count = 0;
    const double d = target_position - p;
    plan.distance = d;

    const Sweeper sweep(v, a, limits);
    const bool at_rest = v == 0.0 && a == 0.0;
    const auto f = remembering(sweep, [d](double, const Sweep& s) { return s.displacement - d; });
    const double natural = std::clamp(sweep.natural, -V, V);
    const double lo = std::min(natural, 0.0);
    const double hi = std::max(natural, 0.0);
    const Sweep at_positive = sweep(V);
    // From rest the sweeps to -V and V mirror each other exactly.
    const Sweep at_negative = at_rest ? Sweep{at_positive.duration, -at_positive.displacement} : sweep(-V);
    const Sweep at_zero = sweep(0.0);
    const Sweep at_natural = natural == 0.0 ? at_zero : sweep(natural);
    const double scale = 1.0 + std::abs(target_position) + std::abs(p) + std::abs(d);
    const bool zero_is_root = std::abs(at_zero.displacement - d) <= kRestTolerance * scale;
    const double f_negative = at_negative.displacement - d;
    const double f_positive = at_positive.displacement - d;
    const double f_zero = zero_is_root ? 0.0 : at_zero.displacement - d;
    // Likewise a target where ramping the acceleration to zero and stopping ends: the joint is
    // then already on that motion (replanning along it must find it again).
    const bool natural_is_root = std::abs(at_natural.displacement - d) <= kRestTolerance * scale;
    const double f_natural = natural == 0.0 ? f_zero : (natural_is_root ? 0.0 : at_natural.displacement - d);
    const double f_lo = natural < 0.0 ? f_natural : f_zero;
    const double f_hi = natural > 0.0 ? f_natural : f_zero;
    // Roots closer than this are one; the solver itself works to the last bit of the root.
    const double x_tolerance = 4.0 * kEpsilon * V;
    const double solver_tolerance = kEpsilon * kEpsilon * V;

    // Roots of D(vp) = d, in increasing order.
    constexpr int kMaxRoots = 4;
    std::array<double, kMaxRoots> roots{};
    std::array<Sweep, kMaxRoots> root_sweeps{};
    int root_count = 0;
    const auto add_root = [&](double x) {
        if (root_count > 0 && x - roots[static_cast<std::size_t>(root_count - 1)] <= 2.0 * x_tolerance) return;
        if (root_count < kMaxRoots) {
            roots[static_cast<std::size_t>(root_count)] = x;
            root_sweeps[static_cast<std::size_t>(root_count)] = f.at(x);
            ++root_count;
        }
    };
    const auto bracket = [&](double x0, double f0, double x1, double f1) {
        if (f0 == 0.0) add_root(x0);
        if (f1 == 0.0) {
            add_root(x1);
        } else if (f0 != 0.0 && (f0 < 0.0) != (f1 < 0.0)) {
            // From rest the one sign change is where D = d, which is known in closed form.
            add_root(at_rest ? std::clamp(std::copysign(rest_sweep_speed(std::abs(d), kinematics), d), x0, x1)
                             : find_root(f, x0, x1, f0, f1, solver_tolerance));
        }
    };

    // D increases on [-V, lo] and on [hi, V].
    if (lo > -V) bracket(-V, f_negative, lo, f_lo);
    if (hi > lo) {
        // Between the natural velocity and zero, sigma * D first falls, then rises.
        const double sigma = natural < 0.0 ? 1.0 : -1.0;
        const double g_lo = sigma * f_lo;
        const double g_hi = sigma * f_hi;
        if (g_lo >= 0.0 && g_hi >= 0.0 && (g_lo > 0.0 || g_hi > 0.0)) {
            // Both ends on the same side: two roots around the extremum, or none. The velocity
            // keeps within [min(v, natural), max(v, natural)] and the duration below
            // T(0) + T(natural), which bounds D.
            const double extreme = sigma > 0.0 ? std::min(v, natural) : std::max(v, natural);
            const double bound = extreme * (at_zero.duration + at_natural.duration);
            double x = 0.0;
            double gx = 0.0;
            if (g_lo == 0.0) add_root(lo);
            if (sigma * (bound - d) <= 0.0 && lowest_point(sweep, sigma, lo, hi, x) && (gx = sigma * f(x)) < 0.0) {
                bracket(lo, f_lo, x, sigma * gx);
                bracket(x, sigma * gx, hi, f_hi);
            } else if (g_hi == 0.0) {
                add_root(hi);
            }
        } else {
            bracket(lo, f_lo, hi, f_hi);
        }
    }
    if (V > hi) bracket(hi, f_hi, V, f_positive);

    // Split points of the cruise velocities: the limits, zero and the roots. Between two
    // neighbours D - d keeps its sign, so the cruise time (d - D) / vp is feasible throughout
    // or nowhere.
    struct Point {
        double velocity;
        double f;       // D - d; zero at a root
        Sweep sweep;
        bool root;
        bool limit;     // +-V: the duration includes the cruise time
    };
    std::array<Point, 3 + kMaxRoots> points{};
    int point_count = 0;
    const auto push = [&](const Point& point) { points[static_cast<std::size_t>(point_count++)] = point; };
    push({-V, f_negative, at_negative, f_negative == 0.0, true});
    bool zero_pushed = false;
    for (int i = 0; i < root_count; ++i) {
        const double x = roots[static_cast<std::size_t>(i)];
        if (!zero_pushed && x >= 0.0) {
            push({0.0, f_zero, at_zero, zero_is_root, false});
            zero_pushed = true;
            if (x == 0.0) continue;
        }
        if (x - (-V) <= x_tolerance) {
            points[0].root = true;
            points[0].f = 0.0;
            continue;
        }
        if (V - x <= x_tolerance) continue;  // marked on +V below
        push({x, 0.0, root_sweeps[static_cast<std::size_t>(i)], true, false});
    }
    if (!zero_pushed) push({0.0, f_zero, at_zero, zero_is_root, false});
    const bool root_at_positive =
        f_positive == 0.0 || (root_count > 0 && V - roots[static_cast<std::size_t>(root_count - 1)] <= x_tolerance);
    push({V, root_at_positive ? 0.0 : f_positive, at_positive, root_at_positive, true});

    const auto end_duration = [&](const Point& point) {
        if (point.limit) return point.sweep.duration + (d - point.sweep.displacement) / point.velocity;
        if (point.root) return point.sweep.duration;
        return kInfinity;  // zero cruise velocity away from the rest point
    };
    for (int i = 0; i + 1 < point_count; ++i) {
        const Point& low = points[static_cast<std::size_t>(i)];
        const Point& high = points[static_cast<std::size_t>(i + 1)];
        if (!(high.velocity > low.velocity)) continue;
        if (zero_is_root && (low.velocity == 0.0 || high.velocity == 0.0)) continue;
        const bool positive = low.velocity >= 0.0;
        double inside;
        if (!low.root) {
            inside = low.f;
        } else if (!high.root) {
            inside = high.f;
        } else {
            inside = f(0.5 * (low.velocity + high.velocity));
        }
        if (positive ? inside > 0.0 : inside < 0.0) continue;
        if (plan.branch_count >= DofPlan::kMaxBranches) break;
        DurationBranch& branch = plan.branches[static_cast<std::size_t>(plan.branch_count++)];
        branch.velocity_low = low.velocity;
        branch.velocity_high = high.velocity;
        branch.duration_low = end_duration(low);
        branch.duration_high = end_duration(high);
        branch.sweep_low = low.sweep;
        branch.sweep_high = high.sweep;
        branch.wait = false;
    }
    // A root next to infeasible pieces on both sides (D touches d at the kink) is reachable on
    // its own, with no cruise.
    for (int i = 1; i + 1 < point_count; ++i) {
        const Point& point = points[static_cast<std::size_t>(i)];
        if (!point.root || point.velocity == 0.0) continue;
        bool is_end = false;
        for (int b = 0; b < plan.branch_count; ++b) {
            const DurationBranch& branch = plan.branches[static_cast<std::size_t>(b)];
            is_end = is_end || branch.velocity_low == point.velocity || branch.velocity_high == point.velocity;
        }
        if (is_end || plan.branch_count >= DofPlan::kMaxBranches) continue;
        DurationBranch& branch = plan.branches[static_cast<std::size_t>(plan.branch_count++)];
        branch.velocity_low = branch.velocity_high = point.velocity;
        branch.duration_low = branch.duration_high = point.sweep.duration;
        branch.sweep_low = branch.sweep_high = point.sweep;
        branch.wait = false;
    }
    if (zero_is_root && plan.branch_count < DofPlan::kMaxBranches) {
        DurationBranch& branch = plan.branches[static_cast<std::size_t>(plan.branch_count++)];
        branch.velocity_low = branch.velocity_high = 0.0;
        branch.duration_low = at_zero.duration;
        branch.duration_high = kInfinity;
        branch.sweep_low = branch.sweep_high = at_zero;
        branch.wait = true;
    }
    // A decelerating joint whose target lies between the fastest brake's stop (vp = 0) and the
    // stop after releasing the brake (vp = natural): easing the brake for a while, then braking
    // as fast as possible, gets there with the velocity never turning back, and sooner than any
    // motion that returns to zero acceleration in between.
    if (plan.branch_count < DofPlan::kMaxBranches && natural != 0.0 && a != 0.0 && (a > 0.0) != (natural > 0.0) &&
        natural == sweep.natural) {
        const double sigma = natural > 0.0 ? 1.0 : -1.0;  // direction of motion
        const double full_release = -a * sigma * kinematics.inverse_jerk;
        const double from_fastest = sigma * (at_zero.displacement - d);
        const double from_released = sigma * (at_natural.displacement - d);
        if (from_fastest < 0.0 && from_released > 0.0) {
            const auto relaxed = [&](double t1, double& duration) {
                double rp = 0.0, rv = v, ra = a;
                integrate(rp, rv, ra, sigma * J, t1);
                double stop = 0.0;
                rp += fastest_stop(rv, ra, kinematics, stop);
                duration = t1 + stop;
                return sigma * (rp - d);
            };
            double ignored = 0.0;
            const auto gap = [&](double t1) { return relaxed(t1, ignored); };
            const double t1 = find_root(gap, 0.0, full_release, from_fastest, from_released,
                                        kEpsilon * kEpsilon * full_release);
            double duration = 0.0;
            relaxed(t1, duration);
            if (std::isfinite(duration)) {
                DurationBranch& branch = plan.branches[static_cast<std::size_t>(plan.branch_count++)];
                branch = DurationBranch{};
                branch.duration_low = branch.duration_high = duration;
                branch.relaxed = true;
                branch.relax_time = t1;
            }
        }
    }
    if (plan.branch_count == 0) return false;
    double shortest = kInfinity;
    for (int i = 0; i < plan.branch_count; ++i) {
        shortest = std::min(shortest, plan.branches[static_cast<std::size_t>(i)].shortest());
    }
    if (!std::isfinite(shortest)) return false;
    plan.shortest_duration = plan.brake_duration + std::max(shortest, 0.0);
    return true;
}

}  // namespace

namespace {

// A lower bound on the time a joint inside its limits, at velocity v and acceleration a, takes
// to come to rest at the distance d. Its velocity towards the target can never exceed that of
// the fastest ramp to the limit velocity (which keeps it able to stay within the limit), nor
// that of the fastest stop ending at the end. So a target at least as far as that ramp and the
// stop from the limit cover takes exactly them and a cruise at the limit. A nearer one takes at
// least the time to turn towards it if the joint moves away (the hardest turn reaches zero
// velocity first, and nearest), then the distance left at the limit velocity plus half the
// fastest stop from it, once it is further than that stop reaches.
double duration_bound(double v, double a, double d, const Limits& limits, const Kinematics& k) {
    const double V = limits.velocity;
    const double sigma = d < 0.0 ? -1.0 : 1.0;
    const Sweep sweep = Sweeper(v, a, limits)(sigma * V);
    const double beyond_sweep = sigma * (d - sweep.displacement);
    if (beyond_sweep >= 0.0) return sweep.duration + beyond_sweep / V;
    double time = 0.0;
    double distance = std::abs(d);
    const double u = sigma * v;  // towards the target
    const double c = sigma * a;
    if (u < 0.0) {
        const double to_limit = std::max((k.acceleration - c) * k.inverse_jerk, 0.0);
        double t = -2.0 * u / (c + std::sqrt(c * c - 2.0 * k.jerk * u));
        double x;
        if (t <= to_limit) {
            x = t * (u + t * (0.5 * c + t * k.jerk / 6.0));
        } else {
            double w = u;
            double b = c;
            x = 0.0;
            integrate(x, w, b, k.jerk, to_limit);
            const double hold = -w * k.inverse_acceleration;
            integrate(x, w, b, 0.0, hold);
            t = to_limit + hold;
        }
        time = t;
        distance -= x;  // x < 0: away from the target
    }
    const double stop = stop_duration(V, k);
    if (distance >= 0.5 * V * stop) time += distance / V + 0.5 * stop;
    return time;
}

}  // namespace

bool plan_dof(double position, double velocity, double acceleration, double target_position,
              const Limits& limits, DofPlan& plan) {
    double braked = 0.0;
    const double natural = velocity + 0.5 * acceleration * std::abs(acceleration) / limits.jerk;
    if (std::abs(velocity) <= limits.velocity && std::abs(natural) <= limits.velocity &&
        std::abs(acceleration) <= limits.acceleration) {
        brake_into_limits(position, velocity, acceleration, target_position, limits, Brake::Release, 0.0, plan, braked);
        return plan_after_brake(plan, braked);
    }
    // From beyond a velocity limit, braking harder can reach a target that needs slowing down
    // sooner than returning to the limit at rest acceleration: the shortest of the braking
    // styles is kept; durations equal to rounding keep the style listed first here (rank).
    // Along the fastest ramp to a velocity within the limits until the joint is inside them:
    // to a stop, which suits targets near where the joint can stop, and to the limit the other
    // way, which suits targets behind it. Landing on the target suits targets the released brake
    // passes and the hard one falls short of. The hard brake is planned first because it
    // is most often the shortest; the others are planned only if their bound (duration_bound) can beat
    // the best so far, or if they start a motion not planned before: different brakes often
    // end in the same state (the fastest stop passes the limit velocity at the hard brake's
    // deceleration), and the same state has the same motion after it.
    struct Candidate {
        Brake style;
        double stop_velocity;
        int rank;
        bool other_side;  // see opposite_excess; the fastest stop (to zero) has no side
    };
    constexpr std::array<Candidate, 7> kCandidates{
        {{Brake::Hard, 0.0, 1, false},
         {Brake::Release, 0.0, 0, false},
         {Brake::Stop, 0.0, 2, false},
         {Brake::Stop, -1.0, 3, false},
         {Brake::Hard, 0.0, 4, true},
         {Brake::Stop, -1.0, 5, true},
         {Brake::Land, 0.0, 6, false}}};
    constexpr double kSame = 1e-12;
    struct BrakeEnd {
        double duration, position, velocity, acceleration;
    };
    std::array<BrakeEnd, kCandidates.size()> planned{};
    int planned_count = 0;
    const auto seen = [&](const DofPlan& braked_plan, double at) {
        const BrakeEnd end{braked_plan.brake_duration, at, braked_plan.velocity, braked_plan.acceleration};
        for (int i = 0; i < planned_count; ++i) {
            const BrakeEnd& other = planned[static_cast<std::size_t>(i)];
            if (std::abs(end.duration - other.duration) <= kSame * (1.0 + end.duration) &&
                std::abs(end.position - other.position) <= kSame * (1.0 + std::abs(end.position)) &&
                std::abs(end.velocity - other.velocity) <= kSame * limits.velocity &&
                std::abs(end.acceleration - other.acceleration) <= kSame * limits.acceleration) {
                return true;
            }
        }
        planned[static_cast<std::size_t>(planned_count++)] = end;
        return false;
    };
    const Kinematics kinematics(limits);
    bool any = false;
    int best_rank = 0;
    double hard_brake_end = 0.0;
    DofPlan other;
    for (const Candidate& candidate : kCandidates) {
        DofPlan& into = any ? other : plan;
        if (!brake_into_limits(position, velocity, acceleration, target_position, limits, candidate.style,
                               candidate.stop_velocity, into, braked, hard_brake_end, candidate.other_side)) {
            continue;
        }
        if (candidate.style == Brake::Hard) hard_brake_end = into.brake_duration;
        if (seen(into, braked)) continue;
        const double tie = kSame * std::max(1.0, plan.shortest_duration);
        // Whether a duration would replace the best one so far.
        const auto beats = [&](double duration) {
            return duration < plan.shortest_duration - tie ||
                   (duration <= plan.shortest_duration + tie && candidate.rank < best_rank);
        };
        if (any && !beats(into.brake_duration +
                          duration_bound(into.velocity, into.acceleration, target_position - braked, limits,
                                         kinematics))) {
            continue;
        }
        if (!plan_after_brake(into, braked) || (any && !beats(into.shortest_duration))) continue;
        if (any) plan = other;
        any = true;
        best_rank = candidate.rank;
    }
    return any;
}

namespace {

bool build_branch_profile(const DofPlan& plan, const DurationBranch* chosen, double t, double tolerance,
                          Profile& profile);

}  // namespace

bool build_profile(const DofPlan& plan, double duration, double tolerance, Profile& profile) {
    const double t = std::max(duration - plan.brake_duration, 0.0);
    // The branch nearest to the duration, not just the first within the tolerance: with very
    // short phases (jerk high against the acceleration) another branch can lie within the
    // tolerance yet end later by a whole phase, which the end of the trajectory would cut off.
    const DurationBranch* chosen = nullptr;
    double nearest = tolerance;
    for (int i = 0; i < plan.branch_count; ++i) {
        const DurationBranch& branch = plan.branches[static_cast<std::size_t>(i)];
        const double miss = std::max({branch.shortest() - t, t - branch.longest(), 0.0});
        if (miss <= nearest && (chosen == nullptr || miss < nearest)) {
            chosen = &branch;
            nearest = miss;
        }
    }
    if (chosen != nullptr) return build_branch_profile(plan, chosen, t, tolerance, profile);
    // A duration between two branches: the joint takes the longest duration below it that a
    // branch holds and rests at its target for the remainder, which keeps every limit. So the
    // joint can take any duration from its shortest on.
    double longest = -kInfinity;
    for (int i = 0; i < plan.branch_count; ++i) {
        const DurationBranch& branch = plan.branches[static_cast<std::size_t>(i)];
        if (branch.shortest() > t) continue;
        const double reached = std::min(branch.longest(), t);
        if (reached > longest) {
            longest = reached;
            chosen = &branch;
        }
    }
    if (chosen == nullptr) return false;
    if (!build_branch_profile(plan, chosen, longest, tolerance, profile)) return false;
    ProfileWriter::add(profile, t - longest, 0.0);
    return ProfileWriter::finite(profile);
}

namespace {

bool build_branch_profile(const DofPlan& plan, const DurationBranch* chosen, double t, double tolerance,
                          Profile& profile) {

    const Kinematics kinematics(plan.limits);
    if (chosen->relaxed) {
        ProfileWriter::start(profile, plan.start_position, plan.start_velocity, plan.start_acceleration,
                             plan.target_position);
        for (int i = 0; i < plan.brake_phase_count; ++i) {
            ProfileWriter::add(profile, plan.brake_phase_duration[static_cast<std::size_t>(i)],
                               plan.brake_phase_jerk[static_cast<std::size_t>(i)]);
        }
        if (plan.brake_phase_count > 0) ProfileWriter::settle(profile, plan.velocity, plan.acceleration);
        double p = 0.0, v = plan.velocity, a = plan.acceleration;
        const double ease = a > 0.0 ? -kinematics.jerk : kinematics.jerk;
        integrate(p, v, a, ease, chosen->relax_time);
        ProfileWriter::add(profile, chosen->relax_time, ease);
        const Ramp stop = velocity_ramp(v, a, 0.0, kinematics);
        ProfileWriter::add(profile, stop.t1, stop.jerk);
        ProfileWriter::add(profile, stop.t2, 0.0);
        ProfileWriter::add(profile, stop.t3, -stop.jerk);
        ProfileWriter::settle(profile, 0.0, 0.0);
        return ProfileWriter::finite(profile);
    }
    const Sweeper sweep(plan.velocity, plan.acceleration, plan.limits);
    const double d = plan.distance;
    double vp = 0.0;
    Sweep at = chosen->sweep_low;
    if (chosen->wait) {
        vp = 0.0;
    } else if (std::abs(t - chosen->duration_low) <= tolerance &&
               std::abs(t - chosen->duration_low) <= std::abs(t - chosen->duration_high)) {
        vp = chosen->velocity_low;
    } else if (std::abs(t - chosen->duration_high) <= tolerance) {
        vp = chosen->velocity_high;
        at = chosen->sweep_high;
    } else {
        // Cruise velocity whose ramp, cruise for the time left and stop cover the distance.
        const auto gap = [d, t](double x, const Sweep& s) { return s.displacement - d + x * (t - s.duration); };
        const auto g = remembering(sweep, gap);
        const double g_low = gap(chosen->velocity_low, chosen->sweep_low);
        const double g_high = gap(chosen->velocity_high, chosen->sweep_high);
        // From rest the cruise velocity is known in closed form (see rest_cruise_speeds); a
        // root that fits the branch, refined by one Newton step, spares the search below.
        double direct = kInfinity;
        if (plan.velocity == 0.0 && plan.acceleration == 0.0 && d != 0.0) {
            const double sign = d > 0.0 ? 1.0 : -1.0;
            const double low = std::min(chosen->velocity_low, chosen->velocity_high);
            const double high = std::max(chosen->velocity_low, chosen->velocity_high);
            std::array<double, 3> speeds{};
            const int count = rest_cruise_speeds(t, sign * d, kinematics, speeds);
            for (int i = 0; i < count && !std::isfinite(direct); ++i) {
                const double speed = speeds[static_cast<std::size_t>(i)];
                double x = sign * speed;
                if (x < low || x > high) continue;
                // The gap is vp (t - T(vp)) - d, and d gap / d vp = t - T(vp) - |vp| T'(vp), T the
                // stop's duration.
                const double slope = speed * kinematics.jerk >= kinematics.acceleration_squared
                                         ? t - 2.0 * speed * kinematics.inverse_acceleration -
                                               kinematics.acceleration * kinematics.inverse_jerk
                                         : t - 3.0 * std::sqrt(speed * kinematics.inverse_jerk);
                if (slope != 0.0) x -= (x * (t - stop_duration(speed, kinematics)) - d) / slope;
                if (x < low || x > high) continue;
                const Sweep refined = sweep(x);
                if (std::abs(gap(x, refined)) <= 1e-12 * (std::abs(d) + 1.0)) {
                    direct = x;
                    at = refined;
                }
            }
        }
        if (std::isfinite(direct)) {
            vp = direct;
        } else if ((g_low <= 0.0) != (g_high <= 0.0) || g_low == 0.0 || g_high == 0.0) {
            const auto gap_and_slope = [&](double x, double& slope) {
                const double value = g(x);
                const SweepRates rates = sweep_rates(sweep, x, x >= sweep.natural ? 1.0 : -1.0);
                slope = rates.displacement + (t - g.last.duration) - x * rates.duration;
                return value;
            };
            vp = find_root_newton(gap_and_slope, chosen->velocity_low, chosen->velocity_high, g_low, g_high,
                                  kEpsilon * kEpsilon * kinematics.velocity);
            at = g.at(vp);
            if (vp == chosen->velocity_high) at = chosen->sweep_high;
            if (vp == chosen->velocity_low) at = chosen->sweep_low;
        } else {
            // Only a duration within the tolerance outside the branch gets here.
            vp = std::abs(t - chosen->duration_low) < std::abs(t - chosen->duration_high)
                     ? chosen->velocity_low
                     : chosen->velocity_high;
            at = vp == chosen->velocity_low ? chosen->sweep_low : chosen->sweep_high;
        }
    }
    if (!std::isfinite(vp)) return false;
    const double cruise = std::max(t - at.duration, 0.0);

    ProfileWriter::start(profile, plan.start_position, plan.start_velocity, plan.start_acceleration,
                         plan.target_position);
    for (int i = 0; i < plan.brake_phase_count; ++i) {
        ProfileWriter::add(profile, plan.brake_phase_duration[static_cast<std::size_t>(i)],
                           plan.brake_phase_jerk[static_cast<std::size_t>(i)]);
    }
    if (plan.brake_phase_count > 0) ProfileWriter::settle(profile, plan.velocity, plan.acceleration);
    const Ramp up = velocity_ramp(plan.velocity, plan.acceleration, vp, kinematics);
    ProfileWriter::add(profile, up.t1, up.jerk);
    ProfileWriter::add(profile, up.t2, 0.0);
    ProfileWriter::add(profile, up.t3, -up.jerk);
    ProfileWriter::settle(profile, vp, 0.0);
    ProfileWriter::add(profile, cruise, 0.0);
    const Ramp down = velocity_ramp(vp, 0.0, 0.0, kinematics);
    ProfileWriter::add(profile, down.t1, down.jerk);
    ProfileWriter::add(profile, down.t2, 0.0);
    ProfileWriter::add(profile, down.t3, -down.jerk);
    ProfileWriter::settle(profile, 0.0, 0.0);
    // Limits at the edge of the floating-point range could still overflow somewhere.
    return ProfileWriter::finite(profile);
}

}  // namespace

}  // namespace tarvelkin::otg::detail
