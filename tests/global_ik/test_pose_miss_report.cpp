// The no-solution error of a multi-start solver names the test its best start failed, with that
// test's bound: the summed pose error against the threshold only when it does not meet it, else
// the per-frame position and rotation bounds of the frames that miss them.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"

using namespace tarvelkin;

namespace {

TEST(PoseMissReport, NamesTheFailedTestAndItsBoundNeverAThresholdTheErrorMeets) {
    auto robot = test_support::arm_robot();
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    const std::vector<std::string> frames = {"link3", "ee"};
    const FramePoseMap at_q = compute_fk(*robot, q, frames, false);
    const std::vector<int> frame_ids = {robot->model.getFrameId("link3"), robot->model.getFrameId("ee")};

    struct Case {
        const char* what;
        Eigen::Vector3d ee_shift;  // of the ee target, metres
        double ee_turn;            // of the ee target about z, radians
        double best_error;         // as the solver judged it
        std::vector<std::string> named;
        std::vector<std::string> not_named;
    };
    const std::vector<Case> cases = {
        {"1.6 mm off, within the threshold",
         Eigen::Vector3d(0.0016, 0.0, 0.0),
         0.0,
         2.63e-6,
         {"IK solver failed to converge from any initial guess: the best start misses its targets (ee is 0.001600 m from "
          "its target position, more than the per-frame bound of 0.001 m; link3: position error 0.000000 m, rotation error "
          "0.000000 rad; ee: position error 0.001600 m, rotation error 0.000000 rad)"},
         {"threshold", "link3 is"}},
        {"turned 0.02 rad, within the threshold",
         Eigen::Vector3d::Zero(),
         0.02,
         4e-4,
         {"(ee is turned 0.020000 rad from its target rotation, more than the per-frame bound of 0.01 rad; "},
         {"threshold", "target position"}},
        {"5 cm off, above the threshold",
         Eigen::Vector3d(0.0, 0.05, 0.0),
         0.0,
         2.5e-3,
         {"(pose error 0.0025 is not below the threshold 0.001; ee is 0.050000 m from its target position, more than the "
          "per-frame bound of 0.001 m; link3: position error 0.000000 m"},
         {"target rotation"}},
        {"on target, not accepted for another reason",
         Eigen::Vector3d::Zero(),
         0.0,
         0.0,
         {"IK solver failed to converge from any initial guess: the best start was not accepted (pose error 0.0; link3: "
          "position error 0.000000 m"},
         {"threshold", "bound", "misses"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SE3 ee = at_q.at("ee");
        ee.translation += c.ee_shift;
        ee.rotation = Eigen::AngleAxisd(c.ee_turn, Eigen::Vector3d::UnitZ()).toRotationMatrix() * ee.rotation;
        const std::vector<SE3> targets = {at_q.at("link3"), ee};
        const std::string text =
            pose_miss_error(robot->model, q, frames, frame_ids, targets, c.best_error, 0.001).what();
        for (const std::string& fragment : c.named) EXPECT_NE(text.find(fragment), std::string::npos) << text;
        for (const std::string& fragment : c.not_named) EXPECT_EQ(text.find(fragment), std::string::npos) << text;
    }
}

}  // namespace
