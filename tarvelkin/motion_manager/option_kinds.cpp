/*
 * Turns option strings into enum kinds by exact comparison with constant tables. An unknown name
 * in a planning call is carried along so that the caller can refuse it later, while an unknown
 * set-up name throws at once.
 */
#include "tarvelkin/motion_manager/option_kinds.hpp"

#include <array>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {
namespace {

constexpr std::array<std::pair<const char*, PlannerKind>, 3> kPlannerKinds{{
    {"interpolation", PlannerKind::interpolation},
    {"ompl", PlannerKind::ompl},
    {"auto", PlannerKind::automatic},
}};

constexpr std::array<std::pair<const char*, PlannerSetup>, 3> kPlannerSetups{{
    {"interpolation_planner", PlannerSetup::interpolation_planner},
    {"ompl_planner", PlannerSetup::ompl_planner},
    {"both", PlannerSetup::both},
}};

}  // namespace

void PlannerChoice::refuse() const {
    // The text reads table rows 0 to 2 by index, so a fourth planner name would need adding here
    // as well.
    throw RuntimeError("Unknown planner type: " + given + ". Use '" + kPlannerKinds[0].first + "', '" + kPlannerKinds[1].first +
                       "', or '" + kPlannerKinds[2].first + "'");
}

PlannerChoice parse_planner_choice(const std::string& planner_type) {
    for (const auto& [name, kind] : kPlannerKinds)
        if (planner_type == name) return {kind, planner_type};
    // With no kind, both is and reaches answer false for every planner.
    return {std::nullopt, planner_type};
}

PlannerSetup parse_planner_setup(const std::string& planner_type) {
    std::vector<std::string> names;
    for (const auto& [name, setup] : kPlannerSetups) {
        if (planner_type == name) return setup;
        // By the end of a failed search this holds each accepted name, in table order, for the
        // error text.
        names.emplace_back(name);
    }
    throw AssertionError("Unsupported planner type: " + py::quote(planner_type) + ". Must be one of: " + py::list(names));
}

TrajectoryMethodChoice parse_trajectory_method(const std::string& method) {
    if (method == "auto") return {.automatic = true};
    return {.method = trajectory_method_from_name(method)};
}

}  // namespace tarvelkin
