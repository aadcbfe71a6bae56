// The task that finds a way out of self-collision: when the manager's current configuration is in
// self-collision it searches random configurations around it for a nearby collision-free one and
// refines it. It only computes; adopting the result is the caller's decision.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/self_collision_escape.hpp"

namespace tarvelkin {

struct MoveOutOfSelfCollisionTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    bool visualize = true;  // handed to a manager the task creates; the task shows nothing
    std::shared_ptr<MotionManager> motion_manager;
    int num_samples = 1000;
    double range_size = 0.3;  // radians
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    double frequency = 50.0;
    MotionManagerExtraOptions motion_manager_kwargs;
};

struct SelfCollisionEscapeResult {
    bool is_collision_present = false;  // at the manager's current configuration
    bool success = false;
    JointMap collision_free_configuration;
};

class MoveOutOfSelfCollisionTask : public BaseTask {
public:
    // A manager created here has no IK solver, planner or trajectory processor.
    explicit MoveOutOfSelfCollisionTask(const MoveOutOfSelfCollisionTaskOptions& options = {});

    // The measure of tasks::check_self_collision on the manager's robot.
    CollisionCheckResult check_self_collision(const Eigen::VectorXd& qpos,
                                              double distance_padding = tasks::kSelfCollisionPadding) const;
    // The search from the manager's current configuration: (true, refined map) or (false, fallback).
    tasks::EscapeSearchResult move_out_of_self_collision() const;
    JointMap find_first_collision_free_configuration(const JointMap& start_in_collision_configuration,
                                                     const JointMap& goal_collsion_free_configuration) const;
    JointMap simplify_collision_free_configuration(const JointMap& start_in_collision_configuration,
                                                   const JointMap& collision_free_configuration) const;

    // Without a collision at the current configuration: a warning and (false, true, current map).
    SelfCollisionEscapeResult run();

    int num_samples = 1000;
    double range_size = 0.3;

private:
    RobotWrapper& robot() const;
};

}  // namespace tarvelkin
