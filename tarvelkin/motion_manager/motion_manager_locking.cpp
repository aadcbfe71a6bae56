// Joint locking: the reduced model, its collision pairs from a temporary copy of the SRDF that also
// disables every pair of links the locked joints carry, and the move to the reduced configuration.
#include <algorithm>
#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/utils/temporary_srdf.hpp"

namespace tarvelkin {
namespace {

const std::filesystem::path& srdf_to_copy(const std::optional<std::filesystem::path>& srdf_path) {
    if (!srdf_path || srdf_path->empty()) throw InvalidArgumentError("No SRDF file specified in config");
    return *srdf_path;
}

// The links the locked joints carry, each once, in the order they are found: lock-list order, then
// frame order.
std::vector<std::string> links_carried_by(const RobotWrapper& robot, const std::vector<std::string>& joints) {
    std::vector<std::string> links;
    const auto& model = robot.model;
    for (const auto& joint_name : joints) {
        const int joint_id = model.getJointId(joint_name);
        for (int f = 1; f < model.nframes(); ++f) {
            const auto& frame = model.frames[static_cast<std::size_t>(f)];
            if (frame.parentJoint == joint_id && frame.name != joint_name && frame.type == kinematics::FrameType::Body &&
                std::find(links.begin(), links.end(), frame.name) == links.end())
                links.push_back(frame.name);
        }
    }
    return links;
}

}  // namespace

std::vector<std::string> MotionManager::_collect_locked_joints(const JointsToLockConfig& joints_to_lock_dict) const {
    return joints_to_lock_dict.get_joints_to_lock();
}

// The caller deletes the copy.
std::filesystem::path MotionManager::_create_srdf_with_locked_joints(const RobotWrapper& robot,
                                                                    const std::vector<std::string>& locked_joints_list) {
    const std::filesystem::path& srdf = srdf_to_copy(srdf_path);
    return TemporarySrdf::write(srdf, links_carried_by(robot, locked_joints_list)).release();
}

void MotionManager::apply_locked_joints() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    JointMap active = get_joint_pos_dict();

    // A name listed twice (a region listed twice) is locked once.
    std::vector<std::string> lock_list;
    for (const auto& name : _collect_locked_joints(config->joints_to_lock))
        if (std::find(lock_list.begin(), lock_list.end(), name) == lock_list.end()) lock_list.push_back(name);

    JointMap locked;
    for (const auto& name : lock_list) {
        if (!active.contains(name))
            throw KeyError("Cannot lock joint " + py::quote(name) + ": it is not an active joint of the robot (active joints: " +
                           py::list(active.keys()) + ")");
        locked.insert_or_assign(name, active.at(name));
    }
    // The solvers, planners and processors hold the robot model they were built on: after the
    // reduction the local solver could not take the reduced configuration, and the others would
    // go on answering for joints the manager no longer has.
    if (!lock_list.empty()) {
        std::vector<std::string> built;
        if (global_ik_solver) built.emplace_back("global_ik_solver");
        if (local_ik_solver) built.emplace_back("local_ik_solver");
        if (interpolation_planner) built.emplace_back("interpolation_planner");
        if (ompl_planner) built.emplace_back("ompl_planner");
        if (trajectory_generator) built.emplace_back("trajectory_generator");
        if (trajectory_smoother) built.emplace_back("trajectory_smoother");
        if (!built.empty())
            throw RuntimeError("Cannot lock joints once components built on the full robot model exist (" + py::list(built) +
                               "); joints are locked during set-up, before they are created");
    }

    locked_joints_dict = std::make_shared<const JointMap>(std::move(locked));

    // Held until the step ends, however it ends: the file goes with it.
    const TemporarySrdf copy = TemporarySrdf::write_in_turn(srdf_to_copy(srdf_path), links_carried_by(*pin_robot, lock_list));

    pin_robot = build_reduced_order_robot(pin_robot, lock_list, get_joint_pos());
    if (!pin_robot) throw InvalidArgumentError("Pinocchio robot is None");
    pin_robot->collision_data = process_collision_pairs(pin_robot->model, pin_robot->collision_model, copy.path().string());
    _joint_name_to_q_idx_dict = _initialize_joint_name_to_q_idx_dict(*pin_robot);
    for (const auto& name : lock_list) active.erase(name);
    set_joint_pos(active);

    JointMap current = get_joint_pos_dict();
    std::vector<std::pair<std::string, double>> rows(current.begin(), current.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string table = "Current pos dict:\n" + fmt::format("{:<12} | {:>10}", "Joint name", "Value");
    for (const auto& [name, value] : rows) {
        table += '\n';
        table += fmt::format("{:<12} | {:>10.4f}", name, value);
    }
    logging::log().info(table);
}

}  // namespace tarvelkin
