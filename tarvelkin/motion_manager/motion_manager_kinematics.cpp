// ik, global_ik, solve_ik and fk. A solver built for one call is installed only once it is
// complete and the previous one is put back when the call ends, whichever way it ends.
#include <algorithm>
#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/schema/record_text.hpp"

namespace tarvelkin {
namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The registry name of a solver object by its class name, or empty.
std::string global_type_of(const std::shared_ptr<BaseIKSolver>& solver) {
    if (!solver) return "";
    const std::string name = solver_class_name(*solver);
    if (contains(name, "Hybrid")) return "global_hybrid";
    if (contains(name, "GlobalPink")) return "global_pink";
    if (contains(name, "Casadi")) return "global_casadi_joint";
    if (contains(name, "ClosedLoop")) return "global_closed_loop";
    return "";
}

// The text form of a record of any of the IK configuration types.
std::string ik_config_text(const IKConfig& record) {
    if (const auto* r = dynamic_cast<const GlobalPinkIKConfig*>(&record)) return schema::record_text(*r);
    if (const auto* r = dynamic_cast<const LocalPinkIKConfig*>(&record)) return schema::record_text(*r);
    if (const auto* r = dynamic_cast<const GlobalHybridIKConfig*>(&record)) return schema::record_text(*r);
    if (const auto* r = dynamic_cast<const GlobalClosedLoopIKConfig*>(&record)) return schema::record_text(*r);
    if (const auto* r = dynamic_cast<const GlobalCasadiJointIKConfig*>(&record)) return schema::record_text(*r);
    return schema::record_text(record);
}

struct TypeEntry {
    bool local;
    std::string registry_name;
};

std::optional<TypeEntry> type_entry(const std::string& type) {
    if (type == "auto" || type == "pink") return TypeEntry{true, "local_pink"};
    if (type == "placo") return TypeEntry{true, "local_placo"};
    if (type == "global_hybrid" || type == "hybrid") return TypeEntry{false, "global_hybrid"};
    if (type == "global_pink" || type == "global_pink_ik") return TypeEntry{false, "global_pink"};
    if (type == "global_casadi" || type == "global_casadi_joint") return TypeEntry{false, "global_casadi_joint"};
    if (type == "global_closed_loop") return TypeEntry{false, "global_closed_loop"};
    return std::nullopt;
}

// Puts a remembered solver back when the call ends.
class RestoreSolver {
public:
    RestoreSolver(std::shared_ptr<BaseIKSolver>& field, const char* message) : field_(field), message_(message) {}
    void remember() {
        armed_ = true;
        previous_ = field_;
    }
    ~RestoreSolver() {
        if (!armed_ || !previous_) return;
        field_ = previous_;
        try {
            logging::log().info(message_);
        } catch (...) {
        }
    }
    RestoreSolver(const RestoreSolver&) = delete;
    RestoreSolver& operator=(const RestoreSolver&) = delete;

private:
    std::shared_ptr<BaseIKSolver>& field_;
    const char* message_;
    bool armed_ = false;
    std::shared_ptr<BaseIKSolver> previous_;
};

// The target poses of an ik call (step 1), refused before anything changes when the call's
// settings or a target cannot mean anything.
PoseMatrixMap checked_ik_targets(MotionManager& manager, const IKOptions& options) {
    // Refused whichever solver would read them: a count below zero or a NaN bound means nothing.
    if (options.max_iterations < 0)
        throw InvalidArgumentError("max_iterations must be 0 or more, got " + std::to_string(options.max_iterations));
    if (!std::isfinite(options.tolerance) || options.tolerance < 0.0)
        throw InvalidArgumentError("tolerance must be a finite number of 0 or more, got " + py::repr(options.tolerance));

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
    // Refused before any solver is swapped in for this call: a NaN or an infinity in a position or
    // rotation, or a matrix that is no rotation.
    for (const auto& [frame, pose] : targets)
        if (pose.rows() == 4 && pose.cols() == 4) check_rigid_target_pose(frame, pose);
    return targets;
}

}  // namespace

IKResult MotionManager::ik(const IKOptions& options) {
    auto& log = logging::log();
    // 1. Target poses, checked with the call's settings before any solver is built or asked.
    const PoseMatrixMap targets = checked_ik_targets(*this, options);

    // 2-3. Whether to build a solver for this call, and building it.
    const std::optional<TypeEntry> entry = type_entry(options.type);
    bool build = false;
    if (options.custom_config) {
        log.info("Using custom IK configuration: " + ik_config_text(*options.custom_config));
        build = true;
    } else if (entry && !entry->local) {
        const std::string current = global_type_of(global_ik_solver);
        if (current != entry->registry_name) {
            log.info("Solver type mismatch: current=" + (current.empty() ? std::string("None") : current) +
                     ", requested=" + entry->registry_name + ". Reinitializing...");
            log.info("Auto-configuring solver for type: " + options.type);
            build = true;
        }
    }
    RestoreSolver restore_local(local_ik_solver, "Restored original local IK solver configuration");
    RestoreSolver restore_global(global_ik_solver, "Restored original global IK solver configuration");
    if (build && entry) {
        const bool custom = static_cast<bool>(options.custom_config);
        RestoreSolver& restore = entry->local ? restore_local : restore_global;
        if (!pin_robot) {
            restore.remember();
        } else {
            auto solver_config = custom ? options.custom_config : get_ik_config(entry->registry_name);
            const std::vector<std::string> previous_frames = target_frames;
            std::shared_ptr<BaseIKSolver> solver;
            try {
                // The record's frame list replaces the manager's (for good once the build succeeds).
                if (entry->local) target_frames = solver_config->target_frames;
                solver = build_solver(entry->registry_name, solver_config);
                if (entry->local) solver->add_posture_task();
                for (const auto& frame : target_frames) solver->add_target_frame(frame);
            } catch (...) {
                target_frames = previous_frames;
                throw;
            }
            restore.remember();
            (entry->local ? local_ik_solver : global_ik_solver) = std::move(solver);
            log.info(std::string("Reinitialised ") + (entry->local ? "local" : "global") + " IK solver with " +
                     (custom ? "custom" : "default") + " config");
        }
    }

    // 4. Choosing the solver and solving; the guards put the remembered solvers back.
    std::shared_ptr<BaseIKSolver> chosen;
    auto require = [&](const std::shared_ptr<BaseIKSolver>& solver, const char* part, const char* refusal) {
        if (!solver || (part && !contains(solver_class_name(*solver), part))) throw RuntimeError(refusal);
        return solver;
    };
    const std::string& type = options.type;
    if (type == "auto") {
        chosen = local_ik_solver ? local_ik_solver : global_ik_solver;
        if (!chosen) throw RuntimeError("No IK solver initialized");
    } else if (type == "pink") {
        chosen = require(local_ik_solver, nullptr, "Pink IK solver not available");
    } else if (type == "placo") {
        chosen = require(local_ik_solver, "Placo", "Placo IK solver not available");
    } else if (type == "global_hybrid" || type == "hybrid") {
        chosen = require(global_ik_solver, "Hybrid", "Global Hybrid IK solver not available");
    } else if (type == "global_pink" || type == "global_pink_ik") {
        chosen = require(global_ik_solver, "GlobalPink", "Global Pink IK solver not available");
    } else if (type == "global_casadi" || type == "global_casadi_joint") {
        chosen = require(global_ik_solver, "Casadi", "Global CasADi IK solver not available");
    } else if (type == "global_closed_loop") {
        chosen = require(global_ik_solver, "ClosedLoop", "Global Closed Loop IK solver not available");
    } else {
        throw InvalidArgumentError("Unknown IK solver type: " + type +
                                   ". Available types: auto, pink, placo, global_hybrid, global_pink, global_casadi, "
                                   "global_closed_loop");
    }
    IKRequest request{.target_pose_dict = targets};
    if (contains(solver_class_name(*chosen), "Placo")) {
        request.max_iterations = options.max_iterations;
        request.tolerance = options.tolerance;
    }
    return chosen->solve_ik(request);
}

IKResult MotionManager::global_ik(const IKOptions& options) {
    if (!global_ik_solver)
        throw RuntimeError("No global IK solver initialized. Set init_global_ik=True when creating MotionManager.");
    std::string type = options.type;
    if (type == "auto") {
    } else if (type == "hybrid") {
        type = "global_hybrid";
    } else if (type == "pink") {
        type = "global_pink";
    } else if (type == "casadi") {
        type = "global_casadi";
    } else if (type == "closed_loop") {
        type = "global_closed_loop";
    } else if (type.rfind("global_", 0) != 0) {
        type = "global_" + type;
    }
    if (type == "auto") {
        const std::string name = solver_class_name(*global_ik_solver);
        if (contains(name, "Hybrid")) type = "global_hybrid";
        else if (contains(name, "GlobalPink")) type = "global_pink";
        else if (contains(name, "Casadi")) type = "global_casadi";
        else if (contains(name, "ClosedLoop")) type = "global_closed_loop";
        else type = "global_hybrid";
    }
    IKOptions translated = options;
    translated.type = type;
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
