// How the move-to tasks take a smoothed trajectory apart into their five elements, for each
// processor, and what they keep when the smoothing step fails after the processor has run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "tarvelkin/tasks/task_trajectory.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

class TaskTrajectoryAssembly : public ::testing::Test {
protected:
    static void SetUpTestSuite() { manager = test_support::quilo_1_manager(); }
    static void TearDownTestSuite() { manager.reset(); }

    // Three rows from the current configuration to bent elbows, as a plan would give them.
    static Eigen::MatrixXd waypoints() {
        const Eigen::VectorXd start = manager->get_joint_pos();
        const Eigen::VectorXd goal = get_qpos_from_joint_dict(*manager->pin_robot, test_support::bent_arms(*manager));
        Eigen::MatrixXd rows(3, start.size());
        rows.row(0) = start.transpose();
        rows.row(1) = (0.5 * (start + goal)).transpose();
        rows.row(2) = goal.transpose();
        return rows;
    }

    static inline std::shared_ptr<MotionManager> manager;
};

TEST_F(TaskTrajectoryAssembly, EachProcessorsTrajectoryBecomesTheFiveElements) {
    const Eigen::MatrixXd path = waypoints();
    struct Case {
        std::string method;
        double control_frequency;
        bool timed;
        Eigen::Index rows;  // expected sample rows; 0: whatever the timing gives
    };
    const std::vector<Case> cases = {
        {"toppra", 100.0, true, 0},
        {"toppra", 37.5, true, 0},
        {"ruckig", 100.0, false, path.rows() - 1},
        {"gaussian", 40.0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " at " + std::to_string(c.control_frequency) + " Hz");
        const TimedTrajectory direct =
            manager->smooth_trajectory(path, {.method = c.method, .control_frequency = c.control_frequency});
        LogCapture log;
        const TaskTrajectory result = tasks::assemble_task_trajectory(
            *manager, path,
            {.control_frequency = c.control_frequency, .trajectory_method = c.method, .visualize_result = false});
        EXPECT_TRUE(log.warnings().empty());
        EXPECT_EQ(result.qs_sample, direct.positions);
        if (c.rows > 0) { EXPECT_EQ(result.qs_sample.rows(), c.rows); }
        ASSERT_TRUE(result.qds_sample);
        EXPECT_EQ(*result.qds_sample, direct.velocities);
        EXPECT_EQ(result.qds_sample->rows(), result.qs_sample.rows());
        ASSERT_TRUE(result.duration);
        if (c.timed) {
            ASSERT_TRUE(result.ts_sample && result.qdds_sample);
            EXPECT_EQ(*result.ts_sample, direct.times);
            EXPECT_EQ(*result.qdds_sample, direct.accelerations);
            EXPECT_EQ(result.ts_sample->size(), result.qs_sample.rows());
            EXPECT_EQ(*result.duration, *direct.duration);
            EXPECT_EQ(result.ts_sample->tail(1)(0), *result.duration);
            EXPECT_TRUE(log.contains(fmt::format("Trajectory generation successful! Duration: {:.2f}s", *result.duration)));
            EXPECT_FALSE(log.contains("points generated"));
        } else {
            EXPECT_FALSE(result.ts_sample || result.qdds_sample);
            // One row per control period, rows / frequency rather than (rows - 1) / frequency.
            EXPECT_DOUBLE_EQ(*result.duration, static_cast<double>(result.qs_sample.rows()) / c.control_frequency);
            EXPECT_TRUE(log.contains("Trajectory generation successful! " + std::to_string(result.qs_sample.rows()) +
                                     " points generated"));
            EXPECT_FALSE(log.contains("Duration: "));
        }
    }
}

// A smoother ignores the task's rate, so its trajectory arrives even when the rate is unusable;
// the step then fails on the duration: the waypoints come back as the positions, the velocities
// already taken stay, and nothing after them (times, accelerations, duration) is set.
TEST_F(TaskTrajectoryAssembly, ARateRefusedAfterSmoothingKeepsTheWaypointsAndTheVelocitiesTaken) {
    const Eigen::MatrixXd path = waypoints();
    for (const std::string method : {"gaussian", "ruckig"}) {
        SCOPED_TRACE(method);
        const TimedTrajectory smoothed = manager->smooth_trajectory(path, {.method = method});
        LogCapture log;
        const TaskTrajectory result = tasks::assemble_task_trajectory(
            *manager, path, {.control_frequency = 0.0, .trajectory_method = method, .visualize_result = false});
        EXPECT_EQ(result.qs_sample, path);
        ASSERT_TRUE(result.qds_sample);
        EXPECT_EQ(*result.qds_sample, smoothed.velocities);
        EXPECT_FALSE(result.ts_sample || result.qdds_sample || result.duration);
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_EQ(log.warnings().front(),
                  "Trajectory generation failed: control_frequency must be a finite number above zero, got 0.0. "
                  "Using waypoints only.");
        EXPECT_FALSE(log.contains("Trajectory generation successful!"));
    }
}

}  // namespace
}  // namespace tarvelkin
