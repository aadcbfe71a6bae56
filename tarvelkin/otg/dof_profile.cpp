#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "tarvelkin/otg/dof_kinematics.hpp"
#include "tarvelkin/otg/dof_planner.hpp"
#include "tarvelkin/otg/profile.hpp"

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

// The profile's start and the plan's brake, with which every motion after the brake begins.
void start_after_brake(const DofPlan& plan, Profile& profile) {
    ProfileWriter::start(profile, plan.start_position, plan.start_velocity, plan.start_acceleration,
                         plan.target_position);
    for (int i = 0; i < plan.brake_phase_count; ++i) {
        ProfileWriter::add(profile, plan.brake_phase_duration[static_cast<std::size_t>(i)],
                           plan.brake_phase_jerk[static_cast<std::size_t>(i)]);
    }
    if (plan.brake_phase_count > 0) ProfileWriter::settle(profile, plan.velocity, plan.acceleration);
}

void add_ramp(Profile& profile, const Ramp& ramp) {
    ProfileWriter::add(profile, ramp.t1, ramp.jerk);
    ProfileWriter::add(profile, ramp.t2, 0.0);
    ProfileWriter::add(profile, ramp.t3, -ramp.jerk);
}

// The relaxed brake of DurationBranch: eased for the branch's relax_time, then the fastest stop.
bool relaxed_profile(const DofPlan& plan, const DurationBranch& chosen, const Kinematics& kinematics,
                     Profile& profile) {
    start_after_brake(plan, profile);
    double p = 0.0, v = plan.velocity, a = plan.acceleration;
    const double ease = a > 0.0 ? -kinematics.jerk : kinematics.jerk;
    integrate(p, v, a, ease, chosen.relax_time);
    ProfileWriter::add(profile, chosen.relax_time, ease);
    add_ramp(profile, velocity_ramp(v, a, 0.0, kinematics));
    ProfileWriter::settle(profile, 0.0, 0.0);
    return ProfileWriter::finite(profile);
}

// The cruise velocity with which the motion after the brake takes the time t on the chosen
// branch; `at` is set to the sweep to it.
double cruise_velocity(const DofPlan& plan, const DurationBranch* chosen, double t, double tolerance,
                       const Kinematics& kinematics, Sweep& at) {
    const Sweeper sweep(plan.velocity, plan.acceleration, plan.limits);
    const double d = plan.distance;
    double vp = 0.0;
    at = chosen->sweep_low;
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
    return vp;
}

bool build_branch_profile(const DofPlan& plan, const DurationBranch* chosen, double t, double tolerance,
                          Profile& profile) {
    const Kinematics kinematics(plan.limits);
    if (chosen->relaxed) return relaxed_profile(plan, *chosen, kinematics, profile);
    Sweep at;
    const double vp = cruise_velocity(plan, chosen, t, tolerance, kinematics, at);
    if (!std::isfinite(vp)) return false;
    const double cruise = std::max(t - at.duration, 0.0);

    start_after_brake(plan, profile);
    add_ramp(profile, velocity_ramp(plan.velocity, plan.acceleration, vp, kinematics));
    ProfileWriter::settle(profile, vp, 0.0);
    ProfileWriter::add(profile, cruise, 0.0);
    add_ramp(profile, velocity_ramp(vp, 0.0, 0.0, kinematics));
    ProfileWriter::settle(profile, 0.0, 0.0);
    // Limits at the edge of the floating-point range could still overflow somewhere.
    return ProfileWriter::finite(profile);
}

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

}  // namespace tarvelkin::otg::detail
