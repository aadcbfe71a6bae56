// The trajectory registries: processor name -> processor class, and processor name -> one shared
// default configuration record. Both hold "toppra", "ruckig" and "gaussian", in that order, and
// never change after they are built (on first use).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

namespace tarvelkin {

using TrajectoryProcessorFactory =
    std::function<std::shared_ptr<BaseTrajectory>(std::shared_ptr<RobotWrapper> robot, TrajectoryConfig config)>;

// What the processor table holds for a name: the class's name and how to construct a new
// processor from (robot, config). `construct` raises TypeError for a record of another processor.
struct TrajectoryProcessorClass {
    std::string class_name;
    TrajectoryProcessorFactory construct;
};

const OrderedMap<std::string, TrajectoryProcessorClass>& TRAJECTORY_PROCESSOR_REGISTRY();
// The records are shared: a field changed on one is seen by every later lookup of its name.
const OrderedMap<std::string, TrajectoryConfig>& TRAJECTORY_CONFIG_REGISTRY();

// InvalidArgumentError "Trajectory processor '<name>' is not registered. Available options: [...]".
TrajectoryProcessorClass get_trajectory_processor(const std::string& name);
// The shared default record itself; InvalidArgumentError "Trajectory config '<name>' is not registered. ...".
TrajectoryConfig get_trajectory_config(const std::string& name);
std::vector<std::string> list_available_processors();
// Exact, case-sensitive match against the processor table; never raises.
bool is_processor_available(const std::string& name);

}  // namespace tarvelkin
