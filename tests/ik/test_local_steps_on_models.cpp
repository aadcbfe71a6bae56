// Local IK steps on the three quilo models (arms active, the rest locked as their records lock it),
// toward poses that forward kinematics gives at seeded configurations near the start: every step
// leaves the solver where it was, answers within the limits, and an adopted candidate passes the
// collision check with the solver's margin; repeated steps reach the poses, re-checked by forward
// kinematics.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
namespace kin = tarvelkin::kinematics;

namespace {
RobotSetup setup_for(int which) {
    if (which == 0) return setup_robot(Quilo1MotionManagerConfig());
    if (which == 1) return setup_robot(QuiloRC1MotionManagerConfig());
    return setup_robot(QuiloRC2MotionManagerConfig());
}
}  // namespace

TEST(LocalPinkIKStepsOnModels, StepsReachNearbyPosesRecheckedByForwardKinematics) {
    std::mt19937 rng(31337);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        test_support::LogCapture capture;  // keeps the damping warnings off the console
        RobotSetup setup = setup_for(which);
        auto config = std::make_shared<LocalPinkIKConfig>();
        auto solver = std::make_shared<LocalPinkIKSolver>(setup.robot, config, setup.qpos);
        solver->add_target_frame("L_ee");
        solver->add_target_frame("R_ee");
        RobotWrapper& robot = *setup.robot;
        int reached = 0, attempts = 0, steps_total = 0, rejected = 0;
        for (int trial = 0; trial < 4; ++trial) {
            // a target: FK at a configuration near the start, collision free
            Eigen::VectorXd goal_q = setup.qpos;
            for (int i = 0; i < goal_q.size(); ++i) goal_q(i) += std::uniform_real_distribution<double>(-0.25, 0.25)(rng);
            JointMap gm;
            const auto names = get_joint_names(robot);
            for (int i = 0; i < goal_q.size(); ++i) gm.insert_or_assign(names[i], goal_q(i));
            gm = clip_joint_positions_to_limits(robot, gm, 0.05);
            goal_q = get_qpos_from_joint_dict(robot, gm);
            if (check_collisions_at_state(robot, goal_q, 0.03, false).is_collision_present) continue;
            ++attempts;
            const auto goal = compute_fk(robot, goal_q, {"L_ee", "R_ee"}, false);
            PoseMatrixMap targets;
            for (const auto& [f, T] : goal) targets.insert_or_assign(f, Eigen::MatrixXd(T.toHomogeneousMatrix()));
            Eigen::VectorXd q = setup.qpos;
            solver->set_joint_pos(q);
            for (int s = 0; s < 300; ++s) {
                IKRequest req;
                req.target_pose_dict = targets;
                const Eigen::VectorXd before = solver->configuration->q();
                const IKResult r = solver->solve_ik(req);
                ++steps_total;
                EXPECT_EQ(before, solver->configuration->q()) << "a step moved the solver";
                const Eigen::VectorXd out = get_qpos_from_joint_dict(robot, r.joint_positions);
                // the returned configuration is always within limits
                EXPECT_TRUE(is_joints_within_limits(robot, r.joint_positions));
                if (out != before) {
                    // accepted candidate: flags re-checked
                    EXPECT_FALSE(r.in_collision);
                    EXPECT_TRUE(r.within_limits);
                    EXPECT_FALSE(check_collisions_at_state(robot, out, config->collision_margin, false).is_collision_present);
                } else if (r.in_collision || !r.within_limits) {
                    ++rejected;
                }
                solver->set_joint_pos(out);
                q = out;
            }
            const auto got = compute_fk(robot, q, {"L_ee", "R_ee"}, false);
            double worst = 0;
            for (const auto& f : {"L_ee", "R_ee"}) {
                worst = std::max(worst, (got.at(f).translation - goal.at(f).translation).norm());
                worst = std::max(worst, kin::log3(got.at(f).rotation.transpose() * goal.at(f).rotation).norm() * 0.1);
            }
            EXPECT_LT(worst, 1e-3) << "trial " << trial;
            reached += worst < 1e-3;
        }
        EXPECT_GE(attempts, 3);
        EXPECT_EQ(reached, attempts);
        (void)steps_total;
        (void)rejected;
    }
}
