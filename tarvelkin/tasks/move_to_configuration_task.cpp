/*
 * Plans a path between two joint maps and turns it into a trajectory. run fills in the start
 * configuration, logs it beside the goal, asks the manager for waypoints and passes them to the
 * shared trajectory step. Planner and trajectory method come from the run options, not from the
 * options given at construction.
 */
#include "tarvelkin/tasks/move_to_configuration_task.hpp"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

BaseTaskOptions base_options(const MoveToConfigurationTaskOptions& options) {
    // Derived from the planner type: "both" asks for a local IK solver, while the default "ompl"
    // does not.
    const bool needs_local_ik = options.planner_type == "interpolation" || options.planner_type == "both" ||
                                options.planner_type == "auto";
    return with_caller_options({.init_global_ik = false,
                                .init_local_ik = needs_local_ik,
                                .init_planner = true,
                                .planner_type = options.planner_type,
                                .init_trajectory_generator = true,
                                .init_trajectory_smoother = false},
                               options);
}

}  // namespace

MoveToConfigurationTask::MoveToConfigurationTask(const MoveToConfigurationTaskOptions& options)
    : BaseTask(base_options(options)) {
    manager();
}

std::string MoveToConfigurationTask::_format_joint_table(const JointMap& start, const JointMap& goal) {
    // Holds the union of both maps, so a joint present in both still gets one row.
    std::set<std::string> names;  // byte order: upper-case names before lower-case ones
    for (const auto& [name, value] : start) names.insert(name);
    for (const auto& [name, value] : goal) names.insert(name);
    // Starts at the length of the heading "Joint", so the column never gets narrower than its
    // title.
    std::size_t width = 5;
    for (const auto& name : names) width = std::max(width, name.size());

    // find gives a null pointer for an absent joint; NaN stands in for it and keeps the row
    // printable.
    const auto value_of = [](const JointMap& joints, const std::string& name) {
        const double* value = joints.find(name);
        return value ? *value : std::numeric_limits<double>::quiet_NaN();
    };
    const std::string header = fmt::format("{:<{}} | {:>10} | {:>10}", "Joint", width, "start", "goal");
    // The rule is as long as the header: with a longest name of 16 characters that is 16 + 3 + 10
    // + 3 + 10 = 42 dashes.
    std::string table = header + "\n" + std::string(header.size(), '-');
    for (const auto& name : names)
        table += fmt::format("\n{:<{}} | {:>10.4f} | {:>10.4f}", name, width, value_of(start, name), value_of(goal, name));
    return table;
}

TaskTrajectory MoveToConfigurationTask::run(const JointMap& goal_configuration_dict,
                                            const MoveToConfigurationRunOptions& options) {
    MotionManager& mm = manager();
    // Sits outside the try below, so an error raised while completing the start is passed on
    // without the "Motion planning failed" prefix.
    const JointMap start = tasks::complete_start_configuration(mm, options.start_configuration_dict);
    logging::log().info("Planning motion from start to goal configuration");
    logging::log().info(_format_joint_table(start, goal_configuration_dict));

    // Declared before the try because the waypoints are needed after it.
    PlannerResult waypoints;
    try {
        waypoints = mm.plan({.goal_config = goal_configuration_dict, .start_config = start, .planner_type = options.planner_type});
        logging::log().info("Planning successful! Generated " + std::to_string(waypoints.size()) + " waypoints");
    } catch (const std::exception& e) {
        logging::log().error(std::string("Planning failed: ") + e.what());
        // Keeps the planner's exception as the nested cause, so a caller can still tell its type
        // apart from the common RuntimeError.
        std::throw_with_nested(RuntimeError(std::string("Motion planning failed: ") + e.what()));
    }
    // Also outside the try: errors from this step reach the caller as they were thrown, not
    // wrapped a second time.
    return tasks::trajectory_from_plan(mm, waypoints,
                                       {.control_frequency = options.control_frequency,
                                        .generate_trajectory = options.generate_trajectory,
                                        .trajectory_method = options.trajectory_method,
                                        .visualize_result = options.visualize_result});
}

}  // namespace tarvelkin
