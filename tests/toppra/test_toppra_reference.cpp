// The parametriser on the paths it used to fail, judged against the independent phase-plane
// reference (tests/toppra/reference): twin joints that agree up to rounding, a zig-zag joint
// beside a smooth one, a parabola through a stop and a 14-joint cusp where every joint stops at
// once. Each must get a timing within 0.5 % of the reference optimum that keeps every limit by
// dense sampling, on a result grid of at most 200 points per waypoint interval (the most a planner
// path may take; at least 1,000 points allowed for very short paths).
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/algorithm.hpp"
#include "tarvelkin/toppra/grid_timing.hpp"
#include "tests/toppra/reference/dense_check.hpp"
#include "tests/toppra/reference/path_case.hpp"
#include "tests/toppra/reference/phase_plane_reference.hpp"
#include "tests/toppra/toppra_checks.hpp"

namespace tarvelkin::toppra {
namespace {

constexpr double kArmVelocity = 3.84;        // rad/s, the quilo elbow joints
constexpr double kArmAcceleration = 10.472;  // rad/s^2, the trajectory processor's default
constexpr double kPi = 3.14159265358979323846;

struct Judged {
    double optimum = NAN, duration = NAN;
};

// Times the path as the trajectory processor does (waypoints at k / (N - 1)) and checks it
// against the reference; returns both durations for further checks.
Judged judge(const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax) {
    Judged j;
    const Eigen::VectorXd knots = Eigen::VectorXd::LinSpaced(waypoints.rows(), 0.0, 1.0);
    const reference::Limits limits{vmax, amax};
    const reference::ReferenceOptimum opt = reference::reference_optimum(knots, waypoints, limits);
    EXPECT_TRUE(opt.exists);
    if (!opt.exists) return j;
    j.optimum = opt.duration;
    const TOPPRA alg({JointVelocityConstraint(vmax), JointAccelerationConstraint(amax)},
                     SplineInterpolator(knots, waypoints), Parametrizer::ConstAccel);
    const auto traj = alg.compute_trajectory();
    EXPECT_TRUE(traj.has_value()) << "no timing; the optimum is " << opt.duration << " s";
    if (!traj) return j;
    j.duration = traj->duration();
    EXPECT_NEAR(traj->duration(), opt.duration, 5e-3 * opt.duration);
    const reference::ReferenceSpline path(knots, waypoints);
    const reference::LimitRatios r = reference::dense_limit_ratios(path, traj->gridpoints(), traj->path_velocities(), limits);
    EXPECT_LE(r.velocity, 1.0001);
    EXPECT_LE(r.acceleration, 1.0001);
    const Eigen::Index bound = std::max<Eigen::Index>(1000, 200 * (waypoints.rows() - 1) + 1);
    EXPECT_LE(traj->gridpoints().size(), bound);
    return j;
}

Eigen::VectorXd arm(Eigen::Index dof, double value) { return Eigen::VectorXd::Constant(dof, value); }

Eigen::MatrixXd twin_path(double offset, bool alternating) {
    Eigen::MatrixXd w(5, 2);
    for (int k = 0; k < 5; ++k) {
        w(k, 0) = 0.3 * std::sin(3.0 * k / 4.0);
        w(k, 1) = w(k, 0) + (alternating && k % 2 ? -offset : offset);
    }
    return w;
}

TEST(ToppraAgainstReference, TwinJointsAgreeingUpToRoundingAreTimed) {
    for (const double offset : {-1e-13, 1e-13})
        for (const bool alternating : {false, true}) {
            SCOPED_TRACE(std::to_string(offset) + (alternating ? " alternating" : " constant"));
            const Judged j = judge(twin_path(offset, alternating), arm(2, kArmVelocity), arm(2, kArmAcceleration));
            EXPECT_NEAR(j.optimum, 0.652, 1e-3);
        }
}

TEST(ToppraAgainstReference, TwinJointsUnderNoiseOfRoundingAreTimed) {
    std::mt19937 rng(70101);
    for (int draw = 0; draw < 20; ++draw) {
        SCOPED_TRACE("draw " + std::to_string(draw));
        Eigen::MatrixXd w = twin_path(0, false);
        // each waypoint off by 1e-14 .. 1e-13 either way
        for (int k = 0; k < 5; ++k)
            w(k, 1) += (rng() % 2 ? 1 : -1) * std::uniform_real_distribution<double>(1e-14, 1e-13)(rng);
        judge(w, arm(2, kArmVelocity), arm(2, kArmAcceleration));
    }
}

TEST(ToppraAgainstReference, ZigZagBesideASmoothJointIsTimed) {
    for (int n = 42; n <= 64; ++n) {
        SCOPED_TRACE("N = " + std::to_string(n));
        Eigen::MatrixXd w(n, 2);
        for (int k = 0; k < n; ++k) w(k, 0) = k % 2 ? 0.6 : 0.4, w(k, 1) = 0.3 * std::sin(2 * kPi * k / 41);
        judge(w, arm(2, kArmVelocity), arm(2, kArmAcceleration));
    }
}

Eigen::MatrixXd stopping_path(int n, int dof) {
    Eigen::MatrixXd w(n, dof);
    for (int k = 0; k < n; ++k) {
        const double t = k / double(n - 1) - 0.5;
        for (int j = 0; j < dof; ++j) w(k, j) = 0.1 * j + (j % 2 ? -1 : 1) * (0.5 + 0.1 * j) * t * t;
    }
    return w;
}

TEST(ToppraAgainstReference, ParabolaThroughAStopIsTimedOnASmallGrid) {
    Eigen::MatrixXd w(11, 1);
    for (int k = 0; k < 11; ++k) w(k, 0) = std::pow(k / 10.0 - 0.5, 2);
    // 1/4 down to rest and 1/4 back at a = 1: 2 s
    EXPECT_NEAR(judge(w, arm(1, 100), arm(1, 1)).optimum, 2.0, 1e-5);
    judge(w, arm(1, kArmVelocity), arm(1, kArmAcceleration));
}

TEST(ToppraAgainstReference, FourteenJointCuspIsTimedOnASmallGrid) {
    // s = 1/2 a waypoint (21) and inside an interval (20)
    for (const int n : {20, 21}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        judge(stopping_path(n, 14), arm(14, kArmVelocity), arm(14, kArmAcceleration));
    }
}

// Recorded quilo-1 plans (interpolation planner, RRT-Connect) with the processor's limits.
TEST(ToppraAgainstReference, RecordedPlannerPathsAreTimed) {
    for (const char* file : {"quilo1_interpolation.txt", "quilo1_rrtconnect.txt"})
        for (const reference::PathCase& c : reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/" + file)) {
            SCOPED_TRACE(c.name);
            judge(c.waypoints, c.velocity_limits, c.acceleration_limits);
        }
}

// The recorded plans read back within their limits at every time, not only to the 1e-4 a dense
// check allows: each gridpoint time included, where an interval of a few picoseconds (a stop point
// beside a knot) read an interpolation plan's acceleration 3.6e-8 over its limit, and where several
// stop points a few 1e-12 apart (an arm's joints turning together, each found on its own) left a
// run of such intervals that read one 1.7e-6 over.
TEST(ToppraAgainstReference, RecordedPlannerPathsKeepTheLimitsAtEveryGridpointTime) {
    for (const char* file : {"quilo1_interpolation.txt", "quilo1_rrtconnect.txt", "quilo_rc2_rrtconnect_knot_tie.txt",
                             "quilo1_interpolation_clustered_stop_points.txt"})
        for (const reference::PathCase& c : reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/" + file)) {
            SCOPED_TRACE(c.name);
            const auto traj = time_optimal(c.waypoints, c.velocity_limits, c.acceleration_limits, c.knots());
            ASSERT_TRUE(traj.has_value());
            const Peaks peaks = peak_ratios(*traj, c.velocity_limits, c.acceleration_limits);
            EXPECT_LE(peaks.velocity - 1.0, 1e-9);
            EXPECT_LE(peaks.acceleration - 1.0, 1e-9);
        }
}

// A plan where, at one knot, a joint that barely moves but curves hard ties the speed there to the
// speed at the start of the interval before it: starting that interval at its largest speed
// leaves a single path acceleration, a braking one, whatever the interval's length, so halving it
// saves nothing while a lower start would reach more at the knot (it ended 1.3 % over the optimum).
TEST(ToppraAgainstReference, KnotTyingBothEndsOfAnIntervalIsRefined) {
    const auto cases = reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/quilo_rc2_rrtconnect_knot_tie.txt");
    ASSERT_EQ(cases.size(), 1u);
    judge(cases[0].waypoints, cases[0].velocity_limits, cases[0].acceleration_limits);
}

// An interpolation plan whose first refinement, borne out, reads a loss 1.28 times the tolerance
// while the estimate on the refined grid reads just under it: stopping on the estimate left the
// timing 0.33 % over the optimum. Of two readings of the loss the larger holds, so it refines once
// more: within 0.2 %, what a timing may lose on average.
TEST(ToppraAgainstReference, AnEstimateJustUnderTheToleranceDoesNotOverruleTheLastRefinement) {
    const auto cases =
        reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/quilo_rc1_arm_move_estimate_edge.txt");
    ASSERT_EQ(cases.size(), 1u);
    const Judged j = judge(cases[0].waypoints, cases[0].velocity_limits, cases[0].acceleration_limits);
    EXPECT_LE(j.duration, j.optimum * (1 + 2e-3));
}

// An RRT-Connect plan whose first grid the halving estimate alone calls fine enough (it reads a
// loss under the tolerance) while that grid's timing is 0.38 % over the optimum: an estimate that
// no refinement has borne out must read within the share a refinement aims at, so it refines once.
TEST(ToppraAgainstReference, AnEstimateNoRefinementBoreOutDoesNotStopAFirstGridThatLosesMore) {
    const auto cases =
        reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/quilo1_rrtconnect_first_estimate_low.txt");
    ASSERT_EQ(cases.size(), 1u);
    const Judged j = judge(cases[0].waypoints, cases[0].velocity_limits, cases[0].acceleration_limits);
    EXPECT_LE(j.duration, j.optimum * (1 + 3e-3));
}

// A refinement round solves again only where the grid changed or what it changes reaches: the
// timing a call ends with must be, bit for bit, the one a single solve gives on the grid it ends on
// (recorded plans, whose rounds cut a few stretches, rough walks cut almost everywhere, and a path
// whose stages start their searches from the cap on x: its one velocity-limited joint barely
// moves, so that no bound on x alone holds them below it).
TEST(ToppraAgainstReference, ACallsTimingIsOneSolveOnItsFinalGrid) {
    std::vector<reference::PathCase> cases;
    for (const char* file :
         {"quilo1_interpolation.txt", "quilo1_rrtconnect.txt", "quilo_rc2_rrtconnect_knot_tie.txt"}) {
        const auto read = reference::read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/" + file);
        cases.insert(cases.end(), read.begin(), read.end());
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> step(-0.1, 0.1);
    for (int walk = 0; walk < 3; ++walk) {
        reference::PathCase c;
        c.name = "walk " + std::to_string(walk);
        c.waypoints = Eigen::MatrixXd::Zero(30, 7);
        for (Eigen::Index i = 1; i < 30; ++i)
            for (Eigen::Index j = 0; j < 7; ++j) c.waypoints(i, j) = c.waypoints(i - 1, j) + step(rng);
        c.velocity_limits = arm(7, kArmVelocity), c.acceleration_limits = arm(7, kArmAcceleration);
        cases.push_back(c);
    }
    {
        reference::PathCase c;
        c.name = "cap";
        c.waypoints.resize(20, 2);
        for (Eigen::Index i = 0; i < 20; ++i) {
            c.waypoints(i, 0) = 0.5 * std::sin(0.4 * static_cast<double>(i));
            c.waypoints(i, 1) = 1e-6 * std::sin(1.3 * static_cast<double>(i));
        }
        c.velocity_limits = Eigen::Vector2d(std::numeric_limits<double>::infinity(), kArmVelocity);
        c.acceleration_limits = arm(2, kArmAcceleration);
        cases.push_back(c);
    }
    for (const reference::PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SplineInterpolator path(c.knots(), c.waypoints);
        const TOPPRA algorithm(
            {JointVelocityConstraint(c.velocity_limits), JointAccelerationConstraint(c.acceleration_limits)}, path);
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value());
        Eigen::VectorXd alone;
        ASSERT_TRUE(detail::timing_on_grid(path, c.velocity_limits, c.acceleration_limits, traj->gridpoints(), alone));
        ASSERT_EQ(alone.size(), traj->path_velocities().size());
        EXPECT_EQ((alone - traj->path_velocities()).cwiseAbs().maxCoeff(), 0.0);
    }
}

}  // namespace
}  // namespace tarvelkin::toppra
