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

inline std::string quilo_1_dir() { return std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/"; }

// quilo-1 reduced to its two arms (14 joints) at the record's initial configuration, with the
// SRDF's pairs.
inline RobotPtr load_quilo_1_reduced() {
    const std::string dir = quilo_1_dir();
    auto robot = load_robot(dir + "quilo.collision_spheres.urdf", dir + "quilo.srdf");
    Quilo1MotionManagerConfig config;
    Eigen::VectorXd q = kinematics::neutral(robot->model);
    for (const auto& [region, joints] : config.initial_joint_configuration)
        for (const auto& [name, value] : joints) q(get_q_idx_from_joint_name(*robot, name)) = value;
    auto reduced = build_reduced_order_robot(robot, config.joints_to_lock.get_joints_to_lock(), q);
    reduced->collision_data = process_collision_pairs(reduced->model, reduced->collision_model, dir + "quilo.srdf");
    return reduced;
}

// The reduced quilo-1's initial configuration (arms as in the record).
inline Eigen::VectorXd quilo_1_initial_q(const RobotWrapper& robot) {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(robot.nq());
    Quilo1MotionManagerConfig config;
    for (const auto& [region, joints] : config.initial_joint_configuration)
        for (const auto& [name, value] : joints)
            if (robot.model.existJointName(name)) q(get_q_idx_from_joint_name(robot, name)) = value;
    return q;
}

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
