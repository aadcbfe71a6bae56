// Smoothing waypoints into trajectories, and showing configurations and plans in the viewer.
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_registry.hpp"

namespace tarvelkin {

TimedTrajectory MotionManager::smooth_trajectory(const Eigen::MatrixXd& waypoints, const SmoothTrajectoryOptions& options) {
    if (waypoints.rows() < 2) throw InvalidArgumentError("At least 2 waypoints are required for trajectory generation");
    const TrajectoryMethodChoice choice = parse_trajectory_method(options.method);
    std::optional<TrajectoryMethod> kind = choice.method;
    if (choice.automatic)
        kind = trajectory_generator ? TrajectoryMethod::toppra : trajectory_smoother ? TrajectoryMethod::ruckig : TrajectoryMethod::gaussian;
    // A name outside the table goes to the registry as given, whose refusal lists what it holds.
    const std::string method = kind ? trajectory_method_name(*kind) : options.method;
    try {
        const TrajectoryProcessorClass processor_class = get_trajectory_processor(method);
        const TrajectoryConfig processor_config = options.custom_config ? *options.custom_config : get_trajectory_config(method);
        if (!pin_robot) throw RuntimeError("Robot is not initialized");
        auto processor = processor_class.construct(pin_robot, processor_config);
        // Only a processor that times its samples reads the rate; the smoothers ignore it and
        // step at the period their own record sets.
        return processor->process_trajectory(waypoints, {.control_frequency = options.control_frequency});
    } catch (const InvalidArgumentError& e) {
        throw InvalidArgumentError("Trajectory method '" + method + "' is not available: " + e.what());
    } catch (const std::exception& e) {
        throw RuntimeError(std::string("Trajectory generation failed: ") + e.what());
    }
}

void MotionManager::visualize(const std::optional<Eigen::VectorXd>& joint_positions, const std::optional<JointMap>& joint_dict) {
    if (!visualizer) throw RuntimeError("Visualizer not initialized");
    if (joint_positions) {
        visualizer->set_joint_pos(*joint_positions);
    } else if (joint_dict) {
        visualizer->set_joint_positions(*joint_dict);
    } else {
        // The viewer shows every joint of the robot description, so the locked ones go along.
        visualizer->set_joint_positions(get_all_qpos_dict());
    }
}

void MotionManager::visualize_motion_plan(const std::vector<JointMap>& waypoints, double duration) {
    if (!visualizer) throw RuntimeError("Visualizer not initialized");
    if (!pin_robot) throw RuntimeError("Robot not initialized");
    if (waypoints.empty()) throw InvalidArgumentError("Waypoints cannot be None or empty");
    Eigen::MatrixXd plan(static_cast<Eigen::Index>(waypoints.size()), pin_robot->nq());
    for (std::size_t i = 0; i < waypoints.size(); ++i)
        plan.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(*pin_robot, waypoints[i]).transpose();
    visualize_motion_plan(plan, duration);
}

void MotionManager::visualize_motion_plan(const std::vector<Eigen::VectorXd>& waypoints, double duration) {
    if (!visualizer) throw RuntimeError("Visualizer not initialized");
    if (!pin_robot) throw RuntimeError("Robot not initialized");
    if (waypoints.empty()) throw InvalidArgumentError("Waypoints cannot be None or empty");
    Eigen::MatrixXd plan(static_cast<Eigen::Index>(waypoints.size()), waypoints.front().size());
    for (std::size_t i = 0; i < waypoints.size(); ++i) {
        if (waypoints[i].size() != plan.cols())
            throw InvalidArgumentError("Waypoint " + std::to_string(i) + " has " + std::to_string(waypoints[i].size()) +
                                       " values, expected " + std::to_string(plan.cols()));
        plan.row(static_cast<Eigen::Index>(i)) = waypoints[i].transpose();
    }
    visualize_motion_plan(plan, duration);
}

void MotionManager::visualize_motion_plan(const Eigen::MatrixXd& waypoints, double duration) {
    if (!visualizer) throw RuntimeError("Visualizer not initialized");
    if (!pin_robot) throw RuntimeError("Robot not initialized");
    if (waypoints.rows() == 0) throw InvalidArgumentError("Waypoints cannot be None or empty");
    // Every column is a named joint to the viewer: a row of another length would be misread.
    if (waypoints.cols() != pin_robot->nq())
        throw InvalidArgumentError("Motion plan has " + std::to_string(waypoints.cols()) + " joints per row, expected " +
                                   std::to_string(pin_robot->nq()));
    visualizer->update_motion_plan(waypoints, get_joint_names(*pin_robot), duration);
}

}  // namespace tarvelkin
