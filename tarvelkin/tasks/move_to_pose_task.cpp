#include "tarvelkin/tasks/move_to_pose_task.hpp"

#include <exception>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {

PoseMatrixMap pose_matrix_map(const FramePoseMap& poses) {
    PoseMatrixMap matrices;
    for (const auto& [frame, pose] : poses) matrices.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    return matrices;
}

namespace {

BaseTaskOptions base_options(const MoveToPoseTaskOptions& options) {
    return with_caller_options({.init_global_ik = true,
                                .init_local_ik = true,
                                .init_planner = true,
                                .planner_type = "interpolation",
                                .init_trajectory_generator = true,
                                .init_trajectory_smoother = false},
                               options);
}

}  // namespace

MoveToPoseTask::MoveToPoseTask(const MoveToPoseTaskOptions& options) : BaseTask(base_options(options)) {
    move_to_configuration_task = std::make_unique<MoveToConfigurationTask>(
        MoveToConfigurationTaskOptions{.robot_type = options.robot_type,
                                       .initial_joint_configuration = options.initial_joint_configuration,
                                       .visualize = false,
                                       .motion_manager = motion_manager,
                                       .joint_regions_to_lock = options.joint_regions_to_lock});
    MotionManager& mm = manager();
    mm.initialize_global_ik_solver();
    mm.initialize_planner("interpolation_planner");
    mm.initialize_trajectory_generator();
    logging::log().info("Move to pose task initialized successfully");
}

std::optional<GlobalIKGoal> MoveToPoseTask::solve_global_ik(const FramePoseMap& target_poses_dict) {
    MotionManager& mm = manager();
    if (!mm.pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    if (!mm.global_ik_solver) throw RuntimeError("Global IK solver is not initialized.");
    const IKResult solution = mm.global_ik_solver->solve_ik({.target_pose_dict = pose_matrix_map(target_poses_dict)});
    Eigen::VectorXd qpos = get_qpos_from_joint_dict(*mm.pin_robot, solution.joint_positions);
    if (!solution.within_limits) {
        logging::log().error("Goal configuration is outside the limits. Exiting.");
        return std::nullopt;
    }
    return GlobalIKGoal{.joint_positions = solution.joint_positions, .qpos = std::move(qpos)};
}

TaskTrajectory MoveToPoseTask::run(const FramePoseMap& goal_poses_dict, const MoveToPoseRunOptions& options) {
    MotionManager& mm = manager();
    const JointMap start = tasks::complete_start_configuration(mm, options.start_configuration_dict);
    logging::log().info("Planning motion to target poses");
    logging::log().info("Start config: " + tasks::joint_map_text(start));
    logging::log().info("Target poses: " + py::list(goal_poses_dict.keys()));

    PlannerResult waypoints;
    if (options.use_global_ik && options.planner_type == "ompl") {
        logging::log().info("Using global IK + OMPL configuration planning approach");
        try {
            IKResult goal;
            try {
                goal = mm.ik({.target_pose = pose_matrix_map(goal_poses_dict), .type = "auto"});
            } catch (const NoIKSolutionError&) {
                // A solver that finds nothing within its thresholds: the task's own no-solution failure.
                logging::log().error("Global IK failed to find solution");
                std::throw_with_nested(RuntimeError("Global IK failed to find solution"));
            }
            // A configuration the robot cannot take, or one in self-collision, is no solution.
            if (goal.joint_positions.empty() || !goal.within_limits || goal.in_collision) {
                logging::log().error("Global IK failed to find solution");
                throw RuntimeError("Global IK failed to find solution");
            }
            logging::log().info("Global IK successful! Goal config: " + tasks::joint_map_text(goal.joint_positions));
            waypoints = mm.plan({.goal_config = goal.joint_positions, .start_config = start, .planner_type = "ompl"});
            logging::log().info("OMPL planning successful! Generated " + std::to_string(waypoints.size()) + " waypoints");
        } catch (const std::exception& e) {
            logging::log().error(std::string("Global IK + OMPL planning failed: ") + e.what());
            std::throw_with_nested(RuntimeError(std::string("Motion planning failed: ") + e.what()));
        }
    } else {
        logging::log().info("Using direct pose planning with interpolation planner");
        try {
            waypoints = mm.plan({.goal_pose = goal_poses_dict, .start_config = start, .planner_type = "interpolation"});
            // A plan that does not arrive comes back empty (the planner has said why).
            if (waypoints.empty()) throw RuntimeError("No waypoints generated");
            logging::log().info("Interpolation planning successful! Generated " + std::to_string(waypoints.size()) +
                                " waypoints");
        } catch (const std::exception& e) {
            logging::log().error(std::string("Interpolation planning failed: ") + e.what());
            std::throw_with_nested(RuntimeError(std::string("Motion planning failed: ") + e.what()));
        }
    }
    return tasks::trajectory_from_plan(mm, waypoints,
                                       {.control_frequency = options.control_frequency,
                                        .generate_trajectory = options.generate_trajectory,
                                        .trajectory_method = options.trajectory_method,
                                        .visualize_result = options.visualize_result});
}

}  // namespace tarvelkin
