// The base of every motion task: the manager the task drives (created for the task, or shared
// with the caller and other tasks), the task's common settings and a rate limiter at its frequency.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/console/rate_limiter.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {

// Manager constructor options that a task hands on unchanged when it creates its manager; every
// other manager option is fixed by the task.
struct MotionManagerExtraOptions {
    std::optional<std::string> local_ik_solver_type;
    std::optional<std::string> visualizer_type;
    std::optional<std::filesystem::path> custom_urdf_path;
    std::optional<std::filesystem::path> custom_srdf_path;
    std::optional<std::vector<std::string>> joints_to_lock;
};

struct BaseTaskOptions {
    std::string robot_type = "quilo-1";
    std::optional<JointMap> initial_joint_configuration;
    // A given manager is shared as it is: the set-up switches below and the extra options are
    // then ignored.
    std::shared_ptr<MotionManager> motion_manager;
    bool visualize = true;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    bool init_global_ik = false;
    bool init_local_ik = false;
    bool init_planner = true;
    std::string planner_type = "both";  // "ompl", "interpolation", "both", "auto" (or a manager name)
    bool init_trajectory_generator = true;
    bool init_trajectory_smoother = false;
    double frequency = 50.0;  // Hz
    MotionManagerExtraOptions motion_manager_kwargs;
};

// A task's options carry the caller's share of the base options (robot, start, manager, display,
// locking, rate, extra manager options); the task itself fixes the set-up switches in `setup`.
template <class TaskOptions>
BaseTaskOptions with_caller_options(BaseTaskOptions setup, const TaskOptions& options) {
    setup.robot_type = options.robot_type;
    setup.initial_joint_configuration = options.initial_joint_configuration;
    setup.motion_manager = options.motion_manager;
    setup.visualize = options.visualize;
    setup.joint_regions_to_lock = options.joint_regions_to_lock;
    setup.frequency = options.frequency;
    setup.motion_manager_kwargs = options.motion_manager_kwargs;
    return setup;
}

class BaseTask {
public:
    // InvalidArgumentError "frequency must be a finite number above zero, got <value>" before any
    // manager is created. Errors of the manager's creation pass through unchanged; no task exists then.
    explicit BaseTask(const BaseTaskOptions& options = {});
    virtual ~BaseTask() = default;
    BaseTask(const BaseTask&) = delete;
    BaseTask& operator=(const BaseTask&) = delete;

    // Task planner names -> manager set-up names; other names pass unchanged.
    static const OrderedMap<std::string, std::string>& planner_type_mapping();

    // Every task brings its own run with its own arguments and result; the base's only raises
    // NotImplementedError "Subclasses must implement this method.".
    template <typename... Options>
    [[noreturn]] void run(const Options&...) {
        throw NotImplementedError("Subclasses must implement this method.");
    }

    std::string robot_type;
    std::optional<JointMap> initial_joint_configuration;
    bool visualize = true;
    std::optional<std::vector<std::string>> joint_regions_to_lock;
    double frequency = 50.0;
    // Built at the task frequency for code that paces a task's execution; no task waits on it.
    console::RateLimiter rate;
    std::shared_ptr<MotionManager> motion_manager;

protected:
    // A new, fully set-up manager; reads every field of `options` except motion_manager and frequency.
    static std::shared_ptr<MotionManager> _create_motion_manager(const std::string& robot_type,
                                                                 const BaseTaskOptions& options);
    // RuntimeError "Motion manager is not initialized." when the task has none.
    MotionManager& manager() const;
};

}  // namespace tarvelkin
