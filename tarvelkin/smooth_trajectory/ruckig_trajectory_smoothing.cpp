/*
 * Steps an online trajectory generator once per pair of neighbouring waypoints and keeps the state
 * after one cycle as an output row. The joint limits are worked out once, in the constructor, and
 * stay in inp_ for every call; a joint without a usable limit is only recorded there and raised
 * when a path is processed. inp_ also carries velocity and acceleration from row to row and from
 * call to call, so a failed call puts it back and replaces the generator.
 */
#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// The degrees of freedom of the robot, before the base has stored it (the generator members are
// built in the initialiser list). The base constructor has already rejected a missing robot.
std::size_t dof_of(const std::shared_ptr<RobotWrapper>& robot) {
    // A negative count would wrap to a huge size in the cast, so it is raised to zero first.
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

// The limit-table entry of joint `index` (the rule in the header), or none when the joint takes
// its velocity limit from the model.
std::optional<int> table_entry(const std::vector<std::string>& names, int index, int dof) {
    constexpr int kTableSize = RuckigTrajectorySmoothing::kLimitTableSize;
    if (dof == kTableSize) return index;
    if (static_cast<std::size_t>(index) >= names.size()) return std::nullopt;
    const std::string& name = names[static_cast<std::size_t>(index)];
    for (int k = 0; k < kTableSize; ++k) {
        // Entries 0 to 6 are the left arm and 7 to 13 the right: k = 9 is past the first 7, so R,
        // and 9 % 7 + 1 = 3 gives R_arm_j3.
        const std::string arm_joint =
            std::string(k < kTableSize / 2 ? "L" : "R") + "_arm_j" + std::to_string(k % (kTableSize / 2) + 1);
        if (name == arm_joint) return k;
    }
    return std::nullopt;
}

}  // namespace

// The robot parameter is moved into the base, so the members read robot_ instead; dt_ is declared
// ahead of otg_ and is therefore set when the generator is built.
RuckigTrajectorySmoothing::RuckigTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot,
                                                     std::shared_ptr<RuckigTrajectorySmoothingConfig> config)
    : BaseTrajectory(std::move(robot), config, trajectory_method_name(TrajectoryMethod::ruckig)),
      arm_dof_(get_robot_dof(*robot_)),
      dt_(config->dt),
      safety_factor_(config->safety_factor),
      otg_(dof_of(robot_), dt_),
      inp_(dof_of(robot_)),
      out_(dof_of(robot_)),
      inp_before_call_(dof_of(robot_)) {
    const std::vector<std::string> names = get_joint_names(*robot_);
    const Eigen::VectorXd model_velocity = get_joint_velocity_limits(*robot_);
    for (int i = 0; i < arm_dof_; ++i) {
        const std::optional<int> entry = table_entry(names, i, arm_dof_);
        double velocity = 0.0;
        if (entry) {
            velocity = kMaxVelocityDeg[static_cast<std::size_t>(*entry)] * kDegToRad;
        } else {
            // A joint beyond the end of the model's limit vector gets 0, which the next test
            // counts as unusable; only the first such joint is kept for the error.
            velocity = i < model_velocity.size() ? model_velocity(i) : 0.0;
            if (!(std::isfinite(velocity) && velocity > 0.0) && unusable_joint_.empty()) {
                unusable_joint_ = static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)]
                                                                              : "index " + std::to_string(i);
                unusable_limit_ = velocity;
            }
        }
        // An entry of 180 deg/s with a safety factor of 2 becomes pi / 2, about 1.571 rad/s.
        inp_.max_velocity[i] = velocity / safety_factor_;
        inp_.max_acceleration[i] = kMaxAccelerationDeg * kDegToRad / safety_factor_;
        inp_.max_jerk[i] = kMaxJerkDeg * kDegToRad / safety_factor_;
    }
}

TimedTrajectory RuckigTrajectorySmoothing::process_trajectory(const Eigen::MatrixXd& waypoints,
                                                              const TrajectoryOptions& /*options*/) {
    validate_waypoints(waypoints);
    // Raised before inp_ is touched, so there is nothing to restore.
    if (!unusable_joint_.empty()) {
        throw RuntimeError("Ruckig smoothing takes the velocity limit of joint " + unusable_joint_ +
                           " from the robot model, which gives " + py::repr(unusable_limit_) +
                           "; a positive finite limit is needed");
    }

    const Eigen::Index rows = waypoints.rows() - 1;
    TimedTrajectory result;
    result.method = TrajectoryMethod::ruckig;
    result.positions.resize(rows, arm_dof_);
    result.velocities.resize(rows, arm_dof_);

    inp_before_call_ = inp_;
    for (Eigen::Index k = 1; k <= rows; ++k) {
        // The start is put back on the waypoint itself, not on the position the last cycle
        // reached; only the velocity and acceleration continue.
        inp_.current_position = waypoints.row(k - 1).transpose();
        inp_.target_position = waypoints.row(k).transpose();
        inp_.target_velocity.setZero();
        const otg::Result code = otg_.update(inp_, out_);
        // Working counts as success too: the target need not be reached within the one cycle that
        // is taken.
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
        result.velocities.row(k - 1) = out_.new_velocity.transpose();
        // Also runs after the last row, which is how the next call comes to start with the
        // velocity and acceleration this one ended on.
        out_.pass_to_input(inp_);
    }
    return result;
}

}  // namespace tarvelkin
