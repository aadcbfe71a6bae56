// The closed-loop two-arm IK solver: damped least-squares steps on the stacked pose errors of the
// left and right end effectors from one fixed start configuration, the result clipped to the joint
// limits. A plain record solved with solve_CLIK; it reports on the console and does not implement
// the common IK solver interface.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

struct GlobalClosedLoopIKOptions {
    double error_threshold = 0.0001;  // bound on the norm of the 12-value pose error
    int max_iterations = 1000;
    double dt = 0.1;
    double damping_factor = 1e-05;
    std::optional<Eigen::VectorXd> start_qpos;  // the neutral configuration when none
};

class GlobalClosedLoopIKSolver {
public:
    // Without start_qpos, sets it to the neutral configuration and reports it. Puts the robot's
    // data at the start configuration. InvalidArgumentError for a start of the wrong size or with
    // non-finite values (the robot's data then untouched).
    GlobalClosedLoopIKSolver(std::shared_ptr<RobotWrapper> robot, std::string left_ee_name, std::string right_ee_name,
                             GlobalClosedLoopIKOptions options = {});

    // The configuration after the iteration, converged or not, clipped to the joint limits (the
    // iteration itself knows no limits). The console tells the outcome and the final error of the
    // configuration returned: "Convergence achieved!" only when the clipped configuration meets
    // error_threshold, the non-convergence warning otherwise. max_iterations of 0 or less: one
    // evaluation and no step. Goals are 4 x 4 world poses; only their upper 3 x 4 block is read,
    // and a goal's rotation is replaced by the nearest rotation (rigid_target_pose).
    // InvalidArgumentError "Invalid frame name: <name>" for an end-effector name the model lacks,
    // for goals that are not 4 x 4, not finite or clearly no rotation, for a dt, error_threshold
    // or damping_factor that is not finite and for a start_qpos with non-finite values (nothing is
    // computed then);
    // RuntimeError "Current qpos is not initialized" when start_qpos has been cleared and "Robot
    // data is not initialized" when the robot's data does not belong to its model.
    Eigen::VectorXd solve_CLIK(const Eigen::MatrixXd& left_ee_goal_pose, const Eigen::MatrixXd& right_ee_goal_pose);

    std::shared_ptr<RobotWrapper> robot;
    std::string left_ee_name;
    std::string right_ee_name;
    double error_threshold;
    int max_iterations;
    double dt;
    double damping_factor;
    std::optional<Eigen::VectorXd> start_qpos;
};

}  // namespace tarvelkin
