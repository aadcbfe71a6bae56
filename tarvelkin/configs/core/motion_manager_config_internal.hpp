// The records of the models quilo-rc2 and quilo-rc1, offered only when the robot-description
// package provides the quilo-rc1 model.
#pragma once

#include "tarvelkin/configs/core/motion_manager_config.hpp"

namespace tarvelkin {

// Quilo RC2 motion manager configuration.
struct QuiloRC2MotionManagerConfig : ModelMotionManagerConfig<QuiloRC2MotionManagerConfig> {
    static constexpr std::string_view type_name = "QuiloRC2MotionManagerConfig";
    // RuntimeError when this process does not offer the quilo-rc models.
    QuiloRC2MotionManagerConfig();
};

// Quilo RC1 motion manager configuration.
struct QuiloRC1MotionManagerConfig : ModelMotionManagerConfig<QuiloRC1MotionManagerConfig> {
    static constexpr std::string_view type_name = "QuiloRC1MotionManagerConfig";
    QuiloRC1MotionManagerConfig();
};

InitialJointConfiguration quilo_rc2_initial_joint_configuration();
InitialJointConfiguration quilo_rc1_initial_joint_configuration();

namespace configs::detail {
void load_motion_manager_config_internal();
}  // namespace configs::detail

}  // namespace tarvelkin
