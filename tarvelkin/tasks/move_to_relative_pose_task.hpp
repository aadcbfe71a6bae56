// The task that moves frames by relative amounts: per frame a translation along the base axes and
// a roll-pitch-yaw change about axes parallel to the base axes through the frame's origin. It turns
// them into absolute goals at the start configuration and hands them to a pose task it owns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/move_to_pose_task.hpp"

namespace tarvelkin {

struct RelativePoseChange {
    std::vector<double> relative_position;  // x, y, z in metres, base axes
    std::vector<double> relative_rpy;       // roll, pitch, yaw in radians, base axes
};
// Frame name -> its change, in the caller's order.
using RelativePoseMap = OrderedMap<std::string, RelativePoseChange>;

struct MoveToRelativePoseTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    bool visualize = true;
    std::shared_ptr<MotionManager> motion_manager;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    double frequency = 50.0;
    MotionManagerExtraOptions motion_manager_kwargs;
};

class MoveToRelativePoseTask : public BaseTask {
public:
    explicit MoveToRelativePoseTask(const MoveToRelativePoseTaskOptions& options = {});

    // Rotation pre-multiplied (R_delta * R), translation added in the base frame. InvalidArgumentError
    // "EE pose is None" without a pose, "Relative position must have 3 elements, got <n>" and
    // "Relative RPY must have 3 elements, got <n>" for wrong-length changes.
    static SE3 _compute_absolute_pose(const std::optional<SE3>& current_pose, const std::vector<double>& relative_position,
                                      const std::vector<double>& relative_rpy);

    // Makes the start configuration the manager's current one (a partial map is completed from the
    // current joints), computes the goals of the map's frames there and runs the pose task from it;
    // the pose task's planning refuses a goal map whose frames are not the manager's target frames.
    // InvalidArgumentError before anything changes for a change with a NaN or an infinity, and for
    // one of the wrong length (the messages of _compute_absolute_pose).
    TaskTrajectory run(const RelativePoseMap& relative_poses_dict, const MoveToPoseRunOptions& options = {});

    std::unique_ptr<MoveToPoseTask> move_to_pose_task;
};

}  // namespace tarvelkin
