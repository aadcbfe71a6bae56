// The task that moves end-effector frames to absolute goal poses. The direct route plans by
// Cartesian interpolation to the poses; the IK-first route ("ompl" with global IK) solves one goal
// configuration and plans to it with the sampling-based planner. It never applies the result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/move_to_configuration_task.hpp"
#include "tarvelkin/tasks/task_trajectory.hpp"

namespace tarvelkin {

struct MoveToPoseTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    bool visualize = true;
    std::shared_ptr<MotionManager> motion_manager;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    double frequency = 50.0;
    MotionManagerExtraOptions motion_manager_kwargs;
};

struct MoveToPoseRunOptions {
    std::optional<JointMap> start_configuration_dict;  // empty: the manager's current joint map
    double control_frequency = 100.0;                 // Hz
    bool generate_trajectory = true;
    std::string planner_type = "interpolation";  // only "ompl" (with use_global_ik) changes the route
    std::string trajectory_method = "toppra";
    bool visualize_result = true;
    bool use_global_ik = true;
};

struct GlobalIKGoal {
    JointMap joint_positions;
    Eigen::VectorXd qpos;
};

class MoveToPoseTask : public BaseTask {
public:
    // Re-initialises the manager's global IK solver, interpolation planner and trajectory
    // generator, also on a manager that is passed in and shared.
    explicit MoveToPoseTask(const MoveToPoseTaskOptions& options = {});

    // The manager's global solver on the targets: the goal joint map and vector, or none (with an
    // error log) when the solution is outside the joint limits. Collision is not consulted. A solver
    // that finds no solution raises its NoIKSolutionError to the caller.
    std::optional<GlobalIKGoal> solve_global_ik(const FramePoseMap& target_poses_dict);

    // The IK-first route ("ompl" with use_global_ik) takes its goal configuration from the
    // manager's `ik` of type "auto" (the local solver, else the global one); when the local
    // solver's answer is no solution, from the manager's global solver. It plans only to an answer
    // within the limits, out of collision and whose FK meets every goal pose within the planners'
    // arrival tolerances (1 mm, 0.01 rad); when neither answer is one, RuntimeError "Motion
    // planning failed: Global IK failed to find solution" (with the solver's no-solution error
    // nested, when it gave one). A sampling-based plan that ends off the goal poses fails too.
    // InvalidArgumentError before anything is planned for a goal with a NaN or an infinity or whose
    // rotation is no rotation (naming the frame). A smoothing failure (an unknown trajectory method
    // or an unusable control frequency among them) only costs a warning: the waypoints are returned.
    TaskTrajectory run(const FramePoseMap& goal_poses_dict, const MoveToPoseRunOptions& options = {});

    // On the same manager, with display off; offered to callers, unused by this task.
    std::unique_ptr<MoveToConfigurationTask> move_to_configuration_task;
};

// Frame name -> 4 x 4 matrix of each transform, in the map's order.
PoseMatrixMap pose_matrix_map(const FramePoseMap& poses);

}  // namespace tarvelkin
