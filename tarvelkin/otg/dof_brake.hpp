// The brake that takes a joint from beyond its limits back inside them, the first stage of its
// plan.
#pragma once

#include "tarvelkin/otg/dof_planner.hpp"

namespace tarvelkin::otg::detail {

// How a velocity beyond its limit is brought back: to the limit at rest acceleration; as hard as
// the joint can afford until the velocity is back at the limit, keeping a braking acceleration;
// or along the fastest ramp to a velocity within the limits (the fraction `stop_velocity` of the
// limit in the direction of motion: 0 is the fastest stop, -1 turns back) until the joint is
// first inside its limits and able to stay there.
// Land is the hard brake's shape with the end deceleration from which the fastest stop ends
// right at the target, for a target between where the released and the hardest ends let the
// joint stop.
enum class Brake { Release, Hard, Stop, Land };

// The start of one joint's plan and its brake back into the limits of the given style: the brake
// phases, and the velocity and acceleration after them; the position there is returned in
// `braked_position`. False when a brake other than Release does not apply (nothing to brake, or a
// state it leaves outside the limits). `guess` is a likely first moment inside for the Stop
// brake (where the hard brake ends: the fastest stop often passes the limit velocity there).
bool brake_into_limits(double position, double velocity, double acceleration, double target_position,
                       const Limits& limits, Brake style, double stop_velocity, DofPlan& plan,
                       double& braked_position, double guess = 0.0, bool other_side = false);

}  // namespace tarvelkin::otg::detail
