// Planning of one joint's jerk-limited motion to rest at a target, for the generator's own use:
// the shortest duration, the branches of durations the joint can take without resting at the
// target before the end, and the profile of a given duration.
//
// The motion is: an optional brake back into the limits, then a time-optimal change of velocity
// to a cruise velocity vp (ending with zero acceleration), a cruise at vp, and a time-optimal
// stop. Everything follows from vp: D(vp) and T(vp), the displacement and duration without
// cruise, fix the cruise time (d - D(vp)) / vp. D is increasing except between the velocity the
// joint reaches by only ramping its acceleration to zero (vn) and zero, where it has one
// interior extremum, so D(vp) = d has up to three roots and the durations a joint can take may
// have gaps between separate branches (a joint then arrives early and rests at its target). A
// decelerating joint has one more way to stop, not of that form (the relaxed brake of
// DurationBranch).
//
// A velocity beyond its limit is braked in whichever way gives the shortest motion: back to the
// limit at zero acceleration, as hard as possible to the limit with the hardest braking
// acceleration from which the joint can still settle, or along the fastest ramp to a stop or to
// the limit the other way until the joint is inside its limits. A target between where the
// joint stops after the hard brake and after the released one is reached sooner by braking to
// the limit with the end deceleration from which the fastest stop ends right at the target.
#pragma once

#include <algorithm>
#include <array>

#include "tarvelkin/otg/profile.hpp"

namespace tarvelkin::otg::detail {

struct Limits {
    double velocity = 0.0;
    double acceleration = 0.0;
    double jerk = 0.0;
};

// Duration and displacement of the ramp to a cruise velocity and the stop, without cruise.
struct Sweep {
    double duration = 0.0;
    double displacement = 0.0;
};

// Cruise velocities between two ends over which every duration between the ends' durations is
// reachable (the duration is continuous in the cruise velocity). An end at zero cruise velocity
// has an infinite duration. A waiting branch stops at the target and waits there.
struct DurationBranch {
    double velocity_low = 0.0;
    double velocity_high = 0.0;
    double duration_low = 0.0;
    double duration_high = 0.0;
    Sweep sweep_low;
    Sweep sweep_high;
    bool wait = false;
    // A relaxed brake (durations low = high): the braking acceleration is first eased towards
    // zero for relax_time, then the fastest stop follows. It reaches targets between where the
    // fastest brake and the fully released one stop, without the velocity ever turning back.
    bool relaxed = false;
    double relax_time = 0.0;

    double shortest() const { return std::min(duration_low, duration_high); }
    double longest() const { return std::max(duration_low, duration_high); }
};

struct DofPlan {
    static constexpr int kMaxBrakePhases = 4;
    static constexpr int kMaxBranches = 8;

    Limits limits;
    double start_position = 0.0;
    double start_velocity = 0.0;
    double start_acceleration = 0.0;
    double target_position = 0.0;

    int brake_phase_count = 0;
    std::array<double, kMaxBrakePhases> brake_phase_duration{};
    std::array<double, kMaxBrakePhases> brake_phase_jerk{};
    double brake_duration = 0.0;
    // State after the brake, and the distance left to the target from there.
    double velocity = 0.0;
    double acceleration = 0.0;
    double distance = 0.0;

    int branch_count = 0;
    std::array<DurationBranch, kMaxBranches> branches{};
    double shortest_duration = 0.0;  // brake included
};

// Plans one joint. False if no motion could be found.
bool plan_dof(double position, double velocity, double acceleration, double target_position,
              const Limits& limits, DofPlan& plan);

// The joint's profile of the total duration, which is at least the shortest one: a duration
// between branches ends with a rest at the target. False on a numerical failure.
bool build_profile(const DofPlan& plan, double duration, double tolerance, Profile& profile);

}  // namespace tarvelkin::otg::detail
