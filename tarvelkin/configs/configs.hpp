// The configuration package: the robot-type factory and every configuration record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/configs/planning/planning_config.hpp"
#include "tarvelkin/configs/smooth_trajectory/smooth_trajectory_config.hpp"

namespace tarvelkin {

// Create a robot configuration based on the robot type.
// InvalidArgumentError "Unsupported robot type: <type>. Must be one of: quilo-1, ..." otherwise.
std::unique_ptr<MotionManagerConfig> create_motion_manager_config(const std::string& robot_type);

// The robot types offered by this process, in factory order.
std::vector<std::string> supported_robot_types();

namespace configs::detail {
// Loads the configuration package (records, schema entries, IK registry); once per process.
void load_package();
}  // namespace configs::detail

}  // namespace tarvelkin
