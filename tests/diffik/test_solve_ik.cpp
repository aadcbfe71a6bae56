// One-step solves: convergence of repeated steps, the barrier against an approaching sphere, the
// position and velocity limits, and the problems that have no solution.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/ik_robots.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/diffik/solve_ik.hpp"

namespace tarvelkin {
namespace {

using diffik::Configuration;

// The buffer is stored in the configuration, and that is how solve_ik gets it. Configurations used
// only for evaluation, such as goals, leave it at 0.
Configuration make_configuration(const RobotWrapper& robot, const Eigen::VectorXd& q, double buffer = 0.0) {
    return Configuration(robot.model, robot.data, q, &robot.collision_model, &robot.collision_data, buffer);
}

// Smallest distance over all collision pairs at q, negative when a pair penetrates. With no pairs
// the starting value 1e9 is returned, which counts as clear.
double check_min_distance(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    const Configuration c = make_configuration(robot, q);
    double smallest = 1e9;
    for (const auto& result : c.collision_data()->distanceResults) smallest = std::min(smallest, result.min_distance);
    return smallest;
}

// The log of a rotation is its axis times its angle, so the norm is the angle in radians, between
// 0 and pi.
double rotation_angle(const Eigen::Matrix3d& R) { return kinematics::log3(R).norm(); }

TEST(SolveIkTest, AvailableSolversAreTheRealBackEnds) {
    EXPECT_EQ(diffik::available_solvers(), std::vector<std::string>{"quadprog"});
}

TEST(SolveIkTest, RepeatedStepsReachReachablePosesOfBothArms) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    // Elbows bent: the initial configuration's straight arms are singular for the reach.
    Eigen::VectorXd start = quilo.qpos;
    start(get_q_idx_from_joint_name(*robot, "L_arm_j4")) = -1.0;
    start(get_q_idx_from_joint_name(*robot, "R_arm_j4")) = -1.0;
    ASSERT_GT(check_min_distance(*robot, start), 0.05);
    std::mt19937 rng(21);
    const double dt = 0.02;
    // A tiny positive diagonal keeps the quadratic strictly convex along joint motions that leave
    // both hands still, without noticeably holding back the step.
    Eigen::VectorXd damping = Eigen::VectorXd::Constant(robot->nv(), 1e-12);
    for (int trial = 0; trial < 8; ++trial) {
        // A goal reached by a configuration near the start (within the limits' buffer), so that it
        // is reachable without passing through a collision.
        Eigen::VectorXd goal_q;
        double clearance = 0.0;
        while (clearance < 0.05) {
            // A point 0.4 of the way from the start to a random vector; it lies between the two,
            // so it is within the joint limits whenever both are. Draws repeat until the clearance
            // is at least 0.05, above the barrier's 0.02, so the barrier does not block the goal
            // itself.
            goal_q = start + 0.4 * (test_support::random_q(robot->model, rng, 0.05) - start);
            clearance = check_min_distance(*robot, goal_q);
        }
        Configuration goal = make_configuration(*robot, goal_q);
        auto left = std::make_shared<diffik::FrameTask>("L_ee", 50.0, 10.0);
        auto right = std::make_shared<diffik::FrameTask>("R_ee", 50.0, 10.0);
        left->set_target_from_configuration(goal);
        right->set_target_from_configuration(goal);
        const std::vector<std::shared_ptr<diffik::Task>> tasks{left, right};
        std::vector<std::shared_ptr<diffik::Barrier>> barriers{
            std::make_shared<diffik::SelfCollisionBarrier>(300, 20.0, 1.0, 0.02)};

        Configuration c = make_configuration(*robot, start, 0.035);
        // Starting at 1.0 makes the loop run at least once. It stops at tolerances ten times
        // tighter than those asserted afterwards, so a run that uses up its 400 steps may still
        // pass if it ended close.
        double position_error = 1.0, rotation_error = 1.0;
        for (int step = 0; step < 400 && (position_error > 1e-5 || rotation_error > 1e-4); ++step) {
            const Eigen::VectorXd v = diffik::solve_ik(c, tasks, dt, "quadprog", damping, barriers);
            // The relative slack covers rounding when a step that sits on its bound is turned into
            // a velocity.
            EXPECT_TRUE((v.cwiseAbs().array() <= robot->model.velocityLimit.array() * (1 + 1e-9)).all());
            c.update(c.integrate(v, dt));
            // Reset for each step; the loop below then keeps the worse of the two arms, so both
            // must arrive.
            position_error = rotation_error = 0.0;
            for (const char* frame : {"L_ee", "R_ee"}) {
                const auto& current = c.get_transform_frame_to_world(c.frame_id(frame));
                const auto& target = goal.get_transform_frame_to_world(goal.frame_id(frame));
                position_error = std::max(position_error, (current.translation - target.translation).norm());
                rotation_error =
                    std::max(rotation_error, rotation_angle(current.rotation.transpose() * target.rotation));
            }
        }
        EXPECT_LT(position_error, 1e-4) << "trial " << trial;
        EXPECT_LT(rotation_error, 1e-3) << "trial " << trial;
    }
}

TEST(SolveIkTest, PostureTaskAloneMovesStraightToItsTarget) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    const Eigen::VectorXd start = quilo.qpos;
    Eigen::VectorXd target = start;
    target(2) += 0.01;  // well within the velocity limit of one 0.02 s step
    auto posture = std::make_shared<diffik::PostureTask>(200.0, 0.0, 1.0);
    posture->set_target(target);
    Configuration c = make_configuration(*robot, start, 0.035);
    // Zero damping is enough here because the posture task's identity Jacobian already makes the
    // program strictly convex. With gain 1 a single step removes the whole residual.
    const Eigen::VectorXd v = diffik::solve_ik(c, {posture}, 0.02, "quadprog", Eigen::VectorXd::Zero(robot->nv()));
    EXPECT_LT((c.integrate(v, 0.02) - target).norm(), 1e-9);
}

// Slider sphere (r 0.05, x = q) driven at the base sphere (r 0.1 at the origin): distance q - 0.15.
struct SliderRun {
    // Smallest distance after a completed step; negative means overlap.
    double closest_distance;
    // Set when a step had no solution. The run ends there, so closest_distance covers only the
    // steps before it.
    bool no_solution;
};

SliderRun drive_slider_into_base(bool with_barrier, double dt) {
    auto robot = test_support::load_fixture_robot("collision/two_spheres_slider.urdf", "collision/two_spheres_slider.srdf");
    // The orientation cost is 0, so only position pulls the slider.
    auto task = std::make_shared<diffik::FrameTask>("slider", 10.0, 0.0);
    kinematics::SE3 target;  // the base sphere's centre
    task->set_target(target);
    std::vector<std::shared_ptr<diffik::Barrier>> barriers;
    if (with_barrier) barriers.push_back(std::make_shared<diffik::SelfCollisionBarrier>(5, 20.0, 1.0, 0.02));
    Configuration c = make_configuration(*robot, Eigen::VectorXd::Constant(1, 0.5));
    // 1.0 lies above the starting distance of 0.5 - 0.15 = 0.35, so the first completed step
    // replaces it.
    SliderRun run{1.0, false};
    for (int step = 0; step < 200; ++step) {
        try {
            const Eigen::VectorXd v = diffik::solve_ik(c, {task}, dt, "quadprog", Eigen::VectorXd::Zero(1), barriers);
            c.update(c.integrate(v, dt));
        } catch (const diffik::NoSolutionError&) {
            run.no_solution = true;
            break;
        }
        // Read after update, which recomputes the distances at the new q.
        run.closest_distance = std::min(run.closest_distance, c.collision_data()->distanceResults[0].min_distance);
    }
    return run;
}

TEST(SolveIkTest, BarrierKeepsApproachingSpheresAtDMin) {
    const SliderRun guarded = drive_slider_into_base(true, 0.02);
    EXPECT_FALSE(guarded.no_solution);
    // A step may use up at most gain * dt = 20 * 0.02 = 0.4 of the remaining margin, so the margin
    // shrinks towards zero without crossing it and the slider settles near q = 0.17.
    EXPECT_GE(guarded.closest_distance, 0.02 - 1e-9);
    EXPECT_LT(guarded.closest_distance, 0.02 + 1e-3);  // it does come close

    // The same drive without the barrier shows that the task alone would push the spheres into
    // each other, so the result above is the barrier's doing.
    const SliderRun unguarded = drive_slider_into_base(false, 0.02);
    EXPECT_LT(unguarded.closest_distance, 0.0);  // the spheres interpenetrate
}

TEST(SolveIkTest, PositionLimitsKeepTheSafetyBufferAndVelocityLimitsHold) {
    // Slider range [-1, 1], velocity limit 1: a target far beyond the upper limit.
    auto robot = test_support::load_fixture_robot("collision/two_spheres_slider.urdf", "collision/two_spheres_slider.srdf");
    auto task = std::make_shared<diffik::FrameTask>("slider", 10.0, 0.0);
    kinematics::SE3 target;
    target.translation.x() = 5.0;
    task->set_target(target);
    // At velocity limit 1 a step covers at most 0.05, so going from 0.5 to the buffered limit 0.9
    // takes 8 steps and 40 are ample.
    const double dt = 0.05, buffer = 0.1;
    Configuration c = make_configuration(*robot, Eigen::VectorXd::Constant(1, 0.5), buffer);
    double highest = 0.0;
    for (int step = 0; step < 40; ++step) {
        const Eigen::VectorXd v = diffik::solve_ik(c, {task}, dt, "quadprog", Eigen::VectorXd::Zero(1));
        EXPECT_LE(std::abs(v(0)), 1.0 + 1e-12);
        c.update(c.integrate(v, dt));
        highest = std::max(highest, c.q()(0));
    }
    // Two-sided: the slider has to reach 0.9 and must not overshoot it.
    EXPECT_NEAR(highest, 1.0 - buffer, 1e-9);

    // Inside the buffer already: not pulled out of it in one jump, only kept from going further.
    c.update(Eigen::VectorXd::Constant(1, 0.97));
    // 0.97 is already past 0.9, so the room left upwards is taken as 0 rather than -0.07 and the
    // slider stays put although the target pulls it further.
    EXPECT_NEAR(diffik::solve_ik(c, {task}, dt, "quadprog", Eigen::VectorXd::Zero(1))(0), 0.0, 1e-12);
    target.translation.x() = 0.0;
    task->set_target(target);
    // Moving back out is limited only by velocity: the task wants -0.97 in one step, the limit
    // allows -0.05, hence -1.
    EXPECT_NEAR(diffik::solve_ik(c, {task}, dt, "quadprog", Eigen::VectorXd::Zero(1))(0), -1.0, 1e-9);
}

TEST(SolveIkTest, UnsolvableProblemsRaiseNoSolution) {
    auto robot = test_support::load_fixture_robot("collision/two_spheres_slider.urdf", "collision/two_spheres_slider.srdf");
    auto task = std::make_shared<diffik::FrameTask>("slider", 10.0, 0.0);
    task->set_target(kinematics::SE3());
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(1);
    auto barrier = std::make_shared<diffik::SelfCollisionBarrier>(5, 20.0, 1.0, 0.02);

    // Distance -0.05, h = -0.07: the barrier asks for gain * dt * 0.07 m of separation in one step,
    // more than the velocity limit of 1 m/s allows once gain * 0.07 > 1.
    Configuration deep = make_configuration(*robot, Eigen::VectorXd::Constant(1, 0.1));
    // Gain 20 asks for 20 * 0.07 = 1.4 m/s, which contradicts the limit of 1 and leaves no
    // feasible step.
    EXPECT_THROW(diffik::solve_ik(deep, {task}, 0.02, "quadprog", zero, {barrier}), diffik::NoSolutionError);
    // Halving the gain asks for 0.7 m/s, which fits, so the same overlap becomes solvable and the
    // step must separate the spheres by at least 0.014 m.
    auto gentle = std::make_shared<diffik::SelfCollisionBarrier>(5, 10.0, 1.0, 0.02);
    const Eigen::VectorXd v = diffik::solve_ik(deep, {task}, 0.02, "quadprog", zero, {gentle});
    EXPECT_GE(v(0) * 0.02, 10.0 * 0.02 * 0.07 - 1e-12);

    Configuration c = make_configuration(*robot, Eigen::VectorXd::Constant(1, 0.5));
    // Not strictly convex: no task and no damping, or a negative damping.
    EXPECT_THROW(diffik::solve_ik(c, {}, 0.02, "quadprog", zero), diffik::NoSolutionError);
    // The position cost of 10 contributes a curvature of about 10 * 10 = 100, far too little to
    // outweigh -1e6.
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "quadprog", Eigen::VectorXd::Constant(1, -1e6)),
                 diffik::NoSolutionError);
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "quadprog", Eigen::VectorXd::Constant(1, std::nan(""))),
                 diffik::NoSolutionError);
    kinematics::SE3 nan_target;
    // The orientation cost is 0, yet the NaN must still stop the solve: multiplying it by zero
    // gives NaN again.
    nan_target.rotation(0, 0) = std::nan("");
    task->set_target(nan_target);
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "quadprog", zero), diffik::NoSolutionError);
    // The no-solution error is of the assertion kind.
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "quadprog", zero), AssertionError);

    // The valid target goes back first, so that the errors below come from the solver name, the
    // time step and the damping length, not from the NaN.
    task->set_target(kinematics::SE3());
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "osqp", zero), InvalidArgumentError);
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.0, "quadprog", zero), InvalidArgumentError);
    EXPECT_THROW(diffik::solve_ik(c, {task}, 0.02, "quadprog", Eigen::VectorXd::Zero(2)), InvalidArgumentError);
    // A damping-only problem is fine: it stays put.
    EXPECT_EQ(diffik::solve_ik(c, {}, 0.02, "quadprog", Eigen::VectorXd::Ones(1)), zero);
}

}  // namespace
}  // namespace tarvelkin
