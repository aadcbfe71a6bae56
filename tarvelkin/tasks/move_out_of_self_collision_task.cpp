/*
 * Checks whether the manager's current configuration collides with itself and, if so, searches for
 * a free one nearby. The entry point, run, chains the check and the search; the other public
 * methods offer single steps for configurations the caller supplies. The geometry and sampling
 * live in the tasks:: functions, to which this class passes the manager's robot model, its joint
 * state and the two search settings.
 */
#include "tarvelkin/tasks/move_out_of_self_collision_task.hpp"

#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {

// Every solver, planner and trajectory switch is off, since the methods here need no more than the
// robot model, the joint state and, in one case, the manager's config.
MoveOutOfSelfCollisionTask::MoveOutOfSelfCollisionTask(const MoveOutOfSelfCollisionTaskOptions& options)
    : BaseTask({.robot_type = options.robot_type,
                .initial_joint_configuration = options.initial_joint_configuration,
                .motion_manager = options.motion_manager,
                .visualize = options.visualize,
                .joint_regions_to_lock = options.joint_regions_to_lock,
                .init_global_ik = false,
                .init_local_ik = false,
                .init_planner = false,
                .init_trajectory_generator = false,
                .init_trajectory_smoother = false,
                .frequency = options.frequency,
                .motion_manager_kwargs = options.motion_manager_kwargs}),
      num_samples(options.num_samples),
      range_size(options.range_size) {}

// The single gate to the model: the methods below go through it, so a manager without a robot
// gives this error instead of a null dereference.
RobotWrapper& MoveOutOfSelfCollisionTask::robot() const {
    MotionManager& mm = manager();
    if (!mm.pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    return *mm.pin_robot;
}

CollisionCheckResult MoveOutOfSelfCollisionTask::check_self_collision(const Eigen::VectorXd& qpos,
                                                                     double distance_padding) const {
    return tasks::check_self_collision(robot(), qpos, distance_padding);
}

// The model is fetched first, so a missing robot is reported before the joint state is read.
// num_samples and range_size are public and read at call time; changing them affects the next
// search.
tasks::EscapeSearchResult MoveOutOfSelfCollisionTask::move_out_of_self_collision() const {
    RobotWrapper& model = robot();
    return tasks::search_collision_free_configuration(model, manager().get_joint_pos(),
                                                      {.num_samples = num_samples, .range_size = range_size});
}

JointMap MoveOutOfSelfCollisionTask::find_first_collision_free_configuration(
    const JointMap& start_in_collision_configuration, const JointMap& goal_collsion_free_configuration) const {
    return tasks::find_first_collision_free_configuration(robot(), start_in_collision_configuration,
                                                          goal_collsion_free_configuration);
}

// Unlike its sibling above, this also demands the manager's config, and tests it before the robot
// model.
JointMap MoveOutOfSelfCollisionTask::simplify_collision_free_configuration(
    const JointMap& start_in_collision_configuration, const JointMap& collision_free_configuration) const {
    if (!manager().config) throw RuntimeError("Motion manager config is not initialized.");
    return tasks::simplify_collision_free_configuration(robot(), start_in_collision_configuration,
                                                        collision_free_configuration);
}

SelfCollisionEscapeResult MoveOutOfSelfCollisionTask::run() {
    MotionManager& mm = manager();
    // A manager without a robot model is told as such, before its (then absent) joint state is read.
    robot();
    // Uses the default padding. The joint state is read here and again by the search or the
    // returned map, so it must stay unchanged during run for the results to agree.
    const bool is_collision_present = check_self_collision(mm.get_joint_pos()).is_collision_present;
    if (!is_collision_present) {
        logging::log().warn("No self collision detected at initial state.");
        return {.is_collision_present = false, .success = true, .collision_free_configuration = mm.get_joint_pos_dict()};
    }
    auto [success, configuration] = move_out_of_self_collision();
    if (success) {
        logging::log().info("Successfully found collision-free configuration");
    } else {
        logging::log().error("Failed to find collision-free configuration");
    }
    // is_collision_present describes the starting state and stays true after a successful escape.
    // On failure the map holds the search's fallback, so callers must look at `success` before
    // using it.
    return {.is_collision_present = true, .success = success, .collision_free_configuration = std::move(configuration)};
}

}  // namespace tarvelkin
