// Demonstration of the closed-loop two-arm IK solver on quilo-rc1: from a configuration with the
// arms bent, both end effectors move 10 cm forward and 5 cm up, keeping their orientation. The
// solver reports its iterations and outcome on the console; the demonstration then re-checks the
// answer by forward kinematics and says whether it meets the solver's threshold within the joint
// limits (exit status 0) or what it misses (exit status 1).
#include <fmt/format.h>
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

        // The start configuration by joint name: every other joint at zero.
        Eigen::VectorXd start = Eigen::VectorXd::Zero(robot->nq());
        const double left[7] = {0.312, -0.279, 0.0, 0.225, -0.729, 0.0, 0.53};
        const double right[7] = {0.312, -0.209, -0.279, -0.279, 0.0, 0.0, 0.225};
        for (int j = 0; j < 7; ++j) {
            start(get_q_idx_from_joint_name(*robot, "L_arm_j" + std::to_string(j + 1))) = left[j];
            start(get_q_idx_from_joint_name(*robot, "R_arm_j" + std::to_string(j + 1))) = right[j];
        }
        GlobalClosedLoopIKSolver solver(robot, "L_ee", "R_ee", {.start_qpos = start});

        // Goals within reach of the bent arms: each hand 10 cm forward and 5 cm up from its start.
        const FramePoseMap at_start = compute_fk(*robot, start, {"L_ee", "R_ee"}, false);
        Eigen::Matrix4d left_goal = at_start.at("L_ee").toHomogeneousMatrix();
        Eigen::Matrix4d right_goal = at_start.at("R_ee").toHomogeneousMatrix();
        for (Eigen::Matrix4d* goal : {&left_goal, &right_goal}) {
            (*goal)(0, 3) += 0.10;
            (*goal)(2, 3) += 0.05;
        }
        const Eigen::VectorXd q = solver.solve_CLIK(left_goal, right_goal);

        // The answer judged as returned: within the limits, and its FK against the goals.
        const bool within = (q.array() >= robot->model.lowerPositionLimit.array()).all() &&
                            (q.array() <= robot->model.upperPositionLimit.array()).all();
        const FramePoseMap reached = compute_fk(*robot, q, {"L_ee", "R_ee"}, false);
        Eigen::Matrix<double, 12, 1> error;
        error.head<6>() = kinematics::log6(kinematics::SE3(left_goal).inverse() * reached.at("L_ee"));
        error.tail<6>() = kinematics::log6(kinematics::SE3(right_goal).inverse() * reached.at("R_ee"));
        std::cout << fmt::format("\nChecked by forward kinematics: L_ee misses its goal by {:.2e} m, R_ee by {:.2e} m; "
                                 "pose error {:.2e} (threshold {:.0e}); {} the joint limits\n",
                                 (reached.at("L_ee").translation - left_goal.block<3, 1>(0, 3)).norm(),
                                 (reached.at("R_ee").translation - right_goal.block<3, 1>(0, 3)).norm(), error.norm(),
                                 solver.error_threshold, within ? "within" : "outside");
        if (!within || error.norm() > solver.error_threshold) {
            std::cerr << "global-closed-loop-ik-demo failed: the answer does not meet the threshold within the joint limits\n";
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "global-closed-loop-ik-demo failed: " << full_message(e) << "\n";
        return 1;
    }
}
