/*
 * Builds test paths and limits for the timing tests, runs the algorithm on them and judges the
 * result. Paths come from seeded generators, so a failure can be run again from its seed.
 * Durations are compared with optima computed here by other means: a closed form for a straight
 * line, rest-to-rest moves for one joint, a backward and a forward pass on a uniform grid, and a
 * per-joint speed envelope. Limits are checked apart from that, by sampling the finished
 * trajectory densely and taking the largest ratio of value to limit.
 */
#include "tests/toppra/toppra_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tarvelkin::toppra {

Eigen::VectorXd uniform_knots(Eigen::Index n) { return Eigen::VectorXd::LinSpaced(n, 0.0, 1.0); }

// An empty knots vector selects uniform knots on 0 to 1; otherwise there must be one knot per
// waypoint. The result is empty when the algorithm finds no timing, so callers test it before use.
std::optional<ParametrizeConstAccel> time_optimal(const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vmax,
                                                  const Eigen::VectorXd& amax, const Eigen::VectorXd& knots) {
    const TOPPRA algorithm({JointVelocityConstraint(vmax), JointAccelerationConstraint(amax)},
                           SplineInterpolator(knots.size() > 0 ? knots : uniform_knots(waypoints.rows()), waypoints),
                           Parametrizer::ConstAccel);
    return algorithm.compute_trajectory();
}

// Joins two sets of times, so the result is not sorted. The first follows the grid and so puts
// samples into even the shortest interval; the second is uniform over the duration and covers long
// intervals more finely.
Eigen::VectorXd dense_times(const ParametrizeConstAccel& traj, int per_interval) {
    const Eigen::VectorXd& tg = traj.gridpoint_times();
    std::vector<double> ts;
    for (Eigen::Index i = 0; i + 1 < tg.size(); ++i) {
        // k = 0 reads the gridpoint time itself, where the acceleration may jump. The interval's
        // end is left to the next interval, and the last one to the uniform samples below.
        for (int k = 0; k < per_interval; ++k) ts.push_back(tg[i] + (tg[i + 1] - tg[i]) * k / per_interval);
    }
    for (int k = 0; k <= 5000; ++k) ts.push_back(traj.duration() * k / 5000.0);
    return Eigen::Map<Eigen::VectorXd>(ts.data(), static_cast<Eigen::Index>(ts.size()));
}

// The samples are taken in parts, so that a long grid of many joints does not hold them all at once.
Peaks peak_ratios(const ParametrizeConstAccel& traj, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                  int per_interval) {
    const Eigen::VectorXd times = dense_times(traj, per_interval);
    constexpr Eigen::Index part = 1 << 16;
    Eigen::MatrixXd q, qd, qdd;
    Peaks p;
    for (Eigen::Index from = 0; from < times.size(); from += part) {
        traj.eval(times.segment(from, std::min(part, times.size() - from)), q, qd, qdd);
        for (Eigen::Index j = 0; j < vmax.size(); ++j) {
            // An infinite limit gives a ratio of 0 and so never raises the peak.
            p.velocity = std::max(p.velocity, qd.col(j).cwiseAbs().maxCoeff() / vmax[j]);
            p.acceleration = std::max(p.acceleration, qdd.col(j).cwiseAbs().maxCoeff() / amax[j]);
        }
    }
    return p;
}

// Joints 0 to 6 and 7 to 13 carry the same seven limits.
Eigen::VectorXd quilo_like_velocity_limits() {
    Eigen::VectorXd v(14);
    v << 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0, 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0;
    return v;
}

Eigen::VectorXd quilo_velocity_limits() {
    Eigen::VectorXd v(14);
    v << 3.1416, 3.1416, 3.8397, 3.8397, 3.8397, 3.8397, 3.8397, 3.1416, 3.1416, 3.8397, 3.8397, 3.8397, 3.8397, 3.8397;
    return v;
}

// Each joint is a sum of three random sines. All draws for a joint come before its waypoints, so
// the same seed gives the same sines whatever n is. With per_waypoint the phase advances by f at
// each waypoint, so more waypoints mean more swings; without it f counts periods over the whole
// path, and n only sets how finely they are sampled.
Eigen::MatrixXd sine_path(Eigen::Index n, unsigned seed, const Sines& sines) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-sines.amplitude, sines.amplitude), freq(sines.low, sines.high),
        phase(0, sines.phase_span);
    Eigen::MatrixXd w(n, 14);
    for (Eigen::Index j = 0; j < 14; ++j) {
        double a[3], f[3], p[3];
        // The comma operator fixes the order of the draws: amplitude, frequency, phase. Another
        // order would change every path made from a given seed.
        for (int m = 0; m < 3; ++m) a[m] = amp(rng), f[m] = freq(rng), p[m] = phase(rng);
        for (Eigen::Index i = 0; i < n; ++i) {
            // A single waypoint would otherwise divide 0 by 0.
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
    // Filled in storage order, joint by joint, so changing n changes which draws a joint gets, not
    // just the path's length.
    for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = dist(rng);
    return w;
}

// Draws go waypoint by waypoint, so with the same seed and step a longer walk begins with the
// shorter one.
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

// The joint moves from 0 to 1 in equal steps over unequal knot spacings, so the path's speed
// varies although its waypoints are evenly spaced. Needs n of at least 2.
void uneven_line(int n, unsigned seed, Eigen::VectorXd& knots, Eigen::MatrixXd& t) {
    std::mt19937 rng(seed);
    knots.resize(n);
    t.resize(n, 1);
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        knots[i] = s;
        // The top 24 bits over 2^24 give a fraction in [0, 1), so spacings lie in [0.2, 1.2).
        // Using the generator's bits directly avoids a distribution, whose output may differ
        // between standard libraries.
        s += 0.2 + static_cast<double>(rng() >> 8) / 16777216.0;
        t(i, 0) = static_cast<double>(i) / (n - 1);
    }
}

double straight_line_optimum(const Eigen::VectorXd& delta, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax) {
    double V = INFINITY, A = INFINITY;
    for (Eigen::Index j = 0; j < delta.size(); ++j) {
        if (delta[j] == 0.0) continue;
        V = std::min(V, vmax[j] / std::abs(delta[j]));
        A = std::min(A, amax[j] / std::abs(delta[j]));
    }
    return V * V < A ? 1.0 / V + V / A : 2.0 * std::sqrt(1.0 / A);
}

// A single joint must stop wherever it turns round, so the optimum is the sum of independent
// rest-to-rest moves between turning points.
double one_joint_optimum(const SplineInterpolator& path, double v, double a) {
    const double start = path.path_start(), end = path.path_end();
    const int steps = 200000;
    double total = 0.0, from = path.eval(start)[0];
    double s_prev = start, d_prev = path.eval(start, 1)[0];
    const auto segment = [&](double to) {
        const double d = std::abs(to - from);
        // With v = 2 and a = 4, speed v is reached beyond a distance of 1: a move of 3 takes 1.5 +
        // 0.5 = 2 s. At exactly 1 both formulas give 1 s, so the choice has no jump.
        total += d > v * v / a ? d / v + v / a : 2.0 * std::sqrt(d / a);
        from = to;
    };
    for (int k = 1; k <= steps; ++k) {
        const double s = start + (end - start) * k / steps;
        const double d = path.eval(s, 1)[0];
        if (d * d_prev < 0.0) {
            double lo = s_prev, hi = s;
            // The derivative at lo keeps the sign of d_prev, so the turn stays between lo and hi;
            // 60 halvings shrink the bracket to about rounding.
            for (int m = 0; m < 60; ++m) {
                const double mid = 0.5 * (lo + hi);
                (path.eval(mid, 1)[0] * d_prev > 0.0 ? lo : hi) = mid;
            }
            segment(path.eval(0.5 * (lo + hi))[0]);
        }
        s_prev = s, d_prev = d;
    }
    // The last move ends at the path's end, not at a turn, so it is added after the loop.
    segment(path.eval(end)[0]);
    return total;
}

namespace {

// Rows a u + b x <= c of one stage of the reference; the range of u they leave at x.
struct ReferenceRow {
    double a, b, c;
};
// An empty range comes back with its first value above its second, which callers test for. Rows
// with a = 0 do not bound u; they only reject x, with a relative slack of 1e-12 for rounding.
std::pair<double, double> reference_u_range(const std::vector<ReferenceRow>& rows, double x) {
    double lo = -1e300, hi = 1e300;
    for (const ReferenceRow& r : rows) {
        if (r.a > 0) hi = std::min(hi, (r.c - r.b * x) / r.a);
        if (r.a < 0) lo = std::max(lo, (r.c - r.b * x) / r.a);
        if (r.a == 0 && r.b * x > r.c * (1 + 1e-12)) return {1.0, -1.0};
    }
    return {lo, hi};
}

}  // namespace

// Here x is the squared path speed and u the path acceleration, so x at the next gridpoint is x +
// 2 h u. The backward pass finds K, the largest x at each gridpoint from which the end can still
// be reached at rest; the forward pass then takes the largest u that K allows.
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
        // These two rows hold the next x between 0 and k_next.
        rows.assign({{2 * h, 1.0, k_next}, {-2 * h, -1.0, 0.0}});
        for (int j = 0; j < dof; ++j) {
            if (std::isfinite(vmax[j]) && qd(j, i) != 0) rows.push_back({0, qd(j, i) * qd(j, i), vmax[j] * vmax[j]});
            // Both signs together bound the joint's acceleration qd u + qdd x. Where qd is 0 they
            // bound x alone, through the path's curvature.
            for (double sign : {1.0, -1.0}) rows.push_back({sign * qd(j, i), sign * qdd(j, i), amax[j]});
        }
    };
    // The controllable bound by bisection on x (the feasible x of a stage form an interval from 0).
    std::vector<double> K(g, 0.0);
    // Runs from the end because each stage needs the bound after it; K at the last gridpoint stays
    // 0, the stop at the end.
    for (int i = g - 2; i >= 0; --i) {
        stage(i, K[i + 1]);
        double lo = 0, hi = 1e12;
        for (int m = 0; m < 200 && lo < hi * (1 - 1e-14); ++m) {
            const double mid = 0.5 * (lo + hi);
            const auto [ulo, uhi] = reference_u_range(rows, mid);
            (ulo <= uhi ? lo : hi) = mid;
        }
        // lo is the side found feasible, or 0, where u = 0 meets every row.
        K[i] = lo;
    }
    double x = 0, T = 0;
    for (int i = 0; i + 1 < g; ++i) {
        stage(i, K[i + 1]);
        const auto [ulo, uhi] = reference_u_range(rows, x);
        // For a range that is not empty the maximum is uhi. The clamp stops rounding from carrying
        // x above the next bound, where the next stage might have no u left.
        const double next = std::clamp(x + 2 * h * std::max(ulo, uhi), 0.0, K[i + 1]);
        // Time at constant acceleration is the distance over the mean of the two speeds: h = 0.1
        // from rest to x = 0.04 takes 0.2 / 0.2 = 1 s.
        T += 2 * h / (std::sqrt(x) + std::sqrt(next));
        x = next;
    }
    return T;
}

// Bounds the path speed joint by joint: a joint at rest at its turns cannot be faster at a point
// than its acceleration limit allows over the distance from the last turn or to the next. Summing
// time at the lowest of these speeds ignores how joints constrain each other's acceleration, so it
// estimates from below.
double envelope_bound(const SplineInterpolator& path, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                      int steps) {
    const int dof = path.dof();
    const double start = path.path_start(), end = path.path_end();
    std::vector<std::vector<double>> turn_s(dof), turn_q(dof);
    Eigen::VectorXd q(dof), d(dof), dd(dof), d_prev(dof);
    path.eval_all(start, q, d_prev, dd);
    // The path's start counts as the first turn, since motion begins at rest there.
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
    // Index of each joint's latest turn at or before s; it only moves forward, as s grows.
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
            // With v = 2 and a = 4, a joint 0.125 past its turn has a squared speed of at most 1,
            // not 4.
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

// The margins are relative. A duration is also bounded from below, as one well under the optimum
// would point to a broken limit or reference.
void expect_near_optimum(const ParametrizeConstAccel& traj, double optimum, double over, double under,
                         const Eigen::VectorXd& v, const Eigen::VectorXd& amax, const std::string& label) {
    EXPECT_LE(traj.duration(), optimum * (1 + over)) << label;
    EXPECT_GE(traj.duration(), optimum * (1 - under)) << label;
    const Peaks peaks = peak_ratios(traj, v, amax);
    EXPECT_LE(peaks.velocity, 1 + 1e-4) << label;
    EXPECT_LE(peaks.acceleration, 1 + 1e-4) << label;
}

// The reference runs on the trajectory's own spline, so both time the same curve. The fatal
// assertion leaves only this helper; the calling test goes on.
void expect_near_reference(const Eigen::MatrixXd& w, const Eigen::VectorXd& v, const Eigen::VectorXd& amax,
                           int reference_grid, double over, unsigned seed, const Eigen::VectorXd& knots) {
    const auto traj = time_optimal(w, v, amax, knots);
    ASSERT_TRUE(traj.has_value()) << "seed " << seed;
    const double reference = fine_grid_reference(traj->path(), v, amax, reference_grid);
    expect_near_optimum(*traj, reference, over, 1e-3, v, amax, "seed " + std::to_string(seed));
}

}  // namespace tarvelkin::toppra
