// Jerk-limited smoothing of a waypoint array: each pair of consecutive waypoints is handed to the
// online trajectory generator as start and target, under fixed per-joint velocity, acceleration
// and jerk limits of the two seven-joint arms (divided by a safety factor), and the state one
// control cycle later becomes one output row.
#pragma once

#include <Eigen/Core>
#include <array>
#include <memory>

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

    // Copies dt and safety_factor and writes the limits into the generator's input once. A model
    // with another number of joints is accepted here, but cannot be processed.
    RuckigTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<RuckigTrajectorySmoothingConfig> config);

    using BaseTrajectory::process_trajectory;
    // Result keys "method" ("ruckig"), "positions" and "velocities", N-1 rows each: row k-1 is
    // the state one cycle after leaving waypoint k-1 toward waypoint k (target at rest). The
    // velocity and acceleration reached carry over from row to row and from call to call.
    // InvalidArgumentError when the model does not have 14 degrees of freedom, or when the
    // generator rejects its input (non-finite waypoints, a dt or safety factor that is not
    // positive); RuntimeError when it finds no motion. After a failure the processor's state is
    // as it was before the call. Options are ignored.
    TrajectoryResult process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) override;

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
};

}  // namespace tarvelkin
