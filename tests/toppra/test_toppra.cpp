#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/toppra/algorithm.hpp"
#include "tarvelkin/toppra/stop_points.hpp"
#include "tests/toppra/toppra_checks.hpp"

namespace tarvelkin::toppra {
namespace {

// The main property, on seeded random 14-joint paths: limits hold at every sample (not only at
// gridpoints), the motion starts and ends at rest at the first and last waypoint, and it is
// time-optimal in the sense that some limit is reached.
TEST(Toppra, RandomFourteenJointPathsKeepLimitsEverywhereAndRestAtBothEnds) {
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        for (Eigen::Index n : {2, 5, 20, 60}) {
            const Eigen::MatrixXd w = seed % 2 ? smooth_random_path(n, seed) : rough_random_path(n, seed);
            const Eigen::VectorXd vmax = random_velocity_limits(seed + 100);
            const auto traj = time_optimal(w, vmax, amax);
            ASSERT_TRUE(traj.has_value()) << "seed " << seed << " n " << n;
            ASSERT_TRUE(std::isfinite(traj->duration()));
            ASSERT_GT(traj->duration(), 0.0);

            const Peaks peaks = peak_ratios(*traj, vmax, amax);
            EXPECT_LE(peaks.velocity, 1 + 1e-3) << "seed " << seed << " n " << n;
            EXPECT_LE(peaks.acceleration, 1 + 1e-3) << "seed " << seed << " n " << n;
            EXPECT_GE(std::max(peaks.velocity, peaks.acceleration), 0.999) << "seed " << seed << " n " << n;

            const Eigen::Vector2d ends(0.0, traj->duration());
            const Eigen::MatrixXd q = (*traj)(ends, 0);
            const Eigen::MatrixXd qd = (*traj)(ends, 1);
            EXPECT_LT((q.row(0) - w.row(0)).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_LT((q.row(1) - w.row(n - 1)).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_EQ(qd.cwiseAbs().maxCoeff(), 0.0);
        }
    }
}

// A path of more joints than one machine word of flags, moved only by joints beyond the 64th
// (the first barely move), keeps the limits there too, between the gridpoints as at them.
TEST(Toppra, JointsBeyondTheSixtyFourthKeepTheirLimitsBetweenGridpoints) {
    constexpr Eigen::Index dof = 70;
    const Eigen::MatrixXd moving = rough_random_path(30, 6);
    Eigen::MatrixXd w = 1e-4 * Eigen::MatrixXd::Ones(30, dof);
    w.col(0) = 1e-4 * moving.col(0);
    w.rightCols(2) = moving.leftCols(2);
    const Eigen::VectorXd vmax = Eigen::VectorXd::Constant(dof, 1.5);
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(dof, 40.0);
    const auto traj = time_optimal(w, vmax, amax);
    ASSERT_TRUE(traj.has_value());
    const Peaks peaks = peak_ratios(*traj, vmax, amax);
    EXPECT_LE(peaks.velocity, 1 + 1e-4);
    EXPECT_LE(peaks.acceleration, 1 + 1e-4);
    EXPECT_GE(std::max(peaks.velocity, peaks.acceleration), 0.999);
}

// Only the knots' spacing shapes the path, not where they start: the same paths with their knots
// moved far from zero keep their timing and their limits. The refinement's choices may tip the
// other way on the rounding of the path parameter there, so the timings agree within the
// refinement's tolerance rather than to the last bits.
TEST(Toppra, KnotsFarFromZeroGiveTheSameTiming) {
    Eigen::MatrixXd one(3, 1);
    one << 0.0, 1.0, 1.0;
    Eigen::VectorXd line_knots;
    Eigen::MatrixXd line;
    uneven_line(80, 1, line_knots, line);
    const Eigen::VectorXd line_gaps = line_knots.tail(79) - line_knots.head(79);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> step(-0.3, 0.3), gap(0.2, 1.2);
    Eigen::MatrixXd walk(20, 7);
    Eigen::VectorXd gaps(20);
    for (Eigen::Index i = 0; i < 20; ++i) {
        gaps[i] = gap(rng);
        for (Eigen::Index j = 0; j < 7; ++j) walk(i, j) = i == 0 ? 0.0 : walk(i - 1, j) + step(rng);
    }
    struct Case {
        const char* name;
        Eigen::MatrixXd w;
        Eigen::VectorXd gaps, v, a;
    };
    const std::vector<Case> cases = {
        {"one joint", one, Eigen::VectorXd::Ones(2), Eigen::VectorXd::Constant(1, 100.0), Eigen::VectorXd::Ones(1)},
        {"walk at uneven knots", walk, gaps, Eigen::VectorXd::Constant(7, 2.0), Eigen::VectorXd::Constant(7, 5.0)},
        {"line at uneven knots", line, line_gaps, Eigen::VectorXd::Constant(1, 0.3), Eigen::VectorXd::Constant(1, 50.0)},
    };
    for (const Case& c : cases) {
        const auto timed = [&](double start) {
            Eigen::VectorXd knots(c.w.rows());
            knots[0] = start;
            for (Eigen::Index i = 1; i < knots.size(); ++i) knots[i] = knots[i - 1] + c.gaps[i - 1];
            return TOPPRA({JointVelocityConstraint(c.v), JointAccelerationConstraint(c.a)},
                          SplineInterpolator(knots, c.w))
                .compute_trajectory();
        };
        const auto near = timed(0.0);
        ASSERT_TRUE(near.has_value()) << c.name;
        for (const double start : {1e6, 1e8, -1e8, 1e10}) {
            const auto far = timed(start);
            ASSERT_TRUE(far.has_value()) << c.name << ", knots from " << start;
            // From 1e10 doubles lie 2e-6 apart: a part finer than ~1e-4 is no longer kept, and a
            // grid that needs such parts times the path a little slower.
            const double tolerance = 1e-3;
            EXPECT_NEAR(far->duration(), near->duration(), tolerance * near->duration())
                << c.name << ", knots from " << start;
            const Peaks p = peak_ratios(*far, c.v, c.a);
            EXPECT_LE(p.velocity, 1 + 1e-4) << c.name << ", knots from " << start;
            EXPECT_LE(p.acceleration, 1 + 1e-4) << c.name << ", knots from " << start;
        }
    }
}

// What ran before on the thread (a longer path, another number of joints) or at the same time on
// another thread changes nothing.
TEST(Toppra, EarlierAndConcurrentCallsLeaveTheTimingUnchanged) {
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    const Eigen::VectorXd vmax = random_velocity_limits(7);
    const Eigen::MatrixXd rough = rough_random_path(40, 2) * 0.3;
    const Eigen::MatrixXd smooth = smooth_random_path(12, 1);
    Eigen::MatrixXd one_joint(3, 1);
    one_joint << 0.0, 1.0, 3.0;
    const auto first = time_optimal(smooth, vmax, amax);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(time_optimal(rough, vmax, amax).has_value());
    ASSERT_TRUE(time_optimal(one_joint, Eigen::VectorXd::Constant(1, 100.0), Eigen::VectorXd::Ones(1)).has_value());
    std::optional<ParametrizeConstAccel> other;
    std::thread worker([&] { other = time_optimal(rough, vmax, amax); });
    const auto again = time_optimal(smooth, vmax, amax);
    worker.join();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(again->duration(), first->duration());
    EXPECT_EQ(again->gridpoints(), first->gridpoints());
    EXPECT_EQ(again->path_velocities(), first->path_velocities());
    const auto alone = time_optimal(rough, vmax, amax);
    EXPECT_EQ(other->duration(), alone->duration());
    EXPECT_EQ(other->path_velocities(), alone->path_velocities());
}

// Rough walks timed in turns on one thread, whose grids share interval positions, time exactly as
// each does alone on a fresh thread.
TEST(Toppra, RoughWalksTimedInTurnsMatchEachTimedAlone) {
    const auto walk = [](unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> step(-0.05, 0.05);
        Eigen::MatrixXd w(10, 14);
        w.row(0).setZero();
        for (Eigen::Index i = 1; i < w.rows(); ++i) {
            for (Eigen::Index j = 0; j < 14; ++j) w(i, j) = w(i - 1, j) + step(rng);
        }
        return w;
    };
    const Eigen::VectorXd vmax = quilo_like_velocity_limits();
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    const std::vector<Eigen::MatrixXd> paths = {walk(1), walk(2), walk(3)};
    std::vector<std::optional<ParametrizeConstAccel>> alone(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        std::thread fresh([&] { alone[k] = time_optimal(paths[k], vmax, amax); });
        fresh.join();
        ASSERT_TRUE(alone[k].has_value());
    }
    for (int turn = 0; turn < 2; ++turn) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const auto timed = time_optimal(paths[k], vmax, amax);
            ASSERT_TRUE(timed.has_value());
            EXPECT_EQ(timed->duration(), alone[k]->duration()) << "path " << k << ", turn " << turn;
            EXPECT_EQ(timed->gridpoints(), alone[k]->gridpoints()) << "path " << k << ", turn " << turn;
            EXPECT_EQ(timed->path_velocities(), alone[k]->path_velocities()) << "path " << k << ", turn " << turn;
        }
    }
}

// Velocities and accelerations are the time derivatives of the positions (central differences
// inside gridpoint intervals), and the joint path is the spline's.
TEST(Toppra, SampledDerivativesAreConsistentWithPositions) {
    const Eigen::MatrixXd w = smooth_random_path(12, 9);
    const auto traj = time_optimal(w, random_velocity_limits(9), Eigen::VectorXd::Constant(14, 10.472));
    ASSERT_TRUE(traj.has_value());
    const Eigen::VectorXd& tg = traj->gridpoint_times();
    const double h = 1e-7;
    for (Eigen::Index i = 0; i + 1 < tg.size(); i += 7) {
        const double t = 0.5 * (tg[i] + tg[i + 1]);
        if (tg[i + 1] - tg[i] < 10 * h) continue;
        const Eigen::Vector3d ts(t - h, t, t + h);
        const Eigen::MatrixXd q = (*traj)(ts, 0);
        const Eigen::MatrixXd qd = (*traj)(ts, 1);
        const Eigen::MatrixXd qdd = (*traj)(ts, 2);
        EXPECT_LT(((q.row(2) - q.row(0)) / (2 * h) - qd.row(1)).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_LT(((qd.row(2) - qd.row(0)) / (2 * h) - qdd.row(1)).cwiseAbs().maxCoeff(), 1e-4);
        const auto st = traj->path_state(t);
        EXPECT_LT((q.row(1).transpose() - traj->path().eval(st.s)).cwiseAbs().maxCoeff(), 1e-14);
    }
    // Times beyond the ends hold the end positions.
    const Eigen::Vector2d outside(-1.0, traj->duration() + 1.0);
    const Eigen::MatrixXd q = (*traj)(outside, 0);
    EXPECT_LT((q.row(0) - w.row(0)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((q.row(1) - w.row(11)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_THROW((*traj)(outside, 3), InvalidArgumentError);
    EXPECT_THROW((*traj)(Eigen::VectorXd::Constant(1, std::nan("")), 0), InvalidArgumentError);
}

// Bad timings are refused with the error of the first check they fail, in the stated order:
// sizes, finiteness, then the ordering of every gridpoint, then a vanishing path velocity.
TEST(Toppra, TimingOfBadGridpointsIsRefusedByTheFirstCheckItFails) {
    const auto path = std::make_shared<const SplineInterpolator>(uniform_knots(3), Eigen::MatrixXd::Random(3, 2));
    const auto vector = [](std::initializer_list<double> values) {
        Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
        Eigen::Index k = 0;
        for (const double value : values) v[k++] = value;
        return v;
    };
    const double nan = std::nan("");
    struct Case {
        Eigen::VectorXd grid, sd;
        const char* message;  // "" where the timing is accepted
    };
    const Case cases[] = {
        {vector({0.0, 0.5, 1.0}), vector({0.0, 1.0, 0.0}), ""},
        {vector({0.0, 1.0}), vector({0.0, 1.0, 0.0}), "one path velocity per gridpoint"},
        {vector({0.0, 0.5, nan}), vector({0.0, 0.0, 0.0}), "must be finite"},
        // Not finite, and out of order before that.
        {vector({0.0, 0.0, 1.0}), vector({0.0, -1.0, INFINITY}), "must be finite"},
        {vector({0.0, 0.5, 1.0}), vector({0.0, -1.0, 0.0}), "must be >= 0"},
        {vector({0.0, 0.5, 1.0}), vector({0.0, 1.0, -1.0}), "must be >= 0"},
        {vector({0.0, 0.5, 0.5}), vector({0.0, 1.0, 1.0}), "strictly increasing"},
        // A vanishing velocity on the first interval, a repeated gridpoint after it.
        {vector({0.0, 0.5, 1.0, 1.0}), vector({0.0, 0.0, 1.0, 1.0}), "strictly increasing"},
        {vector({0.0, 0.5, 0.7, 1.0}), vector({0.0, 1.0, 0.0, 0.0}), "starting at gridpoint 2"},
        {vector({0.0, 0.5, 1.0}), vector({0.0, 0.0, 1.0}), "starting at gridpoint 0"},
    };
    for (const Case& c : cases) {
        std::string what;
        try {
            const ParametrizeConstAccel timing(path, c.grid, c.sd);
            EXPECT_NEAR(timing.duration(), 2.0, 1e-15) << c.message;
        } catch (const InvalidArgumentError& e) {
            what = e.what();
        }
        if (*c.message == '\0') {
            EXPECT_EQ(what, "");
        } else {
            EXPECT_NE(what.find(c.message), std::string::npos) << c.message << ": " << what;
        }
    }
}

// The same checks on grids long enough to be taken several intervals at a time: a fault at any
// gridpoint, the blocks' and the rest's, is found and named, and an accepted timing's gridpoint
// times step by each interval's 2 h / (sd_i + sd_i+1).
TEST(Toppra, TimingOfLongGridsIsCheckedAtEveryGridpoint) {
    const auto path = std::make_shared<const SplineInterpolator>(uniform_knots(3), Eigen::MatrixXd::Random(3, 2));
    constexpr Eigen::Index g = 11;
    const Eigen::VectorXd grid = Eigen::VectorXd::LinSpaced(g, 0.0, 1.0);
    Eigen::VectorXd sd(g);
    for (Eigen::Index i = 0; i < g; ++i) sd[i] = 0.5 + 0.1 * static_cast<double>(i % 3);
    const auto refused = [&](const Eigen::VectorXd& s, const Eigen::VectorXd& v) -> std::string {
        try {
            const ParametrizeConstAccel timing(path, s, v);
        } catch (const InvalidArgumentError& e) {
            return e.what();
        }
        return "";
    };
    const ParametrizeConstAccel timing(path, grid, sd);
    double t = 0.0;
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        t += 2.0 * (grid[i + 1] - grid[i]) / (sd[i] + sd[i + 1]);
        EXPECT_NEAR(timing.gridpoint_times()[i + 1], t, 1e-15) << i;
    }
    struct Fault {
        const char* name;
        Eigen::Index first, last;  // the gridpoints it is tried at
        void (*apply)(Eigen::VectorXd& s, Eigen::VectorXd& v, Eigen::Index k);
        const char* message;
    };
    const Fault faults[] = {
        {"gridpoint NaN", 0, g - 1, [](Eigen::VectorXd& s, Eigen::VectorXd&, Eigen::Index k) { s[k] = std::nan(""); },
         "must be finite"},
        {"velocity infinite", 0, g - 1,
         [](Eigen::VectorXd&, Eigen::VectorXd& v, Eigen::Index k) { v[k] = INFINITY; }, "must be finite"},
        {"velocity negative", 0, g - 1, [](Eigen::VectorXd&, Eigen::VectorXd& v, Eigen::Index k) { v[k] = -0.5; },
         "must be >= 0"},
        {"gridpoint repeated", 1, g - 1,
         [](Eigen::VectorXd& s, Eigen::VectorXd&, Eigen::Index k) { s[k] = s[k - 1]; }, "strictly increasing"},
        {"velocity vanishing", 0, g - 2,
         [](Eigen::VectorXd&, Eigen::VectorXd& v, Eigen::Index k) { v[k] = v[k + 1] = 0.0; }, "starting at gridpoint"},
    };
    for (const Fault& fault : faults) {
        for (Eigen::Index k = fault.first; k <= fault.last; ++k) {
            Eigen::VectorXd s = grid, v = sd;
            fault.apply(s, v, k);
            const std::string what = refused(s, v);
            EXPECT_NE(what.find(fault.message), std::string::npos) << fault.name << " at " << k << ": " << what;
            if (std::string(fault.message) == "starting at gridpoint") {
                EXPECT_NE(what.find("gridpoint " + std::to_string(k)), std::string::npos) << k << ": " << what;
                // A second stall further on leaves the first named.
                if (k + 4 < g) {
                    v[k + 3] = v[k + 4] = 0.0;
                    EXPECT_NE(refused(s, v).find("gridpoint " + std::to_string(k)), std::string::npos) << k;
                }
            }
        }
    }
}

TEST(Toppra, FixedDurationMeetsALongerDurationAndFallsBackToTheOptimumOtherwise) {
    const Eigen::MatrixXd w = smooth_random_path(15, 3);
    const Eigen::VectorXd vmax = random_velocity_limits(3);
    const Eigen::VectorXd amax = Eigen::VectorXd::Constant(14, 10.472);
    const ConstraintList limits{JointVelocityConstraint(vmax), JointAccelerationConstraint(amax)};
    const SplineInterpolator path(uniform_knots(15), w);
    const double fastest = TOPPRA(limits, path).compute_trajectory()->duration();

    TOPPRAsd unset(limits, path);
    EXPECT_NEAR(unset.compute_trajectory()->duration(), fastest, 1e-12);

    for (double factor : {1.01, 1.7, 5.0}) {
        TOPPRAsd algorithm(limits, path);
        algorithm.set_desired_duration(factor * fastest);
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value());
        EXPECT_NEAR(traj->duration(), factor * fastest, 1e-9 * fastest) << factor;
        const Peaks peaks = peak_ratios(*traj, vmax, amax);
        EXPECT_LE(peaks.velocity, (1 + 1e-3) / factor);
        EXPECT_LE(peaks.acceleration, (1 + 1e-3) / (factor * factor));
        const Eigen::Vector2d ends(0.0, traj->duration());
        EXPECT_EQ((*traj)(ends, 1).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_LT(((*traj)(ends, 0).row(1) - w.row(14)).cwiseAbs().maxCoeff(), 1e-12);
    }
    for (double shorter : {0.0, -1.0, 0.5 * fastest}) {
        TOPPRAsd algorithm(limits, path);
        algorithm.set_desired_duration(shorter);
        EXPECT_NEAR(algorithm.compute_trajectory()->duration(), fastest, 1e-12) << shorter;
    }
    TOPPRAsd algorithm(limits, path);
    EXPECT_THROW(algorithm.set_desired_duration(std::numeric_limits<double>::infinity()), InvalidArgumentError);
    EXPECT_THROW(algorithm.set_desired_duration(std::nan("")), InvalidArgumentError);
}

// One joint along a straight line whose waypoints sit at uneven path parameters: the spline's
// path velocity nearly vanishes in places. The timing keeps the limits everywhere, rests at both
// waypoints, takes no less than the one-joint bound over the distance, and is the same on a
// second call.
TEST(Toppra, UnevenlySpacedWaypointsAlongALineKeepTheLimitsAndRestAtTheEnds) {
    Eigen::VectorXd knots;
    Eigen::MatrixXd w;
    uneven_line(80, 9, knots, w);
    const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, 2.0), a = Eigen::VectorXd::Constant(1, 5.0);
    const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)}, SplineInterpolator(knots, w));
    const auto traj = algorithm.compute_trajectory();
    ASSERT_TRUE(traj.has_value());
    // Distance 1 at v = 2, a = 5: accelerate for 0.4 s, cruise for 0.1 s, brake for 0.4 s.
    EXPECT_GE(traj->duration(), 0.9 * (1 - 1e-6));
    // The spline turns back 9 times; rest to rest at the limits between its turnarounds takes
    // 1.967940 s in all; it nearly stops between them (see kNearStopsWithin).
    EXPECT_GE(traj->duration(), 1.967940 * (1 - 1e-6));
    EXPECT_LE(traj->duration(), 1.967940 * (1 + kNearStopsWithin));
    const Peaks peaks = peak_ratios(*traj, v, a);
    EXPECT_LE(peaks.velocity, 1 + 1e-4);
    EXPECT_LE(peaks.acceleration, 1 + 1e-4);
    Eigen::MatrixXd q, qd, qdd;
    traj->eval(Eigen::Vector2d(0.0, traj->duration()), q, qd, qdd);
    EXPECT_EQ(q(0, 0), 0.0);
    EXPECT_EQ(q(1, 0), 1.0);
    EXPECT_EQ(qd(0, 0), 0.0);
    EXPECT_EQ(qd(1, 0), 0.0);
    const auto again = algorithm.compute_trajectory();
    EXPECT_EQ(again->path_velocities(), traj->path_velocities());
}

// One joint along a line with a small wiggle, odd about the middle knot, so that its |q'| is
// extreme (q'' = 0) there; the middle waypoint raised by a hair moves that extreme, a point the
// grid takes in from the start, off the knot by about 28 times as much. A gridpoint that close to
// the knot leaves an interval crossed in picoseconds, whose path acceleration the result can only
// recover from its path velocities to the rounding of x over h: the joint, braking at its limit
// there, read up to 1e-6 over it exactly at that gridpoint's time. The limits must hold at every
// time, gridpoint times included (peak_ratios samples those too), to rounding.
TEST(Toppra, AStopPointAHairFromAKnotKeepsTheLimitsAtEveryGridpointTime) {
    constexpr int kWaypoints = 21, kMiddle = kWaypoints / 2;
    const Eigen::VectorXd knots = uniform_knots(kWaypoints);
    const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, 10.0), a = Eigen::VectorXd::Constant(1, 10.472);
    for (const double raised : {2e-13, 1e-12, 1e-11, 1e-10}) {
        SCOPED_TRACE(raised);
        Eigen::MatrixXd w(kWaypoints, 1);
        for (int k = 0; k < kWaypoints; ++k) {
            const double t = (k - kMiddle) / double(kWaypoints - 1);
            w(k, 0) = t + 0.01 * std::sin(18.85 * t);
        }
        w(kMiddle, 0) += raised;
        const SplineInterpolator path(knots, w);
        // The case at hand: such a point lies off the knot, but within 1e-8 of it.
        double nearest = INFINITY;
        for (const double s : detail::stop_points(path, v, a, 1e6)) nearest = std::min(nearest, std::abs(s - knots[kMiddle]));
        ASSERT_GT(nearest, 0.0);
        ASSERT_LT(nearest, 1e-8);
        const auto traj = time_optimal(w, v, a);
        ASSERT_TRUE(traj.has_value());
        const Peaks peaks = peak_ratios(*traj, v, a);
        // As excesses, so that a failure reads how far over.
        EXPECT_LE(peaks.velocity - 1.0, 1e-9);
        EXPECT_LE(peaks.acceleration - 1.0, 1e-9);
        EXPECT_GE(peaks.acceleration - 1.0, -1e-9);  // the joint is at its limit somewhere
    }
}

TEST(Toppra, NoTimingWhenAMovingJointMayNotMove) {
    Eigen::MatrixXd w(3, 2);
    w << 0, 0, 0.5, 0, 1, 0;  // joint 1 stays put
    Eigen::Vector2d v(1.0, 0.0);
    const Eigen::Vector2d a(5.0, 5.0);
    EXPECT_TRUE(time_optimal(w, v, a).has_value());  // a zero limit on the idle joint is fine
    v << 0.0, 1.0;
    EXPECT_FALSE(time_optimal(w, v, a).has_value());
    v << 1.0, 1.0;
    EXPECT_FALSE(time_optimal(w, v, Eigen::Vector2d(0.0, 5.0)).has_value());
}

TEST(Toppra, StandingStillTakesNoTimeAndUnlimitedJointsAreAllowed) {
    const Eigen::MatrixXd w = Eigen::MatrixXd::Constant(4, 3, 0.25);
    const TOPPRA algorithm({}, SplineInterpolator(uniform_knots(4), w));
    const auto traj = algorithm.compute_trajectory();
    ASSERT_TRUE(traj.has_value());
    EXPECT_LT(traj->duration(), 1e-3);
    EXPECT_EQ((*traj)(Eigen::Vector2d(0.0, traj->duration()), 0), w.topRows(2));

    // Velocity limited only: the line is covered at the limit (4 s) except where the path
    // velocity ramps from or to rest, on the first and last intervals, which take twice as
    // long; those are refined to within half a percent of the optimum.
    Eigen::MatrixXd line(2, 1);
    line << 0, 2;
    const TOPPRA velocity_only({JointVelocityConstraint(Eigen::VectorXd::Constant(1, 0.5))},
                               SplineInterpolator(uniform_knots(2), line));
    const double duration = velocity_only.compute_trajectory()->duration();
    EXPECT_GE(duration, 4.0);
    EXPECT_LE(duration, 4.0 * 1.005);
}

TEST(Toppra, RejectsConstraintsOfAnotherSizeAndBadLimits) {
    const SplineInterpolator path(uniform_knots(3), Eigen::MatrixXd::Random(3, 2));
    EXPECT_THROW(TOPPRA({JointVelocityConstraint(Eigen::Vector3d(1, 1, 1))}, path), InvalidArgumentError);
    EXPECT_THROW(TOPPRA({JointAccelerationConstraint(Eigen::VectorXd::Ones(1))}, path), InvalidArgumentError);
    EXPECT_THROW(JointVelocityConstraint(Eigen::Vector2d(1, -1)), InvalidArgumentError);
    EXPECT_THROW(JointAccelerationConstraint(Eigen::Vector2d(1, std::nan(""))), InvalidArgumentError);
    EXPECT_THROW(JointVelocityConstraint(Eigen::VectorXd(0)), InvalidArgumentError);
    EXPECT_THROW(setup_logging("LOUD"), InvalidArgumentError);
    EXPECT_NO_THROW(setup_logging("WARNING"));
    EXPECT_NO_THROW(setup_logging("INFO"));
}

TEST(Toppra, GridpointsHoldEveryKnotMeetTheErrorBoundAndNumberAtLeastAHundred) {
    for (Eigen::Index n : {2, 7, 40, 300}) {
        const SplineInterpolator path(uniform_knots(n), smooth_random_path(n, 4));
        const Eigen::VectorXd grid = propose_gridpoints(path);
        EXPECT_GE(grid.size(), 100);
        EXPECT_EQ(grid[0], 0.0);
        EXPECT_EQ(grid[grid.size() - 1], 1.0);
        Eigen::Index knot = 0;
        for (Eigen::Index i = 0; i < grid.size(); ++i) {
            if (knot < n && std::abs(grid[i] - path.knots()[knot]) < 1e-15) ++knot;
            if (i + 1 < grid.size()) {
                const double h = grid[i + 1] - grid[i];
                ASSERT_GT(h, 0.0);
                const double curvature = std::max(path.eval(grid[i], 2).cwiseAbs().maxCoeff(),
                                                  path.eval(grid[i + 1], 2).cwiseAbs().maxCoeff());
                EXPECT_LE(h * h / 8 * curvature, 1e-3 * (1 + 1e-9));
            }
        }
        EXPECT_EQ(knot, n);
    }
    const SplineInterpolator path(uniform_knots(2), Eigen::MatrixXd::Random(2, 2));
    EXPECT_EQ(propose_gridpoints(path, 1e-3, 2).size(), 2);  // a straight line needs no refinement
    EXPECT_THROW(propose_gridpoints(path, 0.0), InvalidArgumentError);
    EXPECT_THROW(propose_gridpoints(path, 1e-3, 1), InvalidArgumentError);
}

// Paths held within position bounds (the processor's path where the spline would pass a joint
// limit): q'' jumps at the knots whose slopes were limited, and the stages that end there must
// bound the joints' accelerations with the q'' of the piece they lie on. Against the fine-grid
// reference on the same path, the limits held everywhere.
TEST(Toppra, PathsHeldWithinPositionBoundsKeepTheLimitsAndComeNearTheirReference) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> step(-0.15, 0.15);
    Eigen::MatrixXd walk(30, 3);
    walk.row(0).setZero();
    for (Eigen::Index k = 1; k < 30; ++k)
        for (Eigen::Index j = 0; j < 3; ++j) walk(k, j) = std::clamp(walk(k - 1, j) + step(rng), -0.3, 0.3);
    Eigen::MatrixXd ramp(12, 2);
    for (Eigen::Index k = 0; k < 12; ++k) {
        const double t = k / 11.0;
        ramp(k, 0) = std::min(1.0, 1.4 * t * t * (3 - 2 * t));
        ramp(k, 1) = 0.4 * std::sin(3.0 * t);
    }
    struct Case {
        const char* what;
        Eigen::MatrixXd waypoints;
        double bound;
    };
    for (const Case& c : {Case{"walk clipped to 0.3", walk, 0.3}, Case{"ramp onto 1", ramp, 1.0}}) {
        SCOPED_TRACE(c.what);
        const Eigen::Index dof = c.waypoints.cols();
        const Eigen::VectorXd bound = Eigen::VectorXd::Constant(dof, c.bound);
        const SplineInterpolator held(uniform_knots(c.waypoints.rows()), c.waypoints, -bound, bound);
        ASSERT_TRUE(held.has_curvature_jumps());
        const Eigen::VectorXd v = Eigen::VectorXd::Constant(dof, 2.0), a = Eigen::VectorXd::Constant(dof, 10.472);
        const TOPPRA algorithm({JointVelocityConstraint(v), JointAccelerationConstraint(a)}, held);
        const auto traj = algorithm.compute_trajectory();
        ASSERT_TRUE(traj.has_value());
        const Peaks peaks = peak_ratios(*traj, v, a);
        EXPECT_LE(peaks.velocity, 1 + 1e-4);
        EXPECT_LE(peaks.acceleration, 1 + 1e-4);
        const double reference = fine_grid_reference(held, v, a, 20000);
        EXPECT_LE(traj->duration(), reference * (1 + kWithinOptimum));
        EXPECT_GE(traj->duration(), reference * (1 - 1e-3));
    }
}

}  // namespace
}  // namespace tarvelkin::toppra
