// Time-optimal parametrisation: result keys and sample grid, closed-form durations of straight
// moves, limits and rest checked on every sample, the duration override and failures.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

constexpr double kAcc = 10.472;  // the default acceleration limit of every joint

std::shared_ptr<ToppraTrajectoryConfig> toppra_config(std::optional<double> duration = std::nullopt, double acc = kAcc) {
    auto config = std::make_shared<ToppraTrajectoryConfig>();
    config->duration = duration;
    config->joint_acc_limits = acc;
    config->verbose = false;
    return config;
}

Eigen::MatrixXd straight_move(const Eigen::RowVectorXd& from, const Eigen::RowVectorXd& to) {
    Eigen::MatrixXd w(2, from.size());
    w.row(0) = from;
    w.row(1) = to;
    return w;
}

// Every sample within the limits (up to the parametrisation's own relative tolerance), at rest
// and on the first and last waypoint at the ends, velocities matching the positions' differences.
void expect_valid_trajectory(const TrajectoryResult& r, const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vel_limits,
                             const Eigen::VectorXd& acc_limits) {
    const Eigen::MatrixXd& q = r.positions;
    const Eigen::MatrixXd& qd = r.velocities;
    const Eigen::MatrixXd& qdd = r.accelerations;
    const Eigen::Index n = q.rows();
    ASSERT_GE(n, 3);
    for (Eigen::Index k = 0; k < n; ++k) {
        for (Eigen::Index i = 0; i < q.cols(); ++i) {
            ASSERT_LE(std::abs(qd(k, i)), vel_limits[i] * (1 + 1e-3)) << "sample " << k << " joint " << i;
            ASSERT_LE(std::abs(qdd(k, i)), acc_limits[i] * (1 + 1e-3)) << "sample " << k << " joint " << i;
        }
    }
    EXPECT_LT(qd.row(0).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT(qd.row(n - 1).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((q.row(0) - waypoints.row(0)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((q.row(n - 1) - waypoints.bottomRows(1)).cwiseAbs().maxCoeff(), 1e-12);
    const Eigen::VectorXd& ts = r.times;
    for (Eigen::Index k = 1; k + 1 < n; ++k) {
        const Eigen::RowVectorXd difference = (q.row(k + 1) - q.row(k - 1)) / (ts[k + 1] - ts[k - 1]);
        // Central differences are off by at most the acceleration limit times the step.
        ASSERT_LT((difference - qd.row(k)).cwiseAbs().maxCoeff(), acc_limits.maxCoeff() * (ts[k + 1] - ts[k - 1]))
            << "sample " << k;
    }
}

class ToppraTrajectoryTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_slider_arm();  // velocity limits 2, 3, 3, 0.5
    Eigen::VectorXd vel_limits() const { return robot->model.velocityLimit; }
    Eigen::VectorXd acc_limits() const { return Eigen::VectorXd::Constant(4, kAcc); }
};

TEST_F(ToppraTrajectoryTest, ResultKeysShapesAndSampleGrid) {
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    EXPECT_EQ(generator.joint_vel_limits(), vel_limits());
    EXPECT_EQ(generator.joint_acc_limits(), acc_limits());
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 5, 21);
    const TrajectoryResult r = generator.process_trajectory(waypoints);
    EXPECT_EQ(r.method, TrajectoryMethod::toppra);
    EXPECT_EQ(r.method_name(), "toppra");
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"method", "ts", "qs", "qds", "qdds", "duration", "positions", "velocities",
                                                  "accelerations", "times"}));
    const double T = *r.duration;
    const auto n = static_cast<Eigen::Index>(std::floor(T * 100.0));
    ASSERT_EQ(r.ts().size(), n);
    EXPECT_EQ(r.qs().rows(), n);
    EXPECT_EQ(r.qs().cols(), 4);
    EXPECT_EQ(r.qds().rows(), n);
    EXPECT_EQ(r.qdds().rows(), n);
    EXPECT_EQ(&r.qs(), &r.positions);
    EXPECT_EQ(r.ts()[0], 0.0);
    EXPECT_EQ(r.ts()[n - 1], T);
    for (Eigen::Index k = 1; k < n; ++k) EXPECT_NEAR(r.ts()[k] - r.ts()[k - 1], T / static_cast<double>(n - 1), 1e-12);

    // Another rate by option or by argument; other options change nothing.
    const TrajectoryResult fast = generator.process_trajectory(waypoints, TrajectoryOptions{.control_frequency = 250.0});
    EXPECT_EQ(fast.ts().size(), static_cast<Eigen::Index>(std::floor(T * 250.0)));
    EXPECT_EQ(*fast.duration, T);
    EXPECT_EQ(generator.process_trajectory(waypoints, 37.3).ts().size(), static_cast<Eigen::Index>(std::floor(T * 37.3)));
    expect_valid_trajectory(fast, waypoints, vel_limits(), acc_limits());
}

TEST_F(ToppraTrajectoryTest, StraightMovesTakeTheirClosedFormTime) {
    // A straight move is a line in s, so the joints' limits become limits on sdot and sddot:
    // sdot <= min v_i / |d_i| =: V, sddot <= min a / |d_i| =: A; the fastest time over unit
    // length is 1/V + V/A when V^2/A < 1 (cruise), else 2 sqrt(1/A).
    struct Case {
        const char* what;
        Eigen::RowVector4d delta;
        double optimal;
    };
    const std::vector<Case> cases = {
        {"j1 far, cruising", {1.0, 0, 0, 0}, 1.0 / 2.0 + 2.0 / kAcc},
        {"j1 near, no cruise", {0.2, 0, 0, 0}, 2.0 * std::sqrt(0.2 / kAcc)},
        {"slider at 0.5 m/s", {0, 0, 0, 0.6}, 0.6 / 0.5 + 0.5 / kAcc},
        {"j1 and j2 together, j2 leads", {0.5, -1.2, 0, 0}, 1.0 / 2.5 + 2.5 / (kAcc / 1.2)},
        {"j1 by 1e-4 rad", {1e-4, 0, 0, 0}, 2.0 * std::sqrt(1e-4 / kAcc)},
        {"j2 by 3e-5 rad", {0, 3e-5, 0, 0}, 2.0 * std::sqrt(3e-5 / kAcc)},
        {"j1 and slider by 1e-7", {1e-7, 0, 0, -1e-7}, 2.0 * std::sqrt(1e-7 / kAcc)},
    };
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    const Eigen::RowVector4d start(-0.3, 0.2, 0.1, 0.0);
    for (const auto& c : cases) {
        const Eigen::MatrixXd waypoints = straight_move(start, start + c.delta);
        // Some 200 samples or more over the move, however short.
        const TrajectoryResult r = generator.process_trajectory(waypoints, std::max(1000.0, 200.0 / c.optimal));
        // Never faster than the optimum, and close to it.
        EXPECT_GE(*r.duration, c.optimal * (1 - 1e-4)) << c.what;
        EXPECT_LE(*r.duration, c.optimal * (1 + 1e-3)) << c.what;
        expect_valid_trajectory(r, waypoints, vel_limits(), acc_limits());
        // The joint that does not move stays where it is.
        EXPECT_LT((r.positions.col(2).array() - start[2]).abs().maxCoeff(), 1e-12) << c.what;
    }
}

TEST_F(ToppraTrajectoryTest, QuiloArmsStayWithinTheirLimitsOnEverySample) {
    const RobotPtr& arms = test_support::quilo1_arms();
    TOPPRATrajectoryGenerator generator(arms, toppra_config());
    for (unsigned seed : {1u, 2u, 3u}) {
        const Eigen::MatrixXd waypoints = test_support::random_waypoints(*arms, 8, seed);
        const TrajectoryResult r = generator.process_trajectory(waypoints, 250.0);
        expect_valid_trajectory(r, waypoints, arms->model.velocityLimit, Eigen::VectorXd::Constant(14, kAcc));
    }
}

TEST_F(ToppraTrajectoryTest, AConfiguredDurationIsMetWithinTheLimits) {
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 4, 5);
    const double fastest = *TOPPRATrajectoryGenerator(robot, toppra_config()).process_trajectory(waypoints).duration;

    const double wanted = 2.0 * fastest + 0.37;
    TOPPRATrajectoryGenerator slowed(robot, toppra_config(wanted));
    ASSERT_EQ(slowed.duration(), std::optional<double>(wanted));
    const TrajectoryResult r = slowed.process_trajectory(waypoints);
    EXPECT_NEAR(*r.duration, wanted, 1e-9 * wanted);
    EXPECT_EQ(r.ts()[r.ts().size() - 1], *r.duration);
    expect_valid_trajectory(r, waypoints, vel_limits(), acc_limits());
    // Slower everywhere than the fastest timing allows.
    EXPECT_LT(r.velocities.cwiseAbs().maxCoeff(), 0.6 * vel_limits().maxCoeff());

    // At or below the fastest duration (0 included) the fixed-duration timing is the fastest one.
    for (double d : {0.0, 0.5 * fastest}) {
        const TrajectoryResult q = TOPPRATrajectoryGenerator(robot, toppra_config(d)).process_trajectory(waypoints);
        EXPECT_NEAR(*q.duration, fastest, 1e-9) << d;
    }

    // A later record does not change a built generator.
    slowed.update_config(toppra_config());
    EXPECT_NEAR(*slowed.process_trajectory(waypoints).duration, wanted, 1e-9 * wanted);
}

// A moving trajectory keeps its start and its goal whatever the rate: below two samples per
// duration there are exactly two, at 0 and at T, the last on the last waypoint at rest.
TEST_F(ToppraTrajectoryTest, ShortMovesStillEndOnTheirGoal) {
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    struct Case {
        const char* what;
        double distance;   // of joint 1, radians
        double rate;       // Hz, or 0 for "just below one sample per duration"
    };
    const std::vector<Case> cases = {
        {"1e-3 rad at 100 Hz (T about 0.02 s)", 1e-3, 100.0},
        {"1e-5 rad at 100 Hz (T under 10 ms)", 1e-5, 100.0},
        {"1e-9 rad at 100 Hz", 1e-9, 100.0},
        {"0.8 rad just below one sample", 0.8, 0.0},
        {"0.8 rad between one and two samples", 0.8, -1.0},
    };
    for (const Case& c : cases) {
        const Eigen::RowVector4d start(0.1, -0.2, 0.3, 0.0);
        const Eigen::MatrixXd waypoints = straight_move(start, start + Eigen::RowVector4d(c.distance, 0, 0, 0));
        const double T = *generator.process_trajectory(waypoints, 1000.0).duration;
        ASSERT_GT(T, 0.0) << c.what;
        const double rate = c.rate > 0.0 ? c.rate : (c.rate == 0.0 ? 0.9 / T : 1.5 / T);
        const TrajectoryResult r = generator.process_trajectory(waypoints, rate);
        ASSERT_LT(T * rate, 2.0) << c.what;
        ASSERT_EQ(r.ts().size(), 2) << c.what;
        EXPECT_EQ(r.ts()[0], 0.0) << c.what;
        EXPECT_EQ(r.ts()[1], T) << c.what;
        EXPECT_EQ(*r.duration, T) << c.what;
        EXPECT_EQ(r.positions.row(0), waypoints.row(0)) << c.what;
        EXPECT_EQ(r.positions.row(1), waypoints.row(1)) << c.what;
        EXPECT_EQ(r.velocities.cwiseAbs().maxCoeff(), 0.0) << c.what;
    }

    // From two samples per duration on, the truncated count of the rate holds.
    const Eigen::MatrixXd waypoints = straight_move(Eigen::RowVector4d(0, 0, 0, 0), Eigen::RowVector4d(0.8, 0, 0, 0));
    const double T = *generator.process_trajectory(waypoints).duration;
    const TrajectoryResult two = generator.process_trajectory(waypoints, 2.0 / T * (1 + 1e-12));
    ASSERT_EQ(two.ts().size(), 2);
    EXPECT_EQ(two.ts()[1], T);
    EXPECT_EQ(generator.process_trajectory(waypoints, 3.5 / T).ts().size(), 3);

    // Standing still: next to no time, and no sample off the waypoint.
    const Eigen::MatrixXd still = straight_move(Eigen::RowVector4d(0.2, 0, 0, 0), Eigen::RowVector4d(0.2, 0, 0, 0));
    const TrajectoryResult rest = generator.process_trajectory(still);
    EXPECT_EQ(rest.ts().size(), *rest.duration > 0.0 ? 2 : 0);
    for (Eigen::Index k = 0; k < rest.positions.rows(); ++k) EXPECT_EQ(rest.positions.row(k), still.row(0));
}

TEST_F(ToppraTrajectoryTest, InfeasibleLimitsFailToParameterize) {
    const Eigen::MatrixXd waypoints = straight_move(Eigen::RowVector4d(0, 0, 0, 0), Eigen::RowVector4d(0.5, 0.1, 0, 0));
    auto expect_failure = [&](TOPPRATrajectoryGenerator& generator, const char* what) {
        try {
            generator.process_trajectory(waypoints);
            ADD_FAILURE() << what << ": parametrised";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Fail to parameterize path") << what;
        }
    };
    TOPPRATrajectoryGenerator no_acceleration(robot, toppra_config(std::nullopt, 0.0));
    expect_failure(no_acceleration, "zero acceleration limit");
    TOPPRATrajectoryGenerator no_acceleration_fixed(robot, toppra_config(2.0, 0.0));
    expect_failure(no_acceleration_fixed, "zero acceleration limit, fixed duration");

    robot->model.velocityLimit[1] = 0.0;  // j2 has to move
    TOPPRATrajectoryGenerator stuck(robot, toppra_config());
    expect_failure(stuck, "zero velocity limit on a moving joint");

    robot->model.velocityLimit[1] = 3.0;
    robot->model.velocityLimit[3] = 0.0;  // the slider does not move: no obstacle
    TOPPRATrajectoryGenerator still_slider(robot, toppra_config());
    EXPECT_NO_THROW(still_slider.process_trajectory(waypoints));
}

TEST_F(ToppraTrajectoryTest, BadArgumentsAreRefused) {
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*robot, 3, 8);
    for (double f : {0.0, -100.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(generator.process_trajectory(waypoints, f), InvalidArgumentError) << f;
    }
    // Waypoint checks come before everything else.
    try {
        generator.process_trajectory(Eigen::MatrixXd::Zero(3, 14));
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Waypoints have 14 DOF, expected 4");
    }
    // Non-finite waypoints are refused by the path itself.
    Eigen::MatrixXd broken = waypoints;
    broken(1, 2) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(generator.process_trajectory(broken), InvalidArgumentError);
    // So is a negative acceleration limit.
    TOPPRATrajectoryGenerator negative(robot, toppra_config(std::nullopt, -1.0));
    EXPECT_THROW(negative.process_trajectory(waypoints), InvalidArgumentError);
}

// A rate that would make more samples than memory holds is refused once the duration is known,
// before a single sample is made; the bound is on the bytes of the four arrays.
TEST_F(ToppraTrajectoryTest, SampleArraysBeyondTheMemoryBoundAreRefusedAtOnce) {
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    const Eigen::MatrixXd waypoints = straight_move(Eigen::RowVectorXd::Zero(4), Eigen::RowVectorXd::Constant(4, 0.2));
    const double T = *generator.process_trajectory(waypoints).duration;
    ASSERT_GT(T, 0.1);
    for (double f : {1e9, 1e300, std::numeric_limits<double>::max()}) {
        try {
            generator.process_trajectory(waypoints, f);
            ADD_FAILURE() << f;
        } catch (const InvalidArgumentError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("Too many trajectory samples: duration ", 0), 0u) << message;
            EXPECT_NE(message.find("more than the 1 GiB (1073741824 bytes) sample arrays may take"), std::string::npos)
                << message;
        }
    }
    // The largest count the bound admits (16 values a sample keep the arithmetic exact).
    const double values = 16.0;
    const double largest = kMaxSampleArrayBytes / (values * 8.0);
    EXPECT_NO_THROW(check_sample_array_size(largest, values, "x"));
    EXPECT_THROW(check_sample_array_size(std::nextafter(largest, 1e300), values, "x"), InvalidArgumentError);
    EXPECT_THROW(check_sample_array_size(std::numeric_limits<double>::quiet_NaN(), values, "x"), InvalidArgumentError);
    // A fast rate within the bound still gives its full grid.
    const TrajectoryResult fine = generator.process_trajectory(waypoints, 1e5);
    EXPECT_EQ(fine.ts().size(), static_cast<Eigen::Index>(std::floor(T * 1e5)));
}

// A joint sent far out and back cannot move in less than its travel at its velocity limit; when
// that alone needs more samples than the bound allows, the move is refused before the path is
// built, naming the joint that sets the bound (the parametrisation of such a path costs seconds to
// minutes and gigabytes before its duration is known).
TEST_F(ToppraTrajectoryTest, MovesTooLongForTheSampleBoundAtTheirVelocityLimitsAreRefusedBeforeTiming) {
    TOPPRATrajectoryGenerator generator(robot, toppra_config());
    for (double far : {1e5, 1e7}) {
        Eigen::MatrixXd waypoints = Eigen::MatrixXd::Zero(3, 4);
        waypoints(1, 3) = far;  // the slider, 0.5 m/s: at least 4 * far s out and back
        try {
            generator.process_trajectory(waypoints, 100.0);
            ADD_FAILURE() << far;
        } catch (const InvalidArgumentError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("Too many trajectory samples: duration at least ", 0), 0u) << message;
            EXPECT_NE(message.find("(joint j4 at its velocity limit 0.5 rad/s) at 100.0 Hz: "), std::string::npos) << message;
            EXPECT_NE(message.find("more than the 1 GiB (1073741824 bytes) sample arrays may take"), std::string::npos)
                << message;
        }
    }
    // The same travel at a rate whose samples fit is timed as before, no faster than the bound.
    Eigen::MatrixXd waypoints = Eigen::MatrixXd::Zero(3, 4);
    waypoints(1, 3) = 100.0;
    const TrajectoryResult timed = generator.process_trajectory(waypoints, 10.0);
    EXPECT_GE(*timed.duration, 400.0 * (1 - 1e-6));
    // Waypoints that are not finite keep the path's own refusal.
    waypoints(1, 3) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(
        {
            try {
                generator.process_trajectory(waypoints, 100.0);
            } catch (const InvalidArgumentError& e) {
                EXPECT_EQ(std::string(e.what()).find("Too many"), std::string::npos) << e.what();
                throw;
            }
        },
        InvalidArgumentError);
}

}  // namespace
}  // namespace tarvelkin
