// Jerk-limited smoothing on quilo-1's 14 arm joints: the limit tables, the first cycle from rest,
// limits on every row, the state carried from row to row and call to call, failures, and models
// of other sizes (limits beyond the tables from the model).
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

// The tests hand rows of joint positions to a smoother and check the rows it returns. N waypoints
// give N - 1 rows, and row k - 1 is one cycle of dt that starts at waypoint k - 1 and heads for
// waypoint k. Velocity and acceleration stay in the smoother's input() after each call, so a test
// that needs a start from rest builds a new smoother. Expected values come from closed formulas or
// from an otg::TrajectoryGenerator fed the same input, which makes the order of copying and
// stepping that input matter.
constexpr double kDeg = std::numbers::pi / 180.0;

// Nothing is checked here, so zero and negative settings pass through to the smoother; the error
// test relies on that. Each call makes its own record, so no two smoothers share one.
std::shared_ptr<RuckigTrajectorySmoothingConfig> ruckig_config(double dt = 0.01, double safety_factor = 2.0) {
    auto config = std::make_shared<RuckigTrajectorySmoothingConfig>();
    config->dt = dt;
    config->safety_factor = safety_factor;
    return config;
}

class RuckigSmoothingTest : public ::testing::Test {
protected:
    // Bound by reference, so the fixture takes no copy of the pointer. No test on this fixture
    // writes to the model.
    const RobotPtr& robot = test_support::quilo1_arms();
};

// The limit test below finds a joint's place in its arm with i % 7, which holds only while the
// order is seven left joints, then seven right.
TEST_F(RuckigSmoothingTest, TheArmsHaveFourteenJointsLeftArmFirst) {
    const auto names = get_joint_names(*robot);
    ASSERT_EQ(names.size(), 14u);
    EXPECT_EQ(names.front(), "L_arm_j1");
    EXPECT_EQ(names[7], "R_arm_j1");
}

TEST_F(RuckigSmoothingTest, LimitsAreTheTablesDividedByTheSafetyFactor) {
    for (double factor : {2.0, 1.0, 4.0}) {
        RuckigTrajectorySmoothing smoother(robot, ruckig_config(0.01, factor));
        const auto& inp = smoother.input();
        for (int i = 0; i < 14; ++i) {
            // For example i = 8 gives 1, the right arm's second joint, so 180 deg/s; i = 9 gives
            // 2, so 220 deg/s.
            const bool slow = (i % 7) < 2;  // joints 1 and 2 of each arm
            EXPECT_NEAR(inp.max_velocity[i], (slow ? 180.0 : 220.0) * kDeg / factor, 1e-12) << i;
            EXPECT_NEAR(inp.max_acceleration[i], 600.0 * kDeg / factor, 1e-12) << i;
            EXPECT_NEAR(inp.max_jerk[i], 6000.0 * kDeg / factor, 1e-12) << i;
        }
    }
    RuckigTrajectorySmoothing defaults(robot, ruckig_config());
    // Literal figures, so that a mistake shared by kDeg and the formula above would still show:
    // 180 / 2 = 90 deg/s is 1.5707963 rad/s, and 220 / 2 = 110 deg/s is 1.9198622 rad/s.
    EXPECT_NEAR(defaults.input().max_velocity[0], 1.5707963, 1e-7);
    EXPECT_NEAR(defaults.input().max_velocity[2], 1.9198622, 1e-7);
    EXPECT_NEAR(defaults.input().max_acceleration[5], 5.2359878, 1e-7);
    EXPECT_NEAR(defaults.input().max_jerk[13], 52.359878, 1e-6);
    EXPECT_EQ(defaults.arm_dof(), 14);
    EXPECT_DOUBLE_EQ(defaults.dt(), 0.01);
}

TEST_F(RuckigSmoothingTest, TheFirstCycleFromRestRampsTheJerk) {
    // One joint moving far: it leads, starting at the full jerk j, so after dt it has moved
    // j dt^3 / 6 at velocity j dt^2 / 2 (8.7266463e-6 rad and 0.0026179939 rad/s by default).
    for (double factor : {2.0, 1.0}) {
        // Built inside the loop because a smoother that has already run would start its next call
        // with the velocity it last reached.
        RuckigTrajectorySmoothing smoother(robot, ruckig_config(0.01, factor));
        Eigen::MatrixXd waypoints = Eigen::MatrixXd::Zero(2, 14);
        waypoints(1, 3) = 1.0;
        const auto result = smoother.process_trajectory(waypoints);
        const double jerk = 6000.0 * kDeg / factor;
        ASSERT_EQ(result.positions.rows(), 1);
        // With dt = 0.01, 1e-6 is dt^3 and 1e-4 is dt^2. Factor 1 doubles the jerk to 104.72
        // rad/s^3, and with it both results: 1.7453e-5 rad and 0.0052360 rad/s.
        EXPECT_NEAR(result.positions(0, 3), jerk * 1e-6 / 6.0, 1e-15);
        EXPECT_NEAR(result.velocities(0, 3), jerk * 1e-4 / 2.0, 1e-13);
        if (factor == 2.0) {
            EXPECT_NEAR(result.positions(0, 3), 8.7266463e-6, 1e-13);
            EXPECT_NEAR(result.velocities(0, 3), 0.0026179939, 1e-10);
        }
    }
    // Any start from rest stays within those bounds on every joint.
    RuckigTrajectorySmoothing smoother(robot, ruckig_config());
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 2, 7);
    const auto result = smoother.process_trajectory(waypoints);
    const double jerk = 6000.0 * kDeg / 2.0;
    // An upper bound, not an equality: no joint can gain more in one cycle than full jerk gives,
    // but a joint may use less. The 1e-9 is room for rounding.
    EXPECT_LE((result.positions.row(0) - waypoints.row(0)).cwiseAbs().maxCoeff(), jerk * 1e-6 / 6.0 * (1 + 1e-9));
    EXPECT_LE(result.velocities.row(0).cwiseAbs().maxCoeff(), jerk * 1e-4 / 2.0 * (1 + 1e-9));
}

TEST_F(RuckigSmoothingTest, EveryRowFollowsFromItsWaypointAndTheCarriedStateWithinTheLimits) {
    // Reference: a fresh generator per row, started at the waypoint with the velocity and
    // acceleration the previous row reached.
    RuckigTrajectorySmoothing smoother(robot, ruckig_config());
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 40, 11);
    const auto result = smoother.process_trajectory(waypoints);
    ASSERT_EQ(result.positions.rows(), 39);
    ASSERT_EQ(result.velocities.rows(), 39);
    ASSERT_EQ(result.positions.cols(), 14);

    const auto& limits = smoother.input();
    // A copy taken after the run, so it holds the velocity and acceleration of the last row. Both
    // are zeroed to put the reference back at the rest the smoother started from.
    otg::InputParameter inp = limits;
    inp.current_velocity.setZero();
    inp.current_acceleration.setZero();
    for (Eigen::Index k = 1; k < waypoints.rows(); ++k) {
        otg::TrajectoryGenerator generator(14, 0.01);
        otg::OutputParameter out(14);
        // The position starts again at the waypoint, not at the point the previous cycle reached;
        // only velocity and acceleration carry over.
        inp.current_position = waypoints.row(k - 1).transpose();
        inp.target_position = waypoints.row(k).transpose();
        // Error results are negative, such as the -100 checked further down, so zero and above
        // means the step was computed.
        ASSERT_GE(static_cast<int>(generator.update(inp, out)), 0);
        EXPECT_LT((result.positions.row(k - 1).transpose() - out.new_position).cwiseAbs().maxCoeff(), 1e-12) << k;
        EXPECT_LT((result.velocities.row(k - 1).transpose() - out.new_velocity).cwiseAbs().maxCoeff(), 1e-12) << k;
        // Without this carry each reference row after the first would start from rest and no
        // longer match the smoother.
        inp.current_velocity = out.new_velocity;
        inp.current_acceleration = out.new_acceleration;

        for (int i = 0; i < 14; ++i) {
            EXPECT_LE(std::abs(result.velocities(k - 1, i)), limits.max_velocity[i] * (1 + 1e-9)) << k << " " << i;
            // Read from the reference generator, whose position and velocity have just been
            // matched to the smoother's row.
            EXPECT_LE(std::abs(out.new_acceleration[i]), limits.max_acceleration[i] * (1 + 1e-9)) << k << " " << i;
            // One cycle at no more than the velocity limit.
            EXPECT_LE(std::abs(result.positions(k - 1, i) - waypoints(k - 1, i)), limits.max_velocity[i] * 0.01 * (1 + 1e-9));
        }
    }
}

TEST_F(RuckigSmoothingTest, HoldingTheLastWaypointEndsThereAtRest) {
    RuckigTrajectorySmoothing smoother(robot, ruckig_config());
    const Eigen::MatrixXd moves = test_support::random_waypoints(*robot, 5, 3);
    Eigen::MatrixXd waypoints(65, 14);
    waypoints.topRows(5) = moves;
    // Rows 5 to 64 repeat row 4, so the last 60 cycles start and aim at the same point and only
    // the carried velocity and acceleration have to die out. At 0.01 s a cycle that leaves 0.6 s.
    waypoints.bottomRows(60).rowwise() = moves.row(4);
    const auto result = smoother.process_trajectory(waypoints);
    EXPECT_EQ(result.positions.bottomRows(1), moves.row(4));
    EXPECT_EQ(result.velocities.bottomRows(1).cwiseAbs().maxCoeff(), 0.0);

    // A step too small to need more than one cycle lands on its target at once.
    RuckigTrajectorySmoothing fresh(robot, ruckig_config());
    Eigen::MatrixXd tiny = Eigen::MatrixXd::Zero(2, 14);
    tiny.row(0).setConstant(0.3);
    // From rest to rest a jerk-limited move of d takes (32 d / j)^(1/3): with d = 1e-7 and j =
    // 52.36 about 0.0039 s, well inside one 0.01 s cycle.
    tiny.row(1).setConstant(0.3 + 1e-7);
    const auto landed = fresh.process_trajectory(tiny);
    EXPECT_EQ(landed.positions.row(0), tiny.row(1));
    EXPECT_EQ(landed.velocities.row(0).cwiseAbs().maxCoeff(), 0.0);
}

TEST_F(RuckigSmoothingTest, TheStateCarriesOverBetweenCallsButNotBetweenProcessors) {
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 6, 5);
    RuckigTrajectorySmoothing a(robot, ruckig_config());
    RuckigTrajectorySmoothing b(robot, ruckig_config());
    const auto first = a.process_trajectory(waypoints);
    // Exact equality: if the carried state were shared, b would start with the velocity a ended on
    // and its rows would differ.
    EXPECT_EQ(b.process_trajectory(waypoints).positions, first.positions);

    // The second call starts at waypoint 0 with the velocity and acceleration of the last row.
    otg::InputParameter inp = a.input();
    EXPECT_EQ(inp.current_velocity, first.velocities.bottomRows(1).transpose());
    // The reference below still steps by 0.01 s, so the match also shows that control_frequency
    // does not alter the cycle. inp was copied before this call because the call moves the
    // smoother's state on.
    const auto second = a.process_trajectory(waypoints, TrajectoryOptions{.control_frequency = 1000.0});
    otg::TrajectoryGenerator generator(14, 0.01);
    otg::OutputParameter out(14);
    inp.current_position = waypoints.row(0).transpose();
    inp.target_position = waypoints.row(1).transpose();
    ASSERT_GE(static_cast<int>(generator.update(inp, out)), 0);
    EXPECT_LT((second.positions.row(0).transpose() - out.new_position).cwiseAbs().maxCoeff(), 1e-12);
    // Same waypoints, different first row: the carried velocity and acceleration really have an
    // effect.
    EXPECT_GT((second.positions.row(0) - first.positions.row(0)).cwiseAbs().maxCoeff(), 1e-6);
}

TEST_F(RuckigSmoothingTest, GeneratorErrorsRaiseAndLeaveTheStateAsItWas) {
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 4, 9);
    RuckigTrajectorySmoothing smoother(robot, ruckig_config());
    RuckigTrajectorySmoothing reference(robot, ruckig_config());
    smoother.process_trajectory(waypoints);
    // Both smoothers now hold the same state. Only one of them meets the broken waypoints, so the
    // other shows what the state must still be afterwards.
    reference.process_trajectory(waypoints);

    Eigen::MatrixXd broken = waypoints;
    // In row 2, so the step from waypoint 0 to 1 succeeds before the next one fails. The state
    // must therefore be restored after a call that was partly done.
    broken(2, 5) = std::numeric_limits<double>::quiet_NaN();
    try {
        smoother.process_trajectory(broken);
        FAIL() << "a NaN waypoint was smoothed";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Ruckig smoothing failed between waypoints 1 and 2: error code -100 (invalid input)");
    }
    EXPECT_EQ(smoother.input().current_velocity, reference.input().current_velocity);
    EXPECT_EQ(smoother.input().current_acceleration, reference.input().current_acceleration);
    EXPECT_EQ(smoother.process_trajectory(waypoints).positions, reference.process_trajectory(waypoints).positions);

    // Settings the generator cannot run with are reported when processing, not when built.
    for (auto [dt, factor] : {std::pair{0.01, 0.0}, std::pair{0.01, -2.0}, std::pair{0.0, 2.0}, std::pair{-0.01, 2.0}}) {
        // Built outside EXPECT_THROW, so a constructor that threw would fail the test.
        RuckigTrajectorySmoothing bad(robot, ruckig_config(dt, factor));
        EXPECT_THROW(bad.process_trajectory(waypoints), InvalidArgumentError) << dt << " " << factor;
    }
}

TEST(RuckigSmoothingOtherModelTest, AModelWithoutFourteenJointsTakesItsVelocityLimitsFromTheModel) {
    const RobotPtr arm = test_support::load_slider_arm();
    RuckigTrajectorySmoothing smoother(arm, ruckig_config());
    EXPECT_EQ(smoother.arm_dof(), 4);
    // No arm joint names: every velocity limit is the model's, acceleration and jerk the tables'.
    const Eigen::VectorXd model_velocity = get_joint_velocity_limits(*arm);
    for (int i = 0; i < 4; ++i) {
        // The safety factor of 2 divides the model's limits just as it does the tables'.
        EXPECT_DOUBLE_EQ(smoother.input().max_velocity[i], model_velocity(i) / 2.0) << i;
        EXPECT_DOUBLE_EQ(smoother.input().max_acceleration[i], 600.0 * kDeg / 2.0) << i;
        EXPECT_DOUBLE_EQ(smoother.input().max_jerk[i], 6000.0 * kDeg / 2.0) << i;
    }
    Eigen::MatrixXd waypoints = Eigen::MatrixXd::Zero(3, 4);
    waypoints.row(1) << 0.1, -0.1, 0.2, 0.05;
    waypoints.row(2) = waypoints.row(1);
    EXPECT_EQ(smoother.process_trajectory(waypoints).positions.rows(), 2);
    // Waypoint checks come first.
    try {
        smoother.process_trajectory(Eigen::MatrixXd::Zero(1, 4));
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "At least two waypoints are required");
    }
    // A joint the model gives no usable velocity limit is refused by name.
    const RobotPtr unlimited = test_support::load_slider_arm();
    // Index 3 is the last of the four joints, j4 in the message. The waypoints are well formed,
    // and the error is a RuntimeError, unlike the InvalidArgumentError for bad waypoints.
    unlimited->model.velocityLimit(3) = 0.0;
    RuckigTrajectorySmoothing refusing(unlimited, ruckig_config());
    try {
        refusing.process_trajectory(waypoints);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Ruckig smoothing takes the velocity limit of joint j4 from the robot model, which gives 0.0; "
                               "a positive finite limit is needed");
    }
}

TEST(RuckigSmoothingOtherModelTest, SeventeenActiveJointsStayWithinTheirLimitsAndEndAtTheGoal) {
    // The benchmark's manager keeps the torso active: torso_j1..3 first, then the arms.
    MotionManagerOptions options{.robot_type = "quilo-1",
                                 .init_global_ik = false,
                                 .init_local_ik = false,
                                 .init_planner = false,
                                 .init_trajectory_generator = false,
                                 .init_trajectory_smoother = false,
                                 .init_visualizer = false};
    // The torso and the arms are not in this list, so they stay active: 3 + 14 = 17 joints.
    options.joint_regions_to_lock = std::vector<std::string>{"HEAD", "LEFT_HAND", "RIGHT_HAND", "BASE"};
    MotionManager manager(options);
    const RobotPtr robot = manager.pin_robot;
    const std::vector<std::string> names = get_joint_names(*robot);
    ASSERT_EQ(names.size(), 17u);
    ASSERT_EQ(names.front(), "torso_j1");
    RuckigTrajectorySmoothing smoother(robot, ruckig_config());
    const Eigen::VectorXd model_velocity = get_joint_velocity_limits(*robot);
    Eigen::VectorXd limit(17);
    for (int i = 0; i < 17; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i)];
        double expected = model_velocity(i) / 2.0;
        // Chosen by name, because the three torso joints shift the arms and i % 7 no longer fits.
        // The prefix is seven characters long, so substr(7) leaves the joint number: R_arm_j2
        // gives 2 and 90 deg/s, while torso_j1 keeps half its model limit.
        if (name.rfind("L_arm_j", 0) == 0 || name.rfind("R_arm_j", 0) == 0) {
            const int joint = std::stoi(name.substr(7));
            expected = (joint <= 2 ? 180.0 : 220.0) * kDeg / 2.0;
        }
        EXPECT_DOUBLE_EQ(smoother.input().max_velocity[i], expected) << name;
        limit(i) = expected;
    }

    const Eigen::MatrixXd moves = test_support::random_waypoints(*robot, 6, 11);
    Eigen::MatrixXd waypoints(206, 17);
    waypoints.topRows(6) = moves;
    waypoints.bottomRows(200).rowwise() = moves.row(5);
    // The motion runs through the manager, while the limits were read from a separate smoother, so
    // the check below holds only while the manager's own settings are no looser than
    // ruckig_config's defaults.
    const TrajectoryResult result = manager.smooth_trajectory(waypoints, SmoothTrajectoryOptions{.method = "ruckig"});
    ASSERT_EQ(result.positions.rows(), 205);
    for (Eigen::Index r = 0; r < result.positions.rows(); ++r)
        for (int i = 0; i < 17; ++i)
            ASSERT_LE(std::abs(result.velocities(r, i)), limit(i) + 1e-9) << "row " << r << " joint " << names[static_cast<std::size_t>(i)];
    EXPECT_LT((result.positions.bottomRows(1) - moves.row(5)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(result.velocities.bottomRows(1).cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace
}  // namespace tarvelkin
