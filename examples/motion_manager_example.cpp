// The motion manager end to end on quilo-1, from its default start (both arms hanging straight):
// a joint-space move with RRT-Connect that bends the elbows to a ready pose, a global IK for both
// arms, a 10 cm Cartesian move of L_ee with the interpolation planner, both moves smoothed by
// time-optimal parametrisation at 100 Hz, then the box-moving task's six phases. Every result is
// checked (IK and plan ends re-checked by forward kinematics); the first one that falls short ends
// the program with a line saying what failed and exit status 1. With --viewer the manager's
// browser viewer is served and plays the two moves until Ctrl+C.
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

// A result that falls short of what the example asked for.
struct Shortfall : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Eigen::MatrixXd waypoint_array(const MotionManager& manager, const PlannerResult& path) {
    Eigen::MatrixXd waypoints(static_cast<Eigen::Index>(path.size()), manager.pin_robot->nq());
    for (std::size_t i = 0; i < path.size(); ++i)
        waypoints.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(*manager.pin_robot, path[i]).transpose();
    return waypoints;
}

// The frames at q against their goals, within the planners' arrival tolerances (1 mm, 0.01 rad).
void expect_arrival(MotionManager& manager, const std::string& what, const Eigen::VectorXd& q, const FramePoseMap& goals) {
    const PoseMiss miss = worst_pose_miss(manager.fk(goals.keys(), q, false), goals);
    if (!miss.arrived())
        throw Shortfall(fmt::format("{}: {} ends {:.4f} m and {:.4f} rad from its goal", what, miss.frame,
                                    miss.position_error, miss.rotation_error));
}

// A plan that arrived, smoothed by time-optimal parametrisation: it must start at the plan's start
// and end at rest on the plan's end.
TimedTrajectory smooth(MotionManager& manager, const std::string& what, const PlannerResult& path) {
    if (path.size() < 2) throw Shortfall(what + ": the planner found no path");
    const Eigen::MatrixXd waypoints = waypoint_array(manager, path);
    const TimedTrajectory trajectory = manager.smooth_trajectory(waypoints, {.method = "toppra", .control_frequency = 100.0});
    const Eigen::MatrixXd& q = trajectory.positions;
    const double start_gap = (q.row(0) - waypoints.row(0)).cwiseAbs().maxCoeff();
    const double end_gap = (q.bottomRows(1) - waypoints.bottomRows(1)).cwiseAbs().maxCoeff();
    if (!trajectory.duration || q.rows() < 2 || start_gap > 1e-6 || end_gap > 1e-6)
        throw Shortfall(what + ": the smoothed trajectory does not run from the plan's start to its end");
    std::cout << fmt::format("{}: {} waypoints -> {} trajectory of {:.3f} s, {} samples at 100 Hz\n", what, path.size(),
                             trajectory.method_name(), *trajectory.duration, q.rows());
    return trajectory;
}

// Both hands 5 cm forward and 5 cm up from where they are, by global IK, re-checked by FK.
void global_ik_both_hands(MotionManager& manager) {
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    PoseMatrixMap targets;
    FramePoseMap goals;
    for (const auto& [frame, pose] : start) {
        Eigen::Matrix4d target = pose.toHomogeneousMatrix();
        target(0, 3) += 0.05;
        target(2, 3) += 0.05;
        targets.insert_or_assign(frame, target);
        goals.insert_or_assign(frame, SE3(target));
    }
    const IKResult ik = manager.global_ik({.target_pose = targets});
    const Eigen::VectorXd q_ik = get_qpos_from_joint_dict(*manager.pin_robot, ik.joint_positions);
    const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, q_ik, false);
    std::cout << "Global IK, both hands 5 cm forward and 5 cm up: in collision " << py::repr(ik.in_collision)
              << ", within limits " << py::repr(ik.within_limits) << "\n";
    for (const auto& [frame, goal] : goals)
        std::cout << fmt::format("  {} position error {:.2e} m\n", frame, (reached.at(frame).translation - goal.translation).norm());
    if (ik.in_collision || !ik.within_limits) throw Shortfall("Global IK: the answer is in collision or outside the limits");
    expect_arrival(manager, "Global IK", q_ik, goals);
}

// The box held where the hands are, put down 10 cm to the right, with the default offsets and
// Gaussian smoothing; every phase must end at its poses.
void move_box(MotionManager& manager) {
    // The task shares this manager, which outlives it; it is not handed over.
    auto shared = std::shared_ptr<MotionManager>(&manager, [](MotionManager*) {});
    MoveBoxTask box_task({.motion_manager = shared, .visualize = false});
    const FramePoseMap grasp = manager.fk({"R_ee", "L_ee"});
    FramePoseMap place = grasp;
    for (auto& [frame, pose] : place) pose.translation.y() -= 0.1;
    const MoveBoxRunOptions options;
    const MoveBoxSolution box = box_task.run(grasp, place, options);
    const std::vector<FramePoseMap> targets = {MoveBoxTask::_compute_offset_pose(grasp, options.pre_grasp_offset),
                                               grasp,
                                               MoveBoxTask::_compute_offset_pose(grasp, options.lift_offset),
                                               MoveBoxTask::_compute_offset_pose(place, options.pre_place_offset),
                                               place,
                                               MoveBoxTask::_compute_offset_pose(place, options.post_place_offset)};
    std::cout << "Box move, placed 10 cm to the right:\n";
    std::size_t p = 0;
    for (const auto& [phase, record] : box) {
        if (record.qs_sample.rows() == 0) throw Shortfall("Box move: phase " + phase + " has no samples");
        expect_arrival(manager, "Box move, phase " + phase, record.qs_sample.bottomRows(1).transpose(), targets[p++]);
        std::cout << fmt::format("  {:<10} {:.3f} s, {} samples (planned in {:.1f} ms)\n", phase,
                                 record.duration.value_or(0.0), record.qs_sample.rows(), record.compute_time * 1e3);
    }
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

        // The arms hang straight at the start, where a hand cannot move sideways or outward: first
        // the elbows bend to a ready pose with the hands in front of the robot.
        JointMap ready = manager.get_joint_pos_dict();
        ready.at("L_arm_j4") = ready.at("R_arm_j4") = -1.2;
#if TARVELKIN_WITH_OMPL
        const PlannerResult to_ready = manager.plan({.goal_config = ready, .planner_type = "ompl"});
        if (to_ready.empty() || get_qpos_from_joint_dict(*manager.pin_robot, to_ready.back()) !=
                                    get_qpos_from_joint_dict(*manager.pin_robot, ready))
            throw Shortfall("RRT-Connect plan to the ready pose: the planner found no path to it");
        const TimedTrajectory ready_trajectory = smooth(manager, "RRT-Connect plan, elbows to the ready pose", to_ready);
#else
        std::cout << "Built without the sampling-based planner: the arms are set to the ready pose directly\n";
        const TimedTrajectory ready_trajectory =
            smooth(manager, "Ready pose", PlannerResult{manager.get_joint_pos_dict(), ready});
#endif
        manager.set_joint_pos(ready);

        global_ik_both_hands(manager);

        // A 10 cm move of L_ee along x; R_ee stays where it is.
        const FramePoseMap before = manager.fk({"L_ee", "R_ee"});
        FramePoseMap cartesian_goal = before;
        cartesian_goal.find("L_ee")->translation.x() += 0.1;
        const PlannerResult cartesian = manager.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.1, 0.0, 0.0}}, {"R_ee", NDArray{0.0, 0.0, 0.0}}},
                                                      .planner_type = "interpolation", .relative = true});
        if (cartesian.empty()) throw Shortfall("Interpolation plan, L_ee 10 cm along x: the planner found no path");
        expect_arrival(manager, "Interpolation plan, L_ee 10 cm along x",
                       get_qpos_from_joint_dict(*manager.pin_robot, cartesian.back()), cartesian_goal);
        const TimedTrajectory cartesian_trajectory = smooth(manager, "Interpolation plan, L_ee 10 cm along x", cartesian);

        move_box(manager);

        if (with_viewer) {
            Eigen::MatrixXd both(ready_trajectory.positions.rows() + cartesian_trajectory.positions.rows(),
                                 ready_trajectory.positions.cols());
            both << ready_trajectory.positions, cartesian_trajectory.positions;
            manager.visualize_motion_plan(both, *ready_trajectory.duration + *cartesian_trajectory.duration);
            auto* viewer = dynamic_cast<BuiltinViewer*>(manager.visualizer.get());
            if (!viewer) throw RuntimeError("The viewer cannot serve on its own");
            std::cout << "Playing both moves; press Ctrl+C to stop.\n";
            viewer->robot_visualizer().run_server();
        }
        std::cout << "All steps reached their goals.\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "motion manager example failed: " << full_message(e) << "\n";
        return 1;
    }
}
