// Held-out checks of one differential-IK step on quilo-1's arms: the velocity is re-derived from
// the quadratic program the step states, assembled here from finite differences of the task
// residuals (not from the tasks' own Jacobians), and the step's first-order promise on the task
// residuals, its limits and its integration are checked from outside.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarvelkin/diffik/solve_ik.hpp"
#include "tarvelkin/qp/qp.hpp"
#include "tests/diffik/diffik_test_support.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin {
namespace {

using diffik::Configuration;

constexpr double kDt = 0.02;
constexpr double kBuffer = 0.035;

Configuration make_configuration(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    return test_support::make_configuration(robot, q, kBuffer);
}

using test_support::residual_jacobian_by_differences;

// The program of solve_ik.hpp: sum of 1/2 |W (J dq + gain e)|^2 plus 1/2 dq' diag(damping) dq,
// within the position limits less the buffer (a joint inside the buffer may not go further in)
// and the velocity limits.
qp::Problem stated_program(Configuration& c, const std::vector<std::shared_ptr<diffik::Task>>& tasks,
                           const Eigen::VectorXd& damping) {
    const auto& model = c.model();
    const Eigen::Index nv = model.nv;
    qp::Problem p;
    p.H = damping.asDiagonal();
    p.g = Eigen::VectorXd::Zero(nv);
    for (const auto& task : tasks) {
        const Eigen::MatrixXd J = residual_jacobian_by_differences(c, *task);
        const Eigen::VectorXd e = task->compute_error(c);
        Eigen::VectorXd w(e.size());
        task->weights(c, w);
        const Eigen::MatrixXd WJ = w.asDiagonal() * J;
        p.H += WJ.transpose() * WJ;
        p.g += task->gain() * WJ.transpose() * w.cwiseProduct(e);
    }
    p.H = 0.5 * (p.H + p.H.transpose()).eval();
    p.lb.resize(nv);
    p.ub.resize(nv);
    for (Eigen::Index i = 0; i < nv; ++i) {
        const double q = c.q()(i);
        const double lower = model.lowerPositionLimit(i) + kBuffer, upper = model.upperPositionLimit(i) - kBuffer;
        const double step = model.velocityLimit(i) * kDt;
        p.lb(i) = std::max(std::min(0.0, lower - q), -step);
        p.ub(i) = std::min(std::max(0.0, upper - q), step);
    }
    return p;
}

struct StepCase {
    Eigen::VectorXd q;
    std::vector<std::shared_ptr<diffik::Task>> tasks;
    std::shared_ptr<diffik::FrameTask> left, right;
};

// Targets of both hands taken from a configuration `reach` of the way to a random one, plus a
// posture task toward another random configuration when asked.
StepCase random_case(const RobotWrapper& robot, std::mt19937& rng, double reach, bool posture) {
    StepCase s;
    s.q = test_support::random_q(robot.model, rng, 0.0);
    const Eigen::VectorXd goal_q = s.q + reach * (test_support::random_q(robot.model, rng, 0.0) - s.q);
    const Configuration goal = make_configuration(robot, goal_q);
    s.left = std::make_shared<diffik::FrameTask>("L_ee", 50.0, 10.0);
    s.right = std::make_shared<diffik::FrameTask>("R_ee", 50.0, 10.0);
    s.left->set_target_from_configuration(goal);
    s.right->set_target_from_configuration(goal);
    s.tasks = {s.left, s.right};
    if (posture) {
        auto task = std::make_shared<diffik::PostureTask>(1.0);
        task->set_target(test_support::random_q(robot.model, rng, 0.1));
        s.tasks.push_back(task);
    }
    return s;
}

Eigen::VectorXd arm_damping(const RobotWrapper& robot) {
    Eigen::VectorXd damping = Eigen::VectorXd::Constant(robot.nv(), 1e-12);
    for (const char* joint : {"L_arm_j2", "R_arm_j2"}) damping(get_q_idx_from_joint_name(robot, joint)) = 100.0;
    return damping;
}

TEST(DiffIkStepHeldOut, VelocityIsTheMinimiserOfTheStatedProgram) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    const RobotWrapper& robot = *quilo.robot;
    const Eigen::VectorXd damping = arm_damping(robot);
    std::mt19937 rng(913001);
    int with_active_limits = 0;
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        StepCase s = random_case(robot, rng, trial % 2 ? 0.05 : 0.6, trial % 3 == 0);
        Configuration c = make_configuration(robot, s.q);
        const Eigen::VectorXd dq = kDt * diffik::solve_ik(c, s.tasks, kDt, "quadprog", damping);
        const qp::Problem p = stated_program(c, s.tasks, damping);
        const qp::Result reference = qp::solve(p);
        with_active_limits += reference.active_set.empty() ? 0 : 1;
        // The differences are good to about 1e-8 of the Jacobian; the minimiser moves by about as much
        // relative to the step.
        EXPECT_LE((dq - reference.x).norm(), 1e-5 * (1e-6 + reference.x.norm()))
            << "step " << dq.transpose() << "\nreference " << reference.x.transpose();
        // The step's own objective is no better than the reference's, to rounding.
        const double f_step = 0.5 * dq.dot(p.H * dq) + p.g.dot(dq);
        EXPECT_GE(f_step, reference.objective - 1e-9 * (1.0 + std::abs(reference.objective)));
    }
    // Half the cases reach far enough that some velocity or position limit is active.
    EXPECT_GE(with_active_limits, 10);
}

TEST(DiffIkStepHeldOut, ResidualsChangeAsTheLinearModelPredictsAndTheStepIntegratesExactly) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    const RobotWrapper& robot = *quilo.robot;
    const Eigen::VectorXd damping = arm_damping(robot);
    std::mt19937 rng(913002);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        StepCase s = random_case(robot, rng, 0.02, false);
        Configuration c = make_configuration(robot, s.q);
        const Eigen::VectorXd v = diffik::solve_ik(c, s.tasks, kDt, "quadprog", damping);
        const Eigen::VectorXd q_next = c.integrate(v, kDt);
        EXPECT_EQ(q_next, s.q + v * kDt);
        EXPECT_EQ(c.q(), s.q);  // integrate leaves the configuration alone
        const Eigen::VectorXd dq = q_next - s.q;
        for (const auto& task : {s.left, s.right}) {
            const Eigen::MatrixXd J = residual_jacobian_by_differences(c, *task);
            const Eigen::VectorXd e = task->compute_error(c);
            Configuration after = make_configuration(robot, q_next);
            const Eigen::VectorXd e_next = task->compute_error(after);
            // Second order in the step: the residual's curvature over the arm is of order one.
            EXPECT_LE((e_next - (e + J * dq)).norm(), 5.0 * dq.squaredNorm() + 1e-8);
            // Small reaches are inside every limit: with unit gain the step removes the residual to
            // first order, so what is left is second order too (damping 100 on j2 aside).
            EXPECT_LT(e_next.norm(), 0.5 * e.norm() + 1e-9);
        }
    }
}

TEST(DiffIkStepHeldOut, StepsKeepTheSafetyBufferAndNeverGoDeeperIntoIt) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    const RobotWrapper& robot = *quilo.robot;
    const auto& model = robot.model;
    const Eigen::VectorXd damping = arm_damping(robot);
    std::mt19937 rng(913003);
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Targets well beyond the limits, from starts of which some joints sit inside the buffer.
        StepCase s = random_case(robot, rng, 1.0, false);
        for (Eigen::Index i = 0; i < s.q.size(); ++i) {
            const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            if (u < 0.15) s.q(i) = model.lowerPositionLimit(i) + 0.5 * kBuffer * u / 0.15;
            if (u > 0.85) s.q(i) = model.upperPositionLimit(i) - 0.5 * kBuffer * (1.0 - u) / 0.15;
        }
        Configuration c = make_configuration(robot, s.q);
        const Eigen::VectorXd dq = kDt * diffik::solve_ik(c, s.tasks, kDt, "quadprog", damping);
        for (Eigen::Index i = 0; i < dq.size(); ++i) {
            const double lower = model.lowerPositionLimit(i) + kBuffer, upper = model.upperPositionLimit(i) - kBuffer;
            const double q_next = s.q(i) + dq(i);
            EXPECT_LE(std::abs(dq(i)), model.velocityLimit(i) * kDt * (1.0 + 1e-12)) << "joint " << i;
            EXPECT_GE(q_next, std::min(lower, s.q(i)) - 1e-12) << "joint " << i;
            EXPECT_LE(q_next, std::max(upper, s.q(i)) + 1e-12) << "joint " << i;
        }
    }
}

}  // namespace
}  // namespace tarvelkin
