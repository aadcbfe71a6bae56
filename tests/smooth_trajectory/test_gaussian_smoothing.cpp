// Gaussian smoothing: hand-computed filter values, ends kept at rest, the kernel-width threshold,
// finite-difference velocities and the log lines.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

std::shared_ptr<GaussianTrajectorySmoothingConfig> gaussian_config(double sigma_time, double control_frequency) {
    auto config = std::make_shared<GaussianTrajectorySmoothingConfig>();
    config->sigma_time = sigma_time;
    config->control_frequency = control_frequency;
    return config;
}

// Columns: a ramp, a step, a constant and an impulse, five rows.
Eigen::MatrixXd small_fixture() {
    Eigen::MatrixXd w(5, 4);
    w << 0, 0, 0.3, 0,  //
        1, 0, 0.3, 0,   //
        2, 1, 0.3, 1,   //
        3, 1, 0.3, 0,   //
        4, 1, 0.3, 0;
    return w;
}

class GaussianSmoothingTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_slider_arm();
};

TEST_F(GaussianSmoothingTest, HalfARowKernelMatchesHandComputedValues) {
    // sigma 0.002 s at 250 Hz is exactly half a row: the kernel reaches int(4 * 0.5 + 0.5) = 2 rows
    // each way with weights exp(-2 k^2), normalised.
    GaussianTrajectorySmoothing smoother(robot, gaussian_config(0.002, 250.0));
    ASSERT_DOUBLE_EQ(smoother.sigma_samples(), 0.5);
    const double s = 1.0 + 2.0 * std::exp(-2.0) + 2.0 * std::exp(-8.0);
    const double w0 = 1.0 / s, w1 = std::exp(-2.0) / s, w2 = std::exp(-8.0) / s;

    const Eigen::MatrixXd input = small_fixture();
    const TrajectoryResult result = smoother.process_trajectory(input);
    Eigen::MatrixXd expected(5, 4);
    // Centre row: the filter alone. Ramp: exact; step and impulse: the kernel weights themselves;
    // constant: unchanged. The end corrections reach 3 sigma = 2 rows from each end, so the outer
    // two rows at each end hold the end waypoints (at rest) and the centre row keeps the filter.
    expected << input.row(0), input.row(0), 2, w0 + w1 + w2, 0.3, w0, input.row(4), input.row(4);
    ASSERT_EQ(result.positions.rows(), 5);
    ASSERT_EQ(result.positions.cols(), 4);
    EXPECT_LT((result.positions - expected).cwiseAbs().maxCoeff(), 1e-14) << result.positions;

    // Velocities of the smoothed positions at dt = 1/250 s: forward, central, backward differences.
    const Eigen::MatrixXd& p = expected;
    Eigen::MatrixXd v(5, 4);
    v.row(0) = (p.row(1) - p.row(0)) * 250.0;
    for (int i = 1; i < 4; ++i) v.row(i) = (p.row(i + 1) - p.row(i - 1)) * 125.0;
    v.row(4) = (p.row(4) - p.row(3)) * 250.0;
    ASSERT_TRUE(result.velocities.has_value());
    EXPECT_LT((*result.velocities - v).cwiseAbs().maxCoeff(), 1e-10);

    EXPECT_EQ(result.method, "gaussian");
    EXPECT_EQ(result.keys(), (std::vector<std::string>{"method", "positions", "velocities"}));
    EXPECT_FALSE(result.times || result.accelerations || result.duration);
    EXPECT_EQ(input, small_fixture());  // the input is left as it was
}

TEST_F(GaussianSmoothingTest, EndsAreKeptAtRestAndTheFilterShapesTheRest) {
    // Defaults: sigma 25 rows, kernel radius 100 rows, end corrections within 75 rows of each end.
    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    struct Case {
        const char* what;
        int rows;
    };
    // A 10-row path is what a short interpolation plan gives; the raw filter ends it 4 cm short.
    for (const Case c : {Case{"ramp of 300 rows", 300}, Case{"ramp of 10 rows", 10}, Case{"ramp of 4 rows", 4}}) {
        const int n = c.rows;
        Eigen::MatrixXd ramp(n, 4);
        for (int i = 0; i < n; ++i) ramp.row(i) << 0.01 * i, -0.002 * i, 0.5, 0.001 * i - 0.1;
        const TrajectoryResult result = smoother.process_trajectory(ramp);
        ASSERT_EQ(result.positions.rows(), n) << c.what;
        EXPECT_LT((result.positions.row(0) - ramp.row(0)).cwiseAbs().maxCoeff(), 1e-12) << c.what;
        EXPECT_LT((result.positions.row(n - 1) - ramp.row(n - 1)).cwiseAbs().maxCoeff(), 1e-12) << c.what;
        EXPECT_LT(result.velocities->row(0).cwiseAbs().maxCoeff(), 1e-9) << c.what;
        EXPECT_LT(result.velocities->row(n - 1).cwiseAbs().maxCoeff(), 1e-9) << c.what;
        // A constant joint stays constant, and the motion stays between its ends.
        EXPECT_LT((result.positions.col(2).array() - 0.5).abs().maxCoeff(), 1e-12) << c.what;
        EXPECT_GE(result.positions.col(0).minCoeff(), -1e-12) << c.what;
        EXPECT_LE(result.positions.col(0).maxCoeff(), ramp(n - 1, 0) + 1e-12) << c.what;
    }
    const int n = 300;
    Eigen::MatrixXd ramp(n, 4);
    for (int i = 0; i < n; ++i) ramp.row(i) << 0.01 * i, -0.002 * i, 0.5, 0.001 * i - 0.1;
    const TrajectoryResult result = smoother.process_trajectory(ramp);
    // Farther than 75 rows from both ends the filter alone shapes the path (here it keeps the
    // line, rows 100..199, and bends the rows between toward the ends' rest).
    const Eigen::MatrixXd filtered = numeric::gaussian_filter1d(ramp, 25.0, 0);
    EXPECT_LT((result.positions.middleRows(75, 150) - filtered.middleRows(75, 150)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((result.positions.middleRows(100, 100) - ramp.middleRows(100, 100)).cwiseAbs().maxCoeff(), 1e-12);
    // Inside, the velocity is the ramp's slope per row times 250 Hz.
    EXPECT_NEAR((*result.velocities)(150, 0), 0.01 * 250.0, 1e-9);
    EXPECT_NEAR((*result.velocities)(150, 1), -0.002 * 250.0, 1e-9);
}

TEST_F(GaussianSmoothingTest, AKernelNarrowerThanHalfARowIsSkipped) {
    struct Case {
        double sigma_time;
        double frequency;
        bool smoothed;
    };
    const std::vector<Case> cases = {
        {0.002, 250.0, true},      // exactly 0.5 rows
        {0.001, 250.0, false},     // 0.25 rows
        {0.0019996, 250.0, false}, // just under half a row
        {0.0, 250.0, false},
        {-0.1, 250.0, false},
        {0.1, 4.0, false},         // 0.4 rows at a slow rate
    };
    const Eigen::MatrixXd input = small_fixture();
    for (const auto& c : cases) {
        GaussianTrajectorySmoothing smoother(robot, gaussian_config(c.sigma_time, c.frequency));
        LogCapture log;
        const TrajectoryResult result = smoother.process_trajectory(input);
        const bool warned = log.contains("Sigma too small for smoothing, returning original trajectory");
        const bool completed = log.contains("Gaussian smoothing complete: 5 trajectory points processed");
        EXPECT_EQ(warned, !c.smoothed) << c.sigma_time;
        EXPECT_EQ(completed, c.smoothed) << c.sigma_time;
        EXPECT_EQ(result.positions == input, !c.smoothed) << c.sigma_time;
        if (!c.smoothed) {
            // Finite differences of the waypoints themselves.
            EXPECT_NEAR((*result.velocities)(0, 0), 1.0 * c.frequency, 1e-9);
            EXPECT_DOUBLE_EQ((*result.velocities)(2, 3), 0.0);
            EXPECT_NEAR((*result.velocities)(1, 3), 0.5 * c.frequency, 1e-9);
            EXPECT_DOUBLE_EQ((*result.velocities)(4, 1), 0.0);
            EXPECT_NEAR((*result.velocities)(2, 1), 0.5 * c.frequency, 1e-9);
        }
    }
}

TEST_F(GaussianSmoothingTest, VelocitiesOfTwoAndThreeWaypoints) {
    GaussianTrajectorySmoothing unsmoothed(robot, gaussian_config(0.0, 200.0));
    Eigen::MatrixXd two(2, 4);
    two << 0.1, 0.2, 0.3, 0.4,  //
        0.2, 0.0, 0.3, 0.5;
    const Eigen::RowVectorXd rate = (two.row(1) - two.row(0)) * 200.0;
    const auto r2 = unsmoothed.process_trajectory(two);
    EXPECT_LT((r2.velocities->row(0) - rate).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((r2.velocities->row(1) - rate).cwiseAbs().maxCoeff(), 1e-12);

    Eigen::MatrixXd three(3, 4);
    three << 0, 0, 0, 0,  //
        5, 1, 0, 0,       //
        1, 3, 0, 0;
    const auto r3 = unsmoothed.process_trajectory(three);
    EXPECT_DOUBLE_EQ((*r3.velocities)(1, 0), 1.0 * 100.0);
    EXPECT_DOUBLE_EQ((*r3.velocities)(1, 1), 3.0 * 100.0);

    // Smoothed, two rows still share one velocity row, and equal rows stay still.
    GaussianTrajectorySmoothing smoothed(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const auto s2 = smoothed.process_trajectory(two);
    EXPECT_LT((s2.velocities->row(0) - s2.velocities->row(1)).cwiseAbs().maxCoeff(), 1e-12);
    const Eigen::MatrixXd still = Eigen::MatrixXd::Constant(40, 4, 0.7);
    const auto s_still = smoothed.process_trajectory(still);
    EXPECT_LT((s_still.positions - still).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT(s_still.velocities->cwiseAbs().maxCoeff(), 1e-9);
}

TEST_F(GaussianSmoothingTest, LogLinesCarryTheKernel) {
    LogCapture log;
    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    smoother.process_trajectory(small_fixture());
    GaussianTrajectorySmoothing odd(robot, gaussian_config(0.0125, 333.3));
    EXPECT_EQ(log.infos(), (std::vector<std::string>{
                               "Gaussian trajectory smoother initialized: sigma=0.100s (25.0 samples) at 250.0Hz",
                               "Smoothing 5 trajectory points with Gaussian filter",
                               "Smoothing parameters: sigma=0.100s (25.0 samples) at 250.0Hz",
                               "Gaussian smoothing complete: 5 trajectory points processed",
                               "Gaussian trajectory smoother initialized: sigma=0.013s (4.2 samples) at 333.3Hz",
                           }));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(GaussianSmoothingTest, OptionsAndLaterRecordsChangeNothing) {
    auto config = gaussian_config(0.0, 250.0);
    GaussianTrajectorySmoothing smoother(robot, config);
    const auto plain = smoother.process_trajectory(small_fixture());
    config->control_frequency = 10.0;
    smoother.update_config(gaussian_config(1.0, 10.0));
    const auto later = smoother.process_trajectory(small_fixture(), TrajectoryOptions{.control_frequency = 10.0});
    EXPECT_DOUBLE_EQ(smoother.control_frequency(), 250.0);
    EXPECT_EQ(*later.velocities, *plain.velocities);
    EXPECT_EQ(later.positions, plain.positions);
}

TEST_F(GaussianSmoothingTest, BadInputFailsBeforeAnythingIsLogged) {
    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    LogCapture log;
    EXPECT_THROW(smoother.process_trajectory(Eigen::MatrixXd::Zero(1, 4)), InvalidArgumentError);
    EXPECT_THROW(smoother.process_trajectory(Eigen::MatrixXd::Zero(3, 5)), InvalidArgumentError);
    EXPECT_THROW(smoother.process_trajectory(Eigen::VectorXd::Zero(4)), InvalidArgumentError);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(GaussianSmoothingTest, AControlFrequencyThatIsNotPositiveIsRefused) {
    for (double frequency : {0.0, -250.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        GaussianTrajectorySmoothing smoother(robot, gaussian_config(0.1, frequency));  // accepted when built
        LogCapture log;
        try {
            smoother.process_trajectory(small_fixture());
            ADD_FAILURE() << "frequency " << frequency << " was accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Control frequency must be a positive finite number, got ", 0), 0u);
        }
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(GaussianSmoothingTest, NonFiniteWaypointsAreRefusedNamingTheRowAndJoint) {
    const std::vector<std::string> joints = get_joint_names(*robot);
    const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
    // Both the smoothing path and the one that returns the waypoints unchanged (sigma too small).
    for (const double sigma : {0.1, 0.0}) {
        GaussianTrajectorySmoothing smoother(robot, gaussian_config(sigma, 250.0));
        const Eigen::MatrixXd clean = small_fixture();
        for (const double bad : bad_values) {
            for (const auto& [row, col] : {std::pair<Eigen::Index, Eigen::Index>{0, 0}, {3, 2}, {clean.rows() - 1, clean.cols() - 1}}) {
                Eigen::MatrixXd broken = clean;
                broken(row, col) = bad;
                LogCapture log;
                try {
                    smoother.process_trajectory(broken);
                    ADD_FAILURE() << bad << " at " << row << ", " << col << " was smoothed";
                } catch (const InvalidArgumentError& e) {
                    EXPECT_EQ(std::string(e.what()), "Waypoint " + std::to_string(row) + " is not finite: joint " +
                                                         joints[static_cast<std::size_t>(col)] + " is " + py::repr(bad));
                }
                EXPECT_TRUE(log.lines().empty());
            }
        }
        EXPECT_TRUE(smoother.process_trajectory(clean).positions.allFinite());  // still usable afterwards
    }
}

// An absurd rate makes a kernel wider than memory; it is refused before anything is allocated,
// whether or not it is within the filter's own (far larger) bound.
TEST_F(GaussianSmoothingTest, KernelsBeyondTheMemoryBoundAreRefusedAtOnce) {
    for (const double frequency : {1e8, 1e9, 1e300}) {
        GaussianTrajectorySmoothing smoother(robot, gaussian_config(0.1, frequency));
        try {
            smoother.process_trajectory(small_fixture());
            ADD_FAILURE() << frequency;
        } catch (const InvalidArgumentError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("Gaussian kernel too wide: sigma 0.100s (", 0), 0u) << message;
            EXPECT_NE(message.find("more than the 1 GiB (1073741824 bytes) sample arrays may take"), std::string::npos)
                << message;
        }
    }
    // A fast rate within the bound still smooths (sigma 250 rows: every row near the mean).
    GaussianTrajectorySmoothing fast(robot, gaussian_config(0.1, 2500.0));
    const Eigen::MatrixXd smoothed = fast.process_trajectory(small_fixture()).positions;
    EXPECT_NEAR(smoothed(2, 0), 2.0, 1e-9);
}

}  // namespace
}  // namespace tarvelkin
