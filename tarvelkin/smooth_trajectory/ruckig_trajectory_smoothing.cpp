#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"

#include <algorithm>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// The degrees of freedom of the robot, before the base has stored it (the generator members are
// built in the initialiser list). The base constructor has already rejected a missing robot.
std::size_t dof_of(const std::shared_ptr<RobotWrapper>& robot) {
    return static_cast<std::size_t>(std::max(0, get_robot_dof(*robot)));
}

const char* describe(otg::Result result) {
    switch (result) {
        case otg::Result::ErrorInvalidInput: return "invalid input";
        case otg::Result::ErrorExecutionTimeCalculation: return "no motion found for a joint";
        case otg::Result::ErrorSynchronizationCalculation: return "no synchronised motion found";
        default: return "error";
    }
}

}  // namespace

RuckigTrajectorySmoothing::RuckigTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot,
                                                     std::shared_ptr<RuckigTrajectorySmoothingConfig> config)
    : BaseTrajectory(std::move(robot), config, "ruckig"),
      arm_dof_(get_robot_dof(*robot_)),
      dt_(config->dt),
      safety_factor_(config->safety_factor),
      otg_(dof_of(robot_), dt_),
      inp_(dof_of(robot_)),
      out_(dof_of(robot_)),
      inp_before_call_(dof_of(robot_)) {
    // Only the joints the tables cover get limits; a model of another size is refused when it is
    // processed, so the rest is never used.
    const int covered = std::min(arm_dof_, kLimitTableSize);
    for (int i = 0; i < covered; ++i) inp_.max_velocity[i] = kMaxVelocityDeg[static_cast<std::size_t>(i)] * kDegToRad / safety_factor_;
    for (int i = 0; i < covered; ++i) inp_.max_acceleration[i] = kMaxAccelerationDeg * kDegToRad / safety_factor_;
    for (int i = 0; i < covered; ++i) inp_.max_jerk[i] = kMaxJerkDeg * kDegToRad / safety_factor_;
}

TrajectoryResult RuckigTrajectorySmoothing::process_trajectory(const Eigen::MatrixXd& waypoints,
                                                               const TrajectoryOptions& /*options*/) {
    ensure_started();
    validate_waypoints(waypoints);
    if (arm_dof_ != kLimitTableSize) {
        throw InvalidArgumentError("Ruckig smoothing has velocity, acceleration and jerk limits for " +
                                   py::repr(kLimitTableSize) + " joints, but the robot has " + py::repr(arm_dof_) +
                                   " degrees of freedom");
    }

    const Eigen::Index rows = waypoints.rows() - 1;
    TrajectoryResult result;
    result.method = "ruckig";
    result.positions.resize(rows, arm_dof_);
    Eigen::MatrixXd velocities(rows, arm_dof_);

    inp_before_call_ = inp_;
    for (Eigen::Index k = 1; k <= rows; ++k) {
        inp_.current_position = waypoints.row(k - 1).transpose();
        inp_.target_position = waypoints.row(k).transpose();
        inp_.target_velocity.setZero();
        const otg::Result code = otg_.update(inp_, out_);
        if (code != otg::Result::Working && code != otg::Result::Finished) {
            // Back to the state before the call. A fresh generator forgets the rows this call
            // planned, so the next call cannot take its first input for a continuation of them.
            inp_ = inp_before_call_;
            otg_ = otg::TrajectoryGenerator(dof_of(robot_), dt_);
            const std::string message = "Ruckig smoothing failed between waypoints " + py::repr(static_cast<long long>(k - 1)) +
                                        " and " + py::repr(static_cast<long long>(k)) + ": error code " +
                                        py::repr(static_cast<int>(code)) + " (" + describe(code) + ")";
            if (code == otg::Result::ErrorInvalidInput) throw InvalidArgumentError(message);
            throw RuntimeError(message);
        }
        result.positions.row(k - 1) = out_.new_position.transpose();
        velocities.row(k - 1) = out_.new_velocity.transpose();
        out_.pass_to_input(inp_);
    }
    result.velocities = std::move(velocities);
    return result;
}

}  // namespace tarvelkin
