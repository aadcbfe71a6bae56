// The set-up recipe shared by every user of a reduced robot: load, initial configuration, locking,
// collision pairs of the reduced model, configuration mapped by name.
#include <cmath>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

RobotSetup setup_robot(const std::filesystem::path& urdf_path, const RobotSetupOptions& options) {
    RobotSetup setup;
    setup.full_robot = load_robot(urdf_path, options.srdf_path);
    const RobotWrapper& full = *setup.full_robot;
    // Joints that the options do not mention keep their neutral value.
    setup.full_qpos = kinematics::neutral(full.model);
    for (const auto& [name, value] : options.initial_joint_configuration) {
        // "universe" is refused even if the model knows the name, so no position is ever looked up
        // for it.
        if (!full.model.existJointName(name) || name == "universe")
            throw InvalidArgumentError("Joint " + name + " not found in the robot model.");
        if (!std::isfinite(value))
            throw InvalidArgumentError("Initial position of joint " + name + " is not finite: " + py::repr(value));
        setup.full_qpos(get_q_idx_from_joint_name(full, name)) = value;
    }
    set_robot_qpos(*setup.full_robot, setup.full_qpos);

    // The full configuration must be complete by now, because the locked joints are frozen at its
    // values. The call may hand back the same robot, in which case `locked_joints` stays empty.
    setup.robot = build_reduced_order_robot(setup.full_robot, options.joints_to_lock, setup.full_qpos);
    if (setup.robot != setup.full_robot) {
        // The reduced geometry keeps no pairs: without this the reduced robot would never collide.
        if (options.srdf_path)
            setup.robot->collision_data =
                process_collision_pairs(setup.robot->model, setup.robot->collision_model, options.srdf_path->string());
        for (const auto& name : options.joints_to_lock)
            if (full.model.existJointName(name) && name != "universe" && !setup.locked_joints.contains(name))
                setup.locked_joints.insert_or_assign(name, setup.full_qpos(get_q_idx_from_joint_name(full, name)));
    }

    // Locking shifts the indices of the joints that remain, so values are carried over by name.
    // With one-coordinate joints a, b and c and b locked, c moves from index 2 to index 1.
    const std::vector<std::string> names = get_joint_names(*setup.robot);
    setup.joint_name_to_q_idx = get_joint_name_to_q_idx_dict(*setup.robot, names);
    setup.qpos = kinematics::neutral(setup.robot->model);
    for (const auto& [name, index] : setup.joint_name_to_q_idx)
        setup.qpos(index) = setup.full_qpos(get_q_idx_from_joint_name(full, name));
    set_robot_qpos(*setup.robot, setup.qpos);
    return setup;
}

// Flattens the configuration into options and hands over to the other overload.
RobotSetup setup_robot(const MotionManagerConfig& config) {
    const auto urdf = config.robot_urdf_path();
    if (!urdf) throw InvalidArgumentError("The motion manager configuration names no robot files.");
    RobotSetupOptions options;
    options.srdf_path = config.robot_srdf_path();
    // Regions are merged into one map; if two of them name the same joint, the one visited later
    // wins.
    for (const auto& [region, joints] : config.initial_joint_configuration)
        for (const auto& [name, value] : joints) options.initial_joint_configuration.insert_or_assign(name, value);
    options.joints_to_lock = config.joints_to_lock.get_joints_to_lock();
    return setup_robot(*urdf, options);
}

}  // namespace tarvelkin
