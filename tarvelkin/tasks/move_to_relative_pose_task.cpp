/*
 * Turns per-frame relative changes into absolute goal poses and lets an owned pose task plan to
 * them. A run completes the start map, checks the changes, sets the start on the manager, reads
 * the frames' poses there by forward kinematics and combines each pose with its change. Both tasks
 * work on one manager, so the configuration set here is also the state the pose task finds. The
 * goals are only right if the kinematics are evaluated at the same start the plan leaves from,
 * which fixes the order of the steps.
 */
#include "tarvelkin/tasks/move_to_relative_pose_task.hpp"

#include <cmath>

#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

BaseTaskOptions base_options(const MoveToRelativePoseTaskOptions& options) {
    return with_caller_options({.init_global_ik = true,
                                .init_local_ik = true,
                                .init_planner = true,
                                .planner_type = "interpolation",
                                .init_trajectory_generator = true,
                                .init_trajectory_smoother = false},
                               options);
}

// Checked before the start configuration is applied, so a refused change moves nothing: a start
// that differs from the current configuration would otherwise stay applied after the refusal.
void check_changes(const RelativePoseMap& relative_poses_dict) {
    for (const auto& [frame, change] : relative_poses_dict) {
        if (change.relative_position.size() != 3)
            throw InvalidArgumentError("Relative position must have 3 elements, got " +
                                       std::to_string(change.relative_position.size()));
        if (change.relative_rpy.size() != 3)
            throw InvalidArgumentError("Relative RPY must have 3 elements, got " + std::to_string(change.relative_rpy.size()));
        // The length tests let a NaN or an infinity through, and the sum and the matrix product
        // would carry it into the goal pose.
        for (const auto* values : {&change.relative_position, &change.relative_rpy})
            for (const double value : *values)
                if (!std::isfinite(value))
                    throw InvalidArgumentError("Relative pose change for frame " + frame + " has non-finite entries");
    }
}

}  // namespace

MoveToRelativePoseTask::MoveToRelativePoseTask(const MoveToRelativePoseTaskOptions& options)
    : BaseTask(base_options(options)) {
    // motion_manager is the base class's member, set up before this body runs, and not the
    // possibly empty pointer in options; that is how both tasks come to share one manager.
    move_to_pose_task = std::make_unique<MoveToPoseTask>(
        MoveToPoseTaskOptions{.robot_type = options.robot_type,
                              .initial_joint_configuration = options.initial_joint_configuration,
                              .visualize = false,
                              .motion_manager = motion_manager,
                              .joint_regions_to_lock = options.joint_regions_to_lock});
    logging::log().info("Move to relative pose task initialized successfully");
}

SE3 MoveToRelativePoseTask::_compute_absolute_pose(const std::optional<SE3>& current_pose,
                                                   const std::vector<double>& relative_position,
                                                   const std::vector<double>& relative_rpy) {
    if (!current_pose) throw InvalidArgumentError("EE pose is None");
    if (relative_position.size() != 3)
        throw InvalidArgumentError("Relative position must have 3 elements, got " + std::to_string(relative_position.size()));
    if (relative_rpy.size() != 3)
        throw InvalidArgumentError("Relative RPY must have 3 elements, got " + std::to_string(relative_rpy.size()));
    const Eigen::Matrix3d rotation = kinematics::rpyToMatrix(relative_rpy[0], relative_rpy[1], relative_rpy[2]) * current_pose->rotation;
    // The rotation change does not act on the position: a frame at (0.4, 0, 0.2) moved by (0.1, 0,
    // 0) ends at (0.5, 0, 0.2) whatever relative_rpy holds.
    const Eigen::Vector3d translation =
        current_pose->translation + Eigen::Vector3d(relative_position[0], relative_position[1], relative_position[2]);
    return SE3(rotation, translation);
}

TaskTrajectory MoveToRelativePoseTask::run(const RelativePoseMap& relative_poses_dict, const MoveToPoseRunOptions& options) {
    MotionManager& mm = manager();
    if (!mm.pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    // Completed from the current joints, so the joints it leaves out stay where they are.
    const JointMap start = tasks::complete_start_configuration(mm, options.start_configuration_dict);
    check_changes(relative_poses_dict);
    const std::vector<std::string> frame_names = relative_poses_dict.keys();
    logging::log().info("Planning motion with relative pose changes");
    logging::log().info("Start config: " + tasks::joint_map_text(start));
    logging::log().info("Relative pose changes for frames: " + py::list(frame_names));

    // Must come before the kinematics call, which reads the joints back from the manager;
    // otherwise the changes would be added to the poses of the previous configuration.
    mm.set_joint_pos(start);
    const FramePoseMap current_poses = compute_fk(*mm.pin_robot, mm.get_joint_pos(), frame_names, false);

    FramePoseMap absolute_poses_dict;
    for (const auto& [frame, change] : relative_poses_dict) {
        const SE3* current = current_poses.find(frame);
        if (!current) throw InvalidArgumentError("Cannot get current pose for frame " + frame);
        absolute_poses_dict.insert_or_assign(frame, _compute_absolute_pose(*current, change.relative_position, change.relative_rpy));
        logging::log().info("Frame " + frame + ": relative_pos=" + py::list(change.relative_position) +
                            ", relative_rpy=" + py::list(change.relative_rpy));
    }

    // The caller's options pass through unchanged except for the start, which becomes the
    // completed map. With the caller's own partial or empty map the pose task would have to fill
    // in the joints a second time.
    MoveToPoseRunOptions pose_options = options;
    pose_options.start_configuration_dict = start;
    return move_to_pose_task->run(absolute_poses_dict, pose_options);
}

}  // namespace tarvelkin
