// The trajectory processors by kind, and the one table of their names: the registries are keyed
// by these names, each processor reports its own, and the manager reads its `method` option
// against them.
#pragma once

#include <optional>
#include <string>

namespace tarvelkin {

// In the registries' order.
enum class TrajectoryMethod { toppra, ruckig, gaussian };

// "toppra", "ruckig" or "gaussian".
const char* trajectory_method_name(TrajectoryMethod method);
// The kind a processor name stands for (exact, case matters), or nothing.
std::optional<TrajectoryMethod> trajectory_method_from_name(const std::string& name);

}  // namespace tarvelkin
