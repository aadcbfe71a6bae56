// Joint reading and setting by part, the arm pose command and the torso moves.
#include "tarvelkin/motion_manager/body_part_components.hpp"
#include "tarvelkin/motion_manager/body_part_moves.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::body_parts {
namespace {

// Counts from 1 with no padding: numbered("L_arm_j", 7) gives L_arm_j1 to L_arm_j7.
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// The order is the order of values in set_joint_pos() and get_joint_pos(): the first belongs to
// _th_j1, and _th_j0 comes last.
std::vector<std::string> hand_joints(const std::string& side) {
    return {side + "_th_j1", side + "_ff_j1", side + "_mf_j1", side + "_rf_j1", side + "_lf_j1", side + "_th_j0"};
}

void require_finite(double value, const std::string& what) {
    if (!std::isfinite(value)) throw InvalidArgumentError(what + " has a non-finite value: " + py::repr(value));
}

}  // namespace

// ---- joints by part --------------------------------------------------------------------------

std::vector<std::string> PartJoints::active_joints() const {
    std::vector<std::string> active;
    // Names keep the order of joint_names, whatever their places in the configuration vector.
    // Without an index map no joint is active and the list is empty.
    const auto& index = motion_manager->_joint_name_to_q_idx_dict;
    if (!index) return active;
    for (const auto& name : joint_names)
        if (index->contains(name)) active.push_back(name);
    return active;
}

Eigen::VectorXd PartJoints::get_joint_pos() const {
    const Eigen::VectorXd qpos = motion_manager->get_joint_pos();
    const auto& index = motion_manager->_joint_name_to_q_idx_dict;
    // A part whose end joints are locked counts as not active, even when joints between are not.
    if (!index || joint_names.empty() || !index->contains(joint_names.front()) || !index->contains(joint_names.back())) {
        logging::log().warn(texts_.read_warning);
        return Eigen::VectorXd(0);
    }
    // Gathered by name: the part's joints need not lie side by side in the configuration vector.
    const std::vector<std::string> active = active_joints();
    // The result can be shorter than joint_names: with head_j2 missing from the index it holds
    // head_j1 and head_j3 as two values, so a caller cannot count on positions matching the part's
    // list.
    Eigen::VectorXd values(static_cast<Eigen::Index>(active.size()));
    for (std::size_t i = 0; i < active.size(); ++i) values(static_cast<Eigen::Index>(i)) = qpos(index->at(active[i]));
    return values;
}

// A part with no active joint only warns, whatever the input; otherwise the part's active joints
// are written over the manager's current joint map, which then goes back to the manager whole.
// Only a value that is written is examined: a NaN there would reach the model unnoticed.
void PartJoints::set_joint_pos(const std::vector<double>& joint_pos) {
    const std::vector<std::string> active = active_joints();
    if (active.empty()) {
        logging::log().warn(texts_.set_warning);
        return;
    }
    // Starting from the manager's own map keeps the joints of other parts at their present values.
    JointMap current = motion_manager->get_joint_pos_dict();
    if (joint_pos.size() != joint_names.size())
        throw InvalidArgumentError(texts_.length_error + py::repr(static_cast<unsigned long long>(joint_pos.size())));
    // Values are matched by position in joint_names, so the input has one value for each joint,
    // inactive ones included. An inactive joint's value is skipped before the finite check and may
    // be NaN. A throw here comes before the manager is given the new map, since only the local
    // copy has changed.
    for (std::size_t i = 0; i < joint_names.size(); ++i) {
        if (std::find(active.begin(), active.end(), joint_names[i]) == active.end()) continue;
        require_finite(joint_pos[i], "Joint " + joint_names[i]);
        current.insert_or_assign(joint_names[i], joint_pos[i]);
    }
    motion_manager->set_joint_pos(current);
}

// Copied into a std::vector so that the length and finite checks above apply unchanged.
void PartJoints::set_joint_pos(const Eigen::VectorXd& joint_pos) {
    set_joint_pos(std::vector<double>(joint_pos.data(), joint_pos.data() + joint_pos.size()));
}

void PartJoints::set_joint_pos(const JointMap& joint_pos) {
    const std::vector<std::string> active = active_joints();
    if (active.empty()) {
        logging::log().warn(texts_.set_warning);
        return;
    }
    JointMap current = motion_manager->get_joint_pos_dict();
    // Goes over the part's active joints, not the input: a joint the input leaves out keeps its
    // value, and names that are inactive or of another part are ignored without a message.
    for (const auto& name : active) {
        if (const double* value = joint_pos.find(name)) {
            require_finite(*value, "Joint " + name);
            current.insert_or_assign(name, *value);
        }
    }
    motion_manager->set_joint_pos(current);
}

// The last text ends in a blank because set_joint_pos() appends the size received, as in "got 2".
// The number it states has to agree with the joint list.
HeadComponent::HeadComponent(MotionManager& manager)
    : PartJoints(manager, {"head_j1", "head_j2", "head_j3"},
                 {"head", "Head joints are not active. Cannot get head positions", "All head joints are locked. Cannot set head position",
                  "Expected 3 joint values for head, got "}) {}

LeftHandComponent::LeftHandComponent(MotionManager& manager)
    : PartJoints(manager, hand_joints("L"),
                 {"left hand", "Left hand joints are not active. Cannot get left hand positions",
                  "All left hand joints are locked. Cannot set left hand position", "Expected 6 joint values for left hand, got "}) {}

RightHandComponent::RightHandComponent(MotionManager& manager)
    : PartJoints(manager, hand_joints("R"),
                 {"right hand", "Right hand joints are not active. Cannot get right hand positions",
                  "All right hand joints are locked. Cannot set right hand position",
                  "Expected 6 joint values for right hand, got "}) {}

// ---- arms ------------------------------------------------------------------------------------

const std::vector<std::string>& arm_joint_order() {
    // Built once, on first use: 14 names, the seven left joints before the seven right. It sets
    // the column order of the rows set_ee_pose() returns.
    static const std::vector<std::string> order = [] {
        std::vector<std::string> names = numbered("L_arm_j", 7);
        for (auto& name : numbered("R_arm_j", 7)) names.push_back(std::move(name));
        return names;
    }();
    return order;
}

ArmComponent::ArmComponent(MotionManager& manager, std::vector<std::string> names, const PartTexts& texts, std::string frame,
                           std::string side)
    : PartJoints(manager, std::move(names), texts), frame_name(std::move(frame)), side_(std::move(side)) {}

LeftArmComponent::LeftArmComponent(MotionManager& manager)
    : ArmComponent(manager, numbered("L_arm_j", 7),
                   {"left arm", "Left arm joints are not active. Cannot get left arm positions",
                    "All left arm joints are locked. Cannot set left arm position", "Expected 7 joint values for left arm, got "},
                   "L_ee", "left") {}

RightArmComponent::RightArmComponent(MotionManager& manager)
    : ArmComponent(manager, numbered("R_arm_j", 7),
                   {"right arm", "Right arm joints are not active. Cannot get right arm positions",
                    "All right arm joints are locked. Cannot set right arm position", "Expected 7 joint values for right arm, got "},
                   "R_ee", "right") {}

namespace detail {

// Points the manager's IK and planning at the one frame and rebuilds its local solver; when that
// rebuild fails the earlier frame list is put back, so the list never names frames the solver
// was not built for.
void retarget_local_solver(MotionManager& manager, const std::string& frame) {
    // Copied before the list is replaced, as the guard puts this copy back when
    // initialize_local_ik_solver() throws.
    std::vector<std::string> previous = manager.target_frames;
    manager.target_frames = {frame};
    ScopeGuard restore_frames([&] { manager.target_frames = std::move(previous); });
    manager.initialize_local_ik_solver();
    // Reached only when the solver was built; from here the new frame list stays, also after the
    // caller has finished its move.
    restore_frames.dismiss();
}

void show_after_move(MotionManager& manager, const std::function<void()>& show) {
    // The arm move has already set the joints when it calls this, so a drawing error derived from
    // std::exception is logged and does not make the move look failed.
    if (!manager.visualizer) return;
    try {
        show();
    } catch (const std::exception& e) {
        logging::log().warn(std::string("Visualization failed: ") + e.what());
    }
}


}  // namespace detail

// Plans to the goal pose by interpolation, sets the manager to the last waypoint and returns one
// row of 14 joint values for each waypoint.
ArmJointRows ArmComponent::set_ee_pose(const NDArray& pos, const std::optional<NDArray>& rot, bool relative,
                                       const std::optional<std::string>& target_frame) {
    MotionManager& manager = *motion_manager;
    const std::string frame = target_frame.value_or(default_frame());
    detail::retarget_local_solver(manager, frame);
    manager.initialize_planner("interpolation_planner");

    ArrayMap goal_pos;
    ArrayMap target_rot;
    goal_pos.insert_or_assign(frame, pos);
    // Without rot the absolute goal asks for zero rotation, not for the frame's present one.
    target_rot.insert_or_assign(frame, rot.value_or(NDArray{0.0, 0.0, 0.0}));
    // For a relative move pos and rot are offsets, so both goals set above are overwritten with
    // the pose that results from applying them to the current one.
    if (relative) {
        const FramePoseMap current = manager.fk(manager.target_frames, std::nullopt, false);
        const Eigen::Matrix4d current_pose = current.at(frame).toHomogeneousMatrix();
        const Eigen::Matrix4d new_pose =
            apply_relative_pose(current_pose, RelativePose{.relative_position = pos, .relative_rotation = rot});
        goal_pos.insert_or_assign(frame, NDArray(Eigen::Vector3d(new_pose.block<3, 1>(0, 3))));
        target_rot.insert_or_assign(frame, NDArray(Eigen::Matrix3d(new_pose.block<3, 3>(0, 0))));
    }

    const PlannerResult plan = manager.plan(PlanOptions{.goal_pos = goal_pos, .target_rot = target_rot, .planner_type = "interpolation"});
    // Thrown before set_joint_pos(), and plan.back() below needs at least one waypoint.
    if (plan.empty()) throw RuntimeError("Failed to plan motion to target pose for " + side_ + " end-effector");

    manager.set_joint_pos(plan.back());
    detail::show_after_move(manager, [&] { manager.visualize_motion_plan(plan, 2.0); });

    // A joint the waypoints leave out (a locked one) reads at its real value, not as zero.
    const JointMap all_joints = manager.get_all_qpos_dict();
    ArmJointRows rows;
    rows.reserve(plan.size());
    for (const JointMap& waypoint : plan) {
        std::vector<double> row;
        row.reserve(arm_joint_order().size());
        // Each row has all 14 columns, both arms, even when one arm moves. A value comes from the
        // waypoint, else from the manager's full map, else it is 0: with R_arm_j3 left out of the
        // waypoints, its column repeats the held value in every row.
        for (const auto& name : arm_joint_order()) {
            if (const double* value = waypoint.find(name)) row.push_back(*value);
            else if (const double* held = all_joints.find(name)) row.push_back(*held);
            else row.push_back(0.0);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A side other than "right" gives the left frame.
std::string ArmComponent::default_frame() const { return side_ == "right" ? "R_ee" : "L_ee"; }

namespace {

Eigen::Vector3d three_finite(const std::vector<double>& delta, const std::string& name) {
    // The length is tested first, since the Eigen vector is built from exactly three elements.
    if (delta.size() != 3)
        throw InvalidArgumentError(name + " must have 3 elements, got " + py::repr(static_cast<unsigned long long>(delta.size())));
    for (double v : delta) require_finite(v, name);
    return Eigen::Vector3d(delta[0], delta[1], delta[2]);
}

void check_finite(const Eigen::Ref<const Eigen::VectorXd>& delta, const std::string& name) {
    for (Eigen::Index i = 0; i < delta.size(); ++i) require_finite(delta(i), name);
}

}  // namespace

Eigen::MatrixXd ArmComponent::move_ee_xyz(const Eigen::Vector3d& delta_xyz, const std::optional<std::string>& target_frame) {
    check_finite(delta_xyz, "delta_xyz");
    // The translation goes in first with a zero rotation; move_ee_rpy() passes them the other way
    // round.
    return relative_move(delta_xyz, Eigen::Vector3d::Zero(), delta_xyz, "move", target_frame);
}

Eigen::MatrixXd ArmComponent::move_ee_xyz(const std::vector<double>& delta_xyz, const std::optional<std::string>& target_frame) {
    // Checks length and values, then uses the Eigen form, so both inputs take one path.
    return move_ee_xyz(three_finite(delta_xyz, "delta_xyz"), target_frame);
}

Eigen::MatrixXd ArmComponent::move_ee_rpy(const Eigen::Vector3d& delta_rpy, const std::optional<std::string>& target_frame) {
    check_finite(delta_rpy, "delta_rpy");
    return relative_move(Eigen::Vector3d::Zero(), delta_rpy, delta_rpy, "rotate", target_frame);
}

Eigen::MatrixXd ArmComponent::move_ee_rpy(const std::vector<double>& delta_rpy, const std::optional<std::string>& target_frame) {
    return move_ee_rpy(three_finite(delta_rpy, "delta_rpy"), target_frame);
}

// ---- torso -----------------------------------------------------------------------------------

namespace {
// Bounds on the IK requests of one torso move: in all, and in a row without getting closer.
constexpr int kMaxTorsoRequests = 60;
// After a best at request 4, requests 5, 6 and 7 without progress end the move.
constexpr int kTorsoPatience = 3;
}  // namespace

TorsoComponent::TorsoComponent(MotionManager& manager)
    : PartJoints(manager, {"torso_j1", "torso_j2", "torso_j3"},
                 {"torso", "Torso joints are not active. Cannot get torso positions", "All torso joints are locked. Cannot set torso position",
                  "Expected 3 joint values for torso, got "}) {
    // The torso joints get a weight eight orders of magnitude below the default, 1e-20 against
    // 1e-12. move_frame() hands these weights to the solver's configuration.
    torso_ik_damping.default_ = 1e-12;
    torso_ik_damping.override = {{"torso_j1", 1e-20}, {"torso_j2", 1e-20}, {"torso_j3", 1e-20}};
}

void TorsoComponent::move_ee_xz(const Eigen::Vector2d& delta_xz, const std::optional<std::string>& target_frame) {
    check_finite(delta_xz, "delta_xz");
    // The two values are x and z, so the second goes to index 2 and y stays 0.
    move_frame(Eigen::Vector3d(delta_xz(0), 0.0, delta_xz(1)), Eigen::Vector3d::Zero(), target_frame);
}

void TorsoComponent::move_ee_xz(const std::vector<double>& delta_xz, const std::optional<std::string>& target_frame) {
    // Checked before anything changes; values past the second are not read.
    if (delta_xz.size() < 2)
        throw InvalidArgumentError("delta_xz must have at least 2 elements, got " +
                                   py::repr(static_cast<unsigned long long>(delta_xz.size())));
    move_ee_xz(Eigen::Vector2d(delta_xz[0], delta_xz[1]), target_frame);
}

void TorsoComponent::move_ee_pitch(double delta_pitch, const std::optional<std::string>& target_frame) {
    require_finite(delta_pitch, "delta_pitch");
    // Pitch is the middle one of roll, pitch and yaw; the others stay 0.
    move_frame(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, delta_pitch, 0.0), target_frame);
}

void TorsoComponent::move_frame(const Eigen::Vector3d& delta_position, const Eigen::Vector3d& delta_rpy,
                                const std::optional<std::string>& target_frame) {
    MotionManager& manager = *motion_manager;
    const std::string frame = target_frame.value_or("head_l1");
    detail::retarget_local_solver(manager, frame);

    // A new configuration for each move; the component keeps a shared pointer to it, so
    // torso_ik_config describes the latest move.
    auto ik_config = std::make_shared<LocalPinkIKConfig>();
    ik_config->damping_weights = torso_ik_damping;
    ik_config->target_frames = {frame};
    torso_ik_config = ik_config;

    const Eigen::Matrix4d current_pose = manager.fk({frame}).at(frame).toHomogeneousMatrix();
    // Computed once, before the first step, from the starting pose. Worked out anew inside the
    // loop, the offset would be added again at each request and the goal would run away from the
    // frame.
    const Eigen::Matrix4d target_pose = apply_relative_pose(
        current_pose, RelativePose{.relative_position = NDArray(delta_position), .relative_rotation = NDArray(delta_rpy)});

    PoseMatrixMap target;
    target.insert_or_assign(frame, Eigen::MatrixXd(target_pose));
    // The same pose in the two types needed: target for the requests, goal for measuring the miss.
    FramePoseMap goal;
    goal.insert_or_assign(frame, SE3(target_pose));

    // The local solver takes one velocity-bounded step per request, so the request is repeated
    // from each applied answer until the frame is there, or the steps stop bringing it closer.
    const Eigen::VectorXd start = manager.get_joint_pos();
    PoseMiss best;
    int requests_without_progress = 0;
    for (int request = 0; request < kMaxTorsoRequests; ++request) {
        const IKResult result = manager.ik(IKOptions{.target_pose = target, .type = "pink", .custom_config = ik_config});
        manager.set_joint_pos(result.joint_positions);
        const PoseMiss miss = worst_pose_miss(manager.fk({frame}, std::nullopt, false), goal);
        if (miss.arrived()) return;
        // Progress means beating the best miss by more than 0.1 percent. From a best of 1, a miss
        // of 0.9995 does not count and best stays 1; a following 0.9985 does and resets the
        // counter. Comparing with best, not the previous miss, lets slow steps add up. The first
        // request always counts, as best holds nothing measured yet.
        if (request == 0 || miss.scaled() < (1.0 - 1e-3) * best.scaled()) {
            best = miss;
            requests_without_progress = 0;
        } else if (++requests_without_progress >= kTorsoPatience) {
            break;
        }
    }
    // Reached after 60 requests or after running out of patience. The joints go back to the start,
    // while the message reports the best miss kept, not the last.
    manager.set_joint_pos(start);
    const std::string remain = best.remaining_text();
    // With its joints locked the torso takes no part in the move (the other active joints may
    // still carry some frames): the cause the caller can mend.
    std::vector<std::string> locked;
    if (manager.locked_joints_dict)
        for (const auto& joint : joint_names)
            if (manager.locked_joints_dict->contains(joint)) locked.push_back(joint);
    // With torso_j1 and torso_j3 locked the message reads "the torso joints torso_j1, torso_j3 are
    // locked"; with one it uses the singular.
    if (!locked.empty()) {
        std::string names;
        for (const auto& joint : locked) names += (names.empty() ? "" : ", ") + joint;
        throw RuntimeError("Failed to move torso frame " + frame + ": the torso joint" + (locked.size() > 1 ? "s " : " ") +
                           names + (locked.size() > 1 ? " are" : " is") +
                           " locked (unlock the TORSO region to move the torso); " + remain);
    }
    throw RuntimeError("Failed to move torso frame " + frame + ": " + remain);
}

}  // namespace tarvelkin::body_parts
