// The joint-space NLP solver as the manager reaches it: built by name for one global IK call on
// quilo-1 and put back afterwards, its answer re-checked by FK.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

TEST(ManagerNlpSolver, OneCallBuildsItByNameAndRestoresTheHybridSolver) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.init_global_ik = true;
    MotionManager manager(options);
    const auto hybrid = manager.global_ik_solver;

    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    PoseMatrixMap goal;
    for (const auto& [frame, pose] : start) goal.insert_or_assign(frame, pose.toHomogeneousMatrix());
    goal.at("L_ee")(2, 3) += 0.03;
    const IKResult result = manager.global_ik({.target_pose = goal, .type = "global_casadi"});

    EXPECT_EQ(manager.global_ik_solver, hybrid);
    EXPECT_TRUE(result.within_limits);
    EXPECT_FALSE(result.in_collision);
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*manager.pin_robot, result.joint_positions);
    const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, q, false);
    // Ipopt meets the position row (e^2 - t^2) / t <= 0 to within its bound relaxation 1e-8, so an
    // answer on the row's boundary lies at sqrt(t^2 + 1e-8 t), 5e-9 m past t = 1e-4 m.
    const double t = GlobalCasadiJointIKConfig{}.position_error_threshold;
    for (const auto& [frame, target] : goal)
        EXPECT_LE((reached.at(frame).translation - target.topRightCorner<3, 1>()).norm(),
                  std::sqrt(t * t + 1e-8 * t) * (1 + 1e-6))
            << frame;
}

}  // namespace
}  // namespace tarvelkin
