// One step of the local differential IK solver: the decision table (solved, rejected for
// collision, rejected for limits, QP failure) with its flags, warnings and unchanged configuration,
// the task list of a step, the argument checks, non-finite targets, and convergence re-checked by
// forward kinematics on quilo-1.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include <cmath>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/diffik/solve_ik.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tests/support/ik_robots.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// The slider sphere (r 0.05, x = q, range [0.12, 1.0], 1 m/s) and the fixed sphere (r 0.1) at the
// origin: distance q - 0.15. The "tool" frame sits 0.1 beyond the slider.
struct SliderSetup {
    RobotPtr robot;
    std::unique_ptr<LocalPinkIKSolver> solver;
};

SliderSetup slider_solver(bool avoid) {
    SliderSetup s;
    s.robot = test_support::load_fixture_robot("ik/slider_against_sphere.urdf", "ik/slider_against_sphere.srdf");
    auto config = std::make_shared<LocalPinkIKConfig>();
    config->avoid_self_collisions = avoid;
    s.solver = std::make_unique<LocalPinkIKSolver>(s.robot, config, Eigen::VectorXd::Constant(1, 0.5));
    s.solver->add_target_frame("tool");
    return s;
}

// The tool at x (the slider at x - 0.1).
PoseMatrixMap tool_at(double x) {
    Eigen::MatrixXd pose = Eigen::MatrixXd::Identity(4, 4);
    pose(0, 3) = x;
    return {{"tool", pose}};
}

TEST(LocalPinkIKStep, DecisionTable) {
    struct Row {
        const char* name;
        bool avoid;
        double start;     // the solver's current slider position
        double target;    // the tool's target x
        bool solve_fails; // the QP has no solution
        bool in_collision;
        bool within_limits;
        bool returns_candidate;
    };
    const std::vector<Row> rows = {
        // Free and inside the limits.
        {"solved", true, 0.5, 0.7, false, false, true, true},
        {"solved, avoidance off", false, 0.5, 0.7, false, false, true, true},
        // d = 0.01 < margin: the barrier lets it climb only to about 0.014, still inside the margin.
        {"collision", true, 0.16, 0.0, false, true, true, false},
        // Without the barrier it runs into the sphere, down to the limit's safety buffer.
        {"collision, avoidance off", false, 0.16, 0.0, false, true, true, true},
        // Beyond the upper limit, pulled further up: the step may not go further, so it stays.
        {"limits", true, 1.05, 2.0, false, false, false, false},
        {"limits, avoidance off", false, 1.05, 2.0, false, false, false, false},
        // Deep inside the sphere and below the lower limit: the barrier asks for more separation
        // than the velocity limit allows, so the QP fails and the candidate is the current value.
        {"QP failure, collision and limits", true, 0.1, 0.0, true, true, false, false},
        // Without the barrier the box keeps it where it is (it may not go further below the limit).
        {"collision and limits, avoidance off", false, 0.1, 0.0, false, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto s = slider_solver(row.avoid);
        const Eigen::VectorXd start = Eigen::VectorXd::Constant(1, row.start);
        s.solver->set_joint_pos(start);

        // The candidate the step will compute, from the same differential-IK problem.
        Eigen::VectorXd candidate = start;
        if (!row.solve_fails) {
            auto task = std::make_shared<diffik::FrameTask>("tool", 50.0, 10.0);
            task->set_target(kinematics::SE3(Eigen::Matrix4d(tool_at(row.target).at("tool"))));
            const Eigen::VectorXd v = diffik::solve_ik(*s.solver->configuration, {task}, 0.02, "quadprog",
                                                       s.solver->damping_weights, s.solver->barriers);
            candidate = s.solver->configuration->integrate(v, 0.02);
        }

        LogCapture log;
        const IKResult result = s.solver->solve_ik(IKRequest{.target_pose_dict = tool_at(row.target)});
        EXPECT_EQ(result.in_collision, row.in_collision);
        EXPECT_EQ(result.within_limits, row.within_limits);
        const double expected_q = row.returns_candidate ? candidate(0) : row.start;
        EXPECT_EQ(result.joint_positions.keys(), std::vector<std::string>{"slide"});
        EXPECT_DOUBLE_EQ(result.joint_positions.at("slide"), expected_q);
        EXPECT_EQ(s.solver->configuration->q(), start);

        std::vector<std::string> expected_warnings;
        if (!row.within_limits)
            expected_warnings.push_back("Joint slide is outside the limits: 0.12 < " + py::repr(candidate(0)) + " < 1.0");
        if (row.in_collision && row.avoid) {
            expected_warnings.push_back("Solved qpos " + format_array(candidate) + " in collision, not updating configuration");
            expected_warnings.push_back("Colliding links: [('base_0', 'slider_0')]");
            // The candidate's own distance, not the current configuration's.
            expected_warnings.push_back("Colliding distances: " + py::list(std::vector<double>{candidate(0) - 0.15}));
        } else if (!row.within_limits) {
            expected_warnings.push_back("Solved qpos " + format_array(candidate) + " outside joint limits, not updating configuration");
        }
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), expected_warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            if (expected_warnings[i].rfind("Colliding distances: ", 0) == 0) {
                // Distances are computed by the collision layer; compare the numbers.
                const double logged = std::stod(warnings[i].substr(std::string("Colliding distances: [").size()));
                EXPECT_NEAR(logged, candidate(0) - 0.15, 1e-12);
                if (!row.solve_fails) {
                    EXPECT_GT(std::abs(logged - (row.start - 0.15)), 1e-4);
                }
            } else {
                EXPECT_EQ(warnings[i], expected_warnings[i]);
            }
        }
        EXPECT_EQ(log.errors(), row.solve_fails ? std::vector<std::string>{"Solver unable to solve for target(s). Setting velocity to 0"}
                                                : std::vector<std::string>{});
    }
}

// A NaN target used to give zero velocity with only an error log, a mirrored one a NaN residual,
// a scaled one a long jump. All are refused before the step, naming the frame (or the argument).
TEST(LocalPinkIKStep, BadTargetsAreRefusedBeforeTheStep) {
    auto s = slider_solver(true);
    s.solver->add_posture_task();
    auto spoiled = [](const std::function<void(Eigen::MatrixXd&)>& spoil) {
        PoseMatrixMap target = tool_at(0.7);
        spoil(target.at("tool"));
        return IKRequest{.target_pose_dict = target};
    };
    const double nan = std::nan("");
    const std::string rigid_refusal = "Target pose for tool is not a rigid transform: ";
    struct Case {
        const char* name;
        IKRequest request;
        std::string message;  // the message, or its beginning for the rigid refusals
    };
    const std::vector<Case> cases = {
        {"NaN in the translation", spoiled([&](Eigen::MatrixXd& m) { m(1, 3) = nan; }),
         "Target pose for tool has non-finite entries"},
        {"infinite rotation entry", spoiled([](Eigen::MatrixXd& m) { m(0, 1) = -std::numeric_limits<double>::infinity(); }),
         "Target pose for tool has non-finite entries"},
        {"mirrored", spoiled([](Eigen::MatrixXd& m) { m.topLeftCorner<3, 3>() = Eigen::Vector3d(1, 1, -1).asDiagonal(); }),
         rigid_refusal},
        {"scaled by 2", spoiled([](Eigen::MatrixXd& m) { m.topLeftCorner<3, 3>() *= 2.0; }), rigid_refusal},
        {"infinite target configuration",
         IKRequest{.target_configuration = Eigen::VectorXd::Constant(1, std::numeric_limits<double>::infinity())},
         "target_configuration has non-finite values"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            s.solver->solve_ik(c.request);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    // The solver is where it was: a sound target steps from the start configuration.
    const IKResult result = s.solver->solve_ik({.target_pose_dict = tool_at(0.5 + 0.1)});
    EXPECT_NEAR(result.joint_positions.at("slide"), 0.5, 1e-9);
}

TEST(LocalPinkIKStep, TaskListFollowsTheArguments) {
    auto s = slider_solver(true);
    s.solver->add_posture_task();
    const auto step_of = [&](const IKRequest& request) {
        return s.solver->solve_ik(request).joint_positions.at("slide") - 0.5;
    };
    // Poses only: toward the tool target (the posture task is left out though it exists).
    EXPECT_NEAR(step_of(IKRequest{.target_pose_dict = tool_at(0.61)}), 0.01, 1e-5);
    // A configuration only: toward it; the frame task keeps its last target and takes no part.
    EXPECT_NEAR(step_of(IKRequest{.target_configuration = Eigen::VectorXd::Constant(1, 0.49)}), -0.01, 1e-6);
    const auto& frame_task = dynamic_cast<const diffik::FrameTask&>(*s.solver->task_dict.at("tool"));
    EXPECT_DOUBLE_EQ(frame_task.target()->translation.x(), 0.61);
    // Neither: an empty task list; only the damping acts, so nothing moves.
    EXPECT_NEAR(step_of(IKRequest{}), 0.0, 1e-12);
}

TEST(LocalPinkIKStep, ArgumentChecks) {
    auto s = slider_solver(true);
    const auto& task = dynamic_cast<const diffik::FrameTask&>(*s.solver->task_dict.at("tool"));
    const kinematics::SE3 before = *task.target();

    PoseMatrixMap wrong{{"slider", Eigen::MatrixXd::Identity(4, 4)}};
    EXPECT_THROW(s.solver->solve_ik(IKRequest{.target_pose_dict = wrong}), InvalidArgumentError);
    EXPECT_TRUE(task.target()->isApprox(before));

    try {
        s.solver->solve_ik(IKRequest{.target_configuration = Eigen::VectorXd::Zero(1)});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Posture task not found in task dictionary");
    }
    s.solver->add_posture_task();
    try {
        s.solver->solve_ik(IKRequest{.target_configuration = Eigen::VectorXd::Zero(2)});
        FAIL();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "Target configuration length (2) does not match robot DOF (1)");
    }
    EXPECT_THROW(s.solver->solve_ik(IKRequest{.target_positions_dict = ArrayMap{}}), TypeError);
    EXPECT_THROW(s.solver->solve_ik(IKRequest{.target_pose_dict = tool_at(0.6), .max_iterations = 10}), TypeError);

    // A non-frame task under a registered frame's name.
    s.solver->task_dict.insert_or_assign("tool", std::make_shared<diffik::PostureTask>(1.0));
    EXPECT_THROW(s.solver->solve_ik(IKRequest{.target_pose_dict = tool_at(0.6)}), AssertionError);
}

TEST(LocalPinkIKStep, StepsReachBothEndEffectorTargetsOnQuiloAsForwardKinematicsConfirms) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    // Registered through the IK solver registry, as the motion manager builds it.
    const IKSolverClass solver_class = get_ik_solver("local_pink");
    EXPECT_EQ(solver_class.class_name, "LocalPinkIKSolver");
    Eigen::VectorXd start = quilo.qpos;
    start(get_q_idx_from_joint_name(*robot, "L_arm_j4")) = -1.0;
    start(get_q_idx_from_joint_name(*robot, "R_arm_j4")) = -1.0;
    auto solver = solver_class.construct(robot, std::make_shared<LocalPinkIKConfig>(), start);
    solver->add_target_frame("L_ee");
    solver->add_target_frame("R_ee");

    Eigen::VectorXd goal = start;
    goal.head(7) += (Eigen::VectorXd(7) << 0.2, -0.1, 0.3, -0.3, 0.2, 0.2, -0.1).finished();
    goal.tail(7) += (Eigen::VectorXd(7) << -0.1, 0.15, -0.2, 0.25, -0.2, 0.1, 0.2).finished();
    const FramePoseMap targets = compute_fk(*robot, goal, {"L_ee", "R_ee"}, false);
    PoseMatrixMap poses;
    for (const auto& [frame, pose] : targets) poses.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));

    IKResult result;
    for (int step = 0; step < 300; ++step) {
        result = solver->solve_ik(IKRequest{.target_pose_dict = poses});
        ASSERT_FALSE(result.in_collision);
        ASSERT_TRUE(result.within_limits);
        solver->set_joint_pos(get_qpos_from_joint_dict(*robot, result.joint_positions));
    }
    const FramePoseMap reached = compute_fk(*robot, get_qpos_from_joint_dict(*robot, result.joint_positions),
                                            {"L_ee", "R_ee"}, false);
    for (const auto& [frame, target] : targets) {
        EXPECT_LT((reached.at(frame).translation - target.translation).norm(), 1e-4) << frame;
        EXPECT_LT(kinematics::log3(reached.at(frame).rotation.transpose() * target.rotation).norm(), 1e-3) << frame;
    }
}

// Runs toward random reachable targets from the initial configuration, frame tasks only: where
// the barrier drives a pair onto the collision margin, the step must still land outside it, or the
// solver proposes the same rejected candidate for good.
TEST(LocalPinkIKStep, StepsTowardRandomTargetsNeverStopAtARejectedCandidate) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    const LocalPinkIKConfig config;
    std::mt19937 rng(2024);
    int rejected = 0, near_margin = 0;
    for (int run = 0; run < 150; ++run) {
        Eigen::VectorXd goal;
        do {
            goal = test_support::random_q(robot->model, rng, 0.05);
        } while (check_collisions_at_state(*robot, goal, 0.03).is_collision_present);
        PoseMatrixMap poses;
        for (const auto& [frame, pose] : compute_fk(*robot, goal, {"L_ee", "R_ee"}, false))
            poses.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
        LocalPinkIKSolver solver(robot, std::make_shared<LocalPinkIKConfig>(), quilo.qpos);
        solver.add_target_frame("L_ee");
        solver.add_target_frame("R_ee");
        double closest = 1.0;
        for (int step = 0; step < 120; ++step) {
            const IKResult result = solver.solve_ik(IKRequest{.target_pose_dict = poses});
            if (result.in_collision) {
                ++rejected;
                break;
            }
            const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, result.joint_positions);
            solver.set_joint_pos(q);
            const auto check = check_collisions_at_state(*robot, q, config.collision_margin + 1e-3);
            if (check.is_collision_present) closest = 0.0;
        }
        near_margin += closest == 0.0;
    }
    EXPECT_EQ(rejected, 0);
    EXPECT_GT(near_margin, 0);  // the family does drive pairs onto the margin
}

}  // namespace
}  // namespace tarvelkin
