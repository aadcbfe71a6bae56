// The body-part components the motion manager hands out: head, both hands, both arms and the
// torso. A component names its part's joints and works on the live state of the manager that made
// it; it keeps no joint values of its own, so it always sees the manager's current configuration
// and locking. The manager must outlive every component it hands out.
//
// Only the manager's active joints (those of the current, possibly reduced, model) are read or
// set; a part whose joints are all locked only logs a warning.
//
// The classes are declared and implemented here, beside the manager that hands them out; only the
// arms' relative moves, which run a relative-pose task, are implemented above the tasks, in
// tarvelkin/components/, so that nothing of the manager depends on a task.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/core/ordered_map.hpp"

namespace tarvelkin {

class MotionManager;

namespace body_parts {

// The texts that tell one part from another in its messages.
struct PartTexts {
    const char* part;          // the part as its messages name it ("left arm")
    const char* read_warning;  // logged when the part cannot be read
    const char* set_warning;   // logged when every joint of the part is locked
    const char* length_error;  // followed by the length given
};

// What every part shares: reading and setting its active joints by name.
class PartJoints {
public:
    PartJoints(MotionManager& manager, std::vector<std::string> names, const PartTexts& texts)
        : motion_manager(&manager), joint_names(std::move(names)), texts_(texts) {}

    // The part's active joints in joint_names order; empty (with a warning) when the part's first or
    // last joint is not active. RuntimeError "Current qpos is not initialized." before any
    // configuration was set.
    Eigen::VectorXd get_joint_pos() const;
    // Every other joint of the robot keeps its position. A part with no active joint only logs its
    // warning, whatever the input.
    // Values in joint_names order, exactly one per listed joint; a locked joint's value is skipped
    // unexamined. InvalidArgumentError for another count and for a non-finite value of an active joint.
    void set_joint_pos(const std::vector<double>& joint_pos);
    void set_joint_pos(std::initializer_list<double> joint_pos) { set_joint_pos(std::vector<double>(joint_pos)); }
    void set_joint_pos(const Eigen::VectorXd& joint_pos);
    // Only the part's active joints that the map names are set; every other entry is ignored.
    // InvalidArgumentError for a non-finite value of an active joint of the part.
    void set_joint_pos(const JointMap& joint_pos);

    MotionManager* motion_manager;
    std::vector<std::string> joint_names;

private:
    std::vector<std::string> active_joints() const;
    PartTexts texts_;
};

class HeadComponent : public PartJoints {
public:
    explicit HeadComponent(MotionManager& manager);
};

class LeftHandComponent : public PartJoints {
public:
    explicit LeftHandComponent(MotionManager& manager);
};

class RightHandComponent : public PartJoints {
public:
    explicit RightHandComponent(MotionManager& manager);
};

// Rows of the arm pose command: one per waypoint, the fourteen arm joints in joint_order.
using ArmJointRows = std::vector<std::vector<double>>;

// The fourteen arm joints, left arm first, that give the columns of set_ee_pose's rows.
const std::vector<std::string>& arm_joint_order();

// What both arms share; the side picks the default frame and the message texts.
class ArmComponent : public PartJoints {
public:
    // Moves the frame (default: the arm's end effector) to an absolute pose, or by an offset when
    // `relative` (position added along the base axes, rotation applied in the frame's own axes),
    // along an interpolated path. The last waypoint becomes the current configuration; the path is
    // shown for 2 s when there is a viewer. `rot`: rpy (3), quaternion [w, x, y, z] (4) or a 3 x 3
    // matrix; without it the absolute reading means the identity orientation, the relative one keeps
    // the current orientation. RuntimeError when the plan is empty.
    ArmJointRows set_ee_pose(const NDArray& pos, const std::optional<NDArray>& rot = std::nullopt, bool relative = false,
                             const std::optional<std::string>& target_frame = std::nullopt);

    // Translates the frame by the delta along the base axes (metres), keeping its orientation, and
    // returns the sampled positions (one configuration per row, model joint order).
    Eigen::MatrixXd move_ee_xyz(const Eigen::Vector3d& delta_xyz, const std::optional<std::string>& target_frame = std::nullopt);
    // InvalidArgumentError unless exactly 3 finite values.
    Eigen::MatrixXd move_ee_xyz(const std::vector<double>& delta_xyz, const std::optional<std::string>& target_frame = std::nullopt);
    Eigen::MatrixXd move_ee_xyz(std::initializer_list<double> delta_xyz, const std::optional<std::string>& target_frame = std::nullopt) {
        return move_ee_xyz(std::vector<double>(delta_xyz), target_frame);
    }
    // Turns the frame by roll-pitch-yaw changes (radians) about axes parallel to the base axes,
    // through its origin, keeping its position.
    Eigen::MatrixXd move_ee_rpy(const Eigen::Vector3d& delta_rpy, const std::optional<std::string>& target_frame = std::nullopt);
    Eigen::MatrixXd move_ee_rpy(const std::vector<double>& delta_rpy, const std::optional<std::string>& target_frame = std::nullopt);
    Eigen::MatrixXd move_ee_rpy(std::initializer_list<double> delta_rpy, const std::optional<std::string>& target_frame = std::nullopt) {
        return move_ee_rpy(std::vector<double>(delta_rpy), target_frame);
    }

    std::string frame_name;  // the arm's end-effector frame, for callers

protected:
    ArmComponent(MotionManager& manager, std::vector<std::string> names, const PartTexts& texts, std::string frame,
                 std::string side);

private:
    Eigen::MatrixXd relative_move(const Eigen::Vector3d& delta_position, const Eigen::Vector3d& delta_rpy,
                                  const Eigen::Vector3d& delta, const std::string& verb,
                                  const std::optional<std::string>& target_frame);
    std::string default_frame() const;  // fixed per side; frame_name is the callers' copy
    std::string side_;  // "left" or "right", as the messages name the arm
};

class LeftArmComponent : public ArmComponent {
public:
    explicit LeftArmComponent(MotionManager& manager);
};

class RightArmComponent : public ArmComponent {
public:
    explicit RightArmComponent(MotionManager& manager);
};

class TorsoComponent : public PartJoints {
public:
    explicit TorsoComponent(MotionManager& manager);

    // Shifts the frame (default "head_l1") by [dx, dz] along the base x and z axes, keeping its
    // orientation, through one IK request with the torso damping. Only the first two values are
    // read; fewer than two, or a non-finite one, is an InvalidArgumentError before anything changes.
    void move_ee_xz(const Eigen::Vector2d& delta_xz, const std::optional<std::string>& target_frame = std::nullopt);
    void move_ee_xz(const std::vector<double>& delta_xz, const std::optional<std::string>& target_frame = std::nullopt);
    void move_ee_xz(std::initializer_list<double> delta_xz, const std::optional<std::string>& target_frame = std::nullopt) {
        move_ee_xz(std::vector<double>(delta_xz), target_frame);
    }
    // Turns the frame about its own y axis by the pitch change (radians), keeping its position.
    void move_ee_pitch(double delta_pitch, const std::optional<std::string>& target_frame = std::nullopt);

    // Damps the torso joints far less than the manager's own local IK record does, so the IK moves
    // the torso. A new record per component.
    IKDampingWeightsConfig torso_ik_damping;
    // The record of the last move (the damping above, the move's frame); none before the first move.
    std::shared_ptr<LocalPinkIKConfig> torso_ik_config;

private:
    void move_frame(const Eigen::Vector3d& delta_position, const Eigen::Vector3d& delta_rpy,
                    const std::optional<std::string>& target_frame);
};

}  // namespace body_parts
}  // namespace tarvelkin
