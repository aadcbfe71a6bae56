// Robots and targets shared by the global IK tests.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin::test_support {

// The 3-joint arm with a slider beside it (frame "ee"); small enough for many solves.
inline RobotPtr arm_robot() { return load_fixture_robot("utils/arm_with_slider.urdf", "utils/arm_with_slider.srdf"); }

// quilo-1 with its torso active besides both arms (17 joints: head, hands and base locked), at the
// record's initial configuration.
inline RobotSetup quilo_1_torso_arms_setup() {
    Quilo1MotionManagerConfig config;
    config.joints_to_lock =
        JointsToLockConfig({JointRegion::HEAD, JointRegion::LEFT_HAND, JointRegion::RIGHT_HAND, JointRegion::BASE});
    return setup_robot(config);
}

// Poses of `frames` at q, as a pose map.
inline PoseMatrixMap pose_targets(RobotWrapper& robot, const Eigen::VectorXd& q, const std::vector<std::string>& frames) {
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : compute_fk(robot, q, frames, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    return targets;
}

// Pose error of the solution re-computed by FK.
inline double fk_pose_error(RobotWrapper& robot, const JointMap& solution, const PoseMatrixMap& targets) {
    std::vector<std::string> frames = targets.keys();
    const auto poses = compute_fk(robot, get_qpos_from_joint_dict(robot, solution), frames, false);
    double error = 0.0;
    for (const auto& [frame, target] : targets)
        error += kinematics::log6(kinematics::SE3(Eigen::Matrix4d(target)).inverse() * poses.at(frame)).squaredNorm();
    return error;
}

// A solve asked for `num_samples` starts is refused with the error that names the field and the
// memory the starts would take.
inline void expect_start_count_refused(BaseIKSolver& solver, const PoseMatrixMap& targets, int num_samples) {
    try {
        solver.solve_ik({.target_pose_dict = targets});
        ADD_FAILURE() << "solved";
    } catch (const InvalidArgumentError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("num_samples is " + std::to_string(num_samples) + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("more than the 1 GiB (1073741824 bytes)"), std::string::npos) << message;
    }
}

}  // namespace tarvelkin::test_support
