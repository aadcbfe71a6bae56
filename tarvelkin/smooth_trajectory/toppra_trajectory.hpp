// Time-optimal path parametrisation of a waypoint array: a spline through the waypoints, timed
// by reachability analysis within per-joint velocity and acceleration limits (or stretched to a
// configured duration), starting and ending at rest, and sampled at a control frequency.
#pragma once

#include <memory>
#include <optional>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

namespace tarvelkin {

class TOPPRATrajectoryGenerator : public BaseTrajectory {
public:
    static constexpr double kDefaultControlFrequency = 100.0;

    // Copies duration and verbose, reads the model's velocity limits once and applies the record's
    // one acceleration limit to every joint; sets the parametrisation's log level ("INFO" when
    // verbose, else "WARNING"; process-wide, the latest construction decides).
    TOPPRATrajectoryGenerator(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<ToppraTrajectoryConfig> config);

    using BaseTrajectory::process_trajectory;
    // Samples at options.control_frequency (100 Hz when not given): trunc(T * frequency) samples
    // evenly spread over [0, T], the last exactly T; when T > 0, at least two (the start and the
    // goal at rest), so that a short move still reaches its goal. Keys "method" ("toppra"), "ts", "qs", "qds",
    // "qdds", "duration", "positions", "velocities", "accelerations", "times".
    // RuntimeError "Fail to parameterize path" when no timing exists or it is not finite;
    // InvalidArgumentError for a control frequency that is not a positive finite number;
    // AssertionError when the model's degrees of freedom no longer match the limit vectors.
    TimedTrajectory process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) override;
    TimedTrajectory process_trajectory(const Eigen::MatrixXd& waypoints, double control_frequency,
                                       const TrajectoryOptions& options = {});

    const std::optional<double>& duration() const { return duration_; }
    bool verbose() const { return verbose_; }
    const Eigen::VectorXd& joint_vel_limits() const { return joint_vel_limits_; }
    const Eigen::VectorXd& joint_acc_limits() const { return joint_acc_limits_; }

private:
    std::optional<double> duration_;
    bool verbose_ = true;
    Eigen::VectorXd joint_vel_limits_;
    Eigen::VectorXd joint_acc_limits_;
};

}  // namespace tarvelkin
