/*
 * Converts between trajectory method kinds and their names by scanning one constant table in both
 * directions, so a pair added there serves both lookups.
 */
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"

#include <array>
#include <utility>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {
namespace {

constexpr std::array<std::pair<const char*, TrajectoryMethod>, 3> kTrajectoryMethods{{
    {"toppra", TrajectoryMethod::toppra},
    {"ruckig", TrajectoryMethod::ruckig},
    {"gaussian", TrajectoryMethod::gaussian},
}};

}  // namespace

const char* trajectory_method_name(TrajectoryMethod method) {
    for (const auto& [name, kind] : kTrajectoryMethods)
        if (kind == method) return name;
    // Reached only for a kind with no row in the table, such as one added to the enum alone.
    throw AssertionError("trajectory method outside the table");
}

std::optional<TrajectoryMethod> trajectory_method_from_name(const std::string& name) {
    for (const auto& [known, kind] : kTrajectoryMethods)
        if (name == known) return kind;
    return std::nullopt;
}

}  // namespace tarvelkin
