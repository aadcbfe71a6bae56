/*
 * Keeps the frame registry that solvers share and turns the targets of a request into checked
 * poses. Registry changes go through add_target_frame and remove_target_frame, which also rebuild
 * goal_frames_, the immutable list that in_registration_order compares goals with. Raw targets
 * pass through resolve_pose_goals, which applies the argument rules, and _validate_target_poses,
 * which needs a filled registry and checks each matrix before the frame names. rigid_target_pose
 * decides what counts as a rotation and projects a slightly skewed one onto the nearest proper
 * rotation. solve_ik in this base class ends in an error, so a solver has to override it.
 */
#include "tarvelkin/ik/base_ik_solver.hpp"

#include <Eigen/SVD>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

// Far above the rounding of a product of rotations (about 1e-15), far below any deviation that
// moves a target.
constexpr double kExactRotationDeviation = 1e-12;

// One counter per thread, so it needs no lock and shows nothing of poses checked on other threads.
thread_local std::uint64_t target_pose_checks = 0;

std::string name_set(const std::vector<std::string>& names) {
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + py::quote(names[i]);
    return out + "}";
}

// Names and indices are filled in one pass, so ids[i] belongs to names[i]. Each call makes a fresh
// list, and whoever still holds the previous one sees it unchanged.
std::shared_ptr<const GoalFrames> goal_frames_of(const OrderedMap<std::string, int>& registry) {
    std::vector<std::string> names;
    std::vector<int> ids;
    names.reserve(registry.size());
    ids.reserve(registry.size());
    for (const auto& [frame, id] : registry) {
        names.push_back(frame);
        ids.push_back(id);
    }
    return std::make_shared<const GoalFrames>(std::move(names), std::move(ids));
}

}  // namespace

// Members are initialised in the order of their declaration. solver_name reads the member config,
// so config must stay declared before it, and goal_frames_ reads the registry, so it must stay
// declared after target_frames_to_ids_dict. The null test on config is needed because the check
// that refuses a null one runs only in the body.
BaseIKSolver::BaseIKSolver(std::shared_ptr<RobotWrapper> robot_, std::shared_ptr<IKConfig> config_,
                           Eigen::VectorXd initial_joint_configuration_)
    : robot(std::move(robot_)),
      config(std::move(config_)),
      solver_name(config ? config->solver_name : std::string()),
      initial_joint_configuration(std::move(initial_joint_configuration_)),
      goal_frames_(goal_frames_of(target_frames_to_ids_dict)) {
    // The members are tested, not the parameters, which were moved from and are null by now.
    if (!robot) throw InvalidArgumentError("IK solver needs a robot model");
    if (!config) throw InvalidArgumentError("IK solver needs a configuration record");
}

void configs::detail::stamp_solver_kind(BaseIKSolver& solver, SolverKind kind) { solver.kind_ = kind; }

void BaseIKSolver::add_target_frame(const std::string& frame_name) {
    if (!robot->model.existFrame(frame_name)) throw InvalidArgumentError("Invalid frame name: " + frame_name);
    target_frames_to_ids_dict.insert_or_assign(frame_name, robot->model.getFrameId(frame_name));
    // Has to follow every change of the registry; otherwise goals would be matched against an
    // outdated frame list.
    goal_frames_ = goal_frames_of(target_frames_to_ids_dict);
}

void BaseIKSolver::remove_target_frame(const std::string& frame_name) {
    // Leaving here keeps goal_frames_ the same object, so goals already built over it need no
    // reordering.
    if (!target_frames_to_ids_dict.contains(frame_name)) {
        logging::log().warn("Frame " + frame_name + " not found in target frames. Skipping removal of " + frame_name + ".");
        return;
    }
    target_frames_to_ids_dict.erase(frame_name);
    goal_frames_ = goal_frames_of(target_frames_to_ids_dict);
    logging::log().info("Removed target frame: " + frame_name);
}

void BaseIKSolver::add_posture_task() { throw NotImplementedError("subclass must implement add_posture_task()"); }

std::uint64_t target_pose_checks_on_this_thread() { return target_pose_checks; }

Eigen::Matrix4d rigid_target_pose(const std::string& frame, const Eigen::MatrixXd& pose) {
    // Counted before the checks, so a pose that is refused below counts too.
    ++target_pose_checks;
    // The shape comes first because the fixed-size blocks taken below are valid only on a matrix
    // large enough for them.
    if (pose.rows() != 4 || pose.cols() != 4)
        throw InvalidArgumentError("Target pose for " + frame + " must be a 4x4 numpy array");
    if (!pose.topRows<3>().allFinite()) throw InvalidArgumentError("Target pose for " + frame + " has non-finite entries");
    const Eigen::Matrix3d R = pose.topLeftCorner<3, 3>();
    // For a true rotation scaled by 1.02 the diagonal of R^T R is 1.0404, a deviation of 0.0404:
    // accepted, but too far off to be kept as it is, so the polar factor takes the scale out.
    const double deviation = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    const double determinant = R.determinant();
    // Both tests are negated comparisons so that a NaN is refused as well. The determinant is
    // needed beside the deviation: the mirror diag(1, 1, -1) has deviation 0 and only its
    // determinant of -1 gives it away.
    if (!(deviation <= kRigidRotationTolerance) || !(determinant > 0.0))
        throw InvalidArgumentError("Target pose for " + frame + " is not a rigid transform: its rotation is not a "
                                   "rotation to within " + py::repr(kRigidRotationTolerance) +
                                   " (R^T R differs from the identity by up to " + py::repr(deviation) +
                                   ", determinant " + py::repr(determinant) + ")");
    Eigen::Matrix4d rigid = Eigen::Matrix4d::Identity();
    rigid.topRightCorner<3, 1>() = pose.topRightCorner<3, 1>();
    // A rotation to within rounding (as forward kinematics gives one) is kept as it is, so a pose
    // handed back unchanged stays bit-exact; its polar factor would differ only in rounding.
    if (deviation <= kExactRotationDeviation) {
        rigid.topLeftCorner<3, 3>() = R;
        return rigid;
    }
    // The polar factor U V^T is the rotation nearest to R in the Frobenius norm.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(R, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d U = svd.matrixU();
    // The singular values come in decreasing order, so column 2 belongs to the smallest, and
    // flipping it turns a reflection into a rotation at the least distance from R.
    if ((U * svd.matrixV().transpose()).determinant() < 0.0) U.col(2) = -U.col(2);
    rigid.topLeftCorner<3, 3>() = U * svd.matrixV().transpose();
    return rigid;
}

// Does the full work, polar factor included, and raises the thread's count of checks like a direct
// call.
void check_rigid_target_pose(const std::string& frame, const Eigen::MatrixXd& pose) { (void)rigid_target_pose(frame, pose); }

PoseMatrixMap pose_targets_from_positions(const IKRequest& request) {
    if (!request.target_positions_dict) return {};
    if (request.target_pose_dict)
        throw InvalidArgumentError("Cannot specify both target_pose_dictand target_positions_dict");
    if (!request.target_rotations_dict)
        throw InvalidArgumentError("Must specify target_rotations_dictwhen using target_positions_dict");
    PoseMatrixMap poses;
    for (const auto& [frame, position] : *request.target_positions_dict) {
        const NDArray* rotation = request.target_rotations_dict->find(frame);
        if (!rotation) throw InvalidArgumentError("Missing rotation for frame " + frame);
        poses.insert_or_assign(frame, Eigen::MatrixXd(pose_from_position_rotation(position, *rotation)));
    }
    return poses;
}

// With only a configuration given the result is empty, which differs from a map without entries. A
// configuration beside poses does not stop the poses from being returned.
std::optional<PoseMatrixMap> BaseIKSolver::resolve_pose_goals(const IKRequest& request) const {
    if (!request.target_pose_dict && !request.target_configuration && !request.target_positions_dict)
        throw InvalidArgumentError("Either target_pose_dict, target_configuration, or target_positions_dict must be provided");
    if (!request.target_positions_dict) return request.target_pose_dict;
    return pose_targets_from_positions(request);
}

IKResult BaseIKSolver::solve_ik(const IKRequest& request) {
    (void)resolve_pose_goals(request);
    throw NotImplementedError("subclass must implement solve_ik()");
}

// The call is virtual, so a solver that overrides solve_ik alone serves goals of both forms.
IKResult BaseIKSolver::solve_pose_goals(const PoseGoals& goals) {
    IKRequest request;
    request.target_pose_dict = goals.matrices();
    return solve_ik(request);
}

void BaseIKSolver::set_joint_pos(const Eigen::VectorXd&) {}

// The order decides which error a caller sees: an empty registry first, then a malformed matrix,
// then wrong frame names. A bad matrix for an unregistered frame is thus reported as a bad matrix.
void BaseIKSolver::_validate_target_poses(const PoseMatrixMap& target_poses) const {
    _check_registered_frames();
    _validate_pose_matrices(target_poses);
    _validate_frame_names(target_poses);
}

void BaseIKSolver::_check_registered_frames() const {
    if (target_frames_to_ids_dict.empty())
        throw InvalidArgumentError("No target frames have been registered. Use add_target_frame() first.");
}

void BaseIKSolver::_validate_pose_matrices(const PoseMatrixMap& target_poses_dict) const {
    for (const auto& [frame, pose] : target_poses_dict) {
        // Tested ahead of the call, so a pose of the wrong shape is refused here without being
        // counted in target_pose_checks.
        if (pose.rows() != 4 || pose.cols() != 4)
            throw InvalidArgumentError("Target pose for " + frame + " must be a 4x4 numpy array");
        check_rigid_target_pose(frame, pose);
    }
}

std::string frame_mismatch_message(const std::vector<std::string>& unexpected, const std::vector<std::string>& missing) {
    std::string message;
    if (!unexpected.empty()) message = "Unexpected target poses provided for frames: " + name_set(unexpected);
    // The blank is added only after a first part. The std::string is needed because two character
    // pointers cannot be added.
    if (!missing.empty()) message += (message.empty() ? "" : " ") + std::string("Missing target poses for frames: ") + name_set(missing);
    return message;
}

// Both directions are collected in full before throwing, so one error names every mismatch. With a
// and b registered and targets for b and c, c is unexpected and a is missing.
void BaseIKSolver::_validate_frame_names(const PoseMatrixMap& target_poses_dict) const {
    std::vector<std::string> unexpected, missing;
    for (const auto& [frame, pose] : target_poses_dict)
        if (!target_frames_to_ids_dict.contains(frame)) unexpected.push_back(frame);
    for (const auto& [frame, id] : target_frames_to_ids_dict)
        if (!target_poses_dict.contains(frame)) missing.push_back(frame);
    if (!unexpected.empty() || !missing.empty()) throw InvalidArgumentError(frame_mismatch_message(unexpected, missing));
}

// The returned reference points either at `goals` or into `reordered`, so both must outlive its
// use. An earlier value in `reordered` is replaced when the goals have to be reordered.
const PoseGoals& BaseIKSolver::in_registration_order(const PoseGoals& goals, std::optional<PoseGoals>& reordered) const {
    if (goals.is_over(*goal_frames_)) return goals;
    return reordered.emplace(goals.ordered_to(goal_frames_));
}

}  // namespace tarvelkin
