#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/algorithm.hpp"
#include "tests/toppra/toppra_checks.hpp"

namespace tarvelkin::toppra {
namespace {

TEST(Toppra, SingleJointRestToRestTakesTheBangBangTime) {
    struct Case {
        double distance, vmax, amax, expected;
    };
    const Case cases[] = {
        {1.0, 100.0, 2.0, 2 * std::sqrt(1.0 / 2.0)},       // acceleration-limited
        {0.3, 100.0, 10.472, 2 * std::sqrt(0.3 / 10.472)},
        {2.0, 0.5, 2.0, 2.0 / 0.5 + 0.5 / 2.0},            // reaches the velocity limit
        {-1.5, 1.0, 4.0, 1.5 / 1.0 + 1.0 / 4.0},           // moving backwards
    };
    for (const Case& c : cases) {
        Eigen::MatrixXd w(2, 1);
        w << 0.4, 0.4 + c.distance;
        const auto traj = time_optimal(w, Eigen::VectorXd::Constant(1, c.vmax), Eigen::VectorXd::Constant(1, c.amax));
        ASSERT_TRUE(traj.has_value());
        EXPECT_NEAR(traj->duration(), c.expected, 0.01 * c.expected) << "distance " << c.distance;
        EXPECT_GE(traj->duration(), c.expected * (1 - 1e-6));  // nothing beats the optimum
    }
    // Three waypoints unevenly spread along the same line: the spline is a monotone parabola in
    // s, the joint-space motion the same, so the optimal time is too.
    Eigen::MatrixXd w(3, 1);
    w << 0.0, 0.35, 1.0;
    const auto traj = time_optimal(w, Eigen::VectorXd::Constant(1, 100.0), Eigen::VectorXd::Constant(1, 2.0));
    ASSERT_TRUE(traj.has_value());
    EXPECT_NEAR(traj->duration(), 2 * std::sqrt(0.5), 0.01 * 2 * std::sqrt(0.5));
}

TEST(Toppra, MovesOfAnyLengthAndLimitsOfAnyScaleTakeTheirOptimalTime) {
    struct Case {
        const char* what;
        double distance;       // along the move's direction
        double limit_scale;    // both limits multiplied by it
        bool all_joints;       // a 14-joint direction, else joint 3 alone
    };
    const Case cases[] = {
        {"1e-9 rad, one joint", 1e-9, 1.0, false},
        {"1e-7 rad, one joint", 1e-7, 1.0, false},
        {"3e-5 rad, one joint", 3e-5, 1.0, false},
        {"1e-4 rad, one joint", 1e-4, 1.0, false},
        {"1e-3 rad, one joint", 1e-3, 1.0, false},
        {"1e-9 rad, all joints", 1e-9, 1.0, true},
        {"3e-5 rad, all joints", 3e-5, 1.0, true},
        {"7.5e-4 rad, all joints", 7.5e-4, 1.0, true},
        {"1 rad, limits 1e-6", 1.0, 1e-6, true},
        {"1 rad, limits 1e6", 1.0, 1e6, true},
        {"1e-9 rad, limits 1e-6", 1e-9, 1e-6, false},
        {"300 rad, limits 1e3", 300.0, 1e3, true},
    };
    Eigen::VectorXd direction(14);
    direction << 0.3, -1.0, 0.8, 0.1, -0.6, 0.45, 0.9, -0.2, 0.7, -0.35, 0.05, 1.0, -0.85, 0.5;
    for (const Case& c : cases) {
        const Eigen::VectorXd vmax = c.limit_scale * quilo_velocity_limits();
        const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472 * c.limit_scale);
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(14);
        if (c.all_joints) {
            delta = c.distance * direction;
        } else {
            delta[3] = c.distance;
        }
        const double optimum = straight_line_optimum(delta, vmax, amax);
        // Two waypoints give the line itself; three unevenly spread on it give a monotone
        // parabola in s, the same joint-space motion, so the same optimum.
        for (const double middle : {-1.0, 0.35}) {
            const Eigen::Index n = middle < 0.0 ? 2 : 3;
            Eigen::MatrixXd w(n, 14);
            const Eigen::RowVectorXd start = Eigen::RowVectorXd::LinSpaced(14, -0.5, 0.8);
            w.row(0) = start;
            if (n == 3) w.row(1) = start + middle * delta.transpose();
            w.row(n - 1) = start + delta.transpose();
            const auto traj = time_optimal(w, vmax, amax);
            ASSERT_TRUE(traj.has_value()) << c.what << ", " << n << " waypoints";
            EXPECT_GE(traj->duration(), optimum * (1 - 1e-6)) << c.what << ", " << n << " waypoints";
            EXPECT_LE(traj->duration(), optimum * (1 + 2.5e-2)) << c.what << ", " << n << " waypoints";
            const Peaks peaks = peak_ratios(*traj, vmax, amax);
            EXPECT_LE(peaks.velocity, 1 + 1e-3) << c.what;
            EXPECT_LE(peaks.acceleration, 1 + 1e-3) << c.what;
        }
    }
}

// Curved short moves (three waypoints off a line, sizes where single stages used to be found
// infeasible): limited by acceleration alone, so the time scales as the square root of the size,
// and scaling the size and the acceleration limit together changes nothing.
TEST(Toppra, CurvedShortMovesScaleLikeTheirSize) {
    Eigen::MatrixXd shape(3, 14);
    shape.row(0).setZero();
    shape.row(1) = Eigen::RowVectorXd::LinSpaced(14, 0.4, -0.7);
    shape.row(2) = Eigen::RowVectorXd::LinSpaced(14, -0.2, 1.0);
    const Eigen::VectorXd unlimited = Eigen::VectorXd::Constant(14, INFINITY);
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    const auto unit = time_optimal(shape, unlimited, amax);
    ASSERT_TRUE(unit.has_value());
    // Sizes spread evenly on a log scale from 1e-10 to 1e-3, and some met in practice.
    std::vector<double> sizes = {3e-5, 5.1e-5, 2.2e-4, 3.7e-4, 7.5e-4};
    for (int k = 0; k <= 28; ++k) sizes.push_back(std::pow(10.0, -10.0 + 0.25 * k));
    for (const double size : sizes) {
        const Eigen::MatrixXd w = size * shape;
        const auto traj = time_optimal(w, quilo_velocity_limits(), amax);
        ASSERT_TRUE(traj.has_value()) << size;
        EXPECT_NEAR(traj->duration(), std::sqrt(size) * unit->duration(), 1e-6 * std::sqrt(size) * unit->duration()) << size;
        const Peaks peaks = peak_ratios(*traj, quilo_velocity_limits(), amax);
        EXPECT_LE(peaks.acceleration, 1 + 1e-3) << size;
        EXPECT_GE(peaks.acceleration, 0.999) << size;
        const auto scaled_limits = time_optimal(w, unlimited, size * amax);
        ASSERT_TRUE(scaled_limits.has_value()) << size;
        EXPECT_NEAR(scaled_limits->duration(), unit->duration(), 1e-6 * unit->duration()) << size;
    }
}

// Near the optimum, and never below it, while the limits hold everywhere: where the velocity
// limit curves between gridpoints (an oscillating path at a high acceleration limit), within
// half a percent of a bound no timing beats; on random paths of 14, 7 and 1 joints and short
// random walks, acceleration- and velocity-limited, within half a percent of a fine-grid
// reference or of the one-joint optimum.
TEST(Toppra, DurationsAreWithinHalfAPercentOfTheOptimum) {
    {
        Eigen::MatrixXd w(20, 1);
        for (int k = 0; k < 20; ++k) w(k, 0) = 0.5 * std::sin(0.8 * k);
        const SplineInterpolator path(uniform_knots(20), w);
        const Eigen::VectorXd v = Eigen::VectorXd::Ones(1), a = Eigen::VectorXd::Constant(1, 1000.0);
        // No timing beats the velocity limit all the way: T >= integral of |q'| / v over s.
        double bound = 0.0;
        const int steps = 200000;
        for (int k = 0; k < steps; ++k) bound += std::abs(path.eval((k + 0.5) / steps, 1)[0]) / steps;
        const auto traj = time_optimal(w, v, a);
        ASSERT_TRUE(traj.has_value());
        EXPECT_GE(traj->duration(), bound);
        EXPECT_LE(traj->duration(), bound * 1.005);
        const Peaks peaks = peak_ratios(*traj, v, a);
        EXPECT_LE(peaks.velocity, 1 + 1e-4);
        EXPECT_LE(peaks.acceleration, 1 + 1e-4);
    }
    const Eigen::VectorXd vmax = quilo_like_velocity_limits();
    struct Case {
        unsigned seed;
        Eigen::Index waypoints;
        double acceleration;  // 1000: velocity-limited almost everywhere
        bool rough;
        Eigen::Index joints;  // the path's first joints
        double walk = 0.0;    // > 0: a random walk of steps up to this instead
    };
    const Case cases[] = {{1, 12, 10.472, false, 14},      {2, 40, 10.472, true, 14},       {3, 40, 1000.0, false, 14},
                          {4, 12, 1000.0, true, 14},       {5, 25, 10.472, false, 14},      {6, 25, 1000.0, true, 14},
                          {55, 12, 10.472, false, 14},     {79, 12, 10.472, false, 14},     {66, 12, 10.472, true, 14},
                          {83, 10, 10.472, true, 14},      {114, 10, 10.472, true, 7},      {16, 10, 1000.0, false, 1},
                          {32, 10, 1000.0, true, 1},       {142, 10, 10.472, false, 1},     {12, 25, 10.472, false, 1},
                          {104, 20, 10.472, true, 1},      {104, 35, 10.472, true, 1},      {203, 10, 10.472, false, 14, 0.05},
                          {208, 10, 10.472, false, 7, 0.03}, {214, 10, 10.472, false, 14, 0.08},
                          {138, 10, 10.472, false, 14, 0.03}, {240, 10, 10.472, false, 7, 0.13}};
    for (const Case& c : cases) {
        const Eigen::MatrixXd path = c.walk > 0.0 ? random_walk_path(c.waypoints, c.seed, c.walk)
                                     : c.rough    ? Eigen::MatrixXd(rough_random_path(c.waypoints, c.seed) * 0.3)
                                                  : smooth_random_path(c.waypoints, c.seed);
        const Eigen::MatrixXd w = path.leftCols(c.joints);
        const Eigen::VectorXd v = vmax.head(c.joints);
        const Eigen::VectorXd amax = Eigen::VectorXd::Constant(c.joints, c.acceleration);
        const auto traj = time_optimal(w, v, amax);
        ASSERT_TRUE(traj.has_value()) << "seed " << c.seed;
        // One joint has its exact optimum, which no timing beats.
        const double reference = c.joints == 1 ? one_joint_optimum(traj->path(), v[0], amax[0])
                                               : fine_grid_reference(traj->path(), v, amax, 12000);
        // Seed 104 of 20 waypoints nearly stops without turning (see kNearStopsWithin).
        const bool near_stops = c.seed == 104 && c.waypoints == 20;
        EXPECT_LE(traj->duration(), reference * (1 + (near_stops ? kNearStopsWithin : kWithinOptimum)))
            << "seed " << c.seed;
        EXPECT_GE(traj->duration(), reference * (1 - (c.joints == 1 ? 1e-9 : 1e-3))) << "seed " << c.seed;
        const Peaks peaks = peak_ratios(*traj, v, amax);
        EXPECT_LE(peaks.velocity, 1 + 1e-4) << "seed " << c.seed;
        EXPECT_LE(peaks.acceleration, 1 + 1e-4) << "seed " << c.seed;
    }
}

// Random walks of more waypoints, bent sharply at every one, are held by the acceleration limits
// almost everywhere, and one path acceleration per interval loses time in proportion to the
// intervals' length all along: within half a percent of a fine-grid reference, the limits held
// everywhere; among them walks that stand still at every other waypoint, all joints turning at
// once.
TEST(Toppra, RandomWalksAreWithinHalfAPercentOfTheOptimum) {
    const Eigen::VectorXd vmax = quilo_like_velocity_limits();
    struct Case {
        unsigned seed;
        Eigen::Index waypoints, joints;
        double step;
        bool standing = false;  // every other waypoint repeats the one before
    };
    for (const Case& c : {Case{207, 20, 14, 0.05}, Case{212, 50, 7, 0.08}, Case{204, 100, 14, 0.03},
                          Case{231, 20, 7, 0.03}, Case{232, 200, 7, 0.03}, Case{233, 50, 14, 0.03},
                          Case{302, 12, 7, 0.1, true}, Case{301, 8, 14, 0.1, true}, Case{303, 20, 14, 0.1, true}}) {
        Eigen::MatrixXd w = random_walk_path(c.waypoints, c.seed, c.step).leftCols(c.joints);
        for (Eigen::Index i = 1; c.standing && i < c.waypoints; i += 2) w.row(i) = w.row(i - 1);
        const Eigen::VectorXd v = vmax.head(c.joints);
        const Eigen::VectorXd amax = Eigen::VectorXd::Constant(c.joints, 10.472);
        expect_near_reference(w, v, amax, std::max(12000, 400 * static_cast<int>(c.waypoints)), kWithinOptimum, c.seed);
    }
    // Walks of 10 waypoints whose carried loss reads just above the smooth paths' gate but below
    // the walks' own, so they keep the grid the rounds left (it read 0.07-0.08 % over a
    // phase-plane reference; cut, 0.04 % on ~40 % more points): still within a tenth of a percent.
    for (const Case& c : {Case{75, 10, 14, 0.05}, Case{30, 10, 7, 0.05}}) {
        const Eigen::MatrixXd w = random_walk_path(c.waypoints, c.seed, c.step).leftCols(c.joints);
        expect_near_reference(w, vmax.head(c.joints), Eigen::VectorXd::Constant(c.joints, 10.472), 48000, kWithinOptimum,
                              c.seed);
    }
}

// A long 14-joint path timed under the arm joints' limits, at most `within` above its optimum
// (computed outside the library, so at most 1e-5 below it).
void expect_long_path_near_optimum(const Eigen::MatrixXd& waypoints, double optimum, double within,
                                   unsigned seed) {
    const Eigen::VectorXd vmax = quilo_like_velocity_limits();
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    const auto traj = time_optimal(waypoints, vmax, amax);
    const std::string label = std::to_string(waypoints.rows()) + " waypoints, seed " + std::to_string(seed);
    ASSERT_TRUE(traj.has_value()) << label;
    expect_near_optimum(*traj, optimum, within, 1e-5, vmax, amax, label);
}

// Long walks. Their optimum, too long a solve for a test, was computed once by a phase-plane
// integration independent of the library: controllable bounds backward and the fastest admissible
// acceleration forward, the limits at every gridpoint. 1,000 waypoints: on non-uniform grids of
// 400k, 800k and 1.6M points (placed by the time and the curvature of the joints' velocity
// envelope), its first-order error taken out by extrapolating 400k/800k and 800k/1.6M: the two
// extrapolations agree within 3.4e-7 of the value. 400 and 500 waypoints: on uniform grids of 400
// points per waypoint interval, twice and four times as many, extrapolated alike: the two agree
// within 1.2e-6 of the value.
TEST(Toppra, LongWalksComeWithinHalfAPercentOfTheirOptimum) {
    struct Case {
        Eigen::Index waypoints;
        unsigned seed;
        double step, optimum, within;
    };
    for (const Case& c : {Case{1000, 1, 0.05, 110.099989, 2.2e-3}, Case{1000, 2, 0.05, 110.595466, 2.2e-3},
                          Case{400, 1, 0.02, 28.0110259, kWithinOptimum}, Case{500, 1, 0.02, 34.9274323, kWithinOptimum}})
        expect_long_path_near_optimum(random_walk_path(c.waypoints, c.seed, c.step), c.optimum, c.within, c.seed);
}

// Long smooth paths as a planner gives them, a fixed spacing between waypoints (each joint a sum
// of three sines of the waypoint index), held by the acceleration limits along long arcs. Their
// optimum, too long a solve for a test, was computed once by a phase-plane integration
// independent of the library (controllable bounds backward, the fastest admissible acceleration
// forward, the limits at every gridpoint and the acceleration at both ends of every step) on
// uniform grids of 100 points per waypoint interval, twice and four times as many, its
// first-order error taken out by extrapolating the first two and the last two: the two
// extrapolations agree within 3.3e-8 and 3.8e-8 of the value.
Eigen::MatrixXd planner_smooth_path(Eigen::Index n, unsigned seed) {
    return sine_path(n, seed,
                     {.amplitude = 0.4, .low = 0.03, .high = 0.15, .per_waypoint = true, .phase_span = 6.283185307179586});
}

TEST(Toppra, LongSmoothPathsComeWithinHalfAPercentOfTheirOptimum) {
    expect_long_path_near_optimum(planner_smooth_path(1000, 31), 28.7528316, kWithinOptimum, 31);
    expect_long_path_near_optimum(planner_smooth_path(500, 5019), 13.7214493, kWithinOptimum, 5019);
}

// Random waypoints, and smooth paths, with limits of their own per joint, short moves held by
// the acceleration limits, and a smooth path of many waypoints at uneven knots: within half a
// percent of a fine-grid reference.
TEST(Toppra, RandomPathsWithPerJointLimitsAreWithinHalfAPercentOfTheOptimum) {
    struct Case {
        unsigned seed;
        Eigen::Index waypoints, joints;
        bool smooth;          // a sum of sines per joint instead of independent waypoints
        bool uneven = false;  // knots 0.2-1.2 apart instead of uniform ones
    };
    for (const Case& c : {Case{9100, 20, 7, false}, Case{9102, 10, 14, false}, Case{9103, 10, 14, false},
                          Case{9104, 5, 7, false},    Case{409, 15, 14, true},
                          Case{401, 30, 14, true}, Case{405, 30, 14, true}, Case{457, 50, 7, true, true}}) {
        std::mt19937 rng(c.seed * 131 + static_cast<unsigned>(c.joints * 7 + c.waypoints));
        std::normal_distribution<double> spread(0.0, 1.0);
        std::uniform_real_distribution<double> velocity(1.0, 3.0), acceleration(0.5, 3.0), scale(0.05, 0.4);
        Eigen::MatrixXd w(c.waypoints, c.joints);
        Eigen::VectorXd v(c.joints), amax(c.joints);
        for (Eigen::Index j = 0; j < c.joints; ++j) {
            v[j] = velocity(rng);
            amax[j] = acceleration(rng);
            const double sc = scale(rng);
            if (!c.smooth) {
                for (Eigen::Index i = 0; i < c.waypoints; ++i) w(i, j) = sc * spread(rng);
                continue;
            }
            double amplitude[3], frequency[3], phase[3];
            for (int m = 0; m < 3; ++m) {
                amplitude[m] = sc * spread(rng);
                frequency[m] = 0.3 + std::abs(spread(rng)) * (1.0 + static_cast<double>(c.waypoints) / 20.0);
                phase[m] = 3.0 * spread(rng);
            }
            for (Eigen::Index i = 0; i < c.waypoints; ++i) {
                const double s = static_cast<double>(i) / static_cast<double>(c.waypoints - 1);
                w(i, j) = 0.0;
                for (int m = 0; m < 3; ++m) w(i, j) += amplitude[m] * std::sin(6.283 * frequency[m] * s + phase[m]);
            }
        }
        Eigen::VectorXd knots;
        if (c.uneven) {
            std::uniform_real_distribution<double> gap(0.2, 1.2);
            knots.resize(c.waypoints);
            double at = 0.0;
            for (Eigen::Index i = 0; i < c.waypoints; ++i) knots[i] = at, at += gap(rng);
        }
        expect_near_reference(w, v, amax, 24000, kWithinOptimum, c.seed, knots);
    }
}

// Where the acceleration limit switches sign along a curved path, one path acceleration per
// interval costs time that a coarse grid does not make up: one joint along [0, 1, 3] (a
// monotone parabola in s) takes the bang-bang time over 3, 2 sqrt(3); along [0, 1, 0] it
// stops at the turn, twice the bang-bang time over 1, 4. The limits still hold everywhere.
TEST(Toppra, CurvedOneJointPathsTakeTheirClosedFormTime) {
    struct Case {
        std::vector<double> waypoints;
        double expected;
    };
    for (const Case& c : {Case{{0.0, 1.0, 3.0}, 2.0 * std::sqrt(3.0)}, Case{{0.0, 1.0, 0.0}, 4.0}}) {
        Eigen::MatrixXd w(3, 1);
        w << c.waypoints[0], c.waypoints[1], c.waypoints[2];
        const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, 100.0), a = Eigen::VectorXd::Ones(1);
        const auto traj = time_optimal(w, v, a);
        ASSERT_TRUE(traj.has_value());
        EXPECT_GE(traj->duration(), c.expected * (1 - 1e-6)) << c.waypoints[2];
        EXPECT_LE(traj->duration(), c.expected * (1 + kWithinOptimum)) << c.waypoints[2];
        const Peaks peaks = peak_ratios(*traj, v, a);
        EXPECT_LE(peaks.velocity, 1 + 1e-4);
        EXPECT_LE(peaks.acceleration, 1 + 1e-4);
    }
}

// One joint through waypoints at uneven path parameters: between knots spaced differently q'
// swings from interval to interval and nearly vanishes in places, and x = sdot^2 has to follow
// V^2 / q'^2 there. Along a line, out and back, and a sum of sines, against the exact time, rest
// to rest at the limits between the joint's turnarounds, the limits held everywhere: those held
// by a velocity limit almost everywhere (v = 1e-4 and a = 1e-3, or v = 0.3 and a = 50) and those
// that nearly stop again and again under the acceleration limit (v = 2, a = 5) within half a
// percent; the line of 1,000 waypoints within kManyNearStopsWithin.
TEST(Toppra, OneJointPathsAtUnevenKnotsComeNearTheirExactTime) {
    enum class Shape { Line, OutAndBack, Sines };
    struct Case {
        Shape shape;
        unsigned seed;
        double velocity = 2.0, acceleration = 5.0;
        int n = 40;
        double within = kWithinOptimum;
    };
    // The line of 1,000 waypoints is held by the points a call may take: its near-stops' sawtooth
    // alone asks for more, and it was 8.1 % over its exact time when they were all thinned alike.
    // The line of 8 waypoints stops deeply enough to need more than a thousand points a piece
    // (5.7 % over its exact time when held to that).
    for (const Case& c : {Case{Shape::Line, 3}, Case{Shape::OutAndBack, 3}, Case{Shape::Line, 10, 2.0, 5.0, 8},
                          Case{Shape::Sines, 5, 2.0, 5.0, 40}, Case{Shape::Line, 4, 1e-4, 1e-3},
                          Case{Shape::OutAndBack, 10, 1e-4, 1e-3}, Case{Shape::Sines, 5, 0.3, 50.0},
                          Case{Shape::Line, 1, 2.0, 5.0, 1000, kManyNearStopsWithin}}) {
        const int n = c.n;
        std::mt19937 rng(c.seed);
        const auto uniform = [&rng] { return static_cast<double>(rng() >> 8) / 16777216.0; };  // any library
        Eigen::VectorXd knots(n);
        double s = 0.0;
        for (int i = 0; i < n; ++i) knots[i] = s, s += 0.2 + uniform();
        double amplitude[3], frequency[3], phase[3];
        for (int m = 0; m < 3; ++m) {
            amplitude[m] = 0.6 * (2.0 * uniform() - 1.0);
            frequency[m] = 0.3 + uniform() * (1.0 + n / 50.0);
            phase[m] = 3.0 * (2.0 * uniform() - 1.0);
        }
        Eigen::MatrixXd w(n, 1);
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / (n - 1);
            w(i, 0) = c.shape == Shape::Line         ? t
                      : c.shape == Shape::OutAndBack ? 1.0 - std::abs(2.0 * t - 1.0)
                                                     : 0.0;
            if (c.shape != Shape::Sines) continue;
            for (int m = 0; m < 3; ++m) w(i, 0) += amplitude[m] * std::sin(6.283 * frequency[m] * t + phase[m]);
        }
        const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, c.velocity);
        const Eigen::VectorXd a = Eigen::VectorXd::Constant(1, c.acceleration);
        const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)},
                               SplineInterpolator(knots, w));
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value()) << "seed " << c.seed;
        const double exact = one_joint_optimum(traj->path(), v[0], a[0]);
        EXPECT_GE(traj->duration(), exact * (1 - 1e-9)) << "seed " << c.seed;
        EXPECT_LE(traj->duration(), exact * (1 + c.within)) << "seed " << c.seed;
        // The line of 1,000 waypoints ends on a million gridpoints: two samples inside each.
        const Peaks peaks = peak_ratios(*traj, v, a, c.n > 40 ? 2 : 8);
        EXPECT_LE(peaks.velocity, 1 + 1e-4) << "seed " << c.seed;
        EXPECT_LE(peaks.acceleration, 1 + 1e-4) << "seed " << c.seed;
    }
}

// Seven joints along a line at uneven knots move as one joint t(s) does, at the tightest joint's
// limits over its share of the line: within half a percent of that joint's exact time. Among them
// a joint without limits and one that stays put under limits of zero, which may not move at all.
// Held by the velocity limit almost everywhere (v = 2e-4, a = 2e-3 per joint), the line of 80
// waypoints had its largest x at a gridpoint only reachable by coming to rest at the next one.
TEST(Toppra, SeveralJointsAlongALineAtUnevenKnotsComeWithinHalfAPercentOfTheirExactTime) {
    struct Case {
        int waypoints;
        double velocity, acceleration;
    };
    for (const Case& c : {Case{20, 2.0, 5.0}, Case{80, 2e-4, 2e-3}}) {
        Eigen::VectorXd knots;
        Eigen::MatrixXd t;
        uneven_line(c.waypoints, 9, knots, t);
        Eigen::VectorXd d(7);
        d << 1.0, -0.5, 0.25, 0.0, 2.0, -1.0, 0.125;
        Eigen::VectorXd v = Eigen::VectorXd::Constant(7, c.velocity), a = Eigen::VectorXd::Constant(7, c.acceleration);
        v[0] = a[0] = std::numeric_limits<double>::infinity();
        v[3] = a[3] = 0.0;
        const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)},
                               SplineInterpolator(knots, t * d.transpose()));
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value()) << c.waypoints;
        // Joint 4 is the tightest, at v / 2 and a / 2 along t.
        const double exact = one_joint_optimum(SplineInterpolator(knots, t), c.velocity / 2, c.acceleration / 2);
        EXPECT_GE(traj->duration(), exact * (1 - 1e-9)) << c.waypoints;
        EXPECT_LE(traj->duration(), exact * (1 + kWithinOptimum)) << c.waypoints;
        Eigen::MatrixXd q, qd, qdd;
        traj->eval(dense_times(*traj), q, qd, qdd);
        for (const int j : {1, 2, 4, 5, 6}) {
            EXPECT_LE(qd.col(j).cwiseAbs().maxCoeff(), v[j] * (1 + 1e-4)) << c.waypoints << " joint " << j;
            EXPECT_LE(qdd.col(j).cwiseAbs().maxCoeff(), a[j] * (1 + 1e-4)) << c.waypoints << " joint " << j;
        }
        EXPECT_EQ(qd.col(3).cwiseAbs().maxCoeff(), 0.0) << c.waypoints;
        EXPECT_EQ(qdd.col(3).cwiseAbs().maxCoeff(), 0.0) << c.waypoints;
    }
}

// Joints out and almost back along a direction at uneven knots, each drifting a little its own
// way: the spline rings between the knots and all joints nearly stop together many times, each at
// a slightly different place, so the path is not along a line. The timing has to follow the
// slowest joint's fastest timing through every such stop, with the limits held everywhere, and
// comes within half a percent of the bound that timing sets.
TEST(Toppra, JointsNearlyStoppingTogetherComeNearTheirEnvelopeBound) {
    struct Case {
        int n, dof;
        unsigned seed;
        double over;  // allowed over the bound
    };
    for (const Case& c : {Case{100, 7, 5, kWithinOptimum}, Case{200, 14, 2, kWithinOptimum}}) {
        std::mt19937 rng(c.seed);
        const auto uniform = [&rng] { return static_cast<double>(rng() >> 8) / 16777216.0; };  // any library
        Eigen::VectorXd knots(c.n), direction(c.dof), v(c.dof), a(c.dof);
        double s = 0.0;
        for (int i = 0; i < c.n; ++i) knots[i] = s, s += 0.2 + uniform();
        for (int j = 0; j < c.dof; ++j) {
            direction[j] = 2 * uniform() - 1;
            v[j] = 0.5 + 2.5 * uniform();
            a[j] = 1.5 + 7.5 * uniform();
        }
        Eigen::MatrixXd w(c.n, c.dof);
        for (int i = 0; i < c.n; ++i) {
            const double t = static_cast<double>(i) / (c.n - 1);
            for (int j = 0; j < c.dof; ++j) w(i, j) = (1 - std::abs(2 * t - 1)) * direction[j] + 0.02 * t * (j % 2 ? 1 : -1);
        }
        const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)},
                               SplineInterpolator(knots, w));
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value()) << c.dof << " joints, seed " << c.seed;
        const double bound = envelope_bound(traj->path(), v, a, 200000);
        EXPECT_GE(traj->duration(), bound * (1 - 1e-4)) << c.dof << " joints, seed " << c.seed;
        EXPECT_LE(traj->duration(), bound * (1 + c.over)) << c.dof << " joints, seed " << c.seed;
        const Peaks peaks = peak_ratios(*traj, v, a);
        EXPECT_LE(peaks.velocity, 1 + 1e-4) << c.dof << " joints, seed " << c.seed;
        EXPECT_LE(peaks.acceleration, 1 + 1e-4) << c.dof << " joints, seed " << c.seed;
    }
}

// Fourteen joints along a smooth path at uneven knots, one of them with limits 100 (velocity) and
// 1,000 (acceleration) times tighter than the others'. That joint sets the pace almost everywhere,
// but where it nearly stops another joint takes over while it is still held at its limit. Within
// half a percent of the optimum, with the limits held everywhere.
// The optimum, 679.109 s: a phase-plane integration, limits imposed at both ends of each step, on
// grids of 200k, 400k and 800k steps spread by the envelope's time and curvature read 679.19516,
// 679.15201 and 679.13057 s, first order in the step; extrapolated from either pair 679.1089 and
// 679.1092 s.
TEST(Toppra, AJointFarTighterThanTheOthersComesWithinHalfAPercentOfTheOptimum) {
    const int n = 200, dof = 14;
    std::mt19937 rng(11);
    const auto uniform = [&rng] { return static_cast<double>(rng() >> 8) / 16777216.0; };  // any library
    Eigen::VectorXd knots(n), v(dof), a(dof);
    double s = 0.0;
    for (int i = 0; i < n; ++i) knots[i] = s, s += 0.2 + uniform();
    for (int j = 0; j < dof; ++j) v[j] = 0.5 + 2.5 * uniform(), a[j] = 1.5 + 7.5 * uniform();
    Eigen::MatrixXd w = Eigen::MatrixXd::Zero(n, dof);
    for (int j = 0; j < dof; ++j) {
        double amplitude[3], frequency[3], phase[3];
        for (int m = 0; m < 3; ++m) {
            amplitude[m] = 0.6 * (2 * uniform() - 1);
            frequency[m] = 0.3 + uniform() * (1 + n / 50.0);
            phase[m] = 3 * (2 * uniform() - 1);
        }
        for (int i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / (n - 1);
            for (int m = 0; m < 3; ++m) w(i, j) += amplitude[m] * std::sin(6.283 * frequency[m] * t + phase[m]);
        }
    }
    const int tight = static_cast<int>(rng() % static_cast<unsigned>(dof));
    v[tight] *= 1e-2, a[tight] *= 1e-3;
    const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)}, SplineInterpolator(knots, w));
    const auto traj = algorithm.compute_trajectory();
    ASSERT_TRUE(traj.has_value());
    const double optimum = 679.109;
    EXPECT_GE(traj->duration(), envelope_bound(traj->path(), v, a, 200000) * (1 - 1e-4));
    EXPECT_GE(traj->duration(), optimum * (1 - 1e-4));
    EXPECT_LE(traj->duration(), optimum * (1 + kWithinOptimum));
    const Peaks peaks = peak_ratios(*traj, v, a, 2);  // each gridpoint interval's ends and middle
    EXPECT_LE(peaks.velocity, 1 + 1e-4);
    EXPECT_LE(peaks.acceleration, 1 + 1e-4);
}

}  // namespace
}  // namespace tarvelkin::toppra
