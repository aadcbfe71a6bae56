// Gaussian smoothing: hand-computed filter values, ends held at rest, the kernel-width threshold,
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
    // each way with weights exp(-2 k^2), normalised; the path is held at rest for 3 rows each side.
    GaussianTrajectorySmoothing smoother(robot, gaussian_config(0.002, 250.0));
    ASSERT_DOUBLE_EQ(smoother.sigma_samples(), 0.5);
    const double s = 1.0 + 2.0 * std::exp(-2.0) + 2.0 * std::exp(-8.0);
    const double w0 = 1.0 / s, w1 = std::exp(-2.0) / s, w2 = std::exp(-8.0) / s;

    const Eigen::MatrixXd input = small_fixture();
    const TrajectoryResult result = smoother.process_trajectory(input);
    ASSERT_EQ(result.positions.rows(), 5 + 2 * 3);
    ASSERT_EQ(result.positions.cols(), 4);
    const Eigen::MatrixXd& p = result.positions;
    // The outer two rows at each end: the end waypoints.
    for (const int row : {0, 1}) EXPECT_EQ(p.row(row), input.row(0)) << row;
    for (const int row : {9, 10}) EXPECT_EQ(p.row(row), input.row(4)) << row;
    // The plan's centre row (row 5): the filter alone. Ramp: exact; step and impulse: the kernel
    // weights themselves; constant: unchanged.
    Eigen::RowVectorXd centre(4);
    centre << 2, w0 + w1 + w2, 0.3, w0;
    EXPECT_LT((p.row(5) - centre).cwiseAbs().maxCoeff(), 1e-14) << p;
    // The ramp column row by row (the held path is 0 0 0 | 0 1 2 3 4 | 4 4 4): the lead-in row 2
    // reaches the plan's second row with w2; the plan's first row is the plain filter's, which
    // extends the ramp by its nearest value.
    Eigen::VectorXd ramp(11);
    ramp << 0, 0, w2, w1 + 2 * w2, 1 + w2, 2, 3 - w2, 4 - w1 - 2 * w2, 4 - w2, 4, 4;
    EXPECT_LT((p.col(0) - ramp).cwiseAbs().maxCoeff(), 1e-14) << p.col(0).transpose();
    EXPECT_LT((p.col(2).array() - 0.3).abs().maxCoeff(), 1e-15);

    // Velocities at dt = 1/250 s: zero at both ends (forward and backward differences of equal
    // rows), central differences inside.
    ASSERT_TRUE(result.contains("velocities"));
    const Eigen::MatrixXd& v = result.velocities;
    EXPECT_EQ(v.row(0).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(v.row(10).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_NEAR(v(5, 0), (2.0 - 2.0 * w2) * 125.0, 1e-10);
    EXPECT_NEAR(v(2, 0), (w1 + 2 * w2) * 125.0, 1e-10);

    EXPECT_EQ(result.method, TrajectoryMethod::gaussian);
    EXPECT_EQ(result.method_name(), "gaussian");
    EXPECT_EQ(result.keys(), (std::vector<std::string>{"method", "positions", "velocities"}));
    EXPECT_TRUE(result.times.size() == 0 && result.accelerations.size() == 0 && !result.duration);
    EXPECT_EQ(input, small_fixture());  // the input is left as it was
}

TEST_F(GaussianSmoothingTest, EndsAreKeptAtRestAndTheFilterShapesTheRest) {
    // Defaults: sigma 25 rows, kernel radius 100 rows, 101 rows of rest added at each end.
    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const int n = 300, rest = 101;
    Eigen::MatrixXd ramp(n, 4);
    for (int i = 0; i < n; ++i) ramp.row(i) << 0.01 * i, -0.002 * i, 0.5, 0.001 * i - 0.1;
    const TrajectoryResult result = smoother.process_trajectory(ramp);
    ASSERT_EQ(result.positions.rows(), n + 2 * rest);
    const Eigen::MatrixXd& p = result.positions;
    // A constant joint stays constant, and the motion stays between its ends, rising all the way.
    EXPECT_LT((p.col(2).array() - 0.5).abs().maxCoeff(), 1e-12);
    EXPECT_GE(p.col(0).minCoeff(), 0.0);
    EXPECT_LE(p.col(0).maxCoeff(), ramp(n - 1, 0));
    EXPECT_GE((p.col(0).bottomRows(p.rows() - 1) - p.col(0).topRows(p.rows() - 1)).minCoeff(), 0.0);
    // Farther than a kernel radius from both ends of the plan the filter keeps the line.
    EXPECT_LT((p.middleRows(rest + 100, 100) - ramp.middleRows(100, 100)).cwiseAbs().maxCoeff(), 1e-12);
    // There the velocity is the ramp's slope per row times 250 Hz.
    EXPECT_NEAR(result.velocities(rest + 150, 0), 0.01 * 250.0, 1e-9);
    EXPECT_NEAR(result.velocities(rest + 150, 1), -0.002 * 250.0, 1e-9);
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
        // Smoothed: the 5 rows with 3 rows of rest at each end.
        const bool completed = log.contains("Gaussian smoothing complete: 11 trajectory points processed");
        EXPECT_EQ(warned, !c.smoothed) << c.sigma_time;
        EXPECT_EQ(completed, c.smoothed) << c.sigma_time;
        EXPECT_EQ(result.positions.rows() == input.rows() && result.positions == input, !c.smoothed) << c.sigma_time;
        if (!c.smoothed) {
            // Finite differences of the waypoints themselves.
            EXPECT_NEAR(result.velocities(0, 0), 1.0 * c.frequency, 1e-9);
            EXPECT_DOUBLE_EQ(result.velocities(2, 3), 0.0);
            EXPECT_NEAR(result.velocities(1, 3), 0.5 * c.frequency, 1e-9);
            EXPECT_DOUBLE_EQ(result.velocities(4, 1), 0.0);
            EXPECT_NEAR(result.velocities(2, 1), 0.5 * c.frequency, 1e-9);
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
    EXPECT_LT((r2.velocities.row(0) - rate).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((r2.velocities.row(1) - rate).cwiseAbs().maxCoeff(), 1e-12);

    Eigen::MatrixXd three(3, 4);
    three << 0, 0, 0, 0,  //
        5, 1, 0, 0,       //
        1, 3, 0, 0;
    const auto r3 = unsmoothed.process_trajectory(three);
    EXPECT_DOUBLE_EQ(r3.velocities(1, 0), 1.0 * 100.0);
    EXPECT_DOUBLE_EQ(r3.velocities(1, 1), 3.0 * 100.0);

    // Smoothed, equal rows stay still.
    GaussianTrajectorySmoothing smoothed(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const Eigen::MatrixXd still = Eigen::MatrixXd::Constant(40, 4, 0.7);
    const auto s_still = smoothed.process_trajectory(still);
    EXPECT_LT((s_still.positions.array() - 0.7).abs().maxCoeff(), 1e-12);
    EXPECT_LT(s_still.velocities.cwiseAbs().maxCoeff(), 1e-9);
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
                               "Gaussian smoothing complete: 207 trajectory points processed",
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
    EXPECT_EQ(later.velocities, plain.velocities);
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

TEST_F(GaussianSmoothingTest, ASigmaThatIsNaNOrInfiniteIsRefused) {
    for (double sigma : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        GaussianTrajectorySmoothing smoother(robot, gaussian_config(sigma, 250.0));  // accepted when built
        LogCapture log;
        try {
            smoother.process_trajectory(small_fixture());
            ADD_FAILURE() << "sigma " << sigma << " was accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Sigma must be a finite number of seconds, got " + py::repr(sigma));
        }
        EXPECT_TRUE(log.lines().empty());
    }
    // Below zero, -inf too, is too narrow: the waypoints come back unchanged.
    GaussianTrajectorySmoothing narrow(robot, gaussian_config(-std::numeric_limits<double>::infinity(), 250.0));
    EXPECT_EQ(narrow.process_trajectory(small_fixture()).positions, small_fixture());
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
    // A fast rate within the bound still smooths (sigma 250 rows: the plan's rows near its mean,
    // after 1001 rows of rest).
    GaussianTrajectorySmoothing fast(robot, gaussian_config(0.1, 2500.0));
    const Eigen::MatrixXd smoothed = fast.process_trajectory(small_fixture()).positions;
    EXPECT_NEAR(smoothed(1001 + 2, 0), 2.0, 1e-9);
}

}  // namespace
}  // namespace tarvelkin
