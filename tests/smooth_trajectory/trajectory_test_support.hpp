// Robots and waypoint arrays shared by the trajectory-processor tests: the 4-joint arm-with-slider
// fixture and quilo-1 reduced to its 14 arm joints by the default joint locking.
#pragma once

#include <Eigen/Core>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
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

// A recorded RRT-Connect plan of quilo-rc2 (default joint locking, 14 arm joints) from its initial
// configuration, free of self-collision at its rows and along every step between them; its
// default Gaussian smoothing cuts a corner through the torso. Recorded, since a plan depends on
// the planner's process-wide random state and time limit.
inline Eigen::MatrixXd quilo_rc2_recorded_plan() {
    std::ifstream file(std::string(TARVELKIN_TEST_FIXTURES) + "/smooth_trajectory/quilo_rc2_rrtconnect_plan.txt");
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(file, line);) {
        std::istringstream values(line);
        rows.emplace_back();
        for (double v; values >> v;) rows.back().push_back(v);
    }
    Eigen::MatrixXd plan(static_cast<Eigen::Index>(rows.size()), rows.empty() ? 0 : static_cast<Eigen::Index>(rows[0].size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size() && static_cast<Eigen::Index>(c) < plan.cols(); ++c)
            plan(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    return plan;
}

}  // namespace tarvelkin::test_support
