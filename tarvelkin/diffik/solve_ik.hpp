// One differential-IK step: a single quadratic program over the displacement dq of all velocity
// coordinates of the configuration's model (the active joints of a reduced model), returned as the
// velocity dq / dt.
//
//   minimise   sum over tasks of  1/2 || diag(cost) (J dq + gain e) ||^2
//                                + 1/2 lm_damping ||diag(cost) e||^2 ||dq||^2        (tasks.hpp)
//              + 1/2 dq' diag(damping) dq
//              + 1/2 r ||dq||^2,  r = sum of the barriers' regularisations          (barriers.hpp)
//   subject to
//     position limits   lower + b <= q + dq <= upper - b, with b the configuration's limit safety
//                       buffer (both bounds at the middle of the range when the range is narrower
//                       than 2b); a joint already inside the buffer is not pushed out of it in
//                       one jump, it may only stay or move back: the bound on that side is dq = 0;
//     velocity limits   |dq_i| <= velocityLimit_i dt (the model's URDF limits; infinite ones are
//                       left out);
//     barrier rows      -dh/dq dq <= gain dt h  for every row of every barrier.
//
// The box always contains dq = 0, so only the barrier rows can make a problem infeasible (a pair
// already closer than d_min that the limits do not let separate fast enough).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/diffik/barriers.hpp"
#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/diffik/errors.hpp"
#include "tarvelkin/diffik/tasks.hpp"

namespace tarvelkin::diffik {

// Names of the quadratic-program back-ends that solve_ik accepts ("quadprog").
std::vector<std::string> available_solvers();

// The velocity (nv entries) of one step of `dt` seconds toward the tasks' targets.
// `damping` holds one non-negative weight per velocity coordinate.
// Throws NoSolutionError when the problem is infeasible, not strictly convex, or has non-finite
// data (targets, configuration, damping); InvalidArgumentError for an unknown solver name, a
// non-positive or non-finite dt, a damping vector of the wrong size, a task without target, or a
// barrier that needs a collision model the configuration lacks.
// Each thread reuses its own workspace, so repeated steps of the same sizes allocate little
// beyond the returned vector.
Eigen::VectorXd solve_ik(const Configuration& configuration, const std::vector<std::shared_ptr<Task>>& tasks, double dt,
                         const std::string& solver, const Eigen::VectorXd& damping,
                         const std::vector<std::shared_ptr<Barrier>>& barriers = {});

}  // namespace tarvelkin::diffik
