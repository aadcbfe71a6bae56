#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/toppra/algorithm.hpp"

namespace tarvelkin::toppra {
namespace {

// The share of its optimum a timing may lose to its grid.
constexpr double kWithinOptimum = 5e-3;
// Splines that nearly stop again and again (a line through unevenly spaced knots rings between
// them), held there by an acceleration limit: one path acceleration per interval lets the joint
// pass a near-stop of least speed m and width w at its speed V only on spacings near a m w^2 / V^2,
// some 2 V^2 / (a m w) points per stop, more than the points a call may take where many stops
// are deep, so these are timed up to 1 % slower than their optimum (0.55-0.84 % as measured;
// the limits still held everywhere).
constexpr double kNearStopsWithin = 1e-2;
// The line of 1,000 waypoints is deeper in that: 5.3 % as measured.
constexpr double kManyNearStopsWithin = 0.06;

Eigen::VectorXd uniform_knots(Eigen::Index n) { return Eigen::VectorXd::LinSpaced(n, 0.0, 1.0); }

// At `knots` where given, else at uniform ones.
std::optional<ParametrizeConstAccel> time_optimal(const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vmax,
                                                  const Eigen::VectorXd& amax, const Eigen::VectorXd& knots = {}) {
    const TOPPRA algorithm({JointVelocityConstraint(vmax), JointAccelerationConstraint(amax)},
                           SplineInterpolator(knots.size() > 0 ? knots : uniform_knots(waypoints.rows()), waypoints),
                           Parametrizer::ConstAccel);
    return algorithm.compute_trajectory();
}

// Times that cover the whole trajectory densely and every gridpoint interval from inside.
Eigen::VectorXd dense_times(const ParametrizeConstAccel& traj, int per_interval = 8) {
    const Eigen::VectorXd& tg = traj.gridpoint_times();
    std::vector<double> ts;
    for (Eigen::Index i = 0; i + 1 < tg.size(); ++i) {
        for (int k = 0; k < per_interval; ++k) ts.push_back(tg[i] + (tg[i + 1] - tg[i]) * k / per_interval);
    }
    for (int k = 0; k <= 5000; ++k) ts.push_back(traj.duration() * k / 5000.0);
    return Eigen::Map<Eigen::VectorXd>(ts.data(), static_cast<Eigen::Index>(ts.size()));
}

// Largest ratio of |velocity| / limit and |acceleration| / limit over the samples.
struct Peaks {
    double velocity = 0;
    double acceleration = 0;
};
// The samples are taken in parts, so that a long grid of many joints does not hold them all at once.
Peaks peak_ratios(const ParametrizeConstAccel& traj, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                  int per_interval = 8) {
    const Eigen::VectorXd times = dense_times(traj, per_interval);
    constexpr Eigen::Index part = 1 << 16;
    Eigen::MatrixXd q, qd, qdd;
    Peaks p;
    for (Eigen::Index from = 0; from < times.size(); from += part) {
        traj.eval(times.segment(from, std::min(part, times.size() - from)), q, qd, qdd);
        for (Eigen::Index j = 0; j < vmax.size(); ++j) {
            p.velocity = std::max(p.velocity, qd.col(j).cwiseAbs().maxCoeff() / vmax[j]);
            p.acceleration = std::max(p.acceleration, qdd.col(j).cwiseAbs().maxCoeff() / amax[j]);
        }
    }
    return p;
}

// Velocity limits of the 14 arm joints, as the robots' own are spread.
Eigen::VectorXd quilo_like_velocity_limits() {
    Eigen::VectorXd v(14);
    v << 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0, 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0;
    return v;
}

// A smooth random 14-joint path: each joint a sum of three sinusoids whose frequencies, drawn
// from [low, high], count cycles over the whole path or, `per_waypoint`, radians per waypoint
// interval (a planner's output, with a fixed spacing between waypoints, so that a path of more
// waypoints is longer).
struct Sines {
    double amplitude;
    double low, high;
    bool per_waypoint;
    double phase_span;
};

Eigen::MatrixXd sine_path(Eigen::Index n, unsigned seed, const Sines& sines) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-sines.amplitude, sines.amplitude), freq(sines.low, sines.high),
        phase(0, sines.phase_span);
    Eigen::MatrixXd w(n, 14);
    for (Eigen::Index j = 0; j < 14; ++j) {
        double a[3], f[3], p[3];
        for (int m = 0; m < 3; ++m) a[m] = amp(rng), f[m] = freq(rng), p[m] = phase(rng);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double s = n == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(n - 1);
            w(i, j) = 0;
            for (int m = 0; m < 3; ++m)
                w(i, j) += a[m] * std::sin(sines.per_waypoint ? f[m] * static_cast<double>(i) + p[m]
                                                              : 6.283 * f[m] * s + p[m]);
        }
    }
    return w;
}

Eigen::MatrixXd smooth_random_path(Eigen::Index n, unsigned seed) {
    return sine_path(n, seed, {.amplitude = 0.6, .low = 0.3, .high = 1.5, .per_waypoint = false, .phase_span = 6.283});
}

Eigen::MatrixXd rough_random_path(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.5, 1.5);
    Eigen::MatrixXd w(n, 14);
    for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = dist(rng);
    return w;
}

// A random walk: every waypoint a random step of up to `step` per joint from the last, so the
// path bends sharply at every waypoint (as a sampling-based planner's raw output does).
Eigen::MatrixXd random_walk_path(Eigen::Index n, unsigned seed, double step) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-step, step);
    Eigen::MatrixXd w(n, 14);
    w.row(0).setZero();
    for (Eigen::Index i = 1; i < n; ++i) {
        for (Eigen::Index j = 0; j < 14; ++j) w(i, j) = w(i - 1, j) + dist(rng);
    }
    return w;
}

Eigen::VectorXd random_velocity_limits(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(0.8, 3.0);
    Eigen::VectorXd v(14);
    for (Eigen::Index j = 0; j < 14; ++j) v[j] = dist(rng);
    return v;
}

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

// Straight moves of any length and under limits of any scale: the joints' limits become limits
// on sdot and sddot along the line, sdot <= V = min v_i / |d_i|, sddot <= A = min a_i / |d_i|,
// and the fastest time over the unit parameter is 1/V + V/A when V^2 < A, else 2 sqrt(1/A).
double straight_line_optimum(const Eigen::VectorXd& delta, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax) {
    double V = INFINITY, A = INFINITY;
    for (Eigen::Index j = 0; j < delta.size(); ++j) {
        if (delta[j] == 0.0) continue;
        V = std::min(V, vmax[j] / std::abs(delta[j]));
        A = std::min(A, amax[j] / std::abs(delta[j]));
    }
    return V * V < A ? 1.0 / V + V / A : 2.0 * std::sqrt(1.0 / A);
}

Eigen::VectorXd quilo_velocity_limits() {
    Eigen::VectorXd v(14);
    v << 3.1416, 3.1416, 3.8397, 3.8397, 3.8397, 3.8397, 3.8397, 3.1416, 3.1416, 3.8397, 3.8397, 3.8397, 3.8397, 3.8397;
    return v;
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

// Textbook reachability analysis as an independent reference: the limits imposed at gridpoints
// only, on a fine uniform grid, no refinement. Its gridpoint-only limits let it be a hair
// faster than a timing that keeps the limits everywhere, its one path acceleration per
// interval a hair slower; on this many points both are far below the tolerance used.
// The least duration of a one-joint path: between neighbouring extrema of q(s) (where q'
// changes sign, the joint at rest) the joint runs bang-bang over their distance d, cruising at v
// where d > v^2/a; the path's shape between them does not matter.
double one_joint_optimum(const SplineInterpolator& path, double v, double a) {
    const double start = path.path_start(), end = path.path_end();
    const int steps = 200000;
    double total = 0.0, from = path.eval(start)[0];
    double s_prev = start, d_prev = path.eval(start, 1)[0];
    const auto segment = [&](double to) {
        const double d = std::abs(to - from);
        total += d > v * v / a ? d / v + v / a : 2.0 * std::sqrt(d / a);
        from = to;
    };
    for (int k = 1; k <= steps; ++k) {
        const double s = start + (end - start) * k / steps;
        const double d = path.eval(s, 1)[0];
        if (d * d_prev < 0.0) {
            double lo = s_prev, hi = s;
            for (int m = 0; m < 60; ++m) {
                const double mid = 0.5 * (lo + hi);
                (path.eval(mid, 1)[0] * d_prev > 0.0 ? lo : hi) = mid;
            }
            segment(path.eval(0.5 * (lo + hi))[0]);
        }
        s_prev = s, d_prev = d;
    }
    segment(path.eval(end)[0]);
    return total;
}

// `n` waypoints evenly along the line t = 0 .. 1 (one column), at knots 0.2 + U[0, 1) apart from a
// seeded mt19937 (the same gaps with any library).
void uneven_line(int n, unsigned seed, Eigen::VectorXd& knots, Eigen::MatrixXd& t) {
    std::mt19937 rng(seed);
    knots.resize(n);
    t.resize(n, 1);
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        knots[i] = s;
        s += 0.2 + static_cast<double>(rng() >> 8) / 16777216.0;
        t(i, 0) = static_cast<double>(i) / (n - 1);
    }
}

// Rows a u + b x <= c of one stage of the reference; the range of u they leave at x.
struct ReferenceRow {
    double a, b, c;
};
std::pair<double, double> reference_u_range(const std::vector<ReferenceRow>& rows, double x) {
    double lo = -1e300, hi = 1e300;
    for (const ReferenceRow& r : rows) {
        if (r.a > 0) hi = std::min(hi, (r.c - r.b * x) / r.a);
        if (r.a < 0) lo = std::max(lo, (r.c - r.b * x) / r.a);
        if (r.a == 0 && r.b * x > r.c * (1 + 1e-12)) return {1.0, -1.0};
    }
    return {lo, hi};
}

double fine_grid_reference(const SplineInterpolator& path, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                           int g) {
    const int dof = path.dof();
    const Eigen::VectorXd s = Eigen::VectorXd::LinSpaced(g, path.path_start(), path.path_end());
    Eigen::MatrixXd qd(dof, g), qdd(dof, g);
    Eigen::VectorXd q(dof);
    for (int i = 0; i < g; ++i) path.eval_all(s[i], q, qd.col(i), qdd.col(i));
    const double h = s[1] - s[0];
    std::vector<ReferenceRow> rows;
    auto stage = [&](int i, double k_next) {
        rows.assign({{2 * h, 1.0, k_next}, {-2 * h, -1.0, 0.0}});
        for (int j = 0; j < dof; ++j) {
            if (std::isfinite(vmax[j]) && qd(j, i) != 0) rows.push_back({0, qd(j, i) * qd(j, i), vmax[j] * vmax[j]});
            for (double sign : {1.0, -1.0}) rows.push_back({sign * qd(j, i), sign * qdd(j, i), amax[j]});
        }
    };
    // The controllable bound by bisection on x (the feasible x of a stage form an interval from 0).
    std::vector<double> K(g, 0.0);
    for (int i = g - 2; i >= 0; --i) {
        stage(i, K[i + 1]);
        double lo = 0, hi = 1e12;
        for (int m = 0; m < 200 && lo < hi * (1 - 1e-14); ++m) {
            const double mid = 0.5 * (lo + hi);
            const auto [ulo, uhi] = reference_u_range(rows, mid);
            (ulo <= uhi ? lo : hi) = mid;
        }
        K[i] = lo;
    }
    double x = 0, T = 0;
    for (int i = 0; i + 1 < g; ++i) {
        stage(i, K[i + 1]);
        const auto [ulo, uhi] = reference_u_range(rows, x);
        const double next = std::clamp(x + 2 * h * std::max(ulo, uhi), 0.0, K[i + 1]);
        T += 2 * h / (std::sqrt(x) + std::sqrt(next));
        x = next;
    }
    return T;
}

// Times the path and holds it within `over` of the fine-grid reference on `reference_grid`
// points (and not below it by more than the reference's own error), the limits kept everywhere.
// At most `over` above the optimum, at most `under` below it (the reference's own error), and
// within the limits everywhere.
void expect_near_optimum(const ParametrizeConstAccel& traj, double optimum, double over, double under,
                         const Eigen::VectorXd& v, const Eigen::VectorXd& amax, const std::string& label) {
    EXPECT_LE(traj.duration(), optimum * (1 + over)) << label;
    EXPECT_GE(traj.duration(), optimum * (1 - under)) << label;
    const Peaks peaks = peak_ratios(traj, v, amax);
    EXPECT_LE(peaks.velocity, 1 + 1e-4) << label;
    EXPECT_LE(peaks.acceleration, 1 + 1e-4) << label;
}

void expect_near_reference(const Eigen::MatrixXd& w, const Eigen::VectorXd& v, const Eigen::VectorXd& amax,
                           int reference_grid, double over, unsigned seed, const Eigen::VectorXd& knots = {}) {
    const auto traj = time_optimal(w, v, amax, knots);
    ASSERT_TRUE(traj.has_value()) << "seed " << seed;
    const double reference = fine_grid_reference(traj->path(), v, amax, reference_grid);
    expect_near_optimum(*traj, reference, over, 1e-3, v, amax, "seed " + std::to_string(seed));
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

// Long walks. Their optimum, too long a solve for a test, was computed once by a phase-plane
// integration independent of the library: controllable bounds backward and the fastest admissible
// acceleration forward, the limits at every gridpoint. 1,000 waypoints: on non-uniform grids of
// 400k, 800k and 1.6M points (placed by the time and the curvature of the joints' velocity
// envelope), its first-order error taken out by extrapolating 400k/800k and 800k/1.6M: the two
// extrapolations agree within 3.4e-7 of the value. 400 and 500 waypoints: on uniform grids of 400
// points per waypoint interval, twice and four times as many, extrapolated alike: the two agree
// within 1.2e-6 of the value.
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
    for (const Case& c : {Case{Shape::Line, 3}, Case{Shape::OutAndBack, 3},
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

// A bound no timing of a path of several joints beats: each joint alone is fastest at
// x*_j = V_j^2 / q_j'^2, V_j rest to rest at its limits between its turnarounds (as in
// one_joint_optimum), and a joint's fastest timing is the greatest of its timings point by point,
// so no timing of the path is faster anywhere than the slowest of those. Its duration on `steps`
// even parts of the path.
double envelope_bound(const SplineInterpolator& path, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                      int steps) {
    const int dof = path.dof();
    const double start = path.path_start(), end = path.path_end();
    std::vector<std::vector<double>> turn_s(dof), turn_q(dof);
    Eigen::VectorXd q(dof), d(dof), dd(dof), d_prev(dof);
    path.eval_all(start, q, d_prev, dd);
    for (int j = 0; j < dof; ++j) turn_s[j] = {start}, turn_q[j] = {q[j]};
    for (int k = 1; k <= steps; ++k) {
        const double s = start + (end - start) * k / steps;
        path.eval_all(s, q, d, dd);
        for (int j = 0; j < dof; ++j) {
            if (d[j] * d_prev[j] < 0.0) {
                double lo = start + (end - start) * (k - 1) / steps, hi = s;
                for (int m = 0; m < 60; ++m) {
                    const double mid = 0.5 * (lo + hi);
                    (path.eval(mid, 1)[j] * d_prev[j] > 0.0 ? lo : hi) = mid;
                }
                turn_s[j].push_back(0.5 * (lo + hi));
                turn_q[j].push_back(path.eval(0.5 * (lo + hi))[j]);
            }
            d_prev[j] = d[j];
        }
    }
    const Eigen::VectorXd last = path.eval(end);
    std::vector<std::size_t> at(dof, 0);
    double total = 0.0, root_before = 0.0;
    for (int k = 0; k <= steps; ++k) {
        const double s = start + (end - start) * k / steps;
        path.eval_all(s, q, d, dd);
        double least = std::numeric_limits<double>::infinity();
        for (int j = 0; j < dof; ++j) {
            while (at[j] + 1 < turn_s[j].size() && turn_s[j][at[j] + 1] <= s) ++at[j];
            const double from = turn_q[j][at[j]];
            const double to = at[j] + 1 < turn_q[j].size() ? turn_q[j][at[j] + 1] : last[j];
            const double speed2 =
                std::min({v[j] * v[j], 2 * a[j] * std::abs(q[j] - from), 2 * a[j] * std::abs(to - q[j])});
            if (d[j] != 0.0) least = std::min(least, speed2 / (d[j] * d[j]));
        }
        const double root = std::sqrt(least);
        if (k > 0) total += 2 * (end - start) / steps / (root_before + root);
        root_before = root;
    }
    return total;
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

}  // namespace
}  // namespace tarvelkin::toppra
