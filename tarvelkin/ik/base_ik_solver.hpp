// The common interface of the IK solvers: robot, configuration record, start configuration and
// the registry of target frames, the argument rules of solve_ik and the validation of pose goals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/ik/goal_frames.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

class PoseGoals;

// Frame name -> 4 x 4 pose matrix in the base frame. Dynamic-size so a malformed goal can be
// reported instead of being rejected by the type.
using PoseMatrixMap = OrderedMap<std::string, Eigen::MatrixXd>;
// Frame name -> position [x, y, z] or rotation (rpy (3,), quaternion [w, x, y, z] (4,), matrix (3, 3)).
using ArrayMap = OrderedMap<std::string, NDArray>;

// The arguments of solve_ik; each solver reads the ones it takes.
struct IKRequest {
    std::optional<PoseMatrixMap> target_pose_dict;
    std::optional<Eigen::VectorXd> target_configuration;
    std::optional<ArrayMap> target_positions_dict;
    std::optional<ArrayMap> target_rotations_dict;
    // Solver-specific arguments (whole-body and joint-space NLP solvers).
    std::optional<int> max_iterations;
    std::optional<double> tolerance;
    std::optional<ArrayMap> target_quaternions_dict;
    std::optional<ArrayMap> target_rpy_dict;
};

// The pose goals of a request that gives target_positions_dict: one pose per position, its rotation
// taken from target_rotations_dict. InvalidArgumentError "Cannot specify both target_pose_dictand
// target_positions_dict", "Must specify target_rotations_dictwhen using target_positions_dict" or
// "Missing rotation for frame <name>". Rotations without a position are ignored; a request without
// positions gives an empty map.
PoseMatrixMap pose_targets_from_positions(const IKRequest& request);

// Largest entry of |R^T R - I| accepted in a target rotation R: the bound of "far from
// orthogonal". The entries of R^T R are the dot products of R's columns, so R passes when each
// column's length is within about 5 % of 1 and each pair of columns within about 6 degrees of
// perpendicular. Rotations written to two decimals (each entry off by up to 5e-3) deviate by at
// most 2 * sqrt(3) * 5e-3 = 0.018 (a 45-degree rotation written 0.71: 0.0082) and pass; a scaling
// by 5 % or more or a shear above 0.1 does not, nor, whatever its deviation, a mirror (determinant
// at or below zero).
inline constexpr double kRigidRotationTolerance = 0.1;

// The target pose as the solvers use it: the translation as given, the rotation replaced by the
// nearest proper rotation (polar factor, determinant +1; kept as given when it is orthonormal to
// within rounding), last row (0, 0, 0, 1). Only what is clearly no rotation is refused:
// InvalidArgumentError "Target pose for <frame> has non-finite entries" when the upper 3 x 4 block
// holds a NaN or an infinity, and "Target pose for <frame> is not a rigid transform: ..." (stating
// kRigidRotationTolerance) when the rotation block is far from orthogonal (beyond that bound) or
// its determinant is at or below zero; "Target pose for <frame> must be a 4x4 numpy array" for
// another shape. The last row is not examined.
Eigen::Matrix4d rigid_target_pose(const std::string& frame, const Eigen::MatrixXd& pose);

// The checks of rigid_target_pose alone.
void check_rigid_target_pose(const std::string& frame, const Eigen::MatrixXd& pose);

// How many target poses rigid_target_pose has examined on the calling thread: the tests hold each
// route of a goal to one check of each of its poses with it.
std::uint64_t target_pose_checks_on_this_thread();

// The refusal of pose goals whose frames are not the registered ones: "Unexpected target poses
// provided for frames: " and the set of `unexpected` when it holds names, then (after a blank)
// "Missing target poses for frames: " and the set of `missing` when it does; a set is written
// {'a', 'b'}. Empty when both are empty.
std::string frame_mismatch_message(const std::vector<std::string>& unexpected, const std::vector<std::string>& missing);

// (joint map in model joint order, in-collision flag, within-limits flag) of the configuration the
// solver computed in this call.
struct IKResult {
    JointMap joint_positions;
    bool in_collision = false;
    bool within_limits = true;
    // Solvers that report a vector of joint values instead of a joint map fill this.
    std::optional<Eigen::VectorXd> joint_values;
};

class BaseIKSolver {
public:
    BaseIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                 Eigen::VectorXd initial_joint_configuration);
    virtual ~BaseIKSolver() = default;
    BaseIKSolver(const BaseIKSolver&) = delete;
    BaseIKSolver& operator=(const BaseIKSolver&) = delete;

    // A copy of the target-frame registry.
    OrderedMap<std::string, int> get_target_frames() const { return target_frames_to_ids_dict; }
    // The registered frames with their model indices, in registration order: the frame list of
    // the goals this solver takes without reordering them. A new list after every change.
    const std::shared_ptr<const GoalFrames>& goal_frames() const { return goal_frames_; }
    // InvalidArgumentError "Invalid frame name: <name>" for a frame the model does not have.
    virtual void add_target_frame(const std::string& frame_name);
    // Warns (and changes nothing) for a frame that is not registered.
    virtual void remove_target_frame(const std::string& frame_name);
    // NotImplementedError unless the solver offers a posture task.
    virtual void add_posture_task();
    // The base version applies the argument rules, then raises NotImplementedError.
    virtual IKResult solve_ik(const IKRequest& request);
    // solve_ik for goals already checked (pose_goals.hpp). The base version hands their matrices
    // to solve_ik; a solver that reads goals as transforms takes them without checking them again,
    // and in the order of its registered frames without looking a frame up.
    virtual IKResult solve_pose_goals(const PoseGoals& goals);
    // Moves the solver's own state to qpos; the base version ignores it.
    virtual void set_joint_pos(const Eigen::VectorXd& qpos);
    // The kind the IK registry built this solver as; nothing for a solver made otherwise (a
    // caller's own object), which only its class name can tell apart.
    std::optional<SolverKind> kind() const { return kind_; }

    std::shared_ptr<RobotWrapper> robot;
    std::shared_ptr<IKConfig> config;
    std::string solver_name;
    Eigen::VectorXd initial_joint_configuration;

    // InvalidArgumentError "No target frames have been registered. Use add_target_frame() first."
    // for an empty registry (open to a solver that steps another one: it asks before its steps).
    void _check_registered_frames() const;

protected:
    // The pose goals of a request after the argument rules: target_pose_dict as given, or poses made
    // from target_positions_dict and target_rotations_dict; none when only a configuration is given.
    std::optional<PoseMatrixMap> resolve_pose_goals(const IKRequest& request) const;

    void _validate_target_poses(const PoseMatrixMap& target_poses) const;
    void _validate_pose_matrices(const PoseMatrixMap& target_poses_dict) const;
    void _validate_frame_names(const PoseMatrixMap& target_poses_dict) const;
    // `goals` when they are over goal_frames() already, else the same goals ordered to them (kept
    // in `reordered`); the refusal of _validate_frame_names when their frames are other ones.
    const PoseGoals& in_registration_order(const PoseGoals& goals, std::optional<PoseGoals>& reordered) const;

    OrderedMap<std::string, int> target_frames_to_ids_dict;

private:
    friend void configs::detail::stamp_solver_kind(BaseIKSolver& solver, SolverKind kind);
    std::optional<SolverKind> kind_;
    std::shared_ptr<const GoalFrames> goal_frames_;
};

}  // namespace tarvelkin
