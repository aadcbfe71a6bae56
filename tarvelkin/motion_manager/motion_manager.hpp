// The motion manager: one object per robot model that owns the robot model, the IK solvers, the
// planners, the trajectory processors and the viewer, keeps the current joint state, and offers
// the joint-state, IK, FK, planning, smoothing and display operations.
//
// Construction resolves the robot type (argument, else ROBOT_NAME), builds the model's
// configuration record with the caller's overrides, checks the robot files and runs the set-up
// steps in a fixed order. Every change of the current configuration goes through set_joint_pos,
// which updates the kinematic data, then the local IK solver, then the viewer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/motion_manager/body_part_components.hpp"
#include "tarvelkin/motion_manager/config_document.hpp"
#include "tarvelkin/motion_manager/option_kinds.hpp"
#include "tarvelkin/motion_manager/solver_types.hpp"
#include "tarvelkin/motion_manager/viewer.hpp"
#include "tarvelkin/plan/interpolation_planner.hpp"
#include "tarvelkin/plan/ompl_planner.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"
#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"
#include "tarvelkin/smooth_trajectory/toppra_trajectory.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

// The constructor's options. A set-up option left empty takes the constructor's default (shown);
// create_motion_manager fills its presets into the options the caller left empty.
struct MotionManagerOptions {
    std::optional<std::string> robot_type;                           // empty: resolved from ROBOT_NAME
    std::optional<bool> init_robot;                                  // true
    std::optional<bool> init_global_ik;                              // true
    std::optional<bool> init_local_ik;                               // true
    std::optional<std::string> local_ik_solver_type;                 // "pink"; "placo"; other text: the registry's pink
    std::optional<bool> init_planner;                                // true
    std::optional<std::string> planner_type;                         // "both"
    std::optional<bool> init_trajectory_generator;                   // true
    std::optional<bool> init_trajectory_smoother;                    // true
    std::optional<bool> init_visualizer;                             // true
    std::optional<std::string> visualizer_type;                      // empty: the record's ("viser")
    std::optional<bool> apply_initial_joint_configuration;           // true
    std::optional<bool> apply_locked_joints;                         // true
    std::optional<JointMap> initial_joint_configuration_dict;        // empty: the record's
    std::optional<std::filesystem::path> custom_urdf_path;
    std::optional<std::filesystem::path> custom_srdf_path;
    std::optional<std::vector<std::string>> joints_to_lock;          // replaces the record's lock record
    std::optional<std::vector<std::string>> joint_regions_to_lock;   // replaces the record's lock record;
                                                                     // an unknown name is warned about and skipped
};

// The set-up steps, each behind its flag (defaults of a direct call).
struct SetupOptions {
    bool init_robot = true;
    bool init_global_ik = true;
    bool init_local_ik = true;
    bool init_planner = true;
    std::string planner_type = "both";
    bool init_trajectory_generator = true;
    bool init_trajectory_smoother = true;
    bool init_visualizer = false;
    bool apply_initial_joint_configuration = true;
    bool apply_locked_joints = true;
    std::optional<JointMap> initial_joint_configuration_dict;
};

// Frame name -> position or rotation, where an entry may hold no value (then it counts as not given).
using OptionalArrayMap = OrderedMap<std::string, std::optional<NDArray>>;

// Arguments of ik and global_ik.
struct IKOptions {
    std::optional<PoseMatrixMap> target_pose;  // when given, the next three are ignored
    std::optional<OptionalArrayMap> target_pos;
    std::optional<OptionalArrayMap> target_rot;  // rpy (3,), quaternion [w, x, y, z] (4,) or (3, 3) matrix
    bool relative = false;                       // offsets from the frames' current poses
    std::string type = "auto";
    int max_iterations = 100;  // handed on only to a solver that takes it
    double tolerance = 0.0001;  // handed on only to a solver that takes it
    std::shared_ptr<IKConfig> custom_config;  // build the solver for this call from this record
};

// Arguments of plan.
struct PlanOptions {
    std::optional<JointMap> goal_config;
    std::optional<FramePoseMap> goal_pose;
    std::optional<ArrayMap> goal_pos;
    std::optional<ArrayMap> target_rot;
    std::optional<JointMap> start_config;  // empty: the current joint map
    std::string planner_type = "auto";    // "interpolation", "ompl" or "auto"
    bool relative = false;
    std::shared_ptr<InterpolationPlannerConfig> interpolation_config;  // planner for this call
    std::shared_ptr<OMPLPlannerConfig> ompl_config;                    // planner for this call
};

// Arguments of smooth_trajectory.
struct SmoothTrajectoryOptions {
    std::string method = "auto";  // "auto", "toppra", "ruckig", "gaussian"
    double control_frequency = 100.0;  // Hz, read only by the processor that times its samples
    std::optional<TrajectoryConfig> custom_config;  // empty: the registry's shared default record
};

class MotionManager {
public:
    // The body-part components (see body_part_components.hpp).
    using HeadComponent = body_parts::HeadComponent;
    using LeftHandComponent = body_parts::LeftHandComponent;
    using RightHandComponent = body_parts::RightHandComponent;
    using LeftArmComponent = body_parts::LeftArmComponent;
    using RightArmComponent = body_parts::RightArmComponent;
    using TorsoComponent = body_parts::TorsoComponent;

    // Failures before set-up (unsupported robot type, missing robot file) reach the caller as they
    // are; a local IK solver type the registry lacks and an unknown joint region name are logged and
    // skipped. A set-up failure is logged and raised as RuntimeError "MotionManager setup failed: "
    // + its text, with the set-up error nested.
    explicit MotionManager(const MotionManagerOptions& options = {});
    virtual ~MotionManager() = default;
    MotionManager(const MotionManager&) = delete;
    MotionManager& operator=(const MotionManager&) = delete;

    // The parsed YAML document at file_path.
    static ConfigDocument load_config(const std::filesystem::path& file_path);

    // ---- set-up ------------------------------------------------------------------------------
    MotionManager& setup(const SetupOptions& options = {});
    // Loads the robot with the SRDF given (default: srdf_path) and builds the joint-index map.
    void initialize_robot(const std::optional<std::filesystem::path>& srdf_path = std::nullopt);
    void initialize_global_ik_solver();
    void initialize_local_ik_solver();
    void initialize_interpolation_planner();
    void initialize_ompl_planner();
    // The sampling-based planner's own global solver by short type ("hybrid", "pink", "casadi",
    // "closed_loop"; anything else: "global_hybrid").
    std::shared_ptr<BaseIKSolver> _create_global_ik_solver_for_ompl(const std::string& global_ik_type);
    // "interpolation_planner", "ompl_planner" or "both" (AssertionError for anything else).
    void initialize_planner(const std::string& planner_type);
    void initialize_trajectory_generator();
    void initialize_trajectory_smoother();
    void initialize_visualizer();

    // ---- joint state -------------------------------------------------------------------------
    void apply_initial_joint_configuration(const std::optional<JointMap>& initial_joint_configuration_dict = std::nullopt);
    // Writes the temporary SRDF that also disables every pair of links carried by the locked joints.
    std::filesystem::path _create_srdf_with_locked_joints(const RobotWrapper& robot,
                                                          const std::vector<std::string>& locked_joints_list);
    void apply_locked_joints();
    // A fresh copy of the current configuration vector.
    Eigen::VectorXd get_joint_pos() const;
    // The active joints' current values, in model order.
    JointMap get_joint_pos_dict() const;
    // The active joints, then the locked joints at their lock values.
    JointMap get_all_qpos_dict() const;
    // A vector of exactly nq finite values.
    void set_joint_pos(const Eigen::VectorXd& qpos);
    // Any subset of the active joints; the others take their neutral values.
    void set_joint_pos(const JointMap& qpos);
    // A new component on every call, working on this manager.
    HeadComponent head() { return HeadComponent(*this); }
    LeftHandComponent left_hand() { return LeftHandComponent(*this); }
    RightHandComponent right_hand() { return RightHandComponent(*this); }
    LeftArmComponent left_arm() { return LeftArmComponent(*this); }
    RightArmComponent right_arm() { return RightArmComponent(*this); }
    TorsoComponent torso() { return TorsoComponent(*this); }

    std::shared_ptr<const OrderedMap<std::string, int>> _initialize_joint_name_to_q_idx_dict(const RobotWrapper& robot) const;
    JointMap _collect_initial_joint_configuration() const;
    std::vector<std::string> _collect_locked_joints(const JointsToLockConfig& joints_to_lock_dict) const;
    static std::string _determine_robot_type_from_global();
    static std::filesystem::path _validate_file_path(const std::filesystem::path& file_path);

    // ---- kinematics ----------------------------------------------------------------------------
    // InvalidArgumentError before anything changes for max_iterations below zero, a tolerance that
    // is not a finite number of 0 or more, and a target with a NaN or an infinity or whose rotation
    // is no rotation (rigid_target_pose; a nearly orthonormal one is used as its nearest rotation).
    // A solver built for the call solves it without entering the manager's fields, which hold what
    // they held when the call ends, also after a failure; only a field that held no solver keeps
    // the one built.
    IKResult ik(const IKOptions& options = {});
    // ik toward goals checked where they entered (a task's own check): the call's settings are
    // checked as above and the goals are not checked again; the target fields of `options` are
    // not read.
    IKResult ik(const PoseGoals& goals, const IKOptions& options = {});
    IKResult global_ik(const IKOptions& options = {});
    // Passes the request to the local solver, else to the global one.
    IKResult solve_ik(const IKRequest& request);
    FramePoseMap fk(const std::vector<std::string>& frame_names, const std::optional<Eigen::VectorXd>& qpos = std::nullopt,
                    bool update_robot_state = true);

    // ---- planning ------------------------------------------------------------------------------
    PlannerResult plan_to_configuration(const JointMap& start_configuration_dict, const JointMap& goal_configuration_dict,
                                        const std::string& planner_type = "auto");
    PlannerResult plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict,
                               const std::string& planner_type = "auto");
    PlannerResult plan_motion(const JointMap& start_config, const std::optional<JointMap>& goal_config = std::nullopt,
                              const std::optional<FramePoseMap>& goal_poses = std::nullopt,
                              const std::string& planner_type = "auto");
    // A planner built from a record of the call plans that call alone; the installed planner it
    // stood in for is rebuilt from its own record when the call ends, also after a failure.
    PlannerResult plan(const PlanOptions& options = {});
    // plan toward pose goals checked where they entered (a task's own check), which the planner
    // takes without checking them again; goal_pose, goal_pos, target_rot and relative of
    // `options` are not read.
    PlannerResult plan(const PoseGoals& goal_poses, const PlanOptions& options = {});
    BasePlanner& _get_planner(const std::string& planner_type);

    // ---- trajectories and display ---------------------------------------------------------------
    TimedTrajectory smooth_trajectory(const Eigen::MatrixXd& waypoints, const SmoothTrajectoryOptions& options = {});
    // The vector (viewer joint order) when given, else the map, else every joint, locked ones included.
    void visualize(const std::optional<Eigen::VectorXd>& joint_positions = std::nullopt,
                   const std::optional<JointMap>& joint_dict = std::nullopt);
    void visualize_motion_plan(const std::vector<JointMap>& waypoints, double duration = 1.0);
    void visualize_motion_plan(const std::vector<Eigen::VectorXd>& waypoints, double duration = 1.0);
    void visualize_motion_plan(const Eigen::MatrixXd& waypoints, double duration = 1.0);

    FramePoseMap _convert_pos_orient_to_poses(const std::optional<ArrayMap>& goal_pos, const std::optional<ArrayMap>& target_rot,
                                              const std::optional<JointMap>& start_config = std::nullopt,
                                              bool relative = false);

    // ---- fields --------------------------------------------------------------------------------
    std::string robot_type;
    std::shared_ptr<MotionManagerConfig> config;
    RobotPtr pin_robot;
    std::shared_ptr<BaseIKSolver> global_ik_solver;
    std::shared_ptr<BaseIKSolver> local_ik_solver;
    std::shared_ptr<InterpolationPlanner> interpolation_planner;
    std::shared_ptr<OMPLPlanner> ompl_planner;
    std::shared_ptr<TOPPRATrajectoryGenerator> trajectory_generator;
    std::shared_ptr<RuckigTrajectorySmoothing> trajectory_smoother;
    std::shared_ptr<ManagerViewer> visualizer;
    std::string visualizer_type;
    std::vector<std::string> target_frames;
    bool posture_task = true;
    std::shared_ptr<const JointMap> locked_joints_dict;
    std::shared_ptr<const OrderedMap<std::string, int>> _joint_name_to_q_idx_dict;
    std::shared_ptr<const JointMap> initial_joint_configuration;
    std::filesystem::path urdf_path;
    std::optional<std::filesystem::path> srdf_path;

    // The local IK record the local solver step hands over: the record's own local_ik_config, or
    // the registry's shared record when construction chose one by name.
    std::shared_ptr<IKConfig> local_ik_config() const { return local_ik_config_; }

protected:
    // Planner construction, overridable so a test can watch which planner plans (construction
    // itself always uses these versions).
    virtual std::shared_ptr<InterpolationPlanner> make_interpolation_planner(std::shared_ptr<InterpolationPlannerConfig> planner_config);
    virtual std::shared_ptr<OMPLPlanner> make_ompl_planner(std::shared_ptr<OMPLPlannerConfig> planner_config,
                                                           std::shared_ptr<BaseIKSolver> global_solver);

private:
    // The planners one planning call plans with: the installed ones, or a call's own.
    struct CallPlanners {
        std::shared_ptr<InterpolationPlanner> interpolation;
        std::shared_ptr<OMPLPlanner> ompl;
    };
    CallPlanners installed_planners() const { return {interpolation_planner, ompl_planner}; }
    BasePlanner& select_planner(const PlannerChoice& choice, const CallPlanners& planners) const;
    // The pose goal of one planning call: none, the caller's map (which the planner checks) or
    // goals checked where they entered.
    using CallPoseGoal = std::variant<std::monostate, const FramePoseMap*, const PoseGoals*>;
    // The rest of plan once its start and pose goal are known: the call's planners, planning, the
    // rebuild.
    PlannerResult plan_from(const JointMap& start, const CallPoseGoal& goal_pose, const PlanOptions& options);
    PlannerResult plan_motion_with(const JointMap& start_config, const std::optional<JointMap>& goal_config,
                                   const CallPoseGoal& goal_poses, const PlannerChoice& choice, const CallPlanners& planners);
    // ik from its checked goals on (steps 2 to 5).
    IKResult ik_toward(const PoseGoals& goals, const IKOptions& options);
    // Runs one planner call and then moves the local IK solver back to the current configuration,
    // however the call ends.
    template <typename Call>
    PlannerResult keeping_local_solver_at_current(Call&& call);

    std::shared_ptr<ManagerViewer> make_viewer();
    std::shared_ptr<BaseIKSolver> build_solver(const std::string& registry_name, std::shared_ptr<IKConfig> solver_config);
    // The solver of one ik call: the kind's registry class with the custom record or the
    // registry's; a local one takes the record's frame list as the manager's (restored on failure).
    std::shared_ptr<BaseIKSolver> build_solver_for_call(SolverKind kind, std::shared_ptr<IKConfig> custom);
    Eigen::VectorXd vector_from_partial_map(const JointMap& joints) const;
    void apply_configuration(const Eigen::VectorXd& qpos);
    std::shared_ptr<InterpolationPlannerConfig> record_interpolation_config() const;
    std::shared_ptr<OMPLPlannerConfig> record_ompl_config() const;
    std::shared_ptr<ToppraTrajectoryConfig> record_trajectory_config() const;
    std::shared_ptr<RuckigTrajectorySmoothingConfig> record_smoother_config() const;

    std::shared_ptr<const Eigen::VectorXd> _current_qpos;
    std::shared_ptr<IKConfig> local_ik_config_;
};

// The options create_motion_manager presets; anything else comes from `options`.
struct CreateMotionManagerOptions {
    std::optional<std::string> robot_type;
    bool enable_ik = true;
    bool enable_planning = true;
    bool enable_trajectory = true;
    bool enable_visualization = false;
};

// A manager with the presets (robot and initial configuration on, the viewer off unless asked);
// every option given in `options` replaces its preset. The robot type is a preset: giving it in
// `options` too is a TypeError.
std::unique_ptr<MotionManager> create_motion_manager(const CreateMotionManagerOptions& presets = {},
                                                     MotionManagerOptions options = {});

}  // namespace tarvelkin
