// Robots shared by the differential-IK and IK tests: quilo-1 with its default joints locked, and small
// fixtures, each with its collision pairs.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <random>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::test_support {

// quilo-1 reduced to its two arms (14 joints) at the record's initial configuration, with the
// SRDF's pairs; `qpos` is that configuration on the reduced robot.
inline RobotSetup quilo_1_setup() { return setup_robot(Quilo1MotionManagerConfig()); }

inline RobotPtr load_fixture_robot(const std::string& relative_urdf, const std::string& relative_srdf) {
    const std::string dir = std::string(TARVELKIN_TEST_FIXTURES) + "/";
    return load_robot(dir + relative_urdf, dir + relative_srdf);
}

// Uniform within [lower + margin, upper - margin].
inline Eigen::VectorXd random_q(const kinematics::Model& model, std::mt19937& rng, double margin = 0.0) {
    Eigen::VectorXd q(model.nq);
    for (int i = 0; i < model.nq; ++i) {
        const double lo = std::isfinite(model.lowerPositionLimit(i)) ? model.lowerPositionLimit(i) : -3.0;
        const double hi = std::isfinite(model.upperPositionLimit(i)) ? model.upperPositionLimit(i) : 3.0;
        q(i) = std::uniform_real_distribution<double>(lo + margin, hi - margin)(rng);
    }
    return q;
}

}  // namespace tarvelkin::test_support
