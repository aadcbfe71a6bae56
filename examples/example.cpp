// A first look at the library: the robot types it offers, the IK solvers registered, the
// configuration defaults of quilo-1, forward kinematics, and local and global IK from a ready pose,
// each IK answer re-checked by forward kinematics. A check that fails ends the program with a line
// saying what failed and exit status 1.
#include <iostream>

#include <fmt/format.h>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/schema/record_text.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/array_print.hpp"

namespace {

using Config = tarvelkin::Quilo1MotionManagerConfig;

// Local IK toward L_ee 5 cm forward (R_ee held where it is): each solve_ik call is one
// differential step from the solver's configuration, so the steps are repeated, each taken from
// where the last one ended, until FK puts L_ee on its target.
void local_ik(const Config& quilo_1, const tarvelkin::RobotPtr& reduced, const Eigen::VectorXd& q_ready,
              const tarvelkin::FramePoseMap& start) {
    auto ik_config = std::make_shared<tarvelkin::LocalPinkIKConfig>(quilo_1.local_ik_config);
    tarvelkin::LocalPinkIKSolver solver(reduced, ik_config, q_ready);
    for (const auto& frame : quilo_1.target_frames) solver.add_target_frame(frame);
    solver.add_posture_task();
    tarvelkin::PoseMatrixMap targets;
    Eigen::Matrix4d left = start.at("L_ee").toHomogeneousMatrix();
    left(0, 3) += 0.05;
    targets.insert_or_assign("L_ee", left);
    targets.insert_or_assign("R_ee", start.at("R_ee").toHomogeneousMatrix());
    Eigen::VectorXd q_step = q_ready;
    int steps = 0;
    double left_error = 0.0, right_error = 0.0;
    tarvelkin::IKResult result;
    while (steps < 200) {
        ++steps;
        result = solver.solve_ik({.target_pose_dict = targets});
        q_step = tarvelkin::get_qpos_from_joint_dict(*reduced, result.joint_positions);
        solver.set_joint_pos(q_step);
        const auto reached = tarvelkin::compute_fk(*reduced, q_step, {"L_ee", "R_ee"}, false);
        left_error = (reached.at("L_ee").translation - left.block<3, 1>(0, 3)).norm();
        right_error = (reached.at("R_ee").translation - start.at("R_ee").translation).norm();
        if (left_error <= 1e-3 && right_error <= 1e-3) break;
    }
    std::cout << "Local IK toward L_ee + 5 cm in x: " << steps << " steps\n  joints " << tarvelkin::format_array(q_step)
              << "\n  in collision: " << tarvelkin::py::repr(result.in_collision)
              << ", within limits: " << tarvelkin::py::repr(result.within_limits)
              << fmt::format("\n  L_ee {:.2e} m and R_ee {:.2e} m from their targets\n", left_error, right_error);
    if (left_error > 1e-3 || right_error > 1e-3 || result.in_collision || !result.within_limits)
        throw tarvelkin::RuntimeError("local IK did not bring L_ee within 1 mm of its target within the limits");

}

// One global IK for both arms: L_ee 10 cm forward and R_ee 10 cm up from the ready pose.
void global_ik(const Config& quilo_1, const tarvelkin::RobotPtr& reduced, const Eigen::VectorXd& q_ready,
               const tarvelkin::FramePoseMap& start) {
    auto global_config = std::make_shared<tarvelkin::GlobalHybridIKConfig>(quilo_1.global_ik_config);
    auto global_solver = tarvelkin::get_ik_solver("global_hybrid").construct(reduced, global_config, q_ready);
    for (const auto& frame : quilo_1.target_frames) global_solver->add_target_frame(frame);
    tarvelkin::PoseMatrixMap global_targets;
    Eigen::Matrix4d global_left = start.at("L_ee").toHomogeneousMatrix(), global_right = start.at("R_ee").toHomogeneousMatrix();
    global_left(0, 3) += 0.10;
    global_right(2, 3) += 0.10;
    global_targets.insert_or_assign("L_ee", global_left);
    global_targets.insert_or_assign("R_ee", global_right);
    const auto global_result = global_solver->solve_ik({.target_pose_dict = global_targets});
    const auto solved = tarvelkin::compute_fk(
        *reduced, tarvelkin::get_qpos_from_joint_dict(*reduced, global_result.joint_positions), {"L_ee", "R_ee"}, false);
    double pose_error = 0.0;  // the solvers' measure: sum of squared SE3 logs of target^-1 * reached
    for (const auto& [frame, target] : global_targets)
        pose_error += tarvelkin::kinematics::log6(tarvelkin::SE3(Eigen::Matrix4d(target)).inverse() * solved.at(frame))
                          .squaredNorm();
    std::cout << "Global IK (global_hybrid) for L_ee + 10 cm in x and R_ee + 10 cm in z:\n  pose error "
              << tarvelkin::py::repr(pose_error) << " (re-checked by FK)\n  in collision: " << tarvelkin::py::repr(global_result.in_collision)
              << ", within limits: " << tarvelkin::py::repr(global_result.within_limits) << "\n";
    if (pose_error > global_config->pose_error_threshold || global_result.in_collision || !global_result.within_limits)
        throw tarvelkin::RuntimeError("global IK answer misses its targets or is unusable");
}

}  // namespace

int main() {
    try {
        tarvelkin::ensure_started();
        std::cout << "tarvelkin library at " << tarvelkin::LIB_PATH().string() << "\n";
        std::cout << "Robot types: " << tarvelkin::py::list(tarvelkin::supported_robot_types()) << "\n";
        std::cout << "IK solvers registered: " << tarvelkin::py::list(tarvelkin::list_available_solvers()) << "\n";
        auto config = tarvelkin::create_motion_manager_config("quilo-1");
        std::cout << "quilo-1 configuration defaults:\n";
        const auto& quilo_1 = dynamic_cast<const tarvelkin::Quilo1MotionManagerConfig&>(*config);
        for (const auto& [name, value] : tarvelkin::schema::field_texts(quilo_1))
            std::cout << "  " << name << " = " << value << "\n";
        std::cout << "Locked joints (" << config->joints_to_lock.get_joints_to_lock().size()
                  << "): " << tarvelkin::py::list(config->joints_to_lock.get_joints_to_lock()) << "\n";

        // The robot at its initial configuration, with the default joints locked.
        const tarvelkin::RobotSetup quilo = tarvelkin::setup_robot(quilo_1);
        const auto& robot = quilo.full_robot;
        const auto& reduced = quilo.robot;
        const Eigen::VectorXd& q = quilo.full_qpos;
        std::cout << "quilo-1: " << robot->nq() << " joints, " << reduced->nq() << " active after locking, "
                  << reduced->collision_model.collisionPairs.size() << " active collision pairs\n";
        const auto poses = tarvelkin::compute_fk(*robot, q, {"L_ee", "R_ee"});
        for (const auto& [frame, pose] : poses) {
            std::cout << frame << " at the initial configuration:\n"
                      << tarvelkin::format_matrix(pose.toHomogeneousMatrix()) << "\n";
        }

        // The arms hang straight at the start, where a hand cannot move outward: bend both elbows
        // to a ready pose first, with the hands in front of the robot.
        Eigen::VectorXd q_ready = quilo.qpos;
        for (const char* elbow : {"L_arm_j4", "R_arm_j4"}) q_ready(tarvelkin::get_q_idx_from_joint_name(*reduced, elbow)) = -1.2;
        const auto start = tarvelkin::compute_fk(*reduced, q_ready, {"L_ee", "R_ee"}, false);
        std::cout << "Ready pose (elbows at -1.2 rad): L_ee at " << tarvelkin::format_array(start.at("L_ee").translation)
                  << ", R_ee at " << tarvelkin::format_array(start.at("R_ee").translation) << "\n";

        local_ik(quilo_1, reduced, q_ready, start);
        global_ik(quilo_1, reduced, q_ready, start);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tarvelkin-example failed: " << tarvelkin::full_message(e) << "\n";
        return 1;
    }
}
