/*
 * Turns a planned path into the result record of a move task. The plan becomes a matrix with one
 * row per waypoint, which is smoothed through the manager on request and then shown if there is a
 * viewer. The waypoints are put into the result first, so a failure in smoothing or display still
 * leaves a usable path. Errors in the plan itself or in its conversion to rows are raised to the
 * caller instead.
 */
#include "tarvelkin/tasks/task_trajectory.hpp"

#include <cmath>
#include <exception>
#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin::tasks {

JointMap complete_start_configuration(const MotionManager& manager, const std::optional<JointMap>& start) {
    // Starting from the current joints and overwriting them means that a start naming one joint
    // changes that one and keeps the others.
    JointMap completed = manager.get_joint_pos_dict();
    if (start) {
        for (const auto& [name, value] : *start) completed.insert_or_assign(name, value);
    }
    return completed;
}

std::string joint_map_text(const JointMap& joints) {
    std::string text = "{";
    bool first = true;
    for (const auto& [name, value] : joints) {
        if (!first) text += ", ";
        first = false;
        text += py::quote(name) + ": " + py::repr(value);
    }
    return text + "}";
}

Eigen::MatrixXd waypoint_array(const RobotWrapper& robot, const PlannerResult& waypoints) {
    // An empty plan gives a matrix with no rows but the model's column count; trajectory_from_plan
    // refuses that case beforehand.
    Eigen::MatrixXd rows(static_cast<Eigen::Index>(waypoints.size()), robot.nq());
    for (std::size_t i = 0; i < waypoints.size(); ++i)
        rows.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(robot, waypoints[i]).transpose();
    return rows;
}

namespace {

// A frequency that cannot divide a sample count into a duration.
void check_control_frequency(double control_frequency) {
    // Both tests are needed: a NaN is not less than or equal to zero, and an infinity is above it.
    if (!std::isfinite(control_frequency) || control_frequency <= 0.0)
        throw InvalidArgumentError("control_frequency must be a finite number above zero, got " +
                                   py::repr(control_frequency));
}

// Takes a smoothed trajectory's parts into the task's result in the order they are read: a
// failure part-way keeps the parts already taken, and the caller puts the waypoints back as the
// positions. A time-parametrised trajectory brings its own times, accelerations and duration; a
// smoothed path has one row per control period, so it lasts rows / frequency.
void take_trajectory(const TimedTrajectory& trajectory, double control_frequency, TaskTrajectory& result) {
    if (trajectory.is_time_parametrised()) {
        // The samples of a trajectory timed at an unusable rate are not trusted either.
        check_control_frequency(control_frequency);
        result.ts_sample = trajectory.times;
        result.qs_sample = trajectory.positions;
        result.qds_sample = trajectory.velocities;
        result.qdds_sample = trajectory.accelerations;
        result.duration = trajectory.duration;
        logging::log().info(fmt::format("Trajectory generation successful! Duration: {:.2f}s", *result.duration));
        return;
    }
    result.qs_sample = trajectory.positions;
    // Velocities are optional for a smoothed path, so the field stays empty unless the trajectory
    // carries them.
    if (trajectory.contains("velocities")) result.qds_sample = trajectory.velocities;
    check_control_frequency(control_frequency);
    // 250 rows at 100 Hz give 2.5 seconds. The frequency check above keeps this division from
    // producing an infinite or negative duration.
    result.duration = static_cast<double>(result.qs_sample.rows()) / control_frequency;
    logging::log().info("Trajectory generation successful! " + std::to_string(result.qs_sample.rows()) +
                        " points generated");
}

}  // namespace

TaskTrajectory assemble_task_trajectory(MotionManager& manager, const Eigen::MatrixXd& waypoints,
                                        const TrajectoryAssemblyOptions& options) {
    TaskTrajectory result{.qs_sample = waypoints};
    // A single waypoint leaves nothing to smooth, so it is returned as one row without times or
    // duration.
    if (options.generate_trajectory && waypoints.rows() > 1) {
        logging::log().info("Generating trajectory using " + options.trajectory_method + " method");
        try {
            const TimedTrajectory trajectory = manager.smooth_trajectory(
                waypoints, {.method = options.trajectory_method, .control_frequency = options.control_frequency});
            take_trajectory(trajectory, options.control_frequency, result);
        } catch (const std::exception& e) {
            logging::log().warn(std::string("Trajectory generation failed: ") + e.what() + ". Using waypoints only.");
            // The positions may already have been replaced when the error came: a smoothed path
            // stores its rows before the frequency is checked.
            result.qs_sample = waypoints;
        }
    }

    if (options.visualize_result && manager.visualizer) {
        logging::log().info("Visualizing motion plan");
        try {
            // Waypoints that were not smoothed have no duration, so they are played over 5
            // seconds; the result's own duration stays empty.
            manager.visualize_motion_plan(result.qs_sample, result.duration.value_or(5.0));
            logging::log().info("Visualization setup complete");
        } catch (const std::exception& e) {
            logging::log().warn(std::string("Visualization failed: ") + e.what());
        }
    }
    return result;
}

TaskTrajectory trajectory_from_plan(MotionManager& manager, const PlannerResult& waypoints,
                                    const TrajectoryAssemblyOptions& options) {
    if (waypoints.empty()) throw RuntimeError("Motion planning failed: No waypoints generated");
    if (!manager.pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    // The robot pointer is dereferenced only after the test above. The conversion runs outside the
    // guarded smoothing, so its error reaches the caller and is not reduced to a warning.
    return assemble_task_trajectory(manager, waypoint_array(*manager.pin_robot, waypoints), options);
}

}  // namespace tarvelkin::tasks
