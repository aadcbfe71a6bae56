// The move-to-configuration task: the joint table, the result on each smoothing path, planning
// failures with their cause, display through the manager's viewer, and partial start maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tasks/move_to_configuration_task.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// Checks how a joint-space goal travels through a task: the start and goal are tabulated, a
// planner yields waypoints, an optional smoothing step adds times and velocities, and a viewer may
// show the outcome. The table test calls a static formatter and needs no robot, while the fixture
// tests share one manager and one task for the whole suite. Because of that sharing, goals are
// derived from the manager's current joints, and a test that needs a crippled manager builds its
// own. Log lines and exception texts are compared literally, so rewording a message in the task
// breaks these tests.
TEST(JointTable, Layout) {
    struct Case {
        const char* what;
        JointMap start, goal;
        std::string expected;
    };
    // The name column is as wide as the longest joint name, but at least as wide as "Joint", and
    // each value column takes 10 characters. With 8-letter names the rule is 8 + 3 + 10 + 3 + 10 =
    // 34 dashes; with the minimum of 5 it is 31. A number such as 123456.7890 needs 11 characters
    // and pushes its row out of line instead of being cut, and -0.00004 rounds to zero but keeps
    // its sign.
    const std::vector<Case> cases = {
        {"upper-case names first, nan for a joint one map lacks",
         {{"torso_j1", -0.25}, {"L_arm_j1", 0.1}},
         {{"L_arm_j1", -0.5}, {"head_j1", 1.23456}},
         "Joint    |      start |       goal\n"
         "----------------------------------\n"
         "L_arm_j1 |     0.1000 |    -0.5000\n"
         "head_j1  |        nan |     1.2346\n"
         "torso_j1 |    -0.2500 |        nan"},
        {"no joints: the header alone", {}, {}, "Joint |      start |       goal\n-------------------------------"},
        {"short names keep the width of \"Joint\"; wide numbers print whole",
         {{"a", 123456.789}},
         {{"a", -0.00004}},
         "Joint |      start |       goal\n"
         "-------------------------------\n"
         "a     | 123456.7890 |    -0.0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MoveToConfigurationTask::_format_joint_table(c.start, c.goal), c.expected);
    }
}

// The manager and task are built once per suite, so whatever a test changes on them is seen by the
// tests that follow.
class MoveToConfiguration : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager = test_support::quilo_1_manager();
        task = std::make_unique<MoveToConfigurationTask>(MoveToConfigurationTaskOptions{.motion_manager = manager});
    }
    static void TearDownTestSuite() {
        // The task was given the manager, so it is dropped first; the manager's own reset then
        // gives up the suite's remaining pointer.
        task.reset();
        manager.reset();
    }
    // Runs even when an ASSERT ends a test early, so a recording viewer never leaks into the next
    // test.
    void TearDown() override { manager->visualizer.reset(); }

    // Both shoulders turned by 0.3 rad from the current configuration.
    static JointMap goal() {
        // Reads the live joint state on every call, so repeated calls agree only as long as the
        // manager has not been moved in between. A joint name the model lacks makes at() throw
        // instead of adding an entry.
        JointMap joints = manager->get_joint_pos_dict();
        joints.at("L_arm_j1") += 0.3;
        joints.at("R_arm_j1") -= 0.3;
        return joints;
    }

    static inline std::shared_ptr<MotionManager> manager;
    static inline std::unique_ptr<MoveToConfigurationTask> task;
};

TEST_F(MoveToConfiguration, TimedTrajectoryStartsHereEndsAtTheGoalWithinLimits) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "needs the sampling-based planner";
    const Eigen::VectorXd start = manager->get_joint_pos();
    const Eigen::VectorXd target = get_qpos_from_joint_dict(*manager->pin_robot, goal());
    const TaskTrajectory result = task->run(goal());
    ASSERT_TRUE(result.ts_sample && result.duration);
    EXPECT_GT(*result.duration, 0.0);
    EXPECT_NEAR(result.ts_sample->tail(1)(0), *result.duration, 1e-9);
    EXPECT_EQ(result.ts_sample->size(), result.qs_sample.rows());
    EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
    // The end is held more loosely than the start. Start and goal differ by 0.3 rad on two joints,
    // a norm of about 0.42, so a bound of 0.1 still tells arriving from staying put.
    EXPECT_LT((result.qs_sample.bottomRows(1).transpose() - target).norm(), 0.1);
    test_support::expect_within_limits(*manager, result);
    // The task never moves the robot.
    EXPECT_EQ(manager->get_joint_pos(), start);
}

TEST_F(MoveToConfiguration, ResultOnEachSmoothingPath) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "needs the sampling-based planner";
    {
        SCOPED_TRACE("no smoothing: the planned waypoints, nothing else");
        const auto result = task->run(goal(), {.generate_trajectory = false});
        EXPECT_GE(result.qs_sample.rows(), 2);
        EXPECT_FALSE(result.ts_sample || result.qds_sample || result.qdds_sample || result.duration);
    }
    {
        SCOPED_TRACE("gaussian smoother: duration is rows / control frequency");
        LogCapture log;
        const auto result = task->run(goal(), {.control_frequency = 40.0, .trajectory_method = "gaussian"});
        ASSERT_TRUE(result.duration);
        // This path gives no time stamps, so the duration follows from the row count alone: 80
        // rows at 40 Hz would be 2.0 s.
        EXPECT_DOUBLE_EQ(*result.duration, static_cast<double>(result.qs_sample.rows()) / 40.0);
        EXPECT_TRUE(result.qds_sample);
        EXPECT_FALSE(result.ts_sample || result.qdds_sample);
        EXPECT_TRUE(log.contains(std::to_string(result.qs_sample.rows()) + " points generated"));
    }
}

// A task frequency of -1, 0 or NaN is refused before a manager is built.
TEST_F(MoveToConfiguration, TaskFrequenciesThatMeanNothingAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double frequency : {-1.0, 0.0, nan}) {
        SCOPED_TRACE(frequency);
        LogCapture log;
        try {
            // No manager is passed in, so accepting the frequency would lead on to building one;
            // the missing log line below shows that the refusal comes first.
            MoveToConfigurationTask refused({.visualize = false, .frequency = frequency});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "frequency must be a finite number above zero, got " + py::repr(frequency));
        }
        EXPECT_FALSE(log.contains("Creating MotionManager"));
    }
}

// An unusable control frequency or an unknown trajectory method is a failed smoothing: the run
// plans, warns and returns the planned waypoints. Velocities already taken from a processor other
// than "toppra" stay.
TEST_F(MoveToConfiguration, UnusableSmoothingOptionsKeepThePlannedWaypoints) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The baseline for the exact comparison below. It uses the interpolation planner, as each case
    // does, because equality to the last bit needs a planner that repeats its waypoints; it also
    // lets the test run without OMPL.
    const auto raw = task->run(goal(), {.generate_trajectory = false, .planner_type = "interpolation"});
    ASSERT_GE(raw.qs_sample.rows(), 2);
    struct Case {
        const char* name;
        MoveToConfigurationRunOptions options;
        std::string warning;  // empty: none
        bool velocities;
    };
    // Shared by the cases that name no trajectory method, which shows that "toppra" is the
    // default.
    const std::string toppra_refusal = "Trajectory generation failed: Trajectory method 'toppra' is not available: "
                                       "Control frequency must be a positive finite number, got ";
    const std::vector<Case> cases = {
        {"control frequency -1", {.control_frequency = -1.0}, toppra_refusal + "-1.0. Using waypoints only.", false},
        {"control frequency 0", {.control_frequency = 0.0}, toppra_refusal + "0.0. Using waypoints only.", false},
        {"control frequency NaN", {.control_frequency = nan}, toppra_refusal + "nan. Using waypoints only.", false},
        {"control frequency 0, gaussian", {.control_frequency = 0.0, .trajectory_method = "gaussian"},
         "Trajectory generation failed: control_frequency must be a finite number above zero, got 0.0. Using waypoints only.",
         true},
        {"control frequency 0 without smoothing", {.control_frequency = 0.0, .generate_trajectory = false}, "", false},
        {"unknown trajectory method", {.trajectory_method = "bogus"},
         "Trajectory generation failed: Trajectory method 'bogus' is not available: ", false},
    };
    const Eigen::VectorXd before = manager->get_joint_pos();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MoveToConfigurationRunOptions options = c.options;
        // Set here for all cases, overriding whatever planner the table entry carries.
        options.planner_type = "interpolation";
        LogCapture log;
        const auto result = task->run(goal(), options);
        EXPECT_EQ(result.qs_sample, raw.qs_sample);
        EXPECT_FALSE(result.ts_sample || result.qdds_sample || result.duration);
        EXPECT_EQ(result.qds_sample.has_value(), c.velocities);
        const auto warnings = log.warnings();
        // With smoothing switched off, the zero control frequency is never complained about, so
        // silence is the expected result.
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // Must be an ASSERT, since the next lines index the first warning.
            ASSERT_EQ(warnings.size(), 1u);
            // rfind with position 0 matches only at the beginning. The "bogus" case lists just the
            // start of its message, so the ending is looked for separately.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
            EXPECT_NE(warnings[0].find(". Using waypoints only."), std::string::npos) << warnings[0];
        }
        EXPECT_TRUE(log.contains("Planning successful! Generated "));
        EXPECT_EQ(manager->get_joint_pos(), before);
    }
}

TEST_F(MoveToConfiguration, PlanningFailuresCarryTheirCause) {
    struct Case {
        std::string planner_type;
        std::string cause;
    };
    std::vector<Case> cases = {{"both", "Unknown planner type: both. Use 'interpolation', 'ompl', or 'auto'"}};
    // Without OMPL the loop has nothing to run, but the second half of the test still does.
    if (!TARVELKIN_WITH_OMPL) cases.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planner_type);
        LogCapture log;
        try {
            task->run(goal(), {.planner_type = c.planner_type});
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Motion planning failed: " + c.cause);
            try {
                // Does nothing when no exception is nested, so control then reaches the FAIL
                // below.
                std::rethrow_if_nested(e);
                FAIL() << "no cause attached";
            } catch (const RuntimeError& cause) {
                EXPECT_EQ(std::string(cause.what()), c.cause);
            }
        }
        EXPECT_TRUE(log.contains("Planning failed: " + c.cause));
    }
    // A task whose manager has only the interpolation planner, run with the default "ompl".
    auto interpolation_only = test_support::quilo_1_manager();
    interpolation_only->ompl_planner.reset();
    // The task's own planner_type does not carry over to run(): the call below leaves the option
    // out and still asks for OMPL.
    MoveToConfigurationTask interpolation_task({.motion_manager = interpolation_only, .planner_type = "interpolation"});
    try {
        interpolation_task.run(goal());
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Motion planning failed: OMPL planner not initialized");
    }
}

TEST_F(MoveToConfiguration, DisplayGoesToTheManagersViewerAndNeverFailsTheRun) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "needs the sampling-based planner";
    auto viewer = std::make_shared<test_support::RecordingViewer>();
    manager->visualizer = viewer;
    const auto timed = task->run(goal());
    ASSERT_EQ(viewer->plans, 1);
    EXPECT_EQ(viewer->last_plan, timed.qs_sample);
    EXPECT_DOUBLE_EQ(viewer->last_duration, *timed.duration);
    EXPECT_EQ(viewer->last_names, get_joint_names(*manager->pin_robot));

    const auto raw = task->run(goal(), {.generate_trajectory = false});
    EXPECT_EQ(viewer->last_plan, raw.qs_sample);
    // Raw waypoints have no duration, so the viewer is given 5 seconds instead.
    EXPECT_DOUBLE_EQ(viewer->last_duration, 5.0);

    task->run(goal(), {.visualize_result = false});
    // Still 2, from the two runs above; the run with display switched off added none.
    EXPECT_EQ(viewer->plans, 2);

    // From here the viewer fails when asked to show a plan; the run must log that and still return
    // its waypoints.
    viewer->fail = true;
    LogCapture log;
    const auto kept = task->run(goal(), {.generate_trajectory = false});
    EXPECT_GE(kept.qs_sample.rows(), 2);
    EXPECT_TRUE(log.contains("Visualization failed: viewer is gone"));
}

TEST_F(MoveToConfiguration, APartialStartMapKeepsTheOtherJointsWhereTheyAre) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "needs the sampling-based planner";
    JointMap current = manager->get_joint_pos_dict();
    const double left_shoulder = current.at("L_arm_j1") + 0.1;
    const auto result = task->run(goal(), {.start_configuration_dict = JointMap{{"L_arm_j1", left_shoulder}},
                                           .generate_trajectory = false});
    // Only this joint is changed in the full map, so the comparison also catches other joints
    // being zeroed instead of kept at their current values.
    current.at("L_arm_j1") = left_shoulder;
    const Eigen::VectorXd expected_start = get_qpos_from_joint_dict(*manager->pin_robot, current);
    EXPECT_LT((result.qs_sample.row(0).transpose() - expected_start).cwiseAbs().maxCoeff(), 1e-9);
}

}  // namespace
}  // namespace tarvelkin
