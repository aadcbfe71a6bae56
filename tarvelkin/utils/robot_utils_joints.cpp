// Joint tables, limits and the robot's kinematic state.
#include <cmath>
#include <unordered_set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {
// Positions are compared with the limits at three decimals: half a unit of the third decimal.
constexpr double kLimitTolerance = 0.0005;
}  // namespace

// Entry 0 of the model's names is the root, so it is skipped; entry i of the returned list belongs
// to joint id i + 1.
std::vector<std::string> get_joint_names(const RobotWrapper& robot) {
    return std::vector<std::string>(robot.model.names.begin() + 1, robot.model.names.end());
}

// A linear search in joint order that returns the joint's offset into qpos, which is not its joint
// id. The search starts at id 1, so asking for the root by name throws like any unknown joint.
int get_q_idx_from_joint_name(const RobotWrapper& robot, const std::string& joint_name) {
    const auto& names = robot.model.names;
    for (std::size_t id = 1; id < names.size(); ++id)
        if (names[id] == joint_name) return robot.model.idx_qs[id];
    throw InvalidArgumentError("Joint " + joint_name + " not found in the robot model. Available joints: " +
                               py::list(get_joint_names(robot)));
}

OrderedMap<std::string, int> get_joint_name_to_q_idx_dict(const RobotWrapper& robot, const std::vector<std::string>& joint_names) {
    OrderedMap<std::string, int> indices;
    // A repeated name overwrites its own entry, so the table can be shorter than joint_names. One
    // unknown name throws out of the lookup and no partial table is returned.
    for (const auto& name : joint_names) indices.insert_or_assign(name, get_q_idx_from_joint_name(robot, name));
    return indices;
}

Eigen::VectorXd get_qpos_from_joint_dict(const RobotWrapper& robot, const JointMap& joint_dict) {
    const auto names = get_joint_names(robot);
    // Keys of the map are unique, so equal sizes plus every model name being present proves the
    // two sets equal without a second pass over the map.
    bool same = joint_dict.size() == names.size();
    for (std::size_t i = 0; same && i < names.size(); ++i) same = joint_dict.contains(names[i]);
    if (!same) throw AssertionError("All joint names in joint_dict must be in the robot model and vice versa");
    Eigen::VectorXd qpos(static_cast<Eigen::Index>(names.size()));
    // Values are placed by position in the name list, not through idx_qs, so this relies on each
    // joint having exactly one configuration value, stored in joint order.
    for (std::size_t i = 0; i < names.size(); ++i) qpos(static_cast<Eigen::Index>(i)) = joint_dict.at(names[i]);
    return qpos;
}

JointLimitMap get_joint_position_limits(const RobotWrapper& robot) {
    JointLimitMap limits;
    const auto& model = robot.model;
    for (std::size_t id = 1; id < model.names.size(); ++id) {
        // The limit vectors have no entry for the root, hence the shift by one: joint id 1 reads
        // element 0. This also counts on one configuration value per joint.
        const auto k = static_cast<Eigen::Index>(id - 1);
        limits.insert_or_assign(model.names[id], {model.lowerPositionLimit(k), model.upperPositionLimit(k)});
    }
    return limits;
}

bool is_joints_within_limits(const RobotWrapper& robot, const JointMap& joint_positions_dict) {
    const auto limits = get_joint_position_limits(robot);
    // The loop does not stop at the first violation, so a single call warns about each offending
    // joint. An empty map counts as within limits.
    bool within = true;
    for (const auto& [name, position] : joint_positions_dict) {
        const auto& [lower, upper] = limits.at(name);
        // NaN is never within limits; a value on a limit given with more decimals is.
        const bool outside = !std::isfinite(position) || position < lower - kLimitTolerance || position > upper + kLimitTolerance;
        // With an upper limit of 1.57, a position of 1.5704 passes and 1.5706 fails. Infinite
        // positions fail even on an unbounded joint, because the finiteness test comes first.
        if (outside) {
            within = false;
            logging::log().warn("Joint " + name + " is outside the limits: " + py::repr(lower) + " < " + py::repr(position) +
                                " < " + py::repr(upper));
        }
    }
    return within;
}

JointMap clip_joint_positions_to_limits(const RobotWrapper& robot, const JointMap& joint_positions_dict, double buffer) {
    // A NaN buffer, or an infinite one against an unbounded joint, would turn every value into NaN.
    if (!std::isfinite(buffer)) throw InvalidArgumentError("buffer must be a finite number, got " + py::repr(buffer));
    const auto limits = get_joint_position_limits(robot);
    JointMap clipped;
    for (const auto& [name, position] : joint_positions_dict) {
        const auto& [lower, upper] = limits.at(name);
        // With limits -1 and 1, a buffer of 0.1 turns 1.5 into 0.9. A buffer of 1.2 gives low 0.2
        // and high -0.2, so every value becomes -0.2. A negative buffer widens the range instead.
        const double low = lower + buffer;
        const double high = upper - buffer;
        // Raised to the lower bound, then lowered to the upper one: a NaN position takes the lower
        // bound, and where the buffer leaves no room every value ends on the upper one.
        double value = position > low ? position : low;
        value = value < high ? value : high;
        clipped.insert_or_assign(name, value);
    }
    return clipped;
}

Eigen::VectorXd get_joint_velocity_limits(const RobotWrapper& robot) {
    return robot.model.velocityLimit;
}

// This is the size of the velocity vector, not of qpos; the two agree only where joints have as
// many configuration values as velocity values.
int get_robot_dof(const RobotWrapper& robot) {
    return robot.nv();
}

void set_robot_qpos(RobotWrapper& robot, const Eigen::VectorXd& qpos) {
    // Frame placements are derived from the joint placements, so this call has to come first;
    // without the second one, the frames would still describe the earlier configuration.
    kinematics::forwardKinematics(robot.model, robot.data, qpos);
    kinematics::updateFramePlacements(robot.model, robot.data);
}

namespace {

// A non-finite value would spread NaN through every placement below its joint.
void check_finite_configuration(const RobotWrapper& robot, const Eigen::VectorXd& qpos) {
    if (qpos.allFinite()) return;
    // Only the first value of each joint is inspected here, to name the culprit. The index into
    // qpos is not checked, so callers must verify its size beforehand.
    for (int j = 1; j < robot.model.njoints; ++j) {
        const double value = qpos(robot.model.idx_qs[static_cast<std::size_t>(j)]);
        if (!std::isfinite(value))
            throw InvalidArgumentError("Configuration value of joint " + robot.model.names[static_cast<std::size_t>(j)] +
                                       " is not finite: " + py::repr(value));
    }
    // Reached when the bad value is not the first one of its joint, so the caller still gets an
    // error, without a joint name.
    throw InvalidArgumentError("Configuration is not finite");
}

}  // namespace

FramePoseMap compute_fk(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<std::string>& frame_names,
                        bool update_robot_state) {
    kinematics::checkConfigurationSize(robot.model, qpos.size());
    check_finite_configuration(robot, qpos);
    // On this path robot.data has already moved to qpos when the frame names are looked up, so an
    // unknown name throws after the state has changed.
    if (update_robot_state) {
        kinematics::framesForwardKinematics(robot.model, robot.data, qpos);
        return get_frame_pose(robot, frame_names, &robot.data);
    }
    // Working on separate data leaves the robot's stored placements as they were, at the cost of
    // building a whole Data per call.
    kinematics::Data scratch(robot.model);
    kinematics::framesForwardKinematics(robot.model, scratch, qpos);
    return get_frame_pose(robot, frame_names, &scratch);
}

std::vector<SE3> compute_fk_by_index(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<int>& frame_ids,
                                     bool update_robot_state) {
    kinematics::checkConfigurationSize(robot.model, qpos.size());
    check_finite_configuration(robot, qpos);
    // Indices are checked before any kinematics run, so a bad one leaves robot.data untouched,
    // unlike a bad name in compute_fk.
    for (const int id : frame_ids)
        if (id < 0 || id >= robot.model.nframes())
            throw InvalidArgumentError("Frame index " + std::to_string(id) + " is not a frame of the robot model");
    // The optional is filled only when the robot's state must be kept, and it lives until the
    // return, which keeps the reference below valid.
    std::optional<kinematics::Data> scratch;
    kinematics::Data& data = update_robot_state ? robot.data : scratch.emplace(robot.model);
    kinematics::framesForwardKinematics(robot.model, data, qpos);
    std::vector<SE3> poses;
    poses.reserve(frame_ids.size());
    // Poses are copied out, so they outlive the scratch data. A repeated index gives a repeated
    // pose.
    for (const int id : frame_ids) poses.push_back(data.oMf[static_cast<std::size_t>(id)]);
    return poses;
}

FramePoseMap get_frame_pose(const RobotWrapper& robot, const std::vector<std::string>& frame_names, const kinematics::Data* data) {
    // Nothing is computed here: without explicit data, the poses are those of whatever
    // configuration last updated robot.data.
    const kinematics::Data& source = data ? *data : robot.data;
    FramePoseMap poses;
    for (const auto& name : frame_names) {
        const int id = robot.model.getFrameId(name);
        // The last test covers data that holds fewer placements than the model has frames, which
        // would otherwise be read out of bounds.
        if (id < 0 || id >= robot.model.nframes() || static_cast<std::size_t>(id) >= source.oMf.size())
            throw InvalidArgumentError("Frame " + name + " not found in the robot model");
        poses.insert_or_assign(name, source.oMf[static_cast<std::size_t>(id)]);
    }
    return poses;
}

}  // namespace tarvelkin
