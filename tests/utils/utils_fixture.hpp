// The arm-with-slider fixture robot shared by the robot-utility tests.
#pragma once

#include <string>

#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::test_support {

inline std::string fixture(const std::string& name) { return std::string(TARVELKIN_TEST_FIXTURES) + "/utils/" + name; }

inline RobotPtr load_arm(bool with_srdf = true) {
    return load_robot(fixture("arm_with_slider.urdf"),
                      with_srdf ? std::optional<std::filesystem::path>(fixture("arm_with_slider.srdf")) : std::nullopt);
}

// Configuration vector from the joints by name (others zero).
inline Eigen::VectorXd arm_q(const RobotWrapper& robot, std::initializer_list<std::pair<const char*, double>> values) {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(robot.nq());
    for (const auto& [name, value] : values) q(get_q_idx_from_joint_name(robot, name)) = value;
    return q;
}

}  // namespace tarvelkin::test_support
