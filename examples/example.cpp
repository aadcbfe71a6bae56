// A first look at the library: the robot types it offers, the IK solvers registered, and the
// configuration defaults of quilo-1.
#include <iostream>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/schema/record_text.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/array_print.hpp"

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

        // One local IK step toward a pose 5 cm in front of L_ee (R_ee held where it is).
        const Eigen::VectorXd& q_active = quilo.qpos;
        auto ik_config = std::make_shared<tarvelkin::LocalPinkIKConfig>(quilo_1.local_ik_config);
        tarvelkin::LocalPinkIKSolver solver(reduced, ik_config, q_active);
        for (const auto& frame : quilo_1.target_frames) solver.add_target_frame(frame);
        solver.add_posture_task();
        const auto start = tarvelkin::compute_fk(*reduced, q_active, {"L_ee", "R_ee"}, false);
        tarvelkin::PoseMatrixMap targets;
        Eigen::Matrix4d left = start.at("L_ee").toHomogeneousMatrix();
        left(0, 3) += 0.05;
        targets.insert_or_assign("L_ee", left);
        targets.insert_or_assign("R_ee", start.at("R_ee").toHomogeneousMatrix());
        const auto result = solver.solve_ik({.target_pose_dict = targets, .target_configuration = q_active});
        Eigen::VectorXd q_step = tarvelkin::get_qpos_from_joint_dict(*reduced, result.joint_positions);
        const auto reached = tarvelkin::compute_fk(*reduced, q_step, {"L_ee"}, false).at("L_ee");
        std::cout << "One IK step toward L_ee + 5 cm in x:\n  joints " << tarvelkin::format_array(q_step)
                  << "\n  in collision: " << tarvelkin::py::repr(result.in_collision)
                  << ", within limits: " << tarvelkin::py::repr(result.within_limits)
                  << "\n  L_ee moved by " << tarvelkin::format_array(reached.translation - start.at("L_ee").translation)
                  << " m\n";

        // One global IK for both arms: L_ee 10 cm forward and R_ee 10 cm up from where they are.
        auto global_config = std::make_shared<tarvelkin::GlobalHybridIKConfig>(quilo_1.global_ik_config);
        auto global_solver = tarvelkin::get_ik_solver("global_hybrid").construct(reduced, global_config, q_active);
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
        double pose_error = 0.0;
        for (const auto& [frame, target] : global_targets)
            pose_error += tarvelkin::kinematics::log6(tarvelkin::SE3(Eigen::Matrix4d(target)).inverse() * solved.at(frame))
                              .squaredNorm();
        std::cout << "Global IK (global_hybrid) for L_ee + 10 cm in x and R_ee + 10 cm in z:\n  pose error "
                  << tarvelkin::py::repr(pose_error) << "\n  in collision: " << tarvelkin::py::repr(global_result.in_collision)
                  << ", within limits: " << tarvelkin::py::repr(global_result.within_limits) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tarvelkin-example failed: " << tarvelkin::full_message(e) << "\n";
        return 1;
    }
}
