// Gaussian smoothing of a waypoint array whose rows are one control period apart: each joint's
// positions are low-pass filtered over time, and velocities follow by finite differences. The
// path keeps its timing and its ends: it starts and ends at rest on its first and last waypoints,
// with the filter's lead-in and lead-out added as rows before and after it. Averaging can cut a
// corner of a free path through the robot, so a smoothed motion is handed back only when it is
// free of self-collision.
#pragma once

#include <memory>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

namespace tarvelkin {

class GaussianTrajectorySmoothing : public BaseTrajectory {
public:
    // Copies sigma_time and control_frequency from the record; the kernel width in rows is their
    // product. Nothing is validated here.
    GaussianTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<GaussianTrajectorySmoothingConfig> config);

    using BaseTrajectory::process_trajectory;
    // Result keys "method" ("gaussian"), "positions" and "velocities", (N + 2 * rest) x dof each,
    // rest = int(4 * sigma_samples + 0.5) + 1 (see _apply_gaussian_smoothing). A kernel narrower
    // than half a row (or sigma_time <= 0) leaves the N positions as they are, with a warning.
    // InvalidArgumentError for a control frequency that is not a positive finite number.
    // Before smoothing, RuntimeError "The waypoints collide at ..." naming the waypoints' first
    // colliding row (or step between rows) and pair; after it, RuntimeError "Gaussian smoothing
    // would make the motion collide at ..." when the smoothed motion of free waypoints meets a
    // self-collision (both tested as motion_collision.hpp does).
    // Options are ignored: the configured control frequency sets the time step.
    TimedTrajectory process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) override;

    int arm_dof() const { return arm_dof_; }
    double sigma_time() const { return sigma_time_; }
    double control_frequency() const { return control_frequency_; }
    double sigma_samples() const { return sigma_samples_; }

protected:
    // The path held at rest at its first and last waypoints for `rest` rows on each side, each joint
    // column of that filtered over time (nearest-edge extension), into a new array. Rows rest ..
    // rest + N - 1 are the plain filter of the path; the first two and the last two rows are the
    // end waypoints, so the motion starts and ends there at rest. Being the filter's own response,
    // the added rows never move a joint faster than the waypoints' steepest step, and a joint that
    // moves one way no faster than the plain filter does.
    Eigen::MatrixXd _apply_gaussian_smoothing(const Eigen::MatrixXd& positions) const;
    // Forward difference at the first row, central inside, backward at the last; zeros below two rows.
    static Eigen::MatrixXd _compute_velocities(const Eigen::MatrixXd& positions, double dt);

private:
    int arm_dof_ = 0;
    double sigma_time_ = 0.0;
    double control_frequency_ = 0.0;
    double sigma_samples_ = 0.0;
};

}  // namespace tarvelkin
