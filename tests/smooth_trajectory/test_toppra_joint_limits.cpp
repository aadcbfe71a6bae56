// The time-parametrised trajectory keeps the joints' position limits on every sample: plans whose
// waypoints run onto a limit, or to just inside it, and stay there (as the interpolation planner's
// do where its IK holds a joint at a limit) used to be timed along a spline that swung past the
// limit between those waypoints.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

constexpr double kAcc = 10.472;
// Samples per second: a few hundred per waypoint interval of these plans.
constexpr double kDenseRate = 2000.0;
// Positions are evaluated from a cubic per piece: a sample on a limit may be off it by rounding.
constexpr double kRounding = 1e-12;

std::shared_ptr<ToppraTrajectoryConfig> quiet_config() {
    auto config = std::make_shared<ToppraTrajectoryConfig>();
    config->verbose = false;
    return config;
}

// How far the plain spline through the waypoints (as the path was before it was held within the
// limits) passes the limits at its worst, sampled densely; 0 when it keeps them.
double plain_spline_excess(const RobotWrapper& robot, const Eigen::MatrixXd& waypoints) {
    const Eigen::VectorXd ss = Eigen::VectorXd::LinSpaced(waypoints.rows(), 0.0, 1.0);
    const toppra::SplineInterpolator plain(ss, waypoints);
    const Eigen::MatrixXd q = plain.eval(Eigen::VectorXd::LinSpaced(200 * waypoints.rows(), 0.0, 1.0));
    double excess = 0.0;
    for (Eigen::Index j = 0; j < q.cols(); ++j) {
        excess = std::max(excess, q.col(j).maxCoeff() - robot.model.upperPositionLimit[j]);
        excess = std::max(excess, robot.model.lowerPositionLimit[j] - q.col(j).minCoeff());
    }
    return excess;
}

// The processor's trajectory, sampled densely: every position within the position limits, every
// velocity and acceleration within theirs, and the goal reached.
void expect_within_limits(const RobotWrapper& robot, const TrajectoryResult& r, const Eigen::MatrixXd& waypoints) {
    const Eigen::MatrixXd& q = r.positions;
    ASSERT_GT(q.rows(), 2);
    for (Eigen::Index k = 0; k < q.rows(); ++k)
        for (Eigen::Index j = 0; j < q.cols(); ++j) {
            ASSERT_LE(q(k, j), robot.model.upperPositionLimit[j] + kRounding) << "sample " << k << " joint " << j;
            ASSERT_GE(q(k, j), robot.model.lowerPositionLimit[j] - kRounding) << "sample " << k << " joint " << j;
            ASSERT_LE(std::abs(r.velocities(k, j)), robot.model.velocityLimit[j] * (1 + 1e-3)) << "sample " << k;
            ASSERT_LE(std::abs(r.accelerations(k, j)), kAcc * (1 + 1e-3)) << "sample " << k;
        }
    EXPECT_LT((q.bottomRows(1) - waypoints.bottomRows(1)).cwiseAbs().maxCoeff(), 1e-12);
}

// Waypoints from `start` along a smooth-step to `aim`, each joint clipped to `clip` (rows of
// lower and upper clips): the joints aimed past their clip reach it before the end and stay there.
Eigen::MatrixXd clipped_move(const Eigen::VectorXd& start, const Eigen::VectorXd& aim, const Eigen::VectorXd& low,
                             const Eigen::VectorXd& high, int rows) {
    Eigen::MatrixXd w(rows, start.size());
    for (int k = 0; k < rows; ++k) {
        const double t = k / double(rows - 1), blend = t * t * (3 - 2 * t);
        w.row(k) = (start + blend * (aim - start)).cwiseMax(low).cwiseMin(high).transpose();
    }
    return w;
}

TEST(ToppraJointLimits, MovesRunningOntoOrNextToALimitKeepItOnEverySample) {
    const RobotPtr& arms = test_support::quilo1_arms();
    const Eigen::VectorXd lower = arms->model.lowerPositionLimit, upper = arms->model.upperPositionLimit;
    TOPPRATrajectoryGenerator generator(arms, quiet_config());
    struct Case {
        const char* what;
        std::vector<int> joints;  // aimed past a limit
        bool upper;
        double inset;  // the clip this far inside the limit
        int rows;
    };
    const std::vector<Case> cases = {
        {"elbow onto its upper limit", {3}, true, 0.0, 19},
        {"elbow to 1e-4 inside its upper limit", {3}, true, 1e-4, 19},
        {"shoulder and wrist onto their lower limits", {0, 5}, false, 0.0, 25},
        {"both arms' wrists to 1e-6 inside their lower limits", {5, 12}, false, 1e-6, 31},
        {"three joints onto their upper limits, short plan", {1, 8, 10}, true, 0.0, 7},
    };
    bool some_plain_spline_passes = false;
    for (const Case& c : cases)
        for (const unsigned seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            const Eigen::MatrixXd draws = test_support::random_waypoints(*arms, 2, seed);
            const Eigen::VectorXd start = draws.row(0).transpose();
            Eigen::VectorXd aim = draws.row(1).transpose(), low = lower, high = upper;
            for (const int j : c.joints) {
                const double range = upper[j] - lower[j];
                aim[j] = c.upper ? upper[j] + 0.3 * range : lower[j] - 0.3 * range;
                (c.upper ? high[j] : low[j]) += c.upper ? -c.inset : c.inset;
            }
            const Eigen::MatrixXd w = clipped_move(start, aim, low, high, c.rows);
            some_plain_spline_passes = some_plain_spline_passes || plain_spline_excess(*arms, w) > 1e-6;
            expect_within_limits(*arms, generator.process_trajectory(w, kDenseRate), w);
        }
    EXPECT_TRUE(some_plain_spline_passes) << "no case swings past a limit along the plain spline";
}


}  // namespace
}  // namespace tarvelkin
