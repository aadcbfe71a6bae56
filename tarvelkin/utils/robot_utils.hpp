// Free operations on robot model records: loading, collision pairs, joint tables and limits,
// forward kinematics, pose construction and interpolation, self-collision checks and sampling.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

struct MotionManagerConfig;

using SE3 = kinematics::SE3;
// Frame name -> placement in the robot's base (world) frame.
using FramePoseMap = OrderedMap<std::string, SE3>;
using JointLimitMap = OrderedMap<std::string, std::pair<double, double>>;
using RobotPtr = std::shared_ptr<RobotWrapper>;

// ---- Loading and collision pairs -------------------------------------------------------------

// The robot of `urdf_path` (meshes against the URDF's directory); with an SRDF, its active pairs
// are every pair minus the SRDF's disabled ones; without, it has none.
RobotPtr load_robot(const std::filesystem::path& urdf_path, const std::optional<std::filesystem::path>& srdf_path);

// `robot` itself when there is nothing to lock; otherwise a new record. Unknown names are skipped
// with the warning "Warning: joint <name> does not belong to the model!".
RobotPtr build_reduced_order_robot(const RobotPtr& robot, const std::vector<std::string>& joints_to_lock,
                                   const std::optional<Eigen::VectorXd>& reference_configuration = std::nullopt);

// Sets collision_model's pairs to every pair minus those the SRDF disables (none when srdf_path is
// empty) and returns collision data made for the new list. A missing or malformed SRDF throws and
// leaves collision_model as it was.
kinematics::GeometryData process_collision_pairs(const kinematics::Model& model, kinematics::GeometryModel& collision_model,
                                                 const std::string& srdf_path = "");

// Logs the pair count and the link pairs that the last collision computation found colliding.
void print_collision_pairs(const RobotWrapper& robot);

// ---- One-call set-up of a robot ----------------------------------------------------------------

struct RobotSetupOptions {
    std::optional<std::filesystem::path> srdf_path;  // none: no collision pairs
    JointMap initial_joint_configuration;            // joints of the full model; the others stay neutral
    std::vector<std::string> joints_to_lock;         // held at their initial values
};

struct RobotSetup {
    RobotPtr full_robot;        // as loaded, with the SRDF's pairs
    RobotPtr robot;             // the locked joints removed (full_robot itself when nothing is locked)
    Eigen::VectorXd full_qpos;  // the initial configuration of full_robot
    Eigen::VectorXd qpos;       // the same configuration on robot, mapped by joint name
    OrderedMap<std::string, int> joint_name_to_q_idx;  // robot's joints (root excluded) -> index in qpos
    JointMap locked_joints;                            // each locked joint and the value it is held at
};

// Loads the robot, applies the initial configuration, locks the joints at it, sets the reduced
// robot's collision pairs from the SRDF again and maps the configuration onto it by name.
// InvalidArgumentError "Joint <name> not found in the robot model." for an initial value of a joint
// the model lacks, and for a non-finite initial value; unknown joints to lock are skipped with the
// warning of build_reduced_order_robot.
RobotSetup setup_robot(const std::filesystem::path& urdf_path, const RobotSetupOptions& options = {});
// The same from a per-model motion-manager record: its robot files, its initial configuration
// (regions merged in order, a later region winning) and its locked joints. InvalidArgumentError
// for a record without robot files.
RobotSetup setup_robot(const MotionManagerConfig& config);

// ---- Joint tables, robot state and limits ----------------------------------------------------

std::vector<std::string> get_joint_names(const RobotWrapper& robot);
// InvalidArgumentError "Joint <name> not found in the robot model. Available joints: [...]".
int get_q_idx_from_joint_name(const RobotWrapper& robot, const std::string& joint_name);
OrderedMap<std::string, int> get_joint_name_to_q_idx_dict(const RobotWrapper& robot, const std::vector<std::string>& joint_names);
// Values in joint order; AssertionError unless the keys are exactly the model's joints.
Eigen::VectorXd get_qpos_from_joint_dict(const RobotWrapper& robot, const JointMap& joint_dict);
JointLimitMap get_joint_position_limits(const RobotWrapper& robot);
// Each joint of the map (any subset) within its limits, to half a unit of the third decimal;
// a warning per violating joint. KeyError for a name that is not a joint.
bool is_joints_within_limits(const RobotWrapper& robot, const JointMap& joint_positions_dict);
// Each value raised to lower + buffer, then lowered to upper - buffer (where those cross, every value
// ends on upper - buffer); a non-finite buffer is refused.
JointMap clip_joint_positions_to_limits(const RobotWrapper& robot, const JointMap& joint_positions_dict, double buffer = 0.0);
Eigen::VectorXd get_joint_velocity_limits(const RobotWrapper& robot);
int get_robot_dof(const RobotWrapper& robot);
// Joint and frame placements of the robot's data for qpos.
void set_robot_qpos(RobotWrapper& robot, const Eigen::VectorXd& qpos);

// ---- Forward kinematics (fk/fk.hpp offers the same operations) ---------------------------------
// InvalidArgumentError for a qpos of the wrong size or with a non-finite value (naming the joint),
// before anything changes.

FramePoseMap compute_fk(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<std::string>& frame_names,
                        bool update_robot_state = true);
FramePoseMap get_frame_pose(const RobotWrapper& robot, const std::vector<std::string>& frame_names,
                            const kinematics::Data* data = nullptr);
// The same for frames given by their model indices (as a solver registered them): their poses in
// the order of `frame_ids`, no frame looked up by name. InvalidArgumentError for an index outside
// the model.
std::vector<SE3> compute_fk_by_index(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<int>& frame_ids,
                                     bool update_robot_state = true);

// ---- Poses -----------------------------------------------------------------------------------

// Rotation by shape: (3,) roll-pitch-yaw, (4,) quaternion [w, x, y, z], (3, 3) matrix (copied as is).
Eigen::Matrix4d pose_from_position_rotation(const NDArray& position, const NDArray& rotation);
Eigen::Matrix4d pose_from_position_quaternion(const NDArray& position, const NDArray& quaternion);
Eigen::Matrix4d pose_from_position_rpy(const NDArray& position, const NDArray& rpy);
// current * exp(alpha * log(current^-1 * target)); alpha is not clamped.
SE3 interpolate_poses(const SE3& current_pose, const SE3& target_pose, double alpha = 0.1);

struct RelativePose {
    std::optional<NDArray> relative_position;    // added in the base frame
    std::optional<NDArray> relative_rotation;    // right-multiplied: acts in the pose's own frame
    std::optional<NDArray> relative_quaternion;  // deprecated form of relative_rotation
    std::optional<NDArray> relative_rpy;         // deprecated form of relative_rotation
};
Eigen::Matrix4d apply_relative_pose(const Eigen::Matrix4d& current_pose, const RelativePose& relative = {});

// Quaternion [w, x, y, z] (normalised) to matrix; InvalidArgumentError for a zero or non-finite one.
Eigen::Matrix3d quaternion_wxyz_to_matrix(const std::vector<double>& wxyz);
// Closest rotation to a 3 x 3 block (it may not be exactly orthonormal).
Eigen::Matrix3d rotation_from_matrix(const Eigen::Matrix3d& block);

// ---- Self-collision and sampling -------------------------------------------------------------

struct CollisionCheckResult {
    bool is_collision_present = false;
    std::vector<std::pair<std::string, std::string>> colliding_links;  // geometry names, pair order
    std::vector<double> colliding_distances;                           // last stored distance per pair
};

// Tests qpos against the active pairs with `distance_padding` as every request's margin (which
// stays set until the next check). RuntimeError when the collision data does not match the pairs;
// InvalidArgumentError, before anything changes, for a qpos of the wrong size or with non-finite
// values and for a non-finite distance_padding.
CollisionCheckResult check_collisions_at_state(RobotWrapper& robot, const Eigen::VectorXd& qpos,
                                               double distance_padding = 0.0, bool stop_at_first_collision = true);

struct SampleStatesOptions {
    bool collision_free = false;
    int num_of_samples = 1;
    double timeout = 60.0;  // seconds, collision-free mode only; +inf waits for ever, NaN is refused
};
// One configuration per row, uniformly within the position limits ([-pi, pi] for unbounded joints).
Eigen::MatrixXd sample_states(RobotWrapper& robot, const SampleStatesOptions& options = {});

}  // namespace tarvelkin
