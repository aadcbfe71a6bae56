/*
 * Plans a two-handed pick-and-place as a chain of six pose goals. Construction builds an inner
 * pose task on the same motion manager; run then checks the offsets, derives the approach, lift
 * and retreat targets from the grasp and place poses, and hands the targets to that pose task one
 * by one. The last configuration of a phase becomes the start of the next, so the order of the
 * phases matters. A failing phase ends the run with an exception, and the records of the phases
 * before it are lost with it.
 */
#include "tarvelkin/tasks/move_box_task.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <tuple>
#include <utility>

#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

// A run names its planner per call, so "both" is requested here rather than one kind; the inner
// pose task then works on the manager set up with these switches.
BaseTaskOptions base_options(const MoveBoxTaskOptions& options) {
    return with_caller_options({.init_global_ik = true,
                                .init_local_ik = true,
                                .init_planner = true,
                                .planner_type = "both",
                                .init_trajectory_generator = true,
                                .init_trajectory_smoother = false},
                               options);
}

// A non-finite offset gives phase targets no planner can reach, and the failure would then name
// only the missing waypoints; it is refused before any phase runs, naming the offset.
void require_finite_offsets(const MoveBoxRunOptions& options) {
    // The first entry spells out its pair type because the braced entries after it have no type of
    // their own to deduce from. Pointers keep the vectors from being copied into the list.
    for (const auto& [name, offset] : {std::pair<const char*, const std::vector<double>*>{"pre_grasp_offset", &options.pre_grasp_offset},
                                       {"lift_offset", &options.lift_offset},
                                       {"pre_place_offset", &options.pre_place_offset},
                                       {"post_place_offset", &options.post_place_offset}})
        for (const double value : *offset)
            if (!std::isfinite(value))
                throw InvalidArgumentError(std::string(name) + " " + py::list(*offset) + " has a non-finite value: " +
                                           py::repr(value));
}

// One step of the sequence: `name` is also the key of its record in the solution and appears in
// the error text, while `description` is only logged.
struct Phase {
    std::string name;
    FramePoseMap targets;
    std::string description;
};

}  // namespace

MoveBoxTask::MoveBoxTask(const MoveBoxTaskOptions& options)
    : BaseTask(base_options(options)), end_effector_frame(options.end_effector_frame) {
    // Passes the inherited motion_manager member, not options.motion_manager, so that both tasks
    // plan on one robot and one joint state. `visualize` is off here because run decides about
    // showing for each call.
    move_to_pose_task = std::make_unique<MoveToPoseTask>(
        MoveToPoseTaskOptions{.robot_type = options.robot_type,
                              .initial_joint_configuration = options.initial_joint_configuration,
                              .visualize = false,
                              .motion_manager = motion_manager,
                              .joint_regions_to_lock = options.joint_regions_to_lock});
    logging::log().info("Move box task initialized successfully");
}

FramePoseMap MoveBoxTask::_compute_offset_pose(const FramePoseMap& pose_dict, const std::vector<double>& offset) {
    // Two entries that include both names leave no room for a third frame. The loop below relies
    // on this: whatever is not "L_ee" is shifted as the right hand.
    if (pose_dict.size() != 2 || !pose_dict.contains("R_ee") || !pose_dict.contains("L_ee"))
        throw AssertionError("Box poses must be given for exactly the frames ['L_ee', 'R_ee'], got " + py::list(pose_dict.keys()));
    // Must come before the loop, which indexes offset[0] to offset[2] without a bounds check.
    if (offset.size() != 3)
        throw AssertionError("An offset must hold 3 values (x, y, z), got " + std::to_string(offset.size()) + ": " +
                             py::list(offset));
    FramePoseMap shifted;
    for (const auto& [frame, pose] : pose_dict) {
        SE3 moved = pose;
        // Mirroring y lets one offset move the hands in opposite directions. With y = -0.1, a left
        // hand at 0.2 goes to 0.3 and a right hand at -0.2 goes to -0.3, widening the gap from 0.4
        // to 0.6; x and z shift both hands alike.
        const double y = frame == "L_ee" ? -offset[1] : offset[1];
        moved.translation += Eigen::Vector3d(offset[0], y, offset[2]);
        shifted.insert_or_assign(frame, moved);
    }
    return shifted;
}

MoveBoxSolution MoveBoxTask::run(const FramePoseMap& grasp_pose_dict, const FramePoseMap& place_pose_dict,
                                 const MoveBoxRunOptions& options) {
    if (!motion_manager) throw InvalidArgumentError("Motion manager is not initialized");
    MotionManager& mm = *motion_manager;
    if (!mm.pin_robot) throw InvalidArgumentError("Robot is not initialized");
    // Copied because the loop overwrites it after each phase that returns waypoints; the caller's
    // map stays as it was.
    JointMap start = options.start_configuration_dict ? *options.start_configuration_dict : mm.get_joint_pos_dict();

    logging::log().info("Starting pick-and-place motion sequence");
    logging::log().info("Initial configuration: " + tasks::joint_map_text(start));
    logging::log().info("Grasp frames: " + py::list(grasp_pose_dict.keys()));
    logging::log().info("Place frames: " + py::list(place_pose_dict.keys()));
    // Runs ahead of the length check in _compute_offset_pose, so a one-element offset holding NaN
    // is reported as non-finite, not as too short.
    require_finite_offsets(options);

    // All targets are built before the first phase is planned, so a wrong frame set or offset
    // length throws with nothing computed. That also covers "grasp" and "place", whose maps are
    // used unshifted but pass through _compute_offset_pose for their neighbours. With the default
    // offsets, a grasp at z = 0.8 lifts to 0.9, and a place at z = 0.5 is approached from 0.6.
    const std::vector<Phase> phases = {
        {"pre_grasp", _compute_offset_pose(grasp_pose_dict, options.pre_grasp_offset), "Move to pre-grasp position"},
        {"grasp", grasp_pose_dict, "Move to grasp position"},
        {"lift", _compute_offset_pose(grasp_pose_dict, options.lift_offset), "Lift object"},
        {"pre_place", _compute_offset_pose(place_pose_dict, options.pre_place_offset), "Move to pre-place position"},
        {"place", place_pose_dict, "Place object"},
        {"post_place", _compute_offset_pose(place_pose_dict, options.post_place_offset), "Retract from object"},
    };
    const auto joint_names = get_joint_names(*mm.pin_robot);

    MoveBoxSolution solution_dict;
    for (const auto& phase : phases) {
        logging::log().info("Executing " + phase.name + ": " + phase.description);
        try {
            // The steady clock is unaffected by changes to the system time. The span covers the
            // whole pose task call, not just the planning.
            const auto started = std::chrono::steady_clock::now();
            TaskTrajectory trajectory = move_to_pose_task->run(
                phase.targets, {.start_configuration_dict = start,
                                .control_frequency = options.control_frequency,
                                .generate_trajectory = options.generate_trajectory,
                                .planner_type = options.planner_type,
                                .trajectory_method = options.trajectory_method,
                                .visualize_result = options.visualize_result ? visualize : false,
                                .use_global_ik = options.use_global_ik});
            const double compute_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // Row count, duration and the last row are read before the matrices are moved into the
            // record below; afterwards `trajectory` no longer holds them.
            const Eigen::Index rows = trajectory.qs_sample.rows();
            const std::optional<double> duration = trajectory.duration;
            // Without rows there is no end configuration, and the next phase starts from the same
            // `start` as this one.
            if (rows > 0) {
                JointMap next;
                // Column i is taken as the joint joint_names[i]. The smaller count bounds the
                // loop, so 7 names with 5 columns give a map of 5 joints and no read past either
                // end.
                const Eigen::Index n = std::min<Eigen::Index>(static_cast<Eigen::Index>(joint_names.size()), trajectory.qs_sample.cols());
                for (Eigen::Index i = 0; i < n; ++i) next.insert_or_assign(joint_names[i], trajectory.qs_sample(rows - 1, i));
                start = std::move(next);
            }
            solution_dict.insert_or_assign(phase.name, MoveBoxPhaseRecord{.ts_sample = std::move(trajectory.ts_sample),
                                                                          .qs_sample = std::move(trajectory.qs_sample),
                                                                          .qds_sample = std::move(trajectory.qds_sample),
                                                                          .qdds_sample = std::move(trajectory.qdds_sample),
                                                                          .duration = duration,
                                                                          .compute_time = compute_time});
            logging::log().info(fmt::format("Completed {} phase in {:.2f}s", phase.name, compute_time));
            if (duration)
                logging::log().info(fmt::format("Trajectory duration: {:.2f}s, {} waypoints", *duration, rows));
        } catch (const std::exception& e) {
            logging::log().error("Failed to execute " + phase.name + " phase: " + e.what());
            // Must be called inside the handler: it attaches the exception being handled as the
            // nested cause, while the new message names the phase.
            std::throw_with_nested(RuntimeError("Move box task failed at " + phase.name + " phase: " + e.what()));
        }
    }
    logging::log().info("Pick-and-place motion sequence completed successfully!");
    return solution_dict;
}

}  // namespace tarvelkin
