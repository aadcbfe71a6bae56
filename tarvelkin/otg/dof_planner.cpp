#include "tarvelkin/otg/dof_planner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "tarvelkin/otg/dof_brake.hpp"
#include "tarvelkin/otg/dof_kinematics.hpp"

namespace tarvelkin::otg::detail {

namespace {

// A target this close (relative to the positions involved) to where the joint comes to rest
// anyway counts as that point: the joint stops there and may wait.
constexpr double kRestTolerance = 1e-12;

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

// The sweep's end states at the cruise velocities that split D(vp) into monotone pieces: the
// limits, zero and the natural velocity (clamped to the limits), and D - d there.
struct SweepEnds {
    double natural;
    double lo;  // the lower of zero and the natural velocity
    double hi;
    Sweep at_positive;
    Sweep at_negative;
    Sweep at_zero;
    Sweep at_natural;
    bool zero_is_root;
    double f_negative;
    double f_positive;
    double f_zero;
    double f_lo;
    double f_hi;
};

SweepEnds sweep_ends(const Sweeper& sweep, bool at_rest, double V, double d, double scale) {
    const double natural = std::clamp(sweep.natural, -V, V);
    const double lo = std::min(natural, 0.0);
    const double hi = std::max(natural, 0.0);
    const Sweep at_positive = sweep(V);
    // From rest the sweeps to -V and V mirror each other exactly.
    const Sweep at_negative = at_rest ? Sweep{at_positive.duration, -at_positive.displacement} : sweep(-V);
    const Sweep at_zero = sweep(0.0);
    const Sweep at_natural = natural == 0.0 ? at_zero : sweep(natural);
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
    return {natural, lo, hi, at_positive, at_negative, at_zero, at_natural, zero_is_root,
            f_negative, f_positive, f_zero, f_lo, f_hi};
}

constexpr int kMaxRoots = 4;

// Roots of D(vp) = d, in increasing order, and the sweeps to them.
struct Roots {
    std::array<double, kMaxRoots> x{};
    std::array<Sweep, kMaxRoots> sweeps{};
    int count = 0;
};

// Roots within x_tolerance of the one before are that root.
Roots find_roots(const Sweeper& sweep, const SweepEnds& ends, bool at_rest, double d, double x_tolerance,
                 const Kinematics& kinematics) {
    const double V = kinematics.velocity;
    const double v = sweep.velocity;
    const auto f = remembering(sweep, [d](double, const Sweep& s) { return s.displacement - d; });
    // The solver works to the last bit of the root.
    const double solver_tolerance = kEpsilon * kEpsilon * V;
    Roots roots;
    const auto add_root = [&](double x) {
        if (roots.count > 0 && x - roots.x[static_cast<std::size_t>(roots.count - 1)] <= 2.0 * x_tolerance) return;
        if (roots.count < kMaxRoots) {
            roots.x[static_cast<std::size_t>(roots.count)] = x;
            roots.sweeps[static_cast<std::size_t>(roots.count)] = f.at(x);
            ++roots.count;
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
    if (ends.lo > -V) bracket(-V, ends.f_negative, ends.lo, ends.f_lo);
    if (ends.hi > ends.lo) {
        // Between the natural velocity and zero, sigma * D first falls, then rises.
        const double sigma = ends.natural < 0.0 ? 1.0 : -1.0;
        const double g_lo = sigma * ends.f_lo;
        const double g_hi = sigma * ends.f_hi;
        if (g_lo >= 0.0 && g_hi >= 0.0 && (g_lo > 0.0 || g_hi > 0.0)) {
            // Both ends on the same side: two roots around the extremum, or none. The velocity
            // keeps within [min(v, natural), max(v, natural)] and the duration below
            // T(0) + T(natural), which bounds D.
            const double extreme = sigma > 0.0 ? std::min(v, ends.natural) : std::max(v, ends.natural);
            const double bound = extreme * (ends.at_zero.duration + ends.at_natural.duration);
            double x = 0.0;
            double gx = 0.0;
            if (g_lo == 0.0) add_root(ends.lo);
            if (sigma * (bound - d) <= 0.0 && lowest_point(sweep, sigma, ends.lo, ends.hi, x) &&
                (gx = sigma * f(x)) < 0.0) {
                bracket(ends.lo, ends.f_lo, x, sigma * gx);
                bracket(x, sigma * gx, ends.hi, ends.f_hi);
            } else if (g_hi == 0.0) {
                add_root(ends.hi);
            }
        } else {
            bracket(ends.lo, ends.f_lo, ends.hi, ends.f_hi);
        }
    }
    if (V > ends.hi) bracket(ends.hi, ends.f_hi, V, ends.f_positive);
    return roots;
}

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

struct Points {
    std::array<Point, 3 + kMaxRoots> list{};
    int count = 0;
};

Points split_points(const SweepEnds& ends, const Roots& roots, double V, double x_tolerance) {
    Points points;
    const auto push = [&](const Point& point) { points.list[static_cast<std::size_t>(points.count++)] = point; };
    push({-V, ends.f_negative, ends.at_negative, ends.f_negative == 0.0, true});
    bool zero_pushed = false;
    for (int i = 0; i < roots.count; ++i) {
        const double x = roots.x[static_cast<std::size_t>(i)];
        if (!zero_pushed && x >= 0.0) {
            push({0.0, ends.f_zero, ends.at_zero, ends.zero_is_root, false});
            zero_pushed = true;
            if (x == 0.0) continue;
        }
        if (x - (-V) <= x_tolerance) {
            points.list[0].root = true;
            points.list[0].f = 0.0;
            continue;
        }
        if (V - x <= x_tolerance) continue;  // marked on +V below
        push({x, 0.0, roots.sweeps[static_cast<std::size_t>(i)], true, false});
    }
    if (!zero_pushed) push({0.0, ends.f_zero, ends.at_zero, ends.zero_is_root, false});
    const bool root_at_positive =
        ends.f_positive == 0.0 ||
        (roots.count > 0 && V - roots.x[static_cast<std::size_t>(roots.count - 1)] <= x_tolerance);
    push({V, root_at_positive ? 0.0 : ends.f_positive, ends.at_positive, root_at_positive, true});
    return points;
}

// The branches between split points where the cruise time is feasible, the roots reachable on
// their own, and the wait at a target the joint reaches at rest anyway.
void add_branches(DofPlan& plan, const Sweeper& sweep, const SweepEnds& ends, const Points& points, double d) {
    const auto end_duration = [&](const Point& point) {
        if (point.limit) return point.sweep.duration + (d - point.sweep.displacement) / point.velocity;
        if (point.root) return point.sweep.duration;
        return kInfinity;  // zero cruise velocity away from the rest point
    };
    for (int i = 0; i + 1 < points.count; ++i) {
        const Point& low = points.list[static_cast<std::size_t>(i)];
        const Point& high = points.list[static_cast<std::size_t>(i + 1)];
        if (!(high.velocity > low.velocity)) continue;
        if (ends.zero_is_root && (low.velocity == 0.0 || high.velocity == 0.0)) continue;
        const bool positive = low.velocity >= 0.0;
        double inside;
        if (!low.root) {
            inside = low.f;
        } else if (!high.root) {
            inside = high.f;
        } else {
            inside = sweep(0.5 * (low.velocity + high.velocity)).displacement - d;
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
    for (int i = 1; i + 1 < points.count; ++i) {
        const Point& point = points.list[static_cast<std::size_t>(i)];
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
    if (ends.zero_is_root && plan.branch_count < DofPlan::kMaxBranches) {
        DurationBranch& branch = plan.branches[static_cast<std::size_t>(plan.branch_count++)];
        branch.velocity_low = branch.velocity_high = 0.0;
        branch.duration_low = ends.at_zero.duration;
        branch.duration_high = kInfinity;
        branch.sweep_low = branch.sweep_high = ends.at_zero;
        branch.wait = true;
    }
}

// A decelerating joint whose target lies between the fastest brake's stop (vp = 0) and the
// stop after releasing the brake (vp = natural): easing the brake for a while, then braking
// as fast as possible, gets there with the velocity never turning back, and sooner than any
// motion that returns to zero acceleration in between.
void add_relaxed_branch(DofPlan& plan, const Sweeper& sweep, const SweepEnds& ends, double d,
                        const Kinematics& kinematics) {
    const double J = kinematics.jerk;
    const double v = sweep.velocity;
    const double a = sweep.acceleration;
    if (plan.branch_count < DofPlan::kMaxBranches && ends.natural != 0.0 && a != 0.0 &&
        (a > 0.0) != (ends.natural > 0.0) && ends.natural == sweep.natural) {
        const double sigma = ends.natural > 0.0 ? 1.0 : -1.0;  // direction of motion
        const double full_release = -a * sigma * kinematics.inverse_jerk;
        const double from_fastest = sigma * (ends.at_zero.displacement - d);
        const double from_released = sigma * (ends.at_natural.displacement - d);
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
}

// The motion after the plan's brake, which left the joint at position p: its branches of
// durations and its shortest duration. False if no motion could be found.
bool plan_after_brake(DofPlan& plan, double p) {
    const Limits& limits = plan.limits;
    const double V = limits.velocity;
    const Kinematics kinematics(limits);
    const double target_position = plan.target_position;
    const double v = plan.velocity;
    const double a = plan.acceleration;
    plan.branch_count = 0;
    const double d = target_position - p;
    plan.distance = d;

    const Sweeper sweep(v, a, limits);
    const bool at_rest = v == 0.0 && a == 0.0;
    const double scale = 1.0 + std::abs(target_position) + std::abs(p) + std::abs(d);
    const SweepEnds ends = sweep_ends(sweep, at_rest, V, d, scale);
    // Roots closer than this are one; the solver itself works to the last bit of the root.
    const double x_tolerance = 4.0 * kEpsilon * V;
    const Roots roots = find_roots(sweep, ends, at_rest, d, x_tolerance, kinematics);
    add_branches(plan, sweep, ends, split_points(ends, roots, V, x_tolerance), d);
    add_relaxed_branch(plan, sweep, ends, d, kinematics);
    if (plan.branch_count == 0) return false;
    double shortest = kInfinity;
    for (int i = 0; i < plan.branch_count; ++i) {
        shortest = std::min(shortest, plan.branches[static_cast<std::size_t>(i)].shortest());
    }
    if (!std::isfinite(shortest)) return false;
    plan.shortest_duration = plan.brake_duration + std::max(shortest, 0.0);
    return true;
}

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

}  // namespace tarvelkin::otg::detail
