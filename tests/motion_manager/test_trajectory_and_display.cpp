// smooth_trajectory (the processor chosen per call, its errors) and the display calls.
#include <gtest/gtest.h>

#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::message_of;
using test_support::RecordingViewer;

// Only the two optional processors are switched here. With both flags false a manager still has
// the "gaussian" method, which the tests below rely on.
MotionManagerOptions with_processors(bool generator, bool smoother) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.init_trajectory_generator = generator;
    options.init_trajectory_smoother = smoother;
    return options;
}

// A straight move of two arm joints from the manager's configuration.
Eigen::MatrixXd straight_move(const MotionManager& manager, int rows = 5) {
    // Row i lies at the fraction i / (rows - 1) of the way, so the first row is the start and the
    // last one the goal. With 5 rows, row 2 is at 2 / 4 = 0.5 and joint 3 has moved by -0.3. At
    // least 2 rows are needed: with 1 the fraction is 0.0 / 0, a NaN. The other joints keep their
    // start value in every row.
    const Eigen::VectorXd start = manager.get_joint_pos();
    Eigen::VectorXd goal = start;
    goal(3) -= 0.6;
    goal(10) -= 0.4;
    Eigen::MatrixXd waypoints(rows, start.size());
    for (int i = 0; i < rows; ++i) waypoints.row(i) = (start + (goal - start) * (double(i) / (rows - 1))).transpose();
    return waypoints;
}

TEST(SmoothTrajectory, AutoChoosesByTheProcessorsSetUpMade) {
    struct Case {
        bool generator, smoother;
        std::string method;
    };
    // The order of preference shows in the rows: "toppra" wins when both flags are set, "ruckig"
    // is taken when the generator is off, and "gaussian" remains when both are off.
    for (const auto& c : std::vector<Case>{{true, true, "toppra"}, {false, true, "ruckig"}, {false, false, "gaussian"}}) {
        SCOPED_TRACE(c.method);
        MotionManager manager(with_processors(c.generator, c.smoother));
        // No method is passed, so the manager has to choose one itself.
        const TrajectoryResult result = manager.smooth_trajectory(straight_move(manager));
        EXPECT_EQ(result.method, trajectory_method_from_name(c.method));
        EXPECT_EQ(result.method_name(), c.method);
        EXPECT_EQ(result.positions.cols(), 14);
    }
}

TEST(SmoothTrajectory, TimeParametrisationAt100HzStaysWithinTheLimits) {
    MotionManager manager(with_processors(true, false));
    const Eigen::MatrixXd waypoints = straight_move(manager);
    const TrajectoryResult result = manager.smooth_trajectory(waypoints);
    // The lines below index the times and dereference the optional duration, so a missing part has
    // to stop the test here.
    ASSERT_TRUE(result.contains("times") && result.contains("velocities") && result.contains("accelerations") && result.duration);
    const Eigen::VectorXd& t = result.times;
    ASSERT_GE(t.size(), 3);
    // The samples are evenly spread over the whole duration: n samples leave n - 1 gaps, which
    // makes the step slightly different from exactly 1 / 100 s.
    EXPECT_NEAR(t(1) - t(0), *result.duration / (t.size() - 1), 1e-9);
    // The count is the truncated product of duration and frequency, give or take one. A duration
    // of 1.234 s gives trunc(123.4) = 123, so 122 to 124 samples pass.
    EXPECT_NEAR(static_cast<double>(t.size()), std::trunc(*result.duration * 100.0), 1.0);
    EXPECT_TRUE(result.positions.row(0).isApprox(waypoints.row(0), 1e-9));
    EXPECT_TRUE(result.positions.bottomRows(1).isApprox(waypoints.bottomRows(1), 1e-6));
    // Velocity limits come from the robot model, one per joint, while a single acceleration limit
    // from the configuration holds for all joints.
    const Eigen::VectorXd vmax = get_joint_velocity_limits(*manager.pin_robot);
    const double amax = manager.config->trajectory_config.joint_acc_limits;
    for (Eigen::Index i = 0; i < t.size(); ++i) {
        for (Eigen::Index j = 0; j < vmax.size(); ++j) {
            // The slack has a relative and an absolute part, so rounding is tolerated for large
            // and for very small limits: a limit of 2 allows up to 2.000002001. ASSERT ends the
            // test at the first sample over its limit instead of reporting each one.
            ASSERT_LE(std::abs(result.velocities(i, j)), vmax(j) * (1 + 1e-6) + 1e-9);
            ASSERT_LE(std::abs(result.accelerations(i, j)), amax * (1 + 1e-6) + 1e-9);
        }
    }
    // Another frequency reaches the generator only.
    const TrajectoryResult slow = manager.smooth_trajectory(waypoints, {.method = "toppra", .control_frequency = 20.0});
    // The count is judged against this run's own duration and the 20 Hz passed in: 1.234 s would
    // give trunc(24.68) = 24.
    EXPECT_NEAR(static_cast<double>(slow.times.size()), std::trunc(*slow.duration * 20.0), 1.0);
}

TEST(SmoothTrajectory, ErrorTexts) {
    MotionManager manager(with_processors(true, true));
    const Eigen::MatrixXd waypoints = straight_move(manager);
    // The waypoint count is reported without the "Trajectory method" prefix that the other
    // argument errors below carry.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.smooth_trajectory(waypoints.topRows(1)); }),
              "At least 2 waypoints are required for trajectory generation");
    // All three names are listed because this manager was set up with both flags on.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.smooth_trajectory(waypoints, {.method = "spline"}); }),
              "Trajectory method 'spline' is not available: Trajectory processor 'spline' is not registered. Available "
              "options: ['toppra', 'ruckig', 'gaussian']");
    // Dropping the last column leaves 13 joints. No method is named in the call, so the text also
    // shows that "toppra" was chosen automatically.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.smooth_trajectory(waypoints.leftCols(13)); }),
              "Trajectory method 'toppra' is not available: Waypoints have 13 DOF, expected 14");
    // The NaN goes into a copy, because the checks further down still need valid waypoints.
    Eigen::MatrixXd broken = waypoints;
    broken(2, 3) = std::nan("");
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix. The wording after it is left open.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.smooth_trajectory(broken); }).rfind("Trajectory method 'toppra' is not available: ", 0), 0u);
    auto no_acceleration = std::make_shared<ToppraTrajectoryConfig>();
    // With no acceleration allowed the path cannot be timed. The waypoints and the method are
    // valid, so this surfaces as a RuntimeError from the generation and not as an
    // InvalidArgumentError.
    no_acceleration->joint_acc_limits = 0.0;
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.smooth_trajectory(waypoints, {.custom_config = TrajectoryConfig(no_acceleration)}); }),
              "Trajectory generation failed: Fail to parameterize path");
    // A record of another processor is a construction failure.
    EXPECT_EQ(message_of<RuntimeError>([&] {
                  manager.smooth_trajectory(waypoints, {.method = "ruckig",
                                                        .custom_config = TrajectoryConfig(std::make_shared<ToppraTrajectoryConfig>())});
              }).rfind("Trajectory generation failed: ", 0),
              0u);
    // This has to come last, as the manager cannot generate anything without its robot. The
    // waypoints were computed beforehand and stay usable.
    manager.pin_robot.reset();
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.smooth_trajectory(waypoints); }),
              "Trajectory generation failed: Robot is not initialized");
}

TEST(SmoothTrajectory, CustomRecordIsUsedForTheCall) {
    MotionManager manager(with_processors(true, false));
    auto fixed = std::make_shared<ToppraTrajectoryConfig>();
    // A duration set in the record fixes the length of the move, so the result must last 3 s
    // whatever the limits alone would give.
    fixed->duration = 3.0;
    const TrajectoryResult result = manager.smooth_trajectory(straight_move(manager), {.custom_config = TrajectoryConfig(fixed)});
    EXPECT_NEAR(*result.duration, 3.0, 1e-9);
    // The manager's own configuration still has no duration: the record applied to this one call
    // and was not stored.
    EXPECT_FALSE(manager.config->trajectory_config.duration);
}

class DisplayTest : public ::testing::Test {
protected:
    // Member initialisers run before this body, so the viewer already exists when it is handed
    // over. The fixture and the manager share it, which lets the tests read what it recorded.
    DisplayTest() { manager.visualizer = viewer; }
    MotionManager manager{test_support::robot_only_options()};
    std::shared_ptr<RecordingViewer> viewer = std::make_shared<RecordingViewer>();
};

TEST_F(DisplayTest, VisualizeShowsTheVectorElseTheMapElseEveryJoint) {
    // Three values are enough here although the robot has 14 joints: the vector must arrive at the
    // viewer exactly as given.
    const Eigen::VectorXd q = Eigen::VectorXd::Constant(3, 0.25);
    manager.visualize(q, JointMap{{"L_arm_j1", 0.1}});
    // Comparing the whole log proves that a single call was made, so the map passed alongside the
    // vector was ignored.
    EXPECT_EQ(*viewer->calls, test_support::CallLog{"viewer.set_joint_pos"});
    EXPECT_EQ(viewer->last_qpos, q);
    manager.visualize(std::nullopt, JointMap{{"L_arm_j1", 0.1}});
    EXPECT_EQ(viewer->last_joints, (JointMap{{"L_arm_j1", 0.1}}));
    manager.visualize();
    EXPECT_EQ(viewer->last_joints, manager.get_all_qpos_dict());
    // Without arguments the locked joints are shown too, in addition to the 14 active ones.
    EXPECT_EQ(viewer->last_joints.size(), 14u + manager.locked_joints_dict->size());
    manager.visualizer.reset();
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.visualize(); }), "Visualizer not initialized");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.visualize_motion_plan(Eigen::MatrixXd::Zero(2, 14)); }),
              "Visualizer not initialized");
}

TEST_F(DisplayTest, MotionPlansReachTheViewerAsArraysOfTheActiveJoints) {
    JointMap a = manager.get_joint_pos_dict();
    JointMap b = a;
    // The second waypoint gets its own value for one joint, so the comparison of row 1 below would
    // notice swapped or repeated rows.
    b.insert_or_assign("R_arm_j4", -0.7);
    manager.visualize_motion_plan(std::vector<JointMap>{a, b});
    ASSERT_EQ(viewer->last_plan.rows(), 2);
    ASSERT_EQ(viewer->last_plan.cols(), 14);
    // The plan's columns must follow the robot's joint order, which the conversion from the map
    // supplies; the names checked next label those same columns.
    EXPECT_EQ(Eigen::VectorXd(viewer->last_plan.row(1).transpose()), get_qpos_from_joint_dict(*manager.pin_robot, b));
    EXPECT_EQ(viewer->last_names, get_joint_names(*manager.pin_robot));
    // No duration was passed, so this is the default.
    EXPECT_DOUBLE_EQ(viewer->last_duration, 1.0);

    const Eigen::VectorXd q = manager.get_joint_pos();
    manager.visualize_motion_plan(std::vector<Eigen::VectorXd>{q, q, q}, 2.5);
    EXPECT_EQ(viewer->last_plan.rows(), 3);
    EXPECT_DOUBLE_EQ(viewer->last_duration, 2.5);

    // Emptying the log lets the check after the rejected calls prove that none of them reached the
    // viewer.
    viewer->calls->clear();
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.visualize_motion_plan(std::vector<JointMap>{}); }),
              "Waypoints cannot be None or empty");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.visualize_motion_plan(Eigen::MatrixXd(0, 14)); }),
              "Waypoints cannot be None or empty");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.visualize_motion_plan(Eigen::MatrixXd::Zero(2, 34)); }),
              "Motion plan has 34 joints per row, expected 14");
    // The index in the message counts from zero: "Waypoint 1" is the second entry, the one with 13
    // values.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                  manager.visualize_motion_plan(std::vector<Eigen::VectorXd>{q, Eigen::VectorXd(Eigen::VectorXd::Zero(13))});
              }),
              "Waypoint 1 has 13 values, expected 14");
    // A map that lacks active joints fails with an AssertionError, unlike the shape errors above.
    EXPECT_THROW(manager.visualize_motion_plan(std::vector<JointMap>{JointMap{{"L_arm_j1", 0.0}}}), AssertionError);
    EXPECT_TRUE(viewer->calls->empty());
    // The viewer is still set, so the missing robot is what gets reported. The map was read
    // earlier, while the robot was there.
    manager.pin_robot.reset();
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.visualize_motion_plan(std::vector<JointMap>{a}); }), "Robot not initialized");
}

}  // namespace
}  // namespace tarvelkin
