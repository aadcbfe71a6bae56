// Shared pieces of the task tests: quilo-1 managers with the viewer off, a recording viewer, and
// checks of a trajectory against the robot's joint limits.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <iomanip>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/tasks/task_trajectory.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin::test_support {

// quilo-1 with everything the tasks use except the viewer and the jerk-limited smoother.
inline MotionManagerOptions quilo_1_task_options() {
    return MotionManagerOptions{
        .robot_type = "quilo-1",
        .init_trajectory_smoother = false,
        .init_visualizer = false,
    };
}

inline std::shared_ptr<MotionManager> quilo_1_manager(MotionManagerOptions options = quilo_1_task_options()) {
    return std::make_shared<MotionManager>(options);
}

// The manager's current joints with both elbows bent, away from the stretched arms' singularity.
inline JointMap bent_arms(const MotionManager& manager) {
    JointMap joints = manager.get_joint_pos_dict();
    joints.at("L_arm_j4") = -0.8;
    joints.at("R_arm_j4") = -0.8;
    return joints;
}

class RecordingViewer : public ManagerViewer {
public:
    void set_joint_pos(const Eigen::VectorXd&) override {}
    void set_joint_positions(const JointMap&) override {}
    void update_motion_plan(const Eigen::MatrixXd& plan, const std::vector<std::string>& names, double duration) override {
        if (fail) throw RuntimeError("viewer is gone");
        ++plans;
        last_plan = plan;
        last_names = names;
        last_duration = duration;
    }
    bool fail = false;
    int plans = 0;
    Eigen::MatrixXd last_plan;
    std::vector<std::string> last_names;
    double last_duration = -1.0;
};

// Every sampled velocity and acceleration within the robot's limits (toppra's one acceleration
// limit for every joint), with room for the parametrisation's own tolerance (about 1e-6 relative).
inline void expect_within_limits(const MotionManager& manager, const TaskTrajectory& trajectory) {
    ASSERT_TRUE(trajectory.qds_sample.has_value());
    ASSERT_TRUE(trajectory.qdds_sample.has_value());
    const Eigen::VectorXd velocity_limits = get_joint_velocity_limits(*manager.pin_robot);
    const double acceleration_limit = manager.config->trajectory_config.joint_acc_limits;
    const auto& qds = *trajectory.qds_sample;
    const auto& qdds = *trajectory.qdds_sample;
    ASSERT_EQ(qds.cols(), velocity_limits.size());
    for (Eigen::Index r = 0; r < qds.rows(); ++r) {
        for (Eigen::Index j = 0; j < qds.cols(); ++j) {
            EXPECT_LE(std::abs(qds(r, j)), velocity_limits(j) * (1 + 1e-5) + 1e-9) << "velocity row " << r << " joint " << j;
            EXPECT_LE(std::abs(qdds(r, j)), acceleration_limit * (1 + 1e-5) + 1e-9) << std::setprecision(17) << qdds(r, j) << " acceleration row " << r << " of " << qdds.rows() << " joint " << j;
        }
    }
    // Sampled at rest at both ends.
    EXPECT_LT(qds.row(0).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT(qds.row(qds.rows() - 1).cwiseAbs().maxCoeff(), 1e-6);
}

// Largest position error of the frames at `qpos` against their goals, in metres.
inline double largest_position_error(MotionManager& manager, const Eigen::VectorXd& qpos, const FramePoseMap& goals) {
    const auto reached = manager.fk(goals.keys(), qpos, false);
    double worst = 0.0;
    for (const auto& [frame, goal] : goals) worst = std::max(worst, (reached.at(frame).translation - goal.translation).norm());
    return worst;
}

inline double largest_rotation_error(MotionManager& manager, const Eigen::VectorXd& qpos, const FramePoseMap& goals) {
    const auto reached = manager.fk(goals.keys(), qpos, false);
    double worst = 0.0;
    for (const auto& [frame, goal] : goals) {
        const Eigen::AngleAxisd difference(goal.rotation.transpose() * reached.at(frame).rotation);
        worst = std::max(worst, std::abs(difference.angle()));
    }
    return worst;
}

// Every row inside the limits and free of self-collision.
inline void expect_rows_feasible(MotionManager& manager, const Eigen::MatrixXd& rows) {
    const auto limits = get_joint_position_limits(*manager.pin_robot);
    const auto names = get_joint_names(*manager.pin_robot);
    ASSERT_EQ(rows.cols(), static_cast<Eigen::Index>(names.size()));
    for (Eigen::Index r = 0; r < rows.rows(); ++r) {
        const Eigen::VectorXd q = rows.row(r).transpose();
        for (std::size_t j = 0; j < names.size(); ++j) {
            EXPECT_GE(q(static_cast<Eigen::Index>(j)), limits.at(names[j]).first - 1e-9) << names[j] << " row " << r;
            EXPECT_LE(q(static_cast<Eigen::Index>(j)), limits.at(names[j]).second + 1e-9) << names[j] << " row " << r;
        }
        EXPECT_FALSE(check_collisions_at_state(*manager.pin_robot, q, 0.0).is_collision_present) << "row " << r;
    }
}

}  // namespace tarvelkin::test_support
