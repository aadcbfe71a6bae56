/*
 * Sets up what motion tasks share: it checks the frequency, builds the rate limiter from it, and
 * takes the caller's manager or creates one from the task's options. Tasks then reach the manager
 * through an accessor that raises an error when there is none.
 */
#include "tarvelkin/tasks/base_task.hpp"

#include <cmath>

#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

// Checked before a manager is built for the task, so a refused task leaves nothing behind.
double checked_frequency(double frequency) {
    // The finiteness test is needed for NaN as well as infinity: NaN <= 0.0 is false, so the
    // second test alone would let it through.
    if (!std::isfinite(frequency) || frequency <= 0.0)
        throw InvalidArgumentError("frequency must be a finite number above zero, got " + py::repr(frequency));
    return frequency;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// `frequency` must stay declared before `rate`, which reads it, and before `motion_manager`, so
// that a bad frequency throws before a manager is built.
BaseTask::BaseTask(const BaseTaskOptions& options)
    : robot_type(options.robot_type),
      initial_joint_configuration(options.initial_joint_configuration),
      visualize(options.visualize),
      joint_regions_to_lock(options.joint_regions_to_lock),
      frequency(checked_frequency(options.frequency)),
      rate(frequency),
      motion_manager(options.motion_manager ? options.motion_manager
                                            : _create_motion_manager(options.robot_type, options)) {}

const OrderedMap<std::string, std::string>& BaseTask::planner_type_mapping() {
    static const OrderedMap<std::string, std::string> mapping = {
        {"ompl", "ompl_planner"}, {"interpolation", "interpolation_planner"}, {"both", "both"}, {"auto", "both"}};
    return mapping;
}

// Static because it runs from the constructor's initialiser list, before the task is complete; it
// works from the options alone.
std::shared_ptr<MotionManager> BaseTask::_create_motion_manager(const std::string& robot_type,
                                                                const BaseTaskOptions& options) {
    logging::log().info("Creating MotionManager for robot: " + robot_type);
    // Null for a name outside the mapping, which is then used as given: "ompl" becomes
    // "ompl_planner", while "ompl_planner" itself passes through.
    const auto* mapped = planner_type_mapping().find(options.planner_type);
    const auto& extra = options.motion_manager_kwargs;
    // Designated initialisers must follow the order in which MotionManagerOptions declares its
    // fields.
    auto manager = std::make_shared<MotionManager>(MotionManagerOptions{
        .robot_type = robot_type,
        .init_robot = true,
        .init_global_ik = options.init_global_ik,
        .init_local_ik = options.init_local_ik,
        .local_ik_solver_type = extra.local_ik_solver_type,
        .init_planner = options.init_planner,
        .planner_type = mapped ? *mapped : options.planner_type,
        .init_trajectory_generator = options.init_trajectory_generator,
        .init_trajectory_smoother = options.init_trajectory_smoother,
        .init_visualizer = options.visualize,
        .visualizer_type = extra.visualizer_type,
        .apply_initial_joint_configuration = true,
        .apply_locked_joints = true,
        .initial_joint_configuration_dict = options.initial_joint_configuration,
        .custom_urdf_path = extra.custom_urdf_path,
        .custom_srdf_path = extra.custom_srdf_path,
        .joints_to_lock = extra.joints_to_lock,
        .joint_regions_to_lock = options.joint_regions_to_lock,
    });
    logging::log().info("MotionManager initialized successfully");
    return manager;
}

// Checked on each call because `motion_manager` is public and can be reset after construction. The
// reference does not keep the manager alive.
MotionManager& BaseTask::manager() const {
    if (!motion_manager) throw RuntimeError("Motion manager is not initialized.");
    return *motion_manager;
}

}  // namespace tarvelkin
