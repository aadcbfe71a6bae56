// Gaussian smoothing of a waypoint array whose rows are one control period apart: each joint's
// positions are low-pass filtered over time, and velocities follow by finite differences. The
// path keeps its row count, its timing and its ends; only the jerkiness goes.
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
    // Result keys "method" ("gaussian"), "positions" and "velocities", N x dof each. A kernel
    // narrower than half a row (or sigma_time <= 0) leaves the positions as they are, with a
    // warning. InvalidArgumentError for a control frequency that is not a positive finite number.
    // Options are ignored: the configured control frequency sets the time step.
    TrajectoryResult process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) override;

    int arm_dof() const { return arm_dof_; }
    double sigma_time() const { return sigma_time_; }
    double control_frequency() const { return control_frequency_; }
    double sigma_samples() const { return sigma_samples_; }

protected:
    // Each joint column filtered over time (nearest-edge extension), into a new array, then
    // corrected near its ends so the first and last rows are the first and last waypoints and, from
    // four rows on, the rows next to them equal them (the motion starts and ends at rest). The
    // correction fades out within three kernel widths of each end.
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
