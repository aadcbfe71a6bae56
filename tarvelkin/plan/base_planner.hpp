// The common interface of the motion planners: the robot and configuration record they plan with,
// the two planning operations (to frame poses, to a joint configuration) and the input checks
// that every planner runs before it plans.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/configs/planning/planning_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

// Joint maps from the start configuration towards the goal.
using PlannerResult = std::vector<JointMap>;

// A frame counts as arrived at its goal pose within these.
inline constexpr double kArrivalPositionTolerance = 1e-3;  // [m]
inline constexpr double kArrivalRotationTolerance = 1e-2;  // [rad]

// How far a frame is from its goal pose: translation distance and rotation angle.
struct PoseMiss {
    std::string frame;
    double position_error = 0.0;
    double rotation_error = 0.0;
    bool arrived() const {
        return position_error <= kArrivalPositionTolerance && rotation_error <= kArrivalRotationTolerance;
    }
    // The larger of the two errors, each counted in its tolerance.
    double scaled() const {
        return std::max(position_error / kArrivalPositionTolerance, rotation_error / kArrivalRotationTolerance);
    }
    // "0.0290 m and 0.0012 rad remain": the two errors as every failure and warning about a miss
    // words them.
    std::string remaining_text() const;
};

// The frame of `goal` that `reached` misses by the most (by PoseMiss::scaled); a frame of `goal`
// missing from `reached` is a KeyError. An empty goal gives an arrived miss without a frame.
PoseMiss worst_pose_miss(const FramePoseMap& reached, const FramePoseMap& goal);
// The same for poses reached by the frames of `goal`, in its order (forward kinematics by frame
// index); InvalidArgumentError when the counts differ.
PoseMiss worst_pose_miss(const std::vector<SE3>& reached, const PoseGoals& goal);

// A start or goal configuration, labelled "Start" or "Goal" in the warnings.
using LabelledConfiguration = std::pair<const char*, const Eigen::VectorXd*>;

// How far past a joint limit a start or goal may lie and still count as on it, in radians. The
// local IK solver's answers (and so the interpolation planner's waypoints) may end a few rounding
// steps beyond a limit they stand on (seen: 1.4e-17 to 5.8e-10 rad); such a configuration, handed
// on as the next plan's start, is at the limit, not past it.
inline constexpr double kJointLimitSlack = 1e-9;

// Whether a path can begin or end at every one of the configurations: each within the joint limits
// (up to kJointLimitSlack) and, with check_collisions, free of self-collision at distance_padding.
// The first one that is not gets a warning naming the joint and its limits, or the colliding pair,
// and false.
bool configurations_plannable(RobotWrapper& robot, const std::vector<LabelledConfiguration>& configurations,
                              bool check_collisions, double distance_padding);

class BasePlanner {
public:
    // Keeps both handles as given (the record is not copied); dof is the model's velocity dimension.
    BasePlanner(RobotPtr robot, std::shared_ptr<BasePlannerConfig> config);
    virtual ~BasePlanner() = default;
    BasePlanner(const BasePlanner&) = delete;
    BasePlanner& operator=(const BasePlanner&) = delete;

    // Every planner implements both; the base versions raise NotImplementedError
    // "Subclasses must implement this method" when a derived planner calls them explicitly.
    virtual PlannerResult plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) = 0;
    virtual PlannerResult plan_to_configuration(const JointMap& start_configuration_dict,
                                                const JointMap& goal_configuration_dict) = 0;
    // plan_to_pose toward goals checked where they entered (pose_goals.hpp): plan_to_pose is
    // called with the map they were checked from and, while it runs, may take these goals for
    // that map (offered_goals) instead of checking it again.
    PlannerResult plan_to_pose_goals(const JointMap& start_configuration_dict, const PoseGoals& goal_poses);

    RobotPtr robot;
    std::shared_ptr<BasePlannerConfig> config;
    int dof = 0;

protected:
    // AssertionError "Start and goal pose dictionaries must have the same frame names as keys"
    // unless both name the same frames (in any order). The map and transform types make the other
    // checks of a pose goal hold already.
    void _validate_plan_to_pose_inputs(const FramePoseMap& start_pose_dict, const FramePoseMap& goal_pose_dict) const;

    // The checked goals plan_to_pose_goals offers with `goal_pose_dict`, taken once: null when none
    // are on offer or when `goal_pose_dict` is not the map they were made from (an override may
    // have passed on a map of its own).
    const PoseGoals* offered_goals(const FramePoseMap& goal_pose_dict);

    // AssertionError unless both maps hold exactly the robot's joints (any order) and dof entries.
    // Joint limits only warn: the per-joint warnings, then "Start state is out of joint limits" (the
    // goal is then not examined) or "Goal state is out of joint limits".
    void _validate_plan_to_configuration_inputs(const JointMap& start_qpos_dict, const JointMap& goal_qpos_dict) const;

private:
    // The goals of the plan_to_pose_goals call that is running, until plan_to_pose takes them.
    const PoseGoals* offered_goals_ = nullptr;
};

}  // namespace tarvelkin
