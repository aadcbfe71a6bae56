// Demonstration of the closed-loop two-arm IK solver on quilo-rc1: from a configuration with the
// arms bent, both end effectors are sent to (0.2, +-0.4, 0.1) with the identity rotation. The only
// output is the solver's own console report; it tells whether the clipped answer meets the goals.
#include <iostream>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

int main() {
    using namespace tarvelkin;
    try {
        const auto& entry = halvorn_urdf::robots().humanoid.at("quilo_rc1");
        const auto urdf = entry.quilo.urdf;
        auto robot = RobotWrapper::from_urdf(urdf, urdf.parent_path());

        // The start configuration: the arms bent, every other joint at zero. Set by joint name, so
        // that it holds whatever the model's coordinate order.
        Eigen::VectorXd start = Eigen::VectorXd::Zero(robot->nq());
        const double left[7] = {0.312, -0.279, 0.0, 0.225, -0.729, 0.0, 0.53};
        const double right[7] = {0.312, -0.209, -0.279, -0.279, 0.0, 0.0, 0.225};
        for (int j = 0; j < 7; ++j) {
            start(get_q_idx_from_joint_name(*robot, "L_arm_j" + std::to_string(j + 1))) = left[j];
            start(get_q_idx_from_joint_name(*robot, "R_arm_j" + std::to_string(j + 1))) = right[j];
        }
        GlobalClosedLoopIKSolver solver(robot, "L_ee", "R_ee", {.start_qpos = start});

        Eigen::Matrix4d left_goal = Eigen::Matrix4d::Identity();
        Eigen::Matrix4d right_goal = Eigen::Matrix4d::Identity();
        left_goal.topRightCorner<3, 1>() << 0.2, 0.4, 0.1;
        right_goal.topRightCorner<3, 1>() << 0.2, -0.4, 0.1;
        solver.solve_CLIK(left_goal, right_goal);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "global-closed-loop-ik-demo failed: " << full_message(e) << "\n";
        return 1;
    }
}
