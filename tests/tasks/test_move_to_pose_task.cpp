// The move-to-pose task on quilo-1: the direct route reaches its goal poses (checked by FK) within
// the joint limits, the route choice, the IK-first route's failures and the global-IK helper.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/move_to_pose_task.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// How far ahead a goal lies that one local IK step reaches within the arrival tolerances (from
// bent elbows it ends 15 micrometres off).
constexpr double kNearStep = 0.002;

// A solver that answers every request with a fixed result.
class ScriptedSolver : public BaseIKSolver {
public:
    ScriptedSolver(const MotionManager& manager, IKResult answer)
        : BaseIKSolver(manager.pin_robot, std::make_shared<LocalPinkIKConfig>(), manager.get_joint_pos()),
          answer(std::move(answer)) {}
    IKResult solve_ik(const IKRequest& request) override {
        ++calls;
        last_request = request;
        if (no_solution) throw NoIKSolutionError("IK solver failed to converge from any initial guess");
        return answer;
    }
    IKResult answer;
    bool no_solution = false;  // answers with the solvers' no-solution error instead
    int calls = 0;
    IKRequest last_request;
};

class MoveToPose : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager = test_support::quilo_1_manager();
        task = std::make_unique<MoveToPoseTask>(MoveToPoseTaskOptions{.motion_manager = manager});
    }
    static void TearDownTestSuite() {
        task.reset();
        manager.reset();
    }

    // A small arm motion away from the current configuration.
    static Eigen::VectorXd reachable_configuration() {
        Eigen::VectorXd q = manager->get_joint_pos();
        for (const auto& [name, delta] : std::vector<std::pair<std::string, double>>{
                 {"L_arm_j1", -0.2}, {"L_arm_j4", -0.3}, {"R_arm_j1", 0.2}, {"R_arm_j4", -0.3}})
            q(get_q_idx_from_joint_name(*manager->pin_robot, name)) += delta;
        return q;
    }

    // Both hands where that motion takes them.
    static FramePoseMap reachable_goal() { return manager->fk(manager->target_frames, reachable_configuration(), false); }

    // From bent elbows, L_ee `forward` metres ahead (the manager stands at the bent arms after).
    static FramePoseMap ahead_of_bent_arms(double forward) {
        manager->set_joint_pos(test_support::bent_arms(*manager));
        FramePoseMap goal = manager->fk(manager->target_frames);
        goal.find("L_ee")->translation.x() += forward;
        return goal;
    }

    static inline std::shared_ptr<MotionManager> manager;
    static inline std::unique_ptr<MoveToPoseTask> task;
};

TEST_F(MoveToPose, ConstructionRebuildsTheSharedManagersParts) {
    const auto global = manager->global_ik_solver;
    const auto planner = manager->interpolation_planner;
    const auto generator = manager->trajectory_generator;
    const auto ompl = manager->ompl_planner;
    MoveToPoseTask again({.visualize = true, .motion_manager = manager});
    EXPECT_NE(manager->global_ik_solver, global);
    EXPECT_NE(manager->interpolation_planner, planner);
    EXPECT_NE(manager->trajectory_generator, generator);
    EXPECT_EQ(manager->ompl_planner, ompl);  // a sampling-based planner stays
    EXPECT_FALSE(manager->visualizer);       // a given manager gets no viewer
    ASSERT_TRUE(again.move_to_configuration_task);
    EXPECT_EQ(again.move_to_configuration_task->motion_manager, manager);
    EXPECT_FALSE(again.move_to_configuration_task->visualize);
}

TEST_F(MoveToPose, DirectRouteReachesTheGoalPosesWithinTheLimits) {
    const Eigen::VectorXd start = manager->get_joint_pos();
    const FramePoseMap goal = reachable_goal();
    const TaskTrajectory result = task->run(goal);
    ASSERT_TRUE(result.duration && result.ts_sample);
    EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
    const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
    EXPECT_LE(test_support::largest_position_error(*manager, end, goal), 1e-3);
    EXPECT_LE(test_support::largest_rotation_error(*manager, end, goal), 1e-2);
    test_support::expect_within_limits(*manager, result);
    EXPECT_EQ(manager->get_joint_pos(), start);
}

// The direct route checks each goal pose once, in the task, and the plan ends on the goal (FK of
// the last row); the planner and its solver take the checked goals as they are.
TEST_F(MoveToPose, DirectRouteChecksEachGoalPoseOnce) {
    ScopeGuard restore([saved = manager->get_joint_pos_dict()] { manager->set_joint_pos(saved); });
    const FramePoseMap goal = ahead_of_bent_arms(kNearStep);
    const std::uint64_t before = target_pose_checks_on_this_thread();
    const TaskTrajectory result = task->run(goal, {.generate_trajectory = false, .visualize_result = false});
    EXPECT_EQ(target_pose_checks_on_this_thread() - before, goal.size());
    ASSERT_GE(result.qs_sample.rows(), 2);
    const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
    EXPECT_LE(test_support::largest_position_error(*manager, end, goal), 1e-3);
    EXPECT_LE(test_support::largest_rotation_error(*manager, end, goal), 1e-2);
}

// The other models plan to goals that both shift and turn the hands, re-checked by FK: the path
// starts where the manager stands, ends on the goals, stays within the limits and out of collision.
TEST(MoveToPoseOnEveryModel, ShiftedAndTurnedHandsAreReached) {
    if (!is_internal_version()) GTEST_SKIP() << "quilo-rc1 and quilo-rc2 are not offered";
    for (const std::string model : {"quilo-rc1", "quilo-rc2"}) {
        SCOPED_TRACE(model);
        MotionManagerOptions options = test_support::quilo_1_task_options();
        options.robot_type = model;
        const auto manager = std::make_shared<MotionManager>(options);
        MoveToPoseTask task({.robot_type = model, .motion_manager = manager});
        manager->set_joint_pos(test_support::bent_arms(*manager));
        const Eigen::VectorXd start = manager->get_joint_pos();
        FramePoseMap goal = manager->fk(manager->target_frames, start, false);
        goal.at("L_ee").translation += Eigen::Vector3d(-0.04, 0.0, 0.05);
        goal.at("R_ee").translation += Eigen::Vector3d(0.0, 0.0, 0.05);
        for (auto& [frame, pose] : goal) pose.rotation = kinematics::rpyToMatrix(0.1, -0.1, 0.15) * pose.rotation;

        const TaskTrajectory result = task.run(goal, {.visualize_result = false});
        ASSERT_TRUE(result.duration && result.ts_sample);
        EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
        const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
        EXPECT_LE(test_support::largest_position_error(*manager, end, goal), kArrivalPositionTolerance);
        EXPECT_LE(test_support::largest_rotation_error(*manager, end, goal), kArrivalRotationTolerance);
        test_support::expect_within_limits(*manager, result);
        const auto limits = get_joint_position_limits(*manager->pin_robot);
        const auto names = get_joint_names(*manager->pin_robot);
        for (Eigen::Index r = 0; r < result.qs_sample.rows(); ++r) {
            const Eigen::VectorXd q = result.qs_sample.row(r).transpose();
            EXPECT_FALSE(check_collisions_at_state(*manager->pin_robot, q, 0.0).is_collision_present) << "row " << r;
            for (std::size_t j = 0; j < names.size(); ++j) {
                EXPECT_GE(q(static_cast<Eigen::Index>(j)), limits.at(names[j]).first) << names[j] << " row " << r;
                EXPECT_LE(q(static_cast<Eigen::Index>(j)), limits.at(names[j]).second) << names[j] << " row " << r;
            }
        }
        EXPECT_EQ(manager->get_joint_pos(), start);
    }
}

TEST_F(MoveToPose, RouteChoice) {
    struct Case {
        std::string planner_type;
        bool use_global_ik;
        bool ik_first;
    };
    const std::vector<Case> cases = {
        {"interpolation", true, false}, {"ompl", false, false}, {"auto", true, false}, {"anything", false, false},
        {"ompl", true, true}};
    const JointMap saved = manager->get_joint_pos_dict();
    // Near enough for the local step of the IK-first route.
    const FramePoseMap goal = ahead_of_bent_arms(kNearStep);
    for (const auto& c : cases) {
        if (c.ik_first && !TARVELKIN_WITH_OMPL) continue;
        SCOPED_TRACE(c.planner_type + (c.use_global_ik ? " with global IK" : ""));
        LogCapture log;
        const auto result = task->run(goal, {.generate_trajectory = false,
                                             .planner_type = c.planner_type,
                                             .use_global_ik = c.use_global_ik});
        EXPECT_GE(result.qs_sample.rows(), 2);
        EXPECT_EQ(log.contains("Using global IK + OMPL configuration planning approach"), c.ik_first);
        EXPECT_EQ(log.contains("Using direct pose planning with interpolation planner"), !c.ik_first);
        EXPECT_EQ(log.contains("OMPL planning successful! Generated "), c.ik_first);
    }
    manager->set_joint_pos(saved);
}

// The goal configuration is the answer of the manager's `ik` of type "auto" (the local solver's,
// or the global solver's on a manager without a local one) or, when the local solver's answer is
// unusable, the global solver's. When the global solver's answer is unusable too, the route ends;
// the global solver is asked once either way.
TEST_F(MoveToPose, IKFirstRouteCountsUnusableSolutionsAsFailures) {
    // Put back however the test ends, so that a failed check leaves the other tests their solvers.
    ScopeGuard restore_solvers([saved_local = manager->local_ik_solver, saved_global = manager->global_ik_solver] {
        manager->local_ik_solver = saved_local;
        manager->global_ik_solver = saved_global;
    });
    JointMap inside = manager->get_joint_pos_dict();
    struct Case {
        const char* what;
        IKResult answer;
        bool no_solution = false;
    };
    const std::vector<Case> cases = {
        {"in collision", {.joint_positions = inside, .in_collision = true, .within_limits = true}},
        {"outside the limits", {.joint_positions = inside, .in_collision = false, .within_limits = false}},
        {"no joint map", {.joint_positions = {}, .in_collision = false, .within_limits = true}},
        {"the solver's no-solution error", {.joint_positions = inside, .in_collision = false, .within_limits = true}, true},
        // A "solution" whose FK misses the goal poses: the start itself, 0.3 rad of arm joints away.
        {"an answer off the goal", {.joint_positions = inside, .in_collision = false, .within_limits = true}},
    };
    for (const bool with_local : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (with_local ? ", local solver" : ", global solver alone"));
            auto local = std::make_shared<ScriptedSolver>(*manager, c.answer);
            auto global = std::make_shared<ScriptedSolver>(*manager, c.answer);
            local->no_solution = global->no_solution = c.no_solution;
            manager->local_ik_solver = with_local ? local : nullptr;
            manager->global_ik_solver = global;
            LogCapture log;
            try {
                task->run(reachable_goal(), {.planner_type = "ompl"});
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "Motion planning failed: Global IK failed to find solution");
                // The solver's own no-solution error stays attached under the route's error.
                try {
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << "no cause";
                } catch (const RuntimeError& cause) {
                    EXPECT_STREQ(cause.what(), "Global IK failed to find solution");
                    if (c.no_solution) {
                        EXPECT_THROW(std::rethrow_if_nested(cause), NoIKSolutionError);
                    } else {
                        EXPECT_NO_THROW(std::rethrow_if_nested(cause));
                    }
                }
            }
            EXPECT_EQ(local->calls, with_local ? 1 : 0);
            EXPECT_EQ(global->calls, 1);
            ASSERT_TRUE(global->last_request.target_pose_dict);
            EXPECT_EQ(global->last_request.target_pose_dict->keys(), manager->target_frames);
            EXPECT_EQ(log.contains("Solving the goal poses with the global IK solver"), with_local);
            EXPECT_FALSE(log.contains("Global IK successful!"));
            EXPECT_EQ(log.errors(), (std::vector<std::string>{"Global IK failed to find solution",
                                                               "Global IK + OMPL planning failed: Global IK failed to find solution"}));
        }
    }
}

// Whatever makes the local solver's answer unusable, a usable answer of the global solver is the
// goal the sampling-based plan ends at.
TEST_F(MoveToPose, IKFirstRouteTakesTheGlobalSolversAnswerWhenTheLocalOneIsUnusable) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "built without the sampling-based planner";
    // Put back however the test ends, so that a failed check leaves the other tests their solvers.
    ScopeGuard restore_solvers([saved_local = manager->local_ik_solver, saved_global = manager->global_ik_solver] {
        manager->local_ik_solver = saved_local;
        manager->global_ik_solver = saved_global;
    });
    const JointMap inside = manager->get_joint_pos_dict();
    const Eigen::VectorXd goal_q = reachable_configuration();
    JointMap goal_map = inside;
    const auto names = get_joint_names(*manager->pin_robot);
    for (std::size_t j = 0; j < names.size(); ++j) goal_map.at(names[j]) = goal_q(static_cast<Eigen::Index>(j));
    struct Case {
        const char* what;
        IKResult answer;
        bool no_solution = false;
    };
    const std::vector<Case> local_answers = {
        {"in collision", {.joint_positions = goal_map, .in_collision = true, .within_limits = true}},
        {"outside the limits", {.joint_positions = goal_map, .in_collision = false, .within_limits = false}},
        {"no joint map", {.joint_positions = {}, .in_collision = false, .within_limits = true}},
        {"the solver's no-solution error", {.joint_positions = goal_map, .in_collision = false, .within_limits = true}, true},
        {"an answer off the goal", {.joint_positions = inside, .in_collision = false, .within_limits = true}},
    };
    const FramePoseMap goal = reachable_goal();
    for (const auto& c : local_answers) {
        SCOPED_TRACE(c.what);
        auto local = std::make_shared<ScriptedSolver>(*manager, c.answer);
        local->no_solution = c.no_solution;
        auto global = std::make_shared<ScriptedSolver>(
            *manager, IKResult{.joint_positions = goal_map, .in_collision = false, .within_limits = true});
        manager->local_ik_solver = local;
        manager->global_ik_solver = global;
        LogCapture log;
        const TaskTrajectory result =
            task->run(goal, {.generate_trajectory = false, .planner_type = "ompl", .visualize_result = false});
        EXPECT_EQ(local->calls, 1);
        EXPECT_EQ(global->calls, 1);
        ASSERT_GE(result.qs_sample.rows(), 2);
        EXPECT_LT((result.qs_sample.row(0).transpose() - manager->get_joint_pos()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((result.qs_sample.bottomRows(1).transpose() - goal_q).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_TRUE(log.contains("Global IK successful! Goal config: "));
        EXPECT_TRUE(log.errors().empty());
    }
}

// L_ee 2.5 m ahead: the local step's answer used to be taken for a solution ("Global IK
// successful!") and planned to.
TEST_F(MoveToPose, IKFirstRouteRefusesAGoalOutOfReach) {
    FramePoseMap goal = manager->fk(manager->target_frames);
    goal.find("L_ee")->translation.x() += 2.5;
    LogCapture log;
    try {
        task->run(goal, {.planner_type = "ompl", .visualize_result = false});
        ADD_FAILURE() << "planned to a goal out of reach";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Motion planning failed: Global IK failed to find solution");
        // The global solver was asked too, and its no-solution error is the cause kept.
        try {
            std::rethrow_if_nested(e);
        } catch (const RuntimeError& cause) {
            EXPECT_THROW(std::rethrow_if_nested(cause), NoIKSolutionError);
        }
    }
    EXPECT_TRUE(log.contains("Global IK found no goal configuration: "));
    EXPECT_FALSE(log.contains("Global IK successful!"));
    EXPECT_FALSE(log.contains("OMPL planning successful!"));
}

// From bent elbows: L_ee a step ahead is reached by the local step; 5 cm ahead the local step ends
// 2.6 cm short and the goal comes from the global solver; on a manager without a local solver,
// `ik` asks the global solver itself. Each plan ends on the goal poses (FK of the last row).
TEST_F(MoveToPose, IKFirstRouteEndsOnItsGoal) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "built without the sampling-based planner";
    const auto saved_local = manager->local_ik_solver;
    ScopeGuard restore([saved = manager->get_joint_pos_dict(), saved_local] {
        manager->local_ik_solver = saved_local;
        manager->set_joint_pos(saved);
    });
    struct Case {
        const char* what;
        double forward;
        bool with_local;
        bool falls_back;  // to the global solver after the local one's answer
    };
    const std::vector<Case> cases = {
        {"a step ahead, local solver", kNearStep, true, false},
        {"5 cm ahead, local solver", 0.05, true, true},
        {"5 cm ahead, global solver alone", 0.05, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FramePoseMap goal = ahead_of_bent_arms(c.forward);
        manager->local_ik_solver = c.with_local ? saved_local : nullptr;
        LogCapture log;
        const std::uint64_t checks_before = target_pose_checks_on_this_thread();
        const TaskTrajectory result = task->run(goal, {.planner_type = "ompl", .visualize_result = false});
        // The task's own check of each goal pose is the only one, whichever solver answers.
        EXPECT_EQ(target_pose_checks_on_this_thread() - checks_before, goal.size());
        const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
        EXPECT_LE(test_support::largest_position_error(*manager, end, goal), 1e-3);
        EXPECT_LE(test_support::largest_rotation_error(*manager, end, goal), 1e-2);
        EXPECT_FALSE(check_collisions_at_state(*manager->pin_robot, end, 0.0).is_collision_present);
        test_support::expect_within_limits(*manager, result);
        EXPECT_TRUE(log.contains("Global IK successful! Goal config: "));
        EXPECT_EQ(log.contains("IK answer misses the goal pose of frame L_ee: "), c.falls_back);
        EXPECT_EQ(log.contains("Solving the goal poses with the global IK solver"), c.falls_back);
        manager->local_ik_solver = saved_local;
    }
}

TEST_F(MoveToPose, SolveGlobalIKRaisesTheSolversNoSolutionErrorForAnUnreachableGoal) {
    FramePoseMap goal = reachable_goal();
    goal.find("L_ee")->translation += Eigen::Vector3d(3.0, 0.0, 0.0);  // beyond the arm's reach
    try {
        const auto answer = task->solve_global_ik(goal);
        ADD_FAILURE() << "answered an unreachable goal";
    } catch (const NoIKSolutionError& e) {
        EXPECT_NE(std::string(e.what()).find("L_ee: position error "), std::string::npos) << e.what();
    }
}

TEST_F(MoveToPose, IKFirstRouteWithoutASamplingPlanner) {
    auto interpolation_only = test_support::quilo_1_manager();
    interpolation_only->ompl_planner.reset();
    MoveToPoseTask local_task({.motion_manager = interpolation_only});
    // A goal the local step reaches, so that the route gets as far as planning.
    interpolation_only->set_joint_pos(test_support::bent_arms(*interpolation_only));
    FramePoseMap goal = interpolation_only->fk(interpolation_only->target_frames);
    goal.find("L_ee")->translation.x() += kNearStep;
    LogCapture log;
    try {
        local_task.run(goal, {.planner_type = "ompl"});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Motion planning failed: OMPL planner not initialized");
        EXPECT_THROW(std::rethrow_if_nested(e), RuntimeError);
    }
    EXPECT_TRUE(log.contains("Global IK + OMPL planning failed: OMPL planner not initialized"));
}

TEST_F(MoveToPose, BadGoalsFailAsPlanningFailures) {
    LogCapture log;
    FramePoseMap one_frame;
    one_frame.insert_or_assign("L_ee", reachable_goal().at("L_ee"));
    for (const auto& goal : {FramePoseMap{}, one_frame}) {
        try {
            task->run(goal);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Motion planning failed: ", 0), 0u) << e.what();
            EXPECT_THROW(std::rethrow_if_nested(e), Error);
        }
    }
    EXPECT_EQ(log.errors().size(), 2u);
}

// A NaN goal on the "ompl" route came back as 2 samples over 1e-5 s at the start. Such goals are
// refused before anything is logged or planned, on either route.
TEST_F(MoveToPose, GoalsThatMeanNothingAreRefusedBeforePlanning) {
    const double nan = std::nan("");
    FramePoseMap nan_goal = reachable_goal();
    nan_goal.at("R_ee").translation.y() = nan;
    FramePoseMap infinite_goal = reachable_goal();
    infinite_goal.at("L_ee").rotation(0, 0) = std::numeric_limits<double>::infinity();
    FramePoseMap scaled_goal = reachable_goal();
    scaled_goal.at("L_ee").rotation *= 1.5;
    struct Case {
        const char* name;
        FramePoseMap goal;
        MoveToPoseRunOptions options;
        std::string message;  // its beginning
    };
    const std::vector<Case> cases = {
        {"NaN goal", nan_goal, {}, "Target pose for R_ee has non-finite entries"},
        {"infinite rotation", infinite_goal, {}, "Target pose for L_ee has non-finite entries"},
        {"scaled rotation", scaled_goal, {}, "Target pose for L_ee is not a rigid transform: "},
    };
    const Eigen::VectorXd before = manager->get_joint_pos();
    for (const auto& c : cases) {
        for (const char* planner_type : {"interpolation", "ompl"}) {
            SCOPED_TRACE(std::string(c.name) + " by " + planner_type);
            MoveToPoseRunOptions options = c.options;
            options.planner_type = planner_type;
            LogCapture log;
            try {
                task->run(c.goal, options);
                ADD_FAILURE() << "no error";
            } catch (const InvalidArgumentError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
            EXPECT_TRUE(log.lines().empty());
            EXPECT_EQ(manager->get_joint_pos(), before);
        }
    }
}

// An unusable control frequency or an unknown trajectory method is a failed smoothing: the run
// plans, warns and returns the planned waypoints. The velocities a processor other than "toppra"
// gave stay, with no duration.
TEST_F(MoveToPose, UnusableSmoothingOptionsKeepThePlannedWaypoints) {
    const double nan = std::nan("");
    const auto raw = task->run(reachable_goal(), {.generate_trajectory = false});
    ASSERT_GE(raw.qs_sample.rows(), 2);
    struct Case {
        const char* name;
        MoveToPoseRunOptions options;
        std::string warning;  // its beginning
        bool velocities;
    };
    const std::string toppra_refusal = "Trajectory generation failed: Trajectory method 'toppra' is not available: "
                                       "Control frequency must be a positive finite number, got ";
    const std::vector<Case> cases = {
        {"control frequency -1", {.control_frequency = -1.0}, toppra_refusal + "-1.0. Using waypoints only.", false},
        {"control frequency 0", {.control_frequency = 0.0}, toppra_refusal + "0.0. Using waypoints only.", false},
        {"control frequency NaN", {.control_frequency = nan}, toppra_refusal + "nan. Using waypoints only.", false},
        {"control frequency 0, gaussian", {.control_frequency = 0.0, .trajectory_method = "gaussian"},
         "Trajectory generation failed: control_frequency must be a finite number above zero, got 0.0. Using waypoints only.",
         true},
        {"unknown trajectory method", {.trajectory_method = "bogus"},
         "Trajectory generation failed: Trajectory method 'bogus' is not available: ", false},
    };
    const Eigen::VectorXd before = manager->get_joint_pos();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto result = task->run(reachable_goal(), c.options);
        EXPECT_EQ(result.qs_sample, raw.qs_sample);
        EXPECT_FALSE(result.ts_sample || result.qdds_sample || result.duration);
        EXPECT_EQ(result.qds_sample.has_value(), c.velocities);
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(". Using waypoints only."), std::string::npos) << warnings[0];
        EXPECT_TRUE(log.contains("Interpolation planning successful! Generated "));
        EXPECT_EQ(manager->get_joint_pos(), before);
    }
}

TEST_F(MoveToPose, SolveGlobalIKGivesTheGoalUnlessItLeavesTheLimits) {
    const auto saved = manager->global_ik_solver;
    const JointMap inside = manager->get_joint_pos_dict();
    {
        manager->global_ik_solver = std::make_shared<ScriptedSolver>(
            *manager, IKResult{.joint_positions = inside, .in_collision = true, .within_limits = true});
        const auto goal = task->solve_global_ik(reachable_goal());
        ASSERT_TRUE(goal);
        EXPECT_EQ(goal->joint_positions, inside);
        EXPECT_EQ(goal->qpos, manager->get_joint_pos());
    }
    {
        manager->global_ik_solver = std::make_shared<ScriptedSolver>(
            *manager, IKResult{.joint_positions = inside, .in_collision = false, .within_limits = false});
        LogCapture log;
        EXPECT_FALSE(task->solve_global_ik(reachable_goal()));
        EXPECT_TRUE(log.contains("Goal configuration is outside the limits. Exiting."));
    }
    manager->global_ik_solver.reset();
    try {
        task->solve_global_ik(reachable_goal());
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Global IK solver is not initialized.");
    }
    manager->global_ik_solver = saved;
}

// The direct route reports success only for a plan that arrives: a goal out of reach is a failure
// in the log as in the error.
TEST_F(MoveToPose, DirectRouteLogsSuccessOnlyForAPlanThatArrives) {
    {
        LogCapture log;
        task->run(reachable_goal(), {.generate_trajectory = false});
        EXPECT_TRUE(log.contains("Interpolation planning successful! Generated "));
    }
    FramePoseMap far = reachable_goal();
    far.at("L_ee").translation.x() += 2.5;
    LogCapture log;
    try {
        task->run(far, {.generate_trajectory = false});
        ADD_FAILURE() << "a goal 2.5 m out of reach was planned";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Motion planning failed: No waypoints generated");
    }
    EXPECT_FALSE(log.contains("Interpolation planning successful!"));
    EXPECT_TRUE(log.contains("Interpolation planning failed: No waypoints generated"));
}

}  // namespace
}  // namespace tarvelkin
