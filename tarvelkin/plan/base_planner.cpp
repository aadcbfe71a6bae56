/*
 * Holds what the motion planners share: measuring how far frames are from their goals, judging
 * whether a configuration can begin or end a path, and checking the arguments of a plan. Malformed
 * arguments throw, while configurations outside the limits or in collision are logged. Goals
 * checked beforehand reach a derived plan_to_pose through the member offered_goals_, set by
 * plan_to_pose_goals and collected at most once by offered_goals. As that member is shared state,
 * calls on one planner must not overlap between threads.
 */
#include "tarvelkin/plan/base_planner.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

// Equal sizes and inclusion prove equality only if names has no repeats: a list of a and a would
// match a map of a and b.
template <typename Value>
bool same_key_set(const OrderedMap<std::string, Value>& map, const std::vector<std::string>& names) {
    if (map.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) { return map.contains(name); });
}

// Key sets equal in any order (keys of one map are unique, so equal sizes and inclusion suffice).
template <typename Value>
bool same_keys(const OrderedMap<std::string, Value>& a, const OrderedMap<std::string, Value>& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const auto& item) { return b.contains(item.first); });
}

}  // namespace

std::string PoseMiss::remaining_text() const {
    return fmt::format("{:.4f} m and {:.4f} rad remain", position_error, rotation_error);
}

namespace {

// The rotation error is the angle of the single turn that takes the reached orientation to the
// goal, between 0 and pi.
PoseMiss miss_of(const std::string& frame, const SE3& pose, const SE3& goal_pose) {
    return {frame, (pose.translation - goal_pose.translation).norm(),
            Eigen::AngleAxisd(pose.rotation.transpose() * goal_pose.rotation).angle()};
}

}  // namespace

PoseMiss worst_pose_miss(const FramePoseMap& reached, const FramePoseMap& goal) {
    PoseMiss worst;
    for (const auto& [frame, goal_pose] : goal) {
        PoseMiss miss = miss_of(frame, reached.at(frame), goal_pose);
        // An empty frame name means nothing is chosen yet, so the first frame is taken even at
        // zero miss. 0.002 m with 0.005 rad scales to 2 and outranks 0.0005 m with 0.015 rad at
        // 1.5; a tie keeps the earlier frame.
        if (worst.frame.empty() || miss.scaled() > worst.scaled()) worst = std::move(miss);
    }
    return worst;
}

PoseMiss worst_pose_miss(const std::vector<SE3>& reached, const PoseGoals& goal) {
    if (reached.size() != goal.size())
        throw InvalidArgumentError("Reached poses of " + std::to_string(reached.size()) + " frames for goals of " +
                                   std::to_string(goal.size()));
    PoseMiss worst;
    for (std::size_t i = 0; i < goal.size(); ++i) {
        PoseMiss miss = miss_of(goal.frame_names()[i], reached[i], goal.poses()[i]);
        if (worst.frame.empty() || miss.scaled() > worst.scaled()) worst = std::move(miss);
    }
    return worst;
}

bool configurations_plannable(RobotWrapper& robot, const std::vector<LabelledConfiguration>& configurations,
                              bool check_collisions, double distance_padding) {
    auto& log = logging::log();
    const std::vector<std::string> names = get_joint_names(robot);
    const int dof = get_robot_dof(robot);
    // All limits are tested before the first collision query, so a NaN joint value is refused
    // ahead of it, and a goal outside its limits is reported before a start in collision.
    for (const auto& [what, q] : configurations) {
        for (int i = 0; i < dof; ++i) {
            // With the slack, an upper limit of 2.0 admits 2.0000000005 but not 2.00000001.
            const double lower = robot.model.lowerPositionLimit(i), upper = robot.model.upperPositionLimit(i);
            // Written so that NaN is refused too.
            if (!((*q)(i) >= lower - kJointLimitSlack && (*q)(i) <= upper + kJointLimitSlack)) {
                log.warn(std::string(what) + " configuration is outside the joint limits: joint " +
                         names[static_cast<std::size_t>(i)] + " = " + py::repr((*q)(i)) + " is not in [" + py::repr(lower) +
                         ", " + py::repr(upper) + "]; no path planned");
                return false;
            }
        }
    }
    if (!check_collisions) return true;
    for (const auto& [what, q] : configurations) {
        const CollisionCheckResult check = check_collisions_at_state(robot, *q, distance_padding, true);
        if (check.is_collision_present) {
            const auto& [a, b] = check.colliding_links.front();
            log.warn(std::string(what) + " configuration is in self-collision (pair " + a + " - " + b + ", padding " +
                     py::repr(distance_padding) + "); no path planned");
            return false;
        }
    }
    return true;
}

BasePlanner::BasePlanner(RobotPtr robot_, std::shared_ptr<BasePlannerConfig> config_)
    : robot(std::move(robot_)), config(std::move(config_)) {
    if (!robot) throw InvalidArgumentError("Planner needs a robot model");
    if (!config) throw InvalidArgumentError("Planner needs a configuration record");
    dof = get_robot_dof(*robot);
}

PlannerResult BasePlanner::plan_to_pose(const JointMap&, const FramePoseMap&) {
    throw NotImplementedError("Subclasses must implement this method");
}

PlannerResult BasePlanner::plan_to_configuration(const JointMap&, const JointMap&) {
    throw NotImplementedError("Subclasses must implement this method");
}

PlannerResult BasePlanner::plan_to_pose_goals(const JointMap& start_configuration_dict, const PoseGoals& goal_poses) {
    // An outer call's offer is put back on return or exception, so a nested plan on the same
    // planner cannot leave a pointer to its own goals behind.
    const PoseGoals* const outer = offered_goals_;
    offered_goals_ = &goal_poses;
    ScopeGuard withdraw([&] { offered_goals_ = outer; });
    return plan_to_pose(start_configuration_dict, goal_poses.given_transforms());
}

const PoseGoals* BasePlanner::offered_goals(const FramePoseMap& goal_pose_dict) {
    // The offer is emptied even when the map does not match, so a later call within the same plan
    // cannot pick it up. The returned pointer is borrowed from the caller of plan_to_pose_goals
    // and must not be kept beyond that call.
    const PoseGoals* const goals = std::exchange(offered_goals_, nullptr);
    return goals && goals->made_from(goal_pose_dict) ? goals : nullptr;
}

void BasePlanner::_validate_plan_to_pose_inputs(const FramePoseMap& start_pose_dict, const FramePoseMap& goal_pose_dict) const {
    if (!same_keys(start_pose_dict, goal_pose_dict))
        throw AssertionError("Start and goal pose dictionaries must have the same frame names as keys");
}

void BasePlanner::_validate_plan_to_configuration_inputs(const JointMap& start_qpos_dict, const JointMap& goal_qpos_dict) const {
    const std::vector<std::string> joint_names = get_joint_names(*robot);
    // Goal matches start and start matches the robot, so the goal's joints need no comparison of
    // their own.
    if (!same_keys(start_qpos_dict, goal_qpos_dict) || !same_key_set(start_qpos_dict, joint_names)) {
        const std::string indent(13, ' ');
        throw AssertionError("Start and goal dictionaries must have the same keys\n" + indent +
                             "start_qpos_dict keys: " + py::list(start_qpos_dict.keys()) + "\n" + indent +
                             "goal_qpos_dict keys: " + py::list(goal_qpos_dict.keys()) + "\n" + indent +
                             "robot joint names: " + py::list(joint_names));
    }
    // With the keys matched, this can fail only if dof differs from the robot's number of joint
    // names.
    if (static_cast<int>(start_qpos_dict.size()) != dof || static_cast<int>(goal_qpos_dict.size()) != dof)
        throw AssertionError("Start and goal dictionaries must have the same length as the robot's dof");

    if (!is_joints_within_limits(*robot, start_qpos_dict)) {
        logging::log().warn("Start state is out of joint limits");
        // Returning here is no refusal: planning goes on. A planner that has to refuse also calls
        // configurations_plannable, as InterpolationPlanner does for its goal.
        return;
    }
    if (!is_joints_within_limits(*robot, goal_qpos_dict)) logging::log().warn("Goal state is out of joint limits");
}

}  // namespace tarvelkin
