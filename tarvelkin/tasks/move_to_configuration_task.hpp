// The task that moves the robot from a start joint map to a goal joint map: it plans a joint-space
// path with the manager, optionally smooths and shows it, and returns the trajectory. It never
// applies the result.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/task_trajectory.hpp"

namespace tarvelkin {

struct MoveToConfigurationTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    bool visualize = true;
    std::shared_ptr<MotionManager> motion_manager;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    double frequency = 50.0;
    // Decides whether a manager created for the task gets a local IK solver ("interpolation",
    // "both" and "auto" do); run chooses its planner on its own.
    std::string planner_type = "ompl";
    MotionManagerExtraOptions motion_manager_kwargs;
};

struct MoveToConfigurationRunOptions {
    std::optional<JointMap> start_configuration_dict;  // empty: the manager's current joint map
    double control_frequency = 100.0;                 // Hz
    bool generate_trajectory = true;
    std::string planner_type = "ompl";        // "ompl", "interpolation" or "auto"
    std::string trajectory_method = "toppra";  // "toppra", "ruckig", "gaussian" or "auto"
    bool visualize_result = true;
};

class MoveToConfigurationTask : public BaseTask {
public:
    explicit MoveToConfigurationTask(const MoveToConfigurationTaskOptions& options = {});

    // The start and goal values side by side, one row per joint of either map (sorted by name);
    // a joint missing from one map shows "nan" there.
    static std::string _format_joint_table(const JointMap& start, const JointMap& goal);

    // RuntimeError "Motion planning failed: <cause>" (cause nested) when planning fails,
    // "Motion planning failed: No waypoints generated" for an empty plan. A smoothing failure (an
    // unknown trajectory method or an unusable control frequency among them) only costs a warning:
    // the planned waypoints are returned.
    TaskTrajectory run(const JointMap& goal_configuration_dict, const MoveToConfigurationRunOptions& options = {});
};

}  // namespace tarvelkin
