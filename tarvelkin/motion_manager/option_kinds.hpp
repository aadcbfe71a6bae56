// The facade's option strings as kinds, parsed once where they enter: the planner a planning call
// asks for, the planners set-up builds and the trajectory method. The accepted names below are the
// parse tables, and the refusals name them.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"

namespace tarvelkin {

// `planner_type` of the planning calls: "interpolation", "ompl" or "auto" (exact, case matters).
enum class PlannerKind { interpolation, ompl, automatic };

// A planning call's planner_type as given: its kind, or nothing for a name outside the table, in
// which case the planner choice refuses it (after the goal checks, as the calls order them).
struct PlannerChoice {
    std::optional<PlannerKind> kind;
    std::string given;

    bool is(PlannerKind k) const { return kind == k; }
    // Whether a planner record given for `k` applies to this call ("auto" takes both).
    bool reaches(PlannerKind k) const { return kind == k || kind == PlannerKind::automatic; }
    // RuntimeError "Unknown planner type: <given>. Use 'interpolation', 'ompl', or 'auto'".
    [[noreturn]] void refuse() const;
};
PlannerChoice parse_planner_choice(const std::string& planner_type);

// `planner_type` of set-up: "interpolation_planner", "ompl_planner" or "both"; AssertionError for
// anything else.
enum class PlannerSetup { interpolation_planner, ompl_planner, both };
PlannerSetup parse_planner_setup(const std::string& planner_type);

// `method` of smooth_trajectory: "auto" or a processor of the trajectory registry (whose names
// are the processors' own table, trajectory_method.hpp).
struct TrajectoryMethodChoice {
    bool automatic = false;
    std::optional<TrajectoryMethod> method;  // nothing: not a processor name (nor "auto")
};
TrajectoryMethodChoice parse_trajectory_method(const std::string& method);

}  // namespace tarvelkin
