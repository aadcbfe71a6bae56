// The two-hand box move: from the hand poses at the box where it stands (grasp) and where it is
// put down (place), six phases in a fixed order (pre_grasp, grasp, lift, pre_place, place,
// post_place), each planned, smoothed and optionally shown by a pose task from where the previous
// phase ended. It plans hand motion only: no hand opens or closes, nothing is applied.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/move_to_pose_task.hpp"

namespace tarvelkin {

struct MoveBoxTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    std::shared_ptr<MotionManager> motion_manager;
    bool visualize = true;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    std::string end_effector_frame = "L_ee";
    double frequency = 50.0;
    MotionManagerExtraOptions motion_manager_kwargs;
};

// Offsets in metres in the base frame of the pose maps; the left hand's y is mirrored.
struct MoveBoxRunOptions {
    std::vector<double> pre_grasp_offset = {0.0, -0.1, 0.0};
    std::vector<double> lift_offset = {0.0, 0.0, 0.1};
    std::vector<double> pre_place_offset = {0.0, 0.0, 0.1};
    std::vector<double> post_place_offset = {0.0, -0.1, 0.0};
    std::optional<JointMap> start_configuration_dict;  // empty: the manager's current joint map
    double control_frequency = 100.0;
    bool generate_trajectory = true;
    std::string planner_type = "interpolation";
    std::string trajectory_method = "gaussian";
    bool visualize_result = true;  // and the task's own visualize switch
    bool use_global_ik = true;
};

// One phase's trajectory as the pose task returned it, and the wall time of that run.
struct MoveBoxPhaseRecord {
    std::optional<Eigen::VectorXd> ts_sample;
    Eigen::MatrixXd qs_sample;
    std::optional<Eigen::MatrixXd> qds_sample;
    std::optional<Eigen::MatrixXd> qdds_sample;
    std::optional<double> duration;
    double compute_time = 0.0;  // seconds
};
// Phase name -> record, in phase order.
using MoveBoxSolution = OrderedMap<std::string, MoveBoxPhaseRecord>;

class MoveBoxTask : public BaseTask {
public:
    // Builds the pose task on the same manager, which re-initialises its global IK solver,
    // interpolation planner and trajectory generator.
    explicit MoveBoxTask(const MoveBoxTaskOptions& options = {});

    // Each transform shifted by `offset` in the base frame ("L_ee" with y mirrored), rotations kept.
    // AssertionError unless the keys are exactly "R_ee" and "L_ee" and the offset has three values.
    static FramePoseMap _compute_offset_pose(const FramePoseMap& pose_dict, const std::vector<double>& offset);

    // RuntimeError "Move box task failed at <phase> phase: <cause>" (cause nested) when a phase fails.
    // InvalidArgumentError "<name> [<values>] has a non-finite value: <value>" for an offset with a
    // NaN or infinite value, before any phase runs.
    MoveBoxSolution run(const FramePoseMap& grasp_pose_dict, const FramePoseMap& place_pose_dict,
                        const MoveBoxRunOptions& options = {});

    std::string end_effector_frame;  // stored only
    std::unique_ptr<MoveToPoseTask> move_to_pose_task;
};

}  // namespace tarvelkin
