// The current joint state: reads as vector or joint maps, and every change through set_joint_pos.
#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {

// Returns a copy, so a later change of configuration does not alter what the caller holds. Throws
// while no configuration is stored.
Eigen::VectorXd MotionManager::get_joint_pos() const {
    if (!_current_qpos) throw RuntimeError("Current qpos is not initialized.");
    return *_current_qpos;
}

JointMap MotionManager::get_joint_pos_dict() const {
    if (!_current_qpos) throw RuntimeError("Current qpos is not initialized.");
    if (!_joint_name_to_q_idx_dict) throw RuntimeError("Joint name to q index dictionary is not initialized.");
    // A robot model loaded again (initialize_robot on a set-up manager) has its own joints while the
    // stored vector still belongs to the model before it: its indices would read past the vector.
    if (_current_qpos->size() != static_cast<Eigen::Index>(_joint_name_to_q_idx_dict->size()))
        throw RuntimeError("Current qpos has " + py::repr(static_cast<long long>(_current_qpos->size())) +
                           " values but the robot model has " +
                           py::repr(static_cast<long long>(_joint_name_to_q_idx_dict->size())) +
                           " joints; set the joint positions of the loaded model first.");
    JointMap joints;
    // Each value is looked up by its stored index, so the order of the names in the map need not
    // match the order of the vector.
    for (const auto& [name, index] : *_joint_name_to_q_idx_dict) joints.insert_or_assign(name, (*_current_qpos)(index));
    return joints;
}

// Starts from the model's own joints, so it throws whenever get_joint_pos_dict does, even if
// locked joints are known. A name present in both maps ends with the locked value.
JointMap MotionManager::get_all_qpos_dict() const {
    JointMap joints = get_joint_pos_dict();
    if (locked_joints_dict)
        for (const auto& [name, value] : *locked_joints_dict) joints.insert_or_assign(name, value);
    return joints;
}

namespace {

// A locking step that failed after the reduction leaves the reduced model beside the index map of
// the full one: its indices would write past the reduced model's configuration vector.
void require_index_map_of_model(const RobotWrapper& robot, const OrderedMap<std::string, int>& index_map) {
    // One name per configuration value is the rule: 9 names against an nq of 7 throws, 7 against 7
    // passes.
    if (index_map.size() != static_cast<std::size_t>(robot.nq()))
        throw RuntimeError("The joint index map has " + py::repr(static_cast<long long>(index_map.size())) +
                           " joints but the robot model has " + py::repr(static_cast<long long>(robot.nq())) +
                           "; load the robot again before setting joint positions.");
}

}  // namespace

// Joints missing from the map take their neutral value, not their current one: with a at 0.5 and b
// at 0.3, passing only a = 1.0 gives a = 1.0 and b at neutral. Both pointers are dereferenced
// unchecked, so the caller must test them first.
Eigen::VectorXd MotionManager::vector_from_partial_map(const JointMap& joints) const {
    require_index_map_of_model(*pin_robot, *_joint_name_to_q_idx_dict);
    Eigen::VectorXd q = kinematics::neutral(pin_robot->model);
    for (const auto& [name, value] : joints) {
        const int* index = _joint_name_to_q_idx_dict->find(name);
        if (!index) throw InvalidArgumentError("Joint " + name + " not found in the robot model.");
        if (!std::isfinite(value))
            throw InvalidArgumentError("Joint " + name + " has a non-finite position: " + py::repr(value));
        q(*index) = value;
    }
    return q;
}

// The full vector is built before apply_configuration runs, so an unknown name or a non-finite
// value throws with the stored configuration unchanged.
void MotionManager::set_joint_pos(const JointMap& qpos) {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    if (!_joint_name_to_q_idx_dict) throw RuntimeError("Joint name to q index dictionary is not initialized.");
    apply_configuration(vector_from_partial_map(qpos));
}

void MotionManager::set_joint_pos(const Eigen::VectorXd& qpos) {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    if (!_joint_name_to_q_idx_dict) throw RuntimeError("Joint name to q index dictionary is not initialized.");
    require_index_map_of_model(*pin_robot, *_joint_name_to_q_idx_dict);
    // Unlike the map overload, nothing is filled in here: the vector must hold a value for the
    // whole configuration.
    if (qpos.size() != pin_robot->nq())
        throw InvalidArgumentError("Configuration vector has " + py::repr(static_cast<long long>(qpos.size())) +
                                   " values, expected " + py::repr(pin_robot->nq()));
    if (!qpos.allFinite()) throw InvalidArgumentError("Configuration vector holds non-finite values");
    apply_configuration(qpos);
}

// From here on the new configuration is in place; kinematic data, local solver and viewer follow
// in that order.
void MotionManager::apply_configuration(const Eigen::VectorXd& qpos) {
    // Must come first, because get_joint_pos_dict and get_all_qpos_dict below read this field. A
    // new vector is allocated rather than the old one overwritten, so other holders of the old
    // pointer keep their values.
    _current_qpos = std::make_shared<const Eigen::VectorXd>(qpos);
    // Recorded only while empty, so later moves leave the initial configuration alone.
    if (!initial_joint_configuration) initial_joint_configuration = std::make_shared<const JointMap>(get_joint_pos_dict());
    set_robot_qpos(*pin_robot, qpos);
    if (local_ik_solver) local_ik_solver->set_joint_pos(qpos);
    if (visualizer) visualizer->set_joint_positions(get_all_qpos_dict());
}

// Only builds and returns the map; storing it is up to the caller.
std::shared_ptr<const OrderedMap<std::string, int>> MotionManager::_initialize_joint_name_to_q_idx_dict(
    const RobotWrapper& robot) const {
    return std::make_shared<const OrderedMap<std::string, int>>(get_joint_name_to_q_idx_dict(robot, get_joint_names(robot)));
}

JointMap MotionManager::_collect_initial_joint_configuration() const {
    JointMap joints;
    // Regions are flattened into one map, and a joint listed twice keeps the value visited last:
    // 0.1 in one region, then 0.4 in the next, gives 0.4.
    for (const auto& [region, region_joints] : config->initial_joint_configuration)
        for (const auto& [name, value] : region_joints) joints.insert_or_assign(name, value);
    return joints;
}

// A given map replaces the configured one entirely, with no merging; even an empty map counts as
// given and puts the model's joints at neutral.
void MotionManager::apply_initial_joint_configuration(const std::optional<JointMap>& initial_joint_configuration_dict) {
    const JointMap joints = initial_joint_configuration_dict ? *initial_joint_configuration_dict
                                                             : _collect_initial_joint_configuration();
    set_joint_pos(joints);
    // Written again because apply_configuration skips a record that already exists. Reading it
    // back also captures the joints that were left at neutral, not just those named in the input.
    initial_joint_configuration = std::make_shared<const JointMap>(get_joint_pos_dict());
}

}  // namespace tarvelkin
