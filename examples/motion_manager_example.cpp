// The motion manager end to end on quilo-1: a global IK for both arms, a 10 cm Cartesian move of
// L_ee with the interpolation planner and a joint-space move with RRT-Connect, both smoothed by
// time-optimal parametrisation at 100 Hz, then the box-moving task's six phases. With --viewer the manager's browser viewer is served and
// plays the two moves until Ctrl+C.
#include <fmt/format.h>
#include <iostream>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/motion_manager/builtin_viewer.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/tasks/move_box_task.hpp"

namespace {

using namespace tarvelkin;

Eigen::MatrixXd waypoint_array(const MotionManager& manager, const PlannerResult& path) {
    Eigen::MatrixXd waypoints(static_cast<Eigen::Index>(path.size()), manager.pin_robot->nq());
    for (std::size_t i = 0; i < path.size(); ++i)
        waypoints.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(*manager.pin_robot, path[i]).transpose();
    return waypoints;
}

void report(const std::string& what, const PlannerResult& path, const TrajectoryResult& trajectory) {
    std::cout << fmt::format("{}: {} waypoints -> {} trajectory of {:.3f} s, {} samples at 100 Hz\n", what, path.size(),
                             trajectory.method, *trajectory.duration, trajectory.positions.rows());
}

}  // namespace

int main(int argc, char** argv) {
    bool with_viewer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--viewer") {
            with_viewer = true;
        } else {
            std::cerr << "usage: " << argv[0] << " [--viewer]\n";
            return 2;
        }
    }
    try {
        MotionManager manager(MotionManagerOptions{.robot_type = "quilo-1", .init_visualizer = with_viewer});
        std::cout << "quilo-1: " << manager.get_joint_pos().size() << " active joints, "
                  << manager.locked_joints_dict->size() << " locked\n";

        // Global IK: both hands 5 cm forward and 5 cm up.
        const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
        PoseMatrixMap targets;
        for (const auto& [frame, pose] : start) {
            Eigen::Matrix4d target = pose.toHomogeneousMatrix();
            target(0, 3) += 0.05;
            target(2, 3) += 0.05;
            targets.insert_or_assign(frame, target);
        }
        const IKResult ik = manager.global_ik({.target_pose = targets});
        const Eigen::VectorXd q_ik = get_qpos_from_joint_dict(*manager.pin_robot, ik.joint_positions);
        const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, q_ik, false);
        std::cout << "Global IK for both arms: in collision " << py::repr(ik.in_collision) << ", within limits "
                  << py::repr(ik.within_limits) << "\n";
        for (const auto& [frame, target] : targets)
            std::cout << fmt::format("  {} position error {:.2e} m\n", frame,
                                     (reached.at(frame).translation - target.block<3, 1>(0, 3)).norm());
        double pose_error = 0.0;  // the solvers' measure: sum of squared SE3 logs of target^-1 * reached
        for (const auto& [frame, target] : targets)
            pose_error += kinematics::log6(SE3(Eigen::Matrix4d(target)).inverse() * reached.at(frame)).squaredNorm();
        std::cout << "  pose error " << py::repr(pose_error) << "\n";

        // A 10 cm move of L_ee along x; R_ee stays where it is.
        const PlannerResult cartesian = manager.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.1, 0.0, 0.0}}, {"R_ee", NDArray{0.0, 0.0, 0.0}}},
                                                      .planner_type = "interpolation", .relative = true});
        const TrajectoryResult cartesian_trajectory =
            manager.smooth_trajectory(waypoint_array(manager, cartesian), {.method = "toppra", .control_frequency = 100.0});
        report("Interpolation plan, L_ee 10 cm along x", cartesian, cartesian_trajectory);

        // A joint-space move from where the first one ends: both elbows bend further.
        JointMap goal = cartesian.back();
        goal.at("L_arm_j4") -= 0.5;
        goal.at("R_arm_j4") -= 0.5;
        const PlannerResult joint_space = manager.plan({.goal_config = goal, .start_config = cartesian.back(), .planner_type = "ompl"});
        if (joint_space.empty()) throw RuntimeError("RRT-Connect found no path");
        const TrajectoryResult joint_trajectory =
            manager.smooth_trajectory(waypoint_array(manager, joint_space), {.method = "toppra", .control_frequency = 100.0});
        report("RRT-Connect plan, both elbows 0.5 rad", joint_space, joint_trajectory);

        // The box task from where the joint-space move ends: the hands hold the box where they are
        // and put it down 10 cm to the right, with the default offsets and Gaussian smoothing.
        // The task shares this manager, which outlives it; it is not handed over.
        auto shared = std::shared_ptr<MotionManager>(&manager, [](MotionManager*) {});
        MoveBoxTask box_task({.motion_manager = shared, .visualize = false});
        const Eigen::VectorXd box_start = get_qpos_from_joint_dict(*manager.pin_robot, joint_space.back());
        const FramePoseMap grasp = manager.fk({"R_ee", "L_ee"}, box_start, false);
        FramePoseMap place = grasp;
        for (auto& [frame, pose] : place) pose.translation.y() -= 0.1;
        const MoveBoxSolution box = box_task.run(grasp, place, {.start_configuration_dict = joint_space.back()});
        std::cout << "Box move, placed 10 cm to the right:\n";
        for (const auto& [phase, record] : box)
            std::cout << fmt::format("  {:<10} {:.3f} s, {} samples (planned in {:.1f} ms)\n", phase,
                                     record.duration.value_or(0.0), record.qs_sample.rows(), record.compute_time * 1e3);

        if (with_viewer) {
            Eigen::MatrixXd both(cartesian_trajectory.positions.rows() + joint_trajectory.positions.rows(),
                                 cartesian_trajectory.positions.cols());
            both << cartesian_trajectory.positions, joint_trajectory.positions;
            manager.visualize_motion_plan(both, *cartesian_trajectory.duration + *joint_trajectory.duration);
            auto* viewer = dynamic_cast<BuiltinViewer*>(manager.visualizer.get());
            if (!viewer) throw RuntimeError("The viewer cannot serve on its own");
            std::cout << "Playing both moves; press Ctrl+C to stop.\n";
            viewer->robot_visualizer().run_server();
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "motion manager example failed: " << full_message(e) << "\n";
        return 1;
    }
}
