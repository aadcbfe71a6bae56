// The Cartesian interpolation planner: moves the planned frames (the end effectors) along the
// screw motion from their start poses to their goal poses, solves each intermediate pose with the
// local IK solver (each solve starting from the previous answer) and puts two joint-space points
// between consecutive answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/plan/base_planner.hpp"

namespace tarvelkin {

// Frame name -> its interpolated poses; entry k of every list belongs to the same parameter.
using InterpolatedPoseMap = OrderedMap<std::string, std::vector<SE3>>;

class InterpolationPlanner : public BasePlanner {
public:
    // Copies the two intervals of `config` once. The robot and the solver are shared with the
    // caller, who keeps them alive while the planner is used.
    InterpolationPlanner(RobotPtr robot, std::shared_ptr<InterpolationPlannerConfig> config,
                         std::shared_ptr<BaseIKSolver> local_ik_solver, std::vector<std::string> frame_names);

    // Steps the local solver toward each of the n interpolated poses (n >= 2): one solve per pose,
    // and further solves while they bring the frames closer, until the pose is reached within
    // kArrivalPositionTolerance / kArrivalRotationTolerance or the steps stop helping (bounded).
    // Where they stop at a saddle of the pose error rather than a minimum (a straight arm asked to
    // bring its hand closer to the shoulder, which a first-order step cannot see), the plan follows
    // the error's negative curvature in short joint steps until the frames are closer, and the
    // solver's steps go on from there (saddle_escape.hpp).
    // The result holds every kept answer, with the points at 1/3 and 2/3 of the joint-space segment
    // between consecutive answers: 3n - 2 maps when every pose takes one step. When the last answer
    // misses a goal pose by more than the tolerances, a warning names the frame and what remains, and
    // the result is empty. Rejected IK steps show as repeated answers. The solver ends at the start
    // configuration, also on failure. InvalidArgumentError, before the solver is touched, when the
    // intervals would cut the move into more poses than a plan may have (the message states the bound).
    PlannerResult plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) override;
    // Plans to the poses that the goal configuration gives the planned frames. A goal outside the
    // joint limits or in self-collision gets a warning naming the joint and its limits (or the
    // pair) and an empty result.
    PlannerResult plan_to_configuration(const JointMap& start_configuration_dict,
                                        const JointMap& goal_configuration_dict) override;

    // num_steps poses per frame at the parameters k / (num_steps - 1), from the start to the goal pose.
    // InvalidArgumentError for a negative count; KeyError for a frame missing from either map.
    InterpolatedPoseMap interpolate_pose_dict(const FramePoseMap& start_pose_dict, const FramePoseMap& goal_pose_dict,
                                              const std::vector<std::string>& frame_names, int num_steps) const;

    // max(ceil(translation / max_pos_interval), ceil(rotation angle / max_rot_interval)).
    // InvalidArgumentError "Start or end pose is None" for an absent pose; InvalidArgumentError for
    // an interval that is not a positive finite number, or a count too large to represent.
    int calculate_required_steps(const std::optional<SE3>& start_pose, const std::optional<SE3>& end_pose,
                                 double max_pos_interval, double max_rot_interval) const;

    double max_pos_interval;
    double max_rot_interval;
    std::shared_ptr<BaseIKSolver> local_ik_solver;
    std::vector<std::string> frame_names;

private:
    // The planned frames, each once in the order of frame_names, with their model indices: the
    // local solver's own registered frame list when it lists these frames in this order.
    std::shared_ptr<const GoalFrames> planned_frames() const;
    // The plan from start_qpos (where the frames stand at start_pose_dict) to `goal` (over
    // planned_frames()) through num_steps interpolated poses.
    PlannerResult plan_through(const Eigen::VectorXd& start_qpos, const FramePoseMap& start_pose_dict, const PoseGoals& goal,
                               int num_steps);
};

}  // namespace tarvelkin
