// Limits checked from a timing's output alone: the grid and its path velocities (sdot), with the
// path velocity squared linear in s between gridpoints (constant path acceleration), evaluated on
// the independently built spline at 11 points in every grid interval (ends included) and at many
// points spread evenly over the whole path; or the sampled joint velocities and accelerations a
// trajectory processor returned.
#pragma once

#include <algorithm>

#include "tests/toppra/reference/phase_plane_reference.hpp"

namespace tarvelkin::toppra::reference {

struct LimitRatios {
    double velocity = 0;      // max |q_j'| sdot / v_j
    double acceleration = 0;  // max |q_j' sddot + q_j'' sdot^2| / a_j
    double worst() const { return std::max(velocity, acceleration); }
};

LimitRatios dense_limit_ratios(const ReferenceSpline& path, const Eigen::VectorXd& grid,
                               const Eigen::VectorXd& path_velocities, const Limits& limits, int per_interval = 11,
                               int uniform = 4000);

// `velocities`, `accelerations`: n x dof samples.
LimitRatios sampled_limit_ratios(const Eigen::MatrixXd& velocities, const Eigen::MatrixXd& accelerations,
                                 const Limits& limits);

}  // namespace tarvelkin::toppra::reference
