// The way out of a saddle of the pose error at quilo-1's straight arms: a hand asked closer to its
// shoulder is a saddle (the elbow bends out of it), a hand asked beyond the arm's reach is a
// minimum (nothing to escape), and two hands asked up bend both elbows.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "tarvelkin/plan/saddle_escape.hpp"
#include "tests/plan/plan_test_support.hpp"

using namespace tarvelkin;

namespace {

class SaddleEscape : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_quilo_arms();
    const std::vector<std::string> frames{"L_ee", "R_ee"};
    const SaddleEscapeOptions options{.position_scale = 1e-3, .rotation_scale = 1e-2, .step = 0.01};

    FramePoseMap moved(const Eigen::VectorXd& q, const Eigen::Vector3d& left, const Eigen::Vector3d& right) {
        FramePoseMap poses = compute_fk(*robot, q, frames, false);
        poses.at("L_ee").translation += left;
        poses.at("R_ee").translation += right;
        return poses;
    }
    double error(const Eigen::VectorXd& q, const FramePoseMap& target) {
        kinematics::Data data(robot->model);
        return scaled_pose_error(*robot, data, q, {robot->model.getFrameId("L_ee"), robot->model.getFrameId("R_ee")},
                                 {target.at("L_ee"), target.at("R_ee")}, options.position_scale, options.rotation_scale);
    }
    int index(const std::string& joint) { return get_q_idx_from_joint_name(*robot, joint); }
};

TEST_F(SaddleEscape, AHandAskedUpFromTheStraightArmBendsItsElbowInShortSteps) {
    const Eigen::VectorXd q = robot->q0;
    ASSERT_EQ(q(index("L_arm_j4")), 0.0);  // the straight elbow
    const FramePoseMap target = moved(q, {0.0, 0.0, 0.02}, Eigen::Vector3d::Zero());
    const double before = error(q, target);
    const auto escape = saddle_escape(*robot, q, frames, target, options,
                                      [&](const Eigen::VectorXd& end) { return error(end, target) < (1.0 - 1e-3) * before; });
    ASSERT_TRUE(escape);
    Eigen::VectorXd previous = q;
    for (const Eigen::VectorXd& point : *escape) {
        EXPECT_LE((point - previous).cwiseAbs().maxCoeff(), options.step + 1e-12);
        previous = point;
    }
    const Eigen::VectorXd& end = escape->back();
    EXPECT_LT(error(end, target), (1.0 - 1e-3) * before);
    EXPECT_LT(end(index("L_arm_j4")), 0.0);  // bent, not over-stretched toward its limit
    for (int j = 1; j <= 7; ++j) EXPECT_EQ(end(index("R_arm_j" + std::to_string(j))), q(index("R_arm_j" + std::to_string(j))));
    EXPECT_TRUE(is_joints_within_limits(*robot, test_support::joint_map(*robot, end)));
}

TEST_F(SaddleEscape, BothHandsAskedUpBendBothElbows) {
    const Eigen::VectorXd q = robot->q0;
    const FramePoseMap target = moved(q, {0.0, 0.0, 0.03}, {0.0, 0.0, 0.03});
    const double before = error(q, target);
    const auto escape = saddle_escape(*robot, q, frames, target, options,
                                      [&](const Eigen::VectorXd& end) { return error(end, target) < (1.0 - 1e-3) * before; });
    ASSERT_TRUE(escape);
    EXPECT_LT(escape->back()(index("L_arm_j4")), 0.0);
    EXPECT_LT(escape->back()(index("R_arm_j4")), 0.0);
}

// A hand asked below the hanging arm's reach, and a pose already reached: minima, no saddle.
TEST_F(SaddleEscape, MinimaOfTheErrorAreNoSaddles) {
    const Eigen::VectorXd q = robot->q0;
    auto never = [](const Eigen::VectorXd&) { return true; };
    EXPECT_FALSE(saddle_escape(*robot, q, frames, moved(q, {0.0, 0.0, -0.02}, Eigen::Vector3d::Zero()), options, never));
    Eigen::VectorXd bent = q;
    bent(index("L_arm_j4")) = -1.0;
    bent(index("R_arm_j4")) = -1.0;
    EXPECT_FALSE(saddle_escape(*robot, bent, frames, moved(bent, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), options, never));
}

}  // namespace
