// ik, global_ik, solve_ik and fk. The targets become checked goals where they enter; a solver
// built for one call is a value of that call, which the manager's field takes only where it held
// none, so the field is what it was when the call ends, whichever way it ends.
#include <algorithm>
#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/motion_manager/solver_types.hpp"

namespace tarvelkin {
namespace {

// Refused whichever solver would read them: a count below zero or a NaN bound means nothing.
void check_ik_settings(const IKOptions& options) {
    if (options.max_iterations < 0)
        throw InvalidArgumentError("max_iterations must be 0 or more, got " + std::to_string(options.max_iterations));
    if (!std::isfinite(options.tolerance) || options.tolerance < 0.0)
        throw InvalidArgumentError("tolerance must be a finite number of 0 or more, got " + py::repr(options.tolerance));
}

// The target poses of an ik call (step 1), refused before anything changes when the call's
// settings or a target cannot mean anything.
PoseGoals checked_ik_targets(MotionManager& manager, const IKOptions& options) {
    check_ik_settings(options);

    PoseMatrixMap targets;
    if (options.target_pose) {
        targets = *options.target_pose;
    } else {
        if (!options.target_pos && !options.target_rot)
            throw InvalidArgumentError("Must specify either target_pose or target_pos/target_rot");
        std::vector<std::string> frames;
        auto collect = [&frames](const std::optional<OptionalArrayMap>& map) {
            if (!map) return;
            for (const auto& [frame, value] : *map)
                if (std::find(frames.begin(), frames.end(), frame) == frames.end()) frames.push_back(frame);
        };
        collect(options.target_pos);
        collect(options.target_rot);
        if (frames.empty()) throw InvalidArgumentError("No target frames specified");
        // A position or rotation of the frame; a NaN or an infinity in it is named here, before the
        // pose construction can report it as something else (a zero-norm quaternion).
        auto part = [](const std::optional<OptionalArrayMap>& map, const std::string& frame) -> std::optional<NDArray> {
            if (!map) return std::nullopt;
            const auto* value = map->find(frame);
            if (!value || !*value) return std::nullopt;
            for (const double v : (*value)->flat())
                if (!std::isfinite(v)) throw InvalidArgumentError("Target pose for " + frame + " has non-finite entries");
            return *value;
        };
        if (options.relative) {
            if (!manager.pin_robot) throw RuntimeError("Robot not initialized");
            const FramePoseMap current = manager.fk(frames, std::nullopt, false);
            for (const auto& frame : frames) {
                const SE3* pose = current.find(frame);
                if (!pose) throw InvalidArgumentError("Cannot get current pose for frame " + frame);
                targets.insert_or_assign(
                    frame, apply_relative_pose(pose->toHomogeneousMatrix(),
                                               {.relative_position = part(options.target_pos, frame),
                                                .relative_rotation = part(options.target_rot, frame)}));
            }
        } else {
            auto current_pose = [&](const std::string& frame) {
                if (!manager.pin_robot) throw RuntimeError("Robot not initialized");
                const FramePoseMap current = manager.fk({frame}, std::nullopt, false);
                const SE3* pose = current.find(frame);
                if (!pose) throw InvalidArgumentError("Cannot get current pose for frame " + frame);
                return *pose;
            };
            for (const auto& frame : frames) {
                std::optional<NDArray> position = part(options.target_pos, frame);
                const std::optional<NDArray> rotation = part(options.target_rot, frame);
                if (!position) position = NDArray(Eigen::VectorXd(current_pose(frame).translation));
                if (rotation) {
                    targets.insert_or_assign(frame, pose_from_position_rotation(*position, *rotation));
                } else {
                    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
                    target.topLeftCorner<3, 3>() = current_pose(frame).rotation;
                    if (position->size() != 3)
                        throw InvalidArgumentError("Position must have 3 elements, got " + std::to_string(position->size()));
                    target.topRightCorner<3, 1>() = Eigen::Vector3d((*position)[0], (*position)[1], (*position)[2]);
                    targets.insert_or_assign(frame, target);
                }
            }
        }
    }
    if (targets.empty()) throw InvalidArgumentError("target_pose cannot be empty");
    // Refused before any solver is built for this call: a NaN or an infinity in a position or
    // rotation, or a matrix that is no rotation.
    return PoseGoals::checked(targets);
}


// Step 2: whether this call gets a solver of its own.
bool wants_call_solver(const MotionManager& manager, const IKOptions& options, const std::optional<IKSolverType>& type) {
    auto& log = logging::log();
    if (options.custom_config) {
        log.info("Using custom IK configuration: " + ik_config_text(*options.custom_config));
        return true;
    }
    if (!type || type->kind->local) return false;
    const std::optional<SolverKind> current = global_kind_of(manager.global_ik_solver.get());
    if (current == type->kind) return false;
    log.info("Solver type mismatch: current=" + std::string(current ? (*current)->registry_name : "None") +
             ", requested=" + type->kind->registry_name + ". Reinitializing...");
    log.info("Auto-configuring solver for type: " + options.type);
    return true;
}

// Step 4: the solver the call's type asks for, among the installed ones and the call's own.
std::shared_ptr<BaseIKSolver> choose_solver(const std::string& given, const std::optional<IKSolverType>& type,
                                            const std::shared_ptr<BaseIKSolver>& local,
                                            const std::shared_ptr<BaseIKSolver>& global) {
    if (!type) throw InvalidArgumentError(unknown_ik_type_message(given));
    if (type->automatic) {
        if (!local && !global) throw RuntimeError("No IK solver initialized");
        return local ? local : global;
    }
    const std::shared_ptr<BaseIKSolver>& solver = type->kind->local ? local : global;
    if (!solver || !serves_kind(*solver, type->kind)) throw RuntimeError(type->kind->refusal);
    return solver;
}

}  // namespace

std::shared_ptr<BaseIKSolver> MotionManager::build_solver_for_call(SolverKind kind, std::shared_ptr<IKConfig> custom) {
    auto solver_config = custom ? std::move(custom) : get_ik_config(kind->registry_name);
    std::vector<std::string> previous_frames = target_frames;
    // Moved back, which cannot fail, when a step below fails.
    ScopeGuard restore_frames([&] { target_frames = std::move(previous_frames); });
    // The record's frame list replaces the manager's (for good once the build succeeds).
    if (kind->local) target_frames = solver_config->target_frames;
    auto solver = build_solver(kind->registry_name, std::move(solver_config));
    if (kind->local) solver->add_posture_task();
    for (const auto& frame : target_frames) solver->add_target_frame(frame);
    restore_frames.dismiss();
    return solver;
}

IKResult MotionManager::ik(const IKOptions& options) {
    // 1. Target poses, checked with the call's settings before any solver is built or asked.
    return ik_toward(checked_ik_targets(*this, options), options);
}

IKResult MotionManager::ik(const PoseGoals& goals, const IKOptions& options) {
    // 1. The goals were checked where they entered; the call's settings are checked here.
    check_ik_settings(options);
    if (goals.empty()) throw InvalidArgumentError("target_pose cannot be empty");
    return ik_toward(goals, options);
}

IKResult MotionManager::ik_toward(const PoseGoals& goals, const IKOptions& options) {
    auto& log = logging::log();
    const std::optional<IKSolverType> type = parse_ik_type(options.type);

    // 2-3. The call's own solver, when it gets one; it stands in for the field of its kind.
    std::shared_ptr<BaseIKSolver> local = local_ik_solver;
    std::shared_ptr<BaseIKSolver> global = global_ik_solver;
    const bool build = wants_call_solver(*this, options, type) && type;
    const bool for_local = build && type->kind->local;
    std::shared_ptr<BaseIKSolver>& field = for_local ? local_ik_solver : global_ik_solver;
    std::shared_ptr<BaseIKSolver> built;
    if (build && pin_robot) {
        built = build_solver_for_call(type->kind, options.custom_config);
        (for_local ? local : global) = built;
        log.info(std::string("Reinitialised ") + (for_local ? "local" : "global") + " IK solver with " +
                 (options.custom_config ? "custom" : "default") + " config");
    }

    // 4-5. Choosing the solver and solving; when that ends, however it ends, the field keeps the
    // solver it held (a solver built where it held none stays, there being nothing to keep).
    const std::shared_ptr<BaseIKSolver> previous = field;
    auto finish = [&] {
        if (!build) return;
        if (previous) {
            // The system's specified messages for a solver put back. The field never held the
            // call's solver, so the message is all that putting it back takes.
            logging::log().info(for_local ? "Restored original local IK solver configuration"
                                          : "Restored original global IK solver configuration");
        } else if (built) {
            field = built;
        }
    };
    // Nothing in `finish` can fail (a log line and a pointer), so it may run while a failure unwinds.
    ScopeGuard finish_on_exit(finish);
    const std::shared_ptr<BaseIKSolver> chosen = choose_solver(options.type, type, local, global);
    if (takes_iteration_settings(*chosen)) {
        IKRequest request{.target_pose_dict = goals.matrices()};
        request.max_iterations = options.max_iterations;
        request.tolerance = options.tolerance;
        return chosen->solve_ik(request);
    }
    return chosen->solve_pose_goals(goals);
}

IKResult MotionManager::global_ik(const IKOptions& options) {
    if (!global_ik_solver)
        throw RuntimeError("No global IK solver initialized. Set init_global_ik=True when creating MotionManager.");
    IKOptions translated = options;
    translated.type = global_ik_type(options.type, *global_ik_solver);
    return ik(translated);
}

// No solver of this library has a separate solve operation, so the request goes to solve_ik.
IKResult MotionManager::solve_ik(const IKRequest& request) {
    if (local_ik_solver) return local_ik_solver->solve_ik(request);
    if (global_ik_solver) return global_ik_solver->solve_ik(request);
    throw RuntimeError("No IK solver initialized");
}

FramePoseMap MotionManager::fk(const std::vector<std::string>& frame_names, const std::optional<Eigen::VectorXd>& qpos,
                               bool update_robot_state) {
    if (!pin_robot) throw RuntimeError("Robot is not initialized");
    const Eigen::VectorXd q = qpos ? *qpos : get_joint_pos();
    return compute_fk(*pin_robot, q, frame_names, update_robot_state);
}

}  // namespace tarvelkin
