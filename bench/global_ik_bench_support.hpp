// What the global-IK benchmarks share: quilo-1 with its torso and both arms active (head, hands and
// base locked), configurations drawn uniformly within the joint limits from a caller's seeded
// generator, and the two hands' poses at a configuration as targets.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::bench {

// Absent when the robot descriptions are not beside the sources, so the benchmarks skip.
inline std::optional<RobotSetup> quilo1_arms_and_torso() {
    const std::string dir = std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/";
    if (!std::filesystem::exists(dir + "quilo.collision_spheres.urdf")) return std::nullopt;
    Quilo1MotionManagerConfig config;
    config.joints_to_lock =
        JointsToLockConfig({JointRegion::HEAD, JointRegion::LEFT_HAND, JointRegion::RIGHT_HAND, JointRegion::BASE});
    RobotSetup quilo = setup_robot(config);
    logging::log().set_level(spdlog::level::off);
    return quilo;
}

inline Eigen::VectorXd random_configuration(const kinematics::Model& model, std::mt19937& rng) {
    Eigen::VectorXd q(model.nq);
    for (int i = 0; i < model.nq; ++i)
        q(i) = std::uniform_real_distribution<double>(model.lowerPositionLimit(i), model.upperPositionLimit(i))(rng);
    return q;
}

inline PoseMatrixMap hand_targets_at(RobotWrapper& robot, const Eigen::VectorXd& q) {
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : compute_fk(robot, q, {"L_ee", "R_ee"}, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    return targets;
}

}  // namespace tarvelkin::bench
