/*
 * The suite's building blocks are tested here one by one: the iteration loop that times a test and
 * records its outcome, the kinematics, collision, planning and smoothing tests, and the checks
 * that judge a trajectory. Most tests share one manager, which is built on first use, so a test
 * that swaps its solver has to put it back. The single tests report through a bool and through
 * last_core_operation_time, and _run_test turns these into a TestRecord. Printed lines are
 * compared with captured stdout, since they show which check or error decided the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/benchmarks/benchmark_suite.hpp"
#include "tarvelkin/benchmarks/interrupt.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::benchmarks {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The manager the benchmark runner builds, once for the whole program.
std::shared_ptr<MotionManager> benchmark_manager() {
    // The static is initialised on the first call, and later calls return the same manager. Joint
    // positions changed by one test are therefore seen by the next. Locking hands, base and head
    // leaves the arms and torso active.
    static std::shared_ptr<MotionManager> manager = std::make_shared<MotionManager>(MotionManagerOptions{
        .robot_type = "quilo-1",
        .init_visualizer = false,
        .apply_initial_joint_configuration = true,
        .joint_regions_to_lock = std::vector<std::string>{"RIGHT_HAND", "LEFT_HAND", "BASE", "HEAD"},
    });
    return manager;
}

TEST(BenchmarkSuite, RunTestRecordsCoreTimeWholeCallOrInfinity) {
    BenchmarkSuite suite(benchmark_manager(), 3, true);
    int calls = 0;
    testing::internal::CaptureStdout();
    // The three calls take the three paths of the loop: a returned false with a core time, an
    // exception, and a returned true without a core time.
    const TestRecord record = suite._run_test("mixed", [&] {
        ++calls;
        if (calls == 1) {
            suite.last_core_operation_time = 0.25;  // a core time and a failed check
            return false;
        }
        if (calls == 2) throw RuntimeError("boom");
        return true;  // no core time: the whole call is recorded
    });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(record.times.size(), 3u);
    // A failed check does not discard its time: 0.25 is recorded next to a success value of false.
    EXPECT_EQ(record.times[0], 0.25);
    // An exception is recorded as positive infinity and a failure, and the loop goes on to the
    // third iteration.
    EXPECT_TRUE(std::isinf(record.times[1]) && record.times[1] > 0);
    EXPECT_GT(record.times[2], 0.0);
    // The third call sets no core time, so a value near zero shows that the 0.25 from the first
    // call was cleared in between.
    EXPECT_LT(record.times[2], 0.25);  // the first iteration's value is never recorded again
    EXPECT_EQ(record.successes, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(record.iterations, 3);
    EXPECT_EQ(out, "  Running mixed iteration 1/3\n  Running mixed iteration 2/3\n    Error in mixed: boom\n  Running mixed iteration 3/3\n");
}

TEST(BenchmarkSuite, NoIterationsForZeroOrNegativeCounts) {
    for (int iterations : {0, -2}) {
        BenchmarkSuite suite(benchmark_manager(), iterations, true);
        testing::internal::CaptureStdout();
        const TestRecord record = suite._run_test("t", [] { return true; });
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(record.times.empty());
        EXPECT_TRUE(record.successes.empty());
        // The record keeps the count as it was given, so -2 stays -2 although no iteration ran.
        EXPECT_EQ(record.iterations, iterations);
    }
}

TEST(BenchmarkSuite, InterruptionLeavesTheRunAtOnce) {
    BenchmarkSuite suite(benchmark_manager(), 3, false);
    int calls = 0;
    // The callback returns normally after raising the request, so it is the loop that notices the
    // flag and throws before a second call.
    EXPECT_THROW(suite._run_test("t",
                                 [&] {
                                     ++calls;
                                     request_interrupt();
                                     return true;
                                 }),
                 KeyboardInterrupt);
    EXPECT_EQ(calls, 1);
}

// A Ctrl+C that comes during the last iteration has no next iteration to be seen at.
TEST(BenchmarkSuite, InterruptionInTheLastIterationLeavesTheRunToo) {
    BenchmarkSuite suite(benchmark_manager(), 1, false);
    // With one iteration the request comes in the first and last call, with three in the third, so
    // a check made only before each iteration would miss both.
    for (const int iterations : {1, 3}) {
        SCOPED_TRACE(iterations);
        suite.iterations = iterations;
        int calls = 0;
        EXPECT_THROW(suite._run_test("t",
                                     [&] {
                                         if (++calls == iterations) request_interrupt();
                                         return true;
                                     }),
                     KeyboardInterrupt);
        EXPECT_EQ(calls, iterations);
        // The flag is global, so a request left set would leak into the next pass of this loop and
        // into later tests.
        EXPECT_FALSE(interrupt_requested());
    }
}

TEST(BenchmarkSuite, BasicAndIkGroupsPassOnTheBenchmarkManager) {
    BenchmarkSuite suite(benchmark_manager(), 1, false);
    const GroupResults basic = suite.run_basic();
    EXPECT_EQ(basic.keys(), (std::vector<std::string>{"forward_kinematics", "collision_checking"}));
    for (const auto& [name, record] : basic) EXPECT_EQ(record.successes, std::vector<bool>{true}) << name;
    const GroupResults ik = suite.run_ik();
    EXPECT_EQ(ik.at("pink_ik_local").successes, std::vector<bool>{true});
    // The local test does not apply its solution.
    const JointMap before = suite.mm->get_joint_pos_dict();
    EXPECT_TRUE(suite._test_local_ik("pink"));
    // Comparing all joint values before and after shows that solving left the manager's
    // configuration alone.
    EXPECT_EQ(suite.mm->get_joint_pos_dict().values(), before.values());
}

TEST(BenchmarkSuite, UnknownSolverOrPlannerFailsWithoutCoreTime) {
    BenchmarkSuite suite(benchmark_manager(), 1, true);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(suite._test_local_ik("no_such_solver"));
    EXPECT_FALSE(suite.last_core_operation_time.has_value());
    // Neither IK test prints anything for a failed call, verbose or not.
    EXPECT_FALSE(suite._test_global_ik("no_such_solver"));
    EXPECT_FALSE(suite.last_core_operation_time.has_value());
    EXPECT_FALSE(suite._test_planning("warp"));
    EXPECT_FALSE(suite.last_core_operation_time.has_value());
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind at position 0 demands that the output begins with the planner's message, which also
    // proves that the two failed IK calls before it printed nothing.
    EXPECT_EQ(out.rfind("    warp exception: Unknown planner type: warp", 0), 0u) << out;
}

TEST(BenchmarkSuite, PlanningChecksAndInterpolationLeavesManagerAtLastWaypoint) {
    BenchmarkSuite suite(benchmark_manager(), 1, true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(suite._test_planning("interpolation"));
    EXPECT_TRUE(suite.last_core_operation_time.has_value());
    EXPECT_TRUE(suite._test_planning("ompl"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("interpolation success: "), std::string::npos) << out;
    // The match ends after "0.0", so any average error printed with a zero first decimal is
    // accepted, 0.012 as well as 0.000.
    EXPECT_NE(out.find("avg pose error: 0.0"), std::string::npos) << out;
    EXPECT_NE(out.find("m (PASS)"), std::string::npos) << out;
    EXPECT_NE(out.find("ompl success: "), std::string::npos) << out;
    EXPECT_NE(out.find(" rad (PASS)"), std::string::npos) << out;
    // After the interpolation check the arms sit at the goal configuration (to the planner's accuracy).
    const JointMap goal = suite.test_data.get_test_joint_config(2);
    // The planner test with "ompl" ran in between, so interpolation is repeated to make its last
    // waypoint the current configuration.
    suite._test_planning("interpolation");
    const auto poses = suite.mm->fk({"L_ee"});
    // The configuration is saved before the goal is applied, because fk without joint values works
    // on the manager's current state.
    const JointMap now = suite.mm->get_joint_pos_dict();
    suite.mm->set_joint_pos(goal);
    // Both hand positions come from the same model, one at the last waypoint and one at the exact
    // goal, and may lie less than 0.05 apart.
    EXPECT_LT((suite.mm->fk({"L_ee"}).at("L_ee").translation - poses.at("L_ee").translation).norm(), 0.05);
    // EXPECT_LT does not stop the test on failure, so the shared manager gets its configuration
    // back either way.
    suite.mm->set_joint_pos(now);
}

TEST(BenchmarkSuite, GlobalIkGroupEmptyWithoutGlobalSolverAndErrorsPrintedAlways) {
    auto manager = benchmark_manager();
    BenchmarkSuite suite(manager, 1, false);
    // The solver is kept here while the manager's pointer is null. It must be restored before the
    // hybrid test below, which needs it, and for the later tests that use the same manager.
    auto saved = manager->global_ik_solver;
    manager->global_ik_solver = nullptr;
    EXPECT_TRUE(suite.run_global_ik().empty());
    manager->global_ik_solver = saved;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(suite._test_global_ik("hybrid"));
    const std::string out = testing::internal::GetCapturedStdout();
    // The suite is not verbose, yet the error lines appear, with the left hand first and the right
    // hand after it.
    EXPECT_EQ(out.rfind("    L_ee error: 0.0", 0), 0u) << out;
    EXPECT_NE(out.find("m for test hybrid\n    R_ee error: "), std::string::npos) << out;
}

TEST(BenchmarkSuite, GlobalIkTestFailsWhenTheSolverFindsNoSolution) {
    auto manager = benchmark_manager();
    BenchmarkSuite suite(manager, 1, false);
    // 3 m in front of the robot: beyond either arm's reach.
    suite.test_data.global_ik_position_targets.insert_or_assign("L_ee", std::array<double, 3>{3.0, 0.3, 1.0});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(suite._test_global_ik("hybrid"));
    const std::string out = testing::internal::GetCapturedStdout();
    // An error line is printed only when a solution is compared with its target, so its absence
    // shows that the test gave up at the solver's failure.
    EXPECT_EQ(out.find("error: "), std::string::npos) << "an answer was checked: " << out;
}

TEST(BenchmarkSuite, CollisionTestRejectsAModelWithOtherJoints) {
    // With no region locked, this model has more joints than the 17 the test configurations name.
    // The collision check wants both sets of names to be equal and refuses. A separate manager is
    // built so that the shared one keeps its locked joints.
    auto full = std::make_shared<MotionManager>(MotionManagerOptions{
        .robot_type = "quilo-1", .init_global_ik = false, .init_planner = false, .init_trajectory_generator = false,
        .init_trajectory_smoother = false, .init_visualizer = false, .joint_regions_to_lock = std::vector<std::string>{}});
    BenchmarkSuite suite(full, 1, true);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(suite._test_collision_checking());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "    Collision check exception: All joint names in joint_dict must be in the robot model and vice versa\n");
    EXPECT_FALSE(suite.last_core_operation_time.has_value());
}

// A processor result for the checks: `rows` rows of the first waypoint row, the last one of the
// last waypoint row.
TrajectoryResult result_like(const Eigen::MatrixXd& waypoints, Eigen::Index rows) {
    // rows must be at least 1, as the last row is addressed by rows - 1. Unchanged, the result has
    // zero start and end error and a velocity of 0.5 throughout, so only its length can fail a
    // check.
    TrajectoryResult result;
    result.positions = waypoints.row(0).replicate(rows, 1);
    result.positions.row(rows - 1) = waypoints.row(waypoints.rows() - 1);
    result.velocities = Eigen::MatrixXd::Constant(rows, waypoints.cols(), 0.5);
    return result;
}

TEST(BenchmarkSuite, TrajectoryQualityChecks) {
    BenchmarkSuite suite(benchmark_manager(), 1, true);
    Eigen::MatrixXd waypoints = Eigen::MatrixXd::Random(9, 17);  // min_expected_length 4
    waypoints(0, 0) = 0.2;  // so that a first position of 0.0 is off by exactly 0.2
    struct Case {
        std::string name;
        // Each change damages a newly built result in one place, which ties the printed line to a
        // single cause.
        std::function<void(TrajectoryResult&)> change;
        Eigen::Index rows;
        bool passes;
        std::string line;  // a line the verdict prints
    };
    // The limits themselves fail: a start error of 0.2 is rejected and 0.2 - 0.01 = 0.19 passes; a
    // speed of 10 is rejected, also when negative, and 9.999 passes. A NaN in row 2 of 5 touches
    // only the finite check, while one in row 0 spoils the start error too. Velocities that are
    // absent or have no rows count as passed. With 14 columns against 17 the error calculation
    // fails, and that is reported as a failed waypoint check.
    const std::vector<Case> cases = {
        {"all pass", [](TrajectoryResult&) {}, 4, true, "m quality checks: 4/4 passed\n"},
        {"one row short", [](TrajectoryResult&) {}, 3, false, "m FAILED CHECK 1 (length): trajectory too short (3 < 4)\n"},
        {"nan in middle", [](TrajectoryResult& r) { r.positions(2, 3) = kNan; }, 5, false, "m failed checks: ['finite']\n"},
        {"nan in first row", [](TrajectoryResult& r) { r.positions(0, 3) = kNan; }, 5, false,
         "m failed checks: ['finite', 'waypoints']\n"},
        // The line reads "nan" whatever the NaN's sign bit (arithmetic makes one with it set).
        {"negative nan in first row", [](TrajectoryResult& r) { r.positions(0, 3) = std::copysign(kNan, -1.0); }, 5, false,
         "m FAILED CHECK 3 (waypoints): errors too large (start: nan, end: 0.000)\n"},
        {"start error 0.2", [](TrajectoryResult& r) { r.positions(0, 0) = 0.0; }, 5, false,
         "m FAILED CHECK 3 (waypoints): errors too large (start: 0.200, end: 0.000)\n"},
        {"start error 0.19", [](TrajectoryResult& r) { r.positions(0, 0) = 0.01; }, 5, true, ""},
        {"velocity -10", [](TrajectoryResult& r) { r.velocities(1, 1) = -10.0; }, 5, false,
         "m FAILED CHECK 4 (velocities): unreasonable velocities (max: 10.000 rad/s)\n"},
        {"velocity 9.999", [](TrajectoryResult& r) { r.velocities(1, 1) = 9.999; }, 5, true, ""},
        {"velocity nan", [](TrajectoryResult& r) { r.velocities(3, 1) = kNan; }, 5, false, "m failed checks: ['velocities']\n"},
        {"no velocities", [](TrajectoryResult& r) { r.velocities.resize(0, 0); }, 5, true, ""},
        {"empty velocities", [](TrajectoryResult& r) { r.velocities = Eigen::MatrixXd(0, 17); }, 5, true, ""},
        {"other column count", [](TrajectoryResult& r) { r.positions.conservativeResize(Eigen::NoChange, 14); }, 5, false,
         "m FAILED CHECK 3 (waypoints): error calculation failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrajectoryResult result = result_like(waypoints, c.rows);
        c.change(result);
        testing::internal::CaptureStdout();
        EXPECT_EQ(suite._judge_trajectory("m", waypoints, result), c.passes);
        const std::string out = testing::internal::GetCapturedStdout();
        // An empty line is found at position 0 of any text, so the cases without one rely on the
        // verdict and the closing line alone.
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find(c.passes ? "m quality checks: 4/4 passed" : "m failed checks: "), std::string::npos) << out;
    }
}

TEST(BenchmarkSuite, WaypointColumnsFollowTheModelJointOrder) {
    BenchmarkSuite suite(benchmark_manager(), 1, false);
    // Joints missing from the map become 0.0 columns, and a name the model does not know is
    // dropped without an error.
    JointMap partial{{"torso_j2", 0.7}, {"L_arm_j3", -0.4}, {"not_a_joint", 5.0}};
    const Eigen::MatrixXd rows = suite._waypoint_array({partial, partial});
    const auto names = get_joint_names(*suite.mm->pin_robot);
    // This must be an ASSERT: with fewer columns than names the loop below would read outside the
    // matrix.
    ASSERT_EQ(rows.cols(), static_cast<Eigen::Index>(names.size()));
    for (std::size_t c = 0; c < names.size(); ++c) {
        const double expected = names[c] == "torso_j2" ? 0.7 : names[c] == "L_arm_j3" ? -0.4 : 0.0;
        EXPECT_EQ(rows(1, static_cast<Eigen::Index>(c)), expected) << names[c];
    }
}

TEST(BenchmarkSuite, SmoothingTestPassesForToppraAndTimesOnlySmoothing) {
    BenchmarkSuite suite(benchmark_manager(), 1, false);
    EXPECT_TRUE(suite._test_trajectory_smoothing("toppra"));
    ASSERT_TRUE(suite.last_core_operation_time.has_value());
    // An unknown smoother name is reported as a failed test, not as an exception leaving the call.
    EXPECT_FALSE(suite._test_trajectory_smoothing("warp"));
}

}  // namespace
}  // namespace tarvelkin::benchmarks
