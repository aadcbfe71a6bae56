#include "tarvelkin/otg/dof_brake.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "tarvelkin/otg/dof_kinematics.hpp"

namespace tarvelkin::otg::detail {

namespace {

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


// The joint's state along its brake, whose phases go into the plan.
struct Braking {
    DofPlan& plan;
    double p;
    double v;
    double a;

    void phase(double duration, double jerk) {
        if (!(duration > 0.0)) return;
        const auto k = static_cast<std::size_t>(plan.brake_phase_count++);
        plan.brake_phase_duration[k] = duration;
        plan.brake_phase_jerk[k] = jerk;
        plan.brake_duration += duration;
        integrate(p, v, a, jerk, duration);
    }
};

// The Stop brake of a joint beyond its limits (see brake_into_limits). False where the ramp
// leaves it outside.
bool stop_brake(Braking& state, const Kinematics& kinematics, double natural_after_brake, double stop_velocity,
                double guess, bool other_side) {
    const double V = kinematics.velocity;
    const double& v = state.v;
    const double& a = state.a;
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
        state.phase(std::min(inside, times[k]), jerks[k]);
        inside -= times[k];
    }
    return true;
}

// The Hard and Land brakes of a joint beyond its limits (see brake_into_limits). False where
// they do not apply.
bool hard_brake(Braking& state, const Kinematics& kinematics, Brake style, double natural_after_brake,
                double target_position, bool other_side) {
    const double V = kinematics.velocity;
    const double A = kinematics.acceleration;
    const double J = kinematics.jerk;
    const double& p = state.p;
    double& v = state.v;
    double& a = state.a;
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
        to_limit(b_end, [&](double t, double jerk) { state.phase(t, jerk); });
        a = -sigma * b_end;
    } else if (end_squared >= 0.0 && b_end >= b) {
        const double end = std::sqrt(end_squared);
        state.phase((end - b) * kinematics.inverse_jerk, -sigma * J);
        a = -sigma * end;
    } else {
        return false;
    }
    v = sigma * V;
    a = std::clamp(a, -A, A);
    const double natural_after_hold = kinematics.natural(v, a);
    if (natural_after_hold > V * (1.0 + 1e-12) || natural_after_hold < -V * (1.0 + 1e-12)) return false;
    return true;
}

}  // namespace

bool brake_into_limits(double position, double velocity, double acceleration, double target_position,
                       const Limits& limits, Brake style, double stop_velocity, DofPlan& plan,
                       double& braked_position, double guess, bool other_side) {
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

    Braking state{plan, position, velocity, acceleration};
    double& p = state.p;
    double& v = state.v;
    double& a = state.a;

    // Brake back into the limits: an acceleration beyond its limit is ramped back to it, then a
    // velocity that is beyond its limit, or will be whatever the jerk does, is brought back.
    if (a > A) {
        state.phase((a - A) / J, -J);
        a = A;
    } else if (a < -A) {
        state.phase((-A - a) / J, J);
        a = -A;
    }
    const double natural_after_brake = kinematics.natural(v, a);
    const bool beyond = natural_after_brake > V || natural_after_brake < -V || v > V || v < -V;
    if (other_side && !opposite_excess(v, natural_after_brake, V)) return false;
    if (style == Brake::Stop) {
        if (!beyond || !stop_brake(state, kinematics, natural_after_brake, stop_velocity, guess, other_side)) {
            return false;
        }
    } else if (style == Brake::Hard || style == Brake::Land) {
        if (!beyond || !hard_brake(state, kinematics, style, natural_after_brake, target_position, other_side)) {
            return false;
        }
    } else if (natural_after_brake > V || natural_after_brake < -V) {
        const double vt = natural_after_brake > V ? V : -V;
        const Ramp ramp = velocity_ramp(v, a, vt, kinematics);
        state.phase(ramp.t1, ramp.jerk);
        state.phase(ramp.t2, 0.0);
        state.phase(ramp.t3, -ramp.jerk);
        v = vt;
        a = 0.0;
    } else if (v > V) {
        // Falling back into the limits: ramp the acceleration towards zero until v = V.
        const double excess = v - V;
        const double t = 2.0 * excess / (-a + std::sqrt(std::max(a * a - 2.0 * J * excess, 0.0)));
        state.phase(t, J);
        v = V;
    } else if (v < -V) {
        const double excess = -V - v;
        const double t = 2.0 * excess / (a + std::sqrt(std::max(a * a - 2.0 * J * excess, 0.0)));
        state.phase(t, -J);
        v = -V;
    }
    a = std::clamp(a, -A, A);
    plan.velocity = v;
    plan.acceleration = a;
    braked_position = p;
    return true;
}

}  // namespace tarvelkin::otg::detail
