// What the move-to tasks share: their result record, the start configuration they plan from, and
// the assembly of a planned path into a result (waypoint array, guarded smoothing, guarded display).
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/plan/base_planner.hpp"

namespace tarvelkin {

// The result of a move-to task. Positions always hold rows (the sampled trajectory, or the planned
// waypoints when nothing was smoothed); the rest only when the processor that ran produced them.
struct TaskTrajectory {
    std::optional<Eigen::VectorXd> ts_sample;    // seconds, time-parametrised trajectories only
    Eigen::MatrixXd qs_sample;                   // one configuration per row, model joint order
    std::optional<Eigen::MatrixXd> qds_sample;   // rad/s
    std::optional<Eigen::MatrixXd> qdds_sample;  // rad/s^2, time-parametrised trajectories only
    std::optional<double> duration;              // seconds
};

namespace tasks {

// The manager's current joint map with the given entries written over it, so a partial start map
// never sends the joints it leaves out to their neutral values. Names the manager does not know
// stay in the map, for the planner or the manager to reject.
JointMap complete_start_configuration(const MotionManager& manager, const std::optional<JointMap>& start);

// {'name': value, ...} as the logs show joint maps.
std::string joint_map_text(const JointMap& joints);

// One row per waypoint in model joint order; the conversion's AssertionError passes on.
Eigen::MatrixXd waypoint_array(const RobotWrapper& robot, const PlannerResult& waypoints);

struct TrajectoryAssemblyOptions {
    double control_frequency = 100.0;
    bool generate_trajectory = true;
    std::string trajectory_method = "toppra";
    bool visualize_result = true;
};

// Smooths the waypoints through the manager (two rows or more, when asked) and shows the result
// in the manager's viewer when it has one. Neither step raises: a failed smoothing logs a warning
// and keeps the waypoints, a failed display logs a warning. An unknown trajectory method and a
// control frequency that is not a finite number above zero are smoothing failures.
TaskTrajectory assemble_task_trajectory(MotionManager& manager, const Eigen::MatrixXd& waypoints,
                                        const TrajectoryAssemblyOptions& options);

// A planned move's result: RuntimeError "Motion planning failed: No waypoints generated" for an
// empty plan, "Pinocchio robot is not initialized." without a robot model; otherwise the plan as
// waypoint rows, smoothed and shown as assemble_task_trajectory does.
TaskTrajectory trajectory_from_plan(MotionManager& manager, const PlannerResult& waypoints,
                                    const TrajectoryAssemblyOptions& options);

}  // namespace tasks
}  // namespace tarvelkin
