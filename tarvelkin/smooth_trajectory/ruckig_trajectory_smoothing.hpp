// Jerk-limited smoothing of a waypoint array: each pair of consecutive waypoints is handed to the
// online trajectory generator as start and target, under fixed per-joint velocity, acceleration
// and jerk limits of the two seven-joint arms (divided by a safety factor), and the state one
// control cycle later becomes one output row.
//
// Which joint gets which limit: on a model of exactly 14 joints the tables apply in model joint
// order. On any other model the tables' velocity entries go to the arm joints by name (L_arm_j1 ..
// L_arm_j7 take entries 1 to 7, R_arm_j1 .. R_arm_j7 entries 8 to 14), and every other joint (a
// torso or head joint left active, or an arm joint of a model without these names) takes its
// velocity limit from the robot model; every joint takes the tables' one acceleration (600 deg/s^2)
// and jerk (6000 deg/s^3). All limits are divided by the safety factor. No entry beyond the 14 of
// the tables is ever read.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/otg/input_parameter.hpp"
#include "tarvelkin/otg/output_parameter.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

namespace tarvelkin {

class RuckigTrajectorySmoothing : public BaseTrajectory {
public:
    // The limit tables cover the 14 arm joints (left arm, then right arm), the joints the default
    // joint locking leaves active.
    static constexpr int kLimitTableSize = 14;
    static constexpr std::array<double, kLimitTableSize> kMaxVelocityDeg{180, 180, 220, 220, 220, 220, 220,
                                                                         180, 180, 220, 220, 220, 220, 220};
    static constexpr double kMaxAccelerationDeg = 600.0;
    static constexpr double kMaxJerkDeg = 6000.0;

    // Copies dt and safety_factor and writes the limits into the generator's input once (the rule
    // at the top of this file).
    RuckigTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<RuckigTrajectorySmoothingConfig> config);

    using BaseTrajectory::process_trajectory;
    // Result keys "method" ("ruckig"), "positions" and "velocities", N-1 rows each: row k-1 is
    // the state one cycle after leaving waypoint k-1 toward waypoint k (target at rest). The
    // velocity and acceleration reached carry over from row to row and from call to call.
    // RuntimeError naming the joint when a joint that takes its limit from the model has no
    // positive finite velocity limit there; InvalidArgumentError when the generator rejects its
    // input (non-finite waypoints, a dt or safety factor that is not positive); RuntimeError when
    // it finds no motion. After a failure the processor's state is
    // as it was before the call. Options are ignored.
    TimedTrajectory process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) override;

    int arm_dof() const { return arm_dof_; }
    double dt() const { return dt_; }
    double safety_factor() const { return safety_factor_; }
    const otg::InputParameter& input() const { return inp_; }

private:
    int arm_dof_ = 0;
    double dt_ = 0.0;
    double safety_factor_ = 0.0;
    otg::TrajectoryGenerator otg_;
    otg::InputParameter inp_;
    otg::OutputParameter out_;
    otg::InputParameter inp_before_call_;  // restored when a call fails
    // A joint whose model velocity limit cannot serve as its limit, with that value (empty: none).
    std::string unusable_joint_;
    double unusable_limit_ = 0.0;
};

}  // namespace tarvelkin
