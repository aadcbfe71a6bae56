#include "tarvelkin/tasks/move_to_pose_task.hpp"

#include <exception>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/base_planner.hpp"

namespace tarvelkin {

PoseMatrixMap pose_matrix_map(const FramePoseMap& poses) {
    PoseMatrixMap matrices;
    for (const auto& [frame, pose] : poses) matrices.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    return matrices;
}

namespace {

// "L_ee: 0.0290 m and 0.0012 rad remain (tolerance 0.001 m, 0.01 rad)"
std::string miss_text(const PoseMiss& miss) {
    return miss.frame + ": " + miss.remaining_text() + " (tolerance " + py::repr(kArrivalPositionTolerance) + " m, " +
           py::repr(kArrivalRotationTolerance) + " rad)";
}

// How far the goal frames are from their goal poses at a configuration, judged by FK.
PoseMiss pose_miss(MotionManager& mm, const JointMap& configuration, const FramePoseMap& goals) {
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*mm.pin_robot, configuration);
    return worst_pose_miss(mm.fk(goals.keys(), q, false), goals);
}

// Whether an IK answer can be planned to: a configuration within the limits and out of collision
// (the sampling-based planner would refuse anything else) whose FK meets every goal pose within
// the arrival tolerances. Says why not, naming the solver by `who`.
bool goal_reached_by(MotionManager& mm, const IKResult& answer, const FramePoseMap& goals, const std::string& who) {
    auto& log = logging::log();
    if (answer.joint_positions.empty() || !answer.within_limits || answer.in_collision) {
        log.warn(who + " answered with " +
                 (answer.joint_positions.empty() ? "no configuration"
                  : !answer.within_limits        ? "a configuration outside the joint limits"
                                                 : "a configuration in self-collision"));
        return false;
    }
    const PoseMiss miss = pose_miss(mm, answer.joint_positions, goals);
    if (miss.arrived()) return true;
    log.warn(who + " answer misses the goal pose of frame " + miss_text(miss));
    return false;
}

// The goal configuration of the IK-first route. First the manager's `ik` of type "auto": its local
// solver, else its global one. The local solver takes one differential step, which reaches only
// goals a few millimetres away, and hands back its configuration whether or not it arrived; when
// that answer is no solution, the goal is solved with the manager's global solver, whose answer is
// judged the same way. Only when that misses too is there no goal configuration; the solver's
// own no-solution error, if it gave one, is kept as the cause.
JointMap ik_first_goal(MotionManager& mm, const PoseGoals& checked_goals, const FramePoseMap& goals) {
    auto& log = logging::log();
    std::exception_ptr no_solution;
    // With no local solver, "auto" has asked the global one already.
    const bool local_answers = mm.local_ik_solver != nullptr;
    try {
        const IKResult answer = mm.ik(checked_goals, {.type = "auto"});
        if (goal_reached_by(mm, answer, goals, "IK")) return answer.joint_positions;
    } catch (const NoIKSolutionError& e) {
        // A global solver that finds nothing within its thresholds.
        log.warn(std::string("IK found no goal configuration: ") + e.what());
        no_solution = std::current_exception();
    }
    if (local_answers && mm.global_ik_solver) {
        log.info("Solving the goal poses with the global IK solver");
        try {
            // With the targets alone, as solve_global_ik asks it.
            const IKResult answer = mm.global_ik_solver->solve_pose_goals(checked_goals);
            if (goal_reached_by(mm, answer, goals, "Global IK")) return answer.joint_positions;
        } catch (const NoIKSolutionError& e) {
            log.warn(std::string("Global IK found no goal configuration: ") + e.what());
            no_solution = std::current_exception();
        }
    }
    log.error("Global IK failed to find solution");
    if (no_solution) {
        try {
            std::rethrow_exception(no_solution);
        } catch (...) {
            std::throw_with_nested(RuntimeError("Global IK failed to find solution"));
        }
    }
    throw RuntimeError("Global IK failed to find solution");
}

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
    // The one check of the goal (finite, rigid) on every route below.
    const PoseGoals goals = PoseGoals::checked(goal_poses_dict);
    const JointMap start = tasks::complete_start_configuration(mm, options.start_configuration_dict);
    logging::log().info("Planning motion to target poses");
    logging::log().info("Start config: " + tasks::joint_map_text(start));
    logging::log().info("Target poses: " + py::list(goal_poses_dict.keys()));

    PlannerResult waypoints;
    if (options.use_global_ik && options.planner_type == "ompl") {
        logging::log().info("Using global IK + OMPL configuration planning approach");
        try {
            const JointMap goal = ik_first_goal(mm, goals, goal_poses_dict);
            logging::log().info("Global IK successful! Goal config: " + tasks::joint_map_text(goal));
            waypoints = mm.plan({.goal_config = goal, .start_config = start, .planner_type = "ompl"});
            // The sampling-based planner says "no path" with an empty plan; success is logged only
            // for a plan that ends where the goal configuration puts the frames.
            if (waypoints.empty()) throw RuntimeError("No waypoints generated");
            const PoseMiss miss = pose_miss(mm, waypoints.back(), goal_poses_dict);
            if (!miss.arrived()) throw RuntimeError("The sampling-based plan ends off its goal: " + miss_text(miss));
            logging::log().info("OMPL planning successful! Generated " + std::to_string(waypoints.size()) + " waypoints");
        } catch (const std::exception& e) {
            logging::log().error(std::string("Global IK + OMPL planning failed: ") + e.what());
            std::throw_with_nested(RuntimeError(std::string("Motion planning failed: ") + e.what()));
        }
    } else {
        logging::log().info("Using direct pose planning with interpolation planner");
        try {
            waypoints = mm.plan(goals, {.start_config = start, .planner_type = "interpolation"});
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
