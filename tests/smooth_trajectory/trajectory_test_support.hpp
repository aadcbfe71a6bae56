// Robots and waypoint arrays shared by the trajectory-processor tests: the 4-joint arm-with-slider
// fixture and quilo-1 reduced to its 14 arm joints by the default joint locking.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <random>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::test_support {

inline RobotPtr load_slider_arm() {
    const std::string dir = std::string(TARVELKIN_TEST_FIXTURES) + "/utils/";
    return load_robot(dir + "arm_with_slider.urdf", std::nullopt);
}

// Loaded once per test program (reading the full model is the slow part); tests must not change it.
inline const RobotPtr& quilo1_arms() {
    static const RobotPtr robot = setup_robot(Quilo1MotionManagerConfig()).robot;
    return robot;
}

// `rows` configurations drawn uniformly inside the position limits shrunk by `margin` of the range.
inline Eigen::MatrixXd random_waypoints(const RobotWrapper& robot, int rows, unsigned seed, double margin = 0.25) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Eigen::VectorXd lower = robot.model.lowerPositionLimit;
    const Eigen::VectorXd upper = robot.model.upperPositionLimit;
    Eigen::MatrixXd waypoints(rows, robot.nv());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < robot.nv(); ++c) {
            const double lo = lower[c] + margin * (upper[c] - lower[c]);
            const double hi = upper[c] - margin * (upper[c] - lower[c]);
            waypoints(r, c) = lo + (hi - lo) * unit(rng);
        }
    }
    return waypoints;
}

}  // namespace tarvelkin::test_support
