/*
 * Checks SplineInterpolator against answers obtained by other routes: a dense linear solve, curves
 * with known formulas, finite differences, and the class's own single evaluations where a batched
 * call must agree to the last bit. The small builders at the top supply knots and seeded
 * waypoints, so a failing case comes back the same on the next run. A second group builds
 * waypoints that touch a limit, constructs one spline without bounds and one with them from the
 * same data, and compares their ranges, knots and slopes. The last tests feed the constructor and
 * eval bad arguments and expect InvalidArgumentError.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra {
namespace {

Eigen::VectorXd uniform_knots(Eigen::Index n) { return Eigen::VectorXd::LinSpaced(n, 0.0, 1.0); }

// Filled through data(), so the draws run down each column in turn: one joint gets its whole path
// before the next. The same size and seed give the same matrix, and values lie in [-2, 2).
Eigen::MatrixXd random_waypoints(Eigen::Index n, Eigen::Index dof, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-2, 2);
    Eigen::MatrixXd w(n, dof);
    for (Eigen::Index i = 0; i < w.size(); ++i) w.data()[i] = dist(rng);
    return w;
}

// Dense reference: four unknown coefficients per piece, fixed by interpolation, C1 and C2
// continuity at interior knots and third-derivative continuity at the second and the
// second-to-last knot.
Eigen::MatrixXd dense_reference_coefficients(const Eigen::VectorXd& s, const Eigen::VectorXd& y) {
    // Needs at least four knots. The rows add up as 2 per piece, 2 per interior knot and 2 end
    // conditions: 2p + 2(p - 1) + 2 = 4p, so 3 pieces give 6 + 4 + 2 = 12 equations for 12
    // unknowns.
    const Eigen::Index pieces = s.size() - 1;
    const Eigen::Index n = 4 * pieces;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    Eigen::Index row = 0;
    // Unknowns 4k to 4k + 3 are piece k's coefficients in rising powers of t = s - s[k]. At t = 0
    // only the constant remains, so the first row fixes it to y[k]; the second sets the value at t
    // = h.
    for (Eigen::Index k = 0; k < pieces; ++k) {
        const double h = s[k + 1] - s[k];
        a(row, 4 * k) = 1;
        rhs[row++] = y[k];
        a(row, 4 * k) = 1, a(row, 4 * k + 1) = h, a(row, 4 * k + 2) = h * h, a(row, 4 * k + 3) = h * h * h;
        rhs[row++] = y[k + 1];
    }
    // The next piece starts at its own t = 0, where its slope is just its second coefficient
    // (column 4k + 5) and its second derivative twice its third (column 4k + 6). The right-hand
    // sides stay at the zero they were filled with.
    for (Eigen::Index k = 0; k + 1 < pieces; ++k) {
        const double h = s[k + 1] - s[k];
        a(row, 4 * k + 1) = 1, a(row, 4 * k + 2) = 2 * h, a(row, 4 * k + 3) = 3 * h * h, a(row, 4 * k + 5) = -1;
        ++row;
        a(row, 4 * k + 2) = 2, a(row, 4 * k + 3) = 6 * h, a(row, 4 * k + 6) = -2;
        ++row;
    }
    // The third derivative of a piece is 6 times its cubic coefficient, so the common 6 drops out
    // and the coefficients themselves are equated.
    a(row, 3) = 1, a(row, 7) = -1;
    ++row;
    // With 3 pieces this ties columns 7 and 11, while the row above ties 3 and 7. With 2 pieces
    // both rows would be the same and the system singular.
    a(row, 4 * pieces - 5) = 1, a(row, 4 * pieces - 1) = -1;
    ++row;
    EXPECT_EQ(row, n);
    // Pivoting is required: the third row belongs to the second piece and has its only entry in
    // column 4, which leaves a zero on the diagonal.
    const Eigen::VectorXd c = a.fullPivLu().solve(rhs);
    // Eigen's default column-major order makes column k the four coefficients of piece k. The
    // return type owns its data, so the values are copied out before c goes away.
    return Eigen::Map<const Eigen::MatrixXd>(c.data(), 4, pieces);
}

TEST(SplineInterpolator, MatchesDenseNotAKnotSystemOnUniformAndUnevenKnots) {
    // Four is the smallest count the dense reference can solve; there the two end conditions
    // already make all three pieces one cubic.
    for (Eigen::Index n : {4, 5, 9, 30}) {
        for (bool uneven : {false, true}) {
            Eigen::VectorXd s = uniform_knots(n);
            if (uneven) {
                std::mt19937 rng(static_cast<unsigned>(n));
                std::uniform_real_distribution<double> gap(0.2, 3.0);
                s[0] = -0.5;
                // Gaps of at least 0.2 keep the knots strictly increasing, while neighbours may
                // differ in length by a factor of up to 15.
                for (Eigen::Index i = 1; i < n; ++i) s[i] = s[i - 1] + gap(rng);
            }
            const Eigen::MatrixXd w = random_waypoints(n, 3, 11 + static_cast<unsigned>(n));
            const SplineInterpolator spline(s, w);
            for (Eigen::Index j = 0; j < 3; ++j) {
                const Eigen::MatrixXd ref = dense_reference_coefficients(s, w.col(j));
                for (Eigen::Index k = 0; k + 1 < n; ++k) {
                    // Fractions stay below 1 so that s[k] + t remains in piece k, the one whose
                    // reference column is used.
                    for (double f : {0.0, 0.3, 0.77}) {
                        const double t = f * (s[k + 1] - s[k]);
                        const Eigen::Vector4d c = ref.col(k);
                        const double q = c[0] + t * (c[1] + t * (c[2] + t * c[3]));
                        const double dq = c[1] + t * (2 * c[2] + 3 * t * c[3]);
                        const double ddq = 2 * c[2] + 6 * t * c[3];
                        // The tolerance widens with the size of the second derivative, since short
                        // pieces with steep bends carry larger rounding errors.
                        const double scale = 1 + std::abs(ddq);
                        EXPECT_NEAR(spline.eval(s[k] + t, 0)[j], q, 1e-10 * scale);
                        EXPECT_NEAR(spline.eval(s[k] + t, 1)[j], dq, 1e-10 * scale);
                        EXPECT_NEAR(spline.eval(s[k] + t, 2)[j], ddq, 1e-9 * scale);
                    }
                }
            }
        }
    }
}

TEST(SplineInterpolator, PassesThroughWaypointsExactlyIncludingTheLastOne) {
    const Eigen::MatrixXd w = random_waypoints(17, 14, 3);
    const SplineInterpolator spline(uniform_knots(17), w);
    EXPECT_EQ(spline.dof(), 14);
    for (Eigen::Index k = 0; k < 17; ++k) {
        const Eigen::VectorXd q = spline.eval(spline.knots()[k]);
        EXPECT_LT((q - w.row(k).transpose()).cwiseAbs().maxCoeff(), 1e-13) << k;
    }
    // Both ends are compared with no tolerance. The last knot starts no piece, so a value summed
    // from the last polynomial could miss the waypoint by a rounding.
    EXPECT_EQ(spline.eval(0.0), w.row(0).transpose());
    EXPECT_EQ(spline.eval(1.0), w.row(16).transpose());
}

TEST(SplineInterpolator, FewWaypointsGiveLineParabolaAndSingleCubic) {
    // Two waypoints: a straight line.
    Eigen::MatrixXd two(2, 2);
    // Joint 0 goes from 1 to 3, so a quarter of the way it is at 1.5; joint 1 goes from -1 to 0.5
    // and has slope 1.5 throughout.
    two << 1.0, -1.0, 3.0, 0.5;
    const SplineInterpolator line(uniform_knots(2), two);
    EXPECT_NEAR(line.eval(0.25)[0], 1.5, 1e-15);
    EXPECT_NEAR(line.eval(0.6, 1)[1], 1.5, 1e-15);
    EXPECT_NEAR(line.eval(0.6, 2).norm(), 0.0, 1e-15);

    // Three waypoints of q = 2 s^2 - s + 1: that parabola.
    Eigen::MatrixXd three(3, 1);
    // The samples at 0, 0.5 and 1 are 1, 1 and 2. Three points fix one parabola, whose second
    // derivative is 4 everywhere.
    three << 1.0, 2 * 0.25 - 0.5 + 1, 2.0;
    const SplineInterpolator parabola(uniform_knots(3), three);
    for (double s : {0.1, 0.5, 0.9}) {
        EXPECT_NEAR(parabola.eval(s)[0], 2 * s * s - s + 1, 1e-14);
        EXPECT_NEAR(parabola.eval(s, 1)[0], 4 * s - 1, 1e-14);
        EXPECT_NEAR(parabola.eval(s, 2)[0], 4.0, 1e-13);
    }

    // Four waypoints of a cubic, uneven knots: that cubic.
    auto cubic = [](double s) { return 0.5 - 2 * s + 3 * s * s - 1.5 * s * s * s; };
    // Four points determine one cubic, so the three pieces must join into it even at uneven knots;
    // its second derivative is 6 - 9s.
    Eigen::Vector4d s4(0.0, 0.2, 0.7, 1.0);
    Eigen::MatrixXd four(4, 1);
    for (int i = 0; i < 4; ++i) four(i, 0) = cubic(s4[i]);
    const SplineInterpolator single(s4, four);
    for (double s : {0.05, 0.45, 0.95}) {
        EXPECT_NEAR(single.eval(s)[0], cubic(s), 1e-13);
        EXPECT_NEAR(single.eval(s, 2)[0], 6 - 9 * s, 1e-12);
    }
}

TEST(SplineInterpolator, VectorEvaluationAndDerivativesAgreeWithFiniteDifferences) {
    const SplineInterpolator spline(uniform_knots(12), random_waypoints(12, 4, 5));
    // Staying 0.01 away from both ends keeps every s - h and s + h inside the knots' range.
    const Eigen::VectorXd ss = Eigen::VectorXd::LinSpaced(23, 0.01, 0.99);
    const Eigen::MatrixXd q = spline.eval(ss, 0);
    const Eigen::MatrixXd dq = spline.eval(ss, 1);
    ASSERT_EQ(q.rows(), 23);
    ASSERT_EQ(q.cols(), 4);
    const double h = 1e-6;
    for (Eigen::Index i = 0; i < ss.size(); ++i) {
        const Eigen::VectorXd fd = (spline.eval(ss[i] + h) - spline.eval(ss[i] - h)) / (2 * h);
        EXPECT_LT((fd - dq.row(i).transpose()).cwiseAbs().maxCoeff(), 1e-5);
        // The second derivative is checked by differencing the first. Differencing values twice
        // would divide their rounding by h squared, 1e-12, and swamp the result.
        const Eigen::VectorXd fdd = (spline.eval(ss[i] + h, 1) - spline.eval(ss[i] - h, 1)) / (2 * h);
        EXPECT_LT((fdd - spline.eval(ss[i], 2)).cwiseAbs().maxCoeff(), 1e-4);
    }
}

TEST(SplineInterpolator, DerivativesAlongIncreasingParametersEqualThoseAtEachParameter) {
    // Uneven knots; parameters before the range, at every knot and a hair either side of it,
    // inside the pieces, at the last knot and beyond: each must fall on the piece a lone
    // evaluation picks, so the values are the same to the last bit. One piece also holds a long
    // run of parameters (the batched evaluation takes them in runs and four at a time), and the
    // joint counts take both the pairwise and the four-lane forms, whole groups and not.
    const Eigen::VectorXd knots = (Eigen::VectorXd(6) << -1.0, -0.3, 0.0, 0.25, 1.5, 2.0).finished();
    std::vector<double> ss = {-3.0, -1.5};
    for (Eigen::Index k = 0; k < knots.size(); ++k) {
        ss.push_back(std::nextafter(knots[k], -INFINITY));
        ss.push_back(knots[k]);
        ss.push_back(std::nextafter(knots[k], INFINITY));
        if (k + 1 < knots.size()) ss.push_back(0.4 * knots[k] + 0.6 * knots[k + 1]);
        // Adds 99 evenly spaced parameters to the piece from 0.25 to 1.5.
        if (k == 3) {
            for (int m = 1; m < 100; ++m) ss.push_back(knots[k] + (knots[k + 1] - knots[k]) * m / 100.0);
        }
    }
    ss.push_back(2.5);
    ss.push_back(7.0);
    // The list is not yet in order: in the long piece 1.0 (0.4 * 0.25 + 0.6 * 1.5) is pushed
    // before the run that begins at 0.2625.
    std::sort(ss.begin(), ss.end());
    const auto count = static_cast<Eigen::Index>(ss.size());
    // In groups of four, 3 is a remainder alone, 4 is one whole group, 7 is one group and three
    // over, and 14 is three groups and two over.
    for (const int dof : {3, 4, 7, 14}) {
        const SplineInterpolator spline(knots, random_waypoints(6, dof, 9));
        const auto d = static_cast<std::size_t>(dof);
        // Both outputs hold one parameter after another with its joints side by side: joint j at
        // parameter i sits at i * dof + j.
        std::vector<double> dq(ss.size() * d), ddq(ss.size() * d);
        spline.eval_derivatives(ss.data(), count, dq.data(), ddq.data());
        for (Eigen::Index i = 0; i < count; ++i) {
            const auto at = d * static_cast<std::size_t>(i);
            const double s = ss[static_cast<std::size_t>(i)];
            const Eigen::VectorXd first = spline.eval(s, 1);
            const Eigen::VectorXd second = spline.eval(s, 2);
            for (Eigen::Index j = 0; j < dof; ++j) {
                const auto aj = at + static_cast<std::size_t>(j);
                EXPECT_EQ(dq[aj], first[j]) << dof << " joints, s = " << s << ", joint " << j;
                EXPECT_EQ(ddq[aj], second[j]) << dof << " joints, s = " << s << ", joint " << j;
            }
        }
    }
}

// Waypoints of a joint that runs into a limit and stays on it, or next to it, turns back from it,
// or wanders along it (a clipped walk): the plain spline swings past the limit between them.
struct BoundCase {
    const char* name;
    Eigen::VectorXd knots;
    Eigen::MatrixXd waypoints;  // the bounded joints, then one joint far from any bound
    // One pair of limits serves every bounded joint of the case; the test gives the last joint
    // infinite ones.
    double lower, upper;
};

Eigen::MatrixXd with_free_joint(const Eigen::MatrixXd& bounded) {
    Eigen::MatrixXd w(bounded.rows(), bounded.cols() + 1);
    w.leftCols(bounded.cols()) = bounded;
    for (Eigen::Index k = 0; k < w.rows(); ++k) w(k, bounded.cols()) = 0.2 * std::sin(0.7 * static_cast<double>(k));
    return w;
}

std::vector<BoundCase> bound_cases() {
    std::vector<BoundCase> cases;
    // A smooth rise from 0 to the target, cut off at the clip. With 12 points, target 1.4 and clip
    // 1.0, waypoint 7 is about 0.979 and waypoints 8 to 11 are exactly 1.0, so the path arrives
    // with speed and must stop dead.
    auto clipped_ramp = [](Eigen::Index n, double to, double clip) {
        Eigen::MatrixXd w(n, 1);
        for (Eigen::Index k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(n - 1);
            w(k, 0) = std::min(clip, to * t * t * (3 - 2 * t));
        }
        return w;
    };
    cases.push_back({"ramp onto the upper limit", uniform_knots(12), with_free_joint(clipped_ramp(12, 1.4, 1.0)), -1.0, 1.0});
    cases.push_back({"ramp to next to the upper limit", uniform_knots(12),
                     with_free_joint(clipped_ramp(12, 1.4, 1.0 - 1e-4)), -1.0, 1.0});
    cases.push_back({"ramp onto the lower limit", uniform_knots(9), with_free_joint(-clipped_ramp(9, 0.9, 0.5)), -0.5, 2.0});
    Eigen::MatrixXd turn(6, 1);
    // The third waypoint lies on the limit and the path falls away on both sides, so a smooth path
    // that stays below 1.0 must have zero slope there.
    turn << 0.0, 0.6, 1.0, 0.93, 0.2, -0.1;
    cases.push_back({"turning back from the limit", (Eigen::VectorXd(6) << 0, 0.1, 0.5, 0.55, 0.9, 1).finished(),
                     with_free_joint(turn), -1.0, 1.0});
    // One generator feeds both distributions, a gap first and then three steps per knot. Changing
    // that order changes the walk, and with it whether the plain spline leaves the bounds.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> step(-0.15, 0.15), gap(0.2, 1.2);
    Eigen::MatrixXd walk(40, 3);
    Eigen::VectorXd knots(40);
    walk.row(0).setZero();
    knots[0] = 0.0;
    for (Eigen::Index k = 1; k < 40; ++k) {
        knots[k] = knots[k - 1] + gap(rng);
        // Each step starts from the already clipped value, so a joint at the limit tends to stay
        // on it or close by for several knots.
        for (Eigen::Index j = 0; j < 3; ++j) walk(k, j) = std::clamp(walk(k - 1, j) + step(rng), -0.3, 0.3);
    }
    cases.push_back({"clipped walk at uneven knots", knots, with_free_joint(walk), -0.3, 0.3});
    return cases;
}

// Smallest and largest value of a joint on 200 points of every piece and at every knot.
std::pair<double, double> sampled_range(const SplineInterpolator& spline, Eigen::Index joint) {
    double low = INFINITY, high = -INFINITY;
    const Eigen::VectorXd& knots = spline.knots();
    for (Eigen::Index k = 0; k + 1 < knots.size(); ++k)
        for (int m = 0; m <= 200; ++m) {
            const double q = spline.eval(knots[k] + (knots[k + 1] - knots[k]) * m / 200.0)[joint];
            low = std::min(low, q), high = std::max(high, q);
        }
    return {low, high};
}

TEST(SplineInterpolator, PathHeldWithinPositionBoundsStaysWithinThemThroughEveryWaypoint) {
    for (const BoundCase& c : bound_cases()) {
        SCOPED_TRACE(c.name);
        // Here bounded is both the number of bounded joints and the column index of the free one,
        // which comes last.
        const Eigen::Index dof = c.waypoints.cols(), bounded = dof - 1, n = c.knots.size();
        Eigen::VectorXd lower = Eigen::VectorXd::Constant(dof, c.lower), upper = Eigen::VectorXd::Constant(dof, c.upper);
        lower[bounded] = -INFINITY, upper[bounded] = INFINITY;
        const SplineInterpolator plain(c.knots, c.waypoints);
        const SplineInterpolator held(c.knots, c.waypoints, lower, upper);
        bool plain_leaves = false;
        for (Eigen::Index j = 0; j < bounded; ++j) {
            const auto [low, high] = sampled_range(plain, j);
            plain_leaves = plain_leaves || low < c.lower || high > c.upper;
            const auto [held_low, held_high] = sampled_range(held, j);
            EXPECT_GE(held_low, c.lower - 1e-12) << "joint " << j;
            EXPECT_LE(held_high, c.upper + 1e-12) << "joint " << j;
        }
        // Guards against a case that proves nothing: if the plain spline already kept the limits,
        // holding it would go untested. The assertion ends the whole test, not just this case.
        ASSERT_TRUE(plain_leaves) << "the case does not need holding";
        for (Eigen::Index k = 0; k < n; ++k) {
            const double s = c.knots[k];
            EXPECT_LT((held.eval(s) - c.waypoints.row(k).transpose()).cwiseAbs().maxCoeff(), 1e-13) << "knot " << k;
            // The end knots have a piece on one side only, so there is no slope to compare.
            if (k == 0 || k + 1 == n) continue;
            // q' continuous: the piece before the knot ends with the slope the next one starts with
            const Eigen::VectorXd before = held.eval(std::nextafter(s, -INFINITY), 1), after = held.eval(s, 1);
            // The allowance grows with the slope, as the two sides come from different
            // polynomials. Continuity of q'' is not checked for the held path.
            EXPECT_LT((before - after).cwiseAbs().maxCoeff(), 1e-9 * (1 + after.cwiseAbs().maxCoeff())) << "knot " << k;
        }
        EXPECT_EQ(held.eval(c.knots[n - 1]), c.waypoints.row(n - 1).transpose());
        // the joint far from any bound is the plain spline, bit for bit
        for (int m = 0; m <= 500; ++m) {
            const double s = c.knots[0] + (c.knots[n - 1] - c.knots[0]) * m / 500.0;
            for (int order = 0; order <= 2; ++order) ASSERT_EQ(held.eval(s, order)[bounded], plain.eval(s, order)[bounded]);
        }
    }
}

TEST(SplineInterpolator, PathWithinItsBoundsIsThePlainSpline) {
    const Eigen::MatrixXd w = random_waypoints(15, 5, 11);
    const SplineInterpolator plain(uniform_knots(15), w);
    // The waypoints lie in [-2, 2) and the limits at -10 and 10, leaving room for the swings
    // between knots, so the bounds should change no bit of any derivative order.
    const SplineInterpolator held(uniform_knots(15), w, Eigen::VectorXd::Constant(5, -10.0), Eigen::VectorXd::Constant(5, 10.0));
    for (int m = 0; m <= 300; ++m)
        for (int order = 0; order <= 2; ++order) ASSERT_EQ(held.eval(m / 300.0, order), plain.eval(m / 300.0, order));
}

TEST(SplineInterpolator, RejectsBadPositionBounds) {
    const Eigen::MatrixXd w = random_waypoints(4, 2, 1);
    const Eigen::VectorXd ok = Eigen::VectorXd::Constant(2, 3.0);
    // Each construction has a single fault: three lower bounds for two joints, then one upper
    // bound, then a lower bound of 3 above an upper bound of -3.
    EXPECT_THROW(SplineInterpolator(uniform_knots(4), w, -Eigen::VectorXd::Constant(3, 3.0), ok), InvalidArgumentError);
    EXPECT_THROW(SplineInterpolator(uniform_knots(4), w, -ok, Eigen::VectorXd::Constant(1, 3.0)), InvalidArgumentError);
    EXPECT_THROW(SplineInterpolator(uniform_knots(4), w, ok, -ok), InvalidArgumentError);
    Eigen::VectorXd nan = ok;
    // A NaN makes every ordering comparison false, so testing only for lower > upper would let it
    // through.
    nan[1] = std::nan("");
    EXPECT_THROW(SplineInterpolator(uniform_knots(4), w, -ok, nan), InvalidArgumentError);
}

TEST(SplineInterpolator, RejectsBadInput) {
    const Eigen::MatrixXd w = random_waypoints(3, 2, 1);
    // Knots and rows agree at one each, so the rejection is for having too few waypoints and not
    // for a mismatch.
    EXPECT_THROW(SplineInterpolator(uniform_knots(1), w.topRows(1)), InvalidArgumentError);
    EXPECT_THROW(SplineInterpolator(uniform_knots(4), w), InvalidArgumentError);
    // The repeated knot gives a piece of length zero, over which no slope can be formed.
    EXPECT_THROW(SplineInterpolator(Eigen::Vector3d(0, 0.5, 0.5), w), InvalidArgumentError);
    Eigen::MatrixXd nan = w;
    nan(1, 1) = std::nan("");
    EXPECT_THROW(SplineInterpolator(uniform_knots(3), nan), InvalidArgumentError);
    const SplineInterpolator spline(uniform_knots(3), w);
    EXPECT_THROW(spline.eval(0.5, 3), InvalidArgumentError);
    // A NaN parameter belongs to no piece and is refused, unlike finite parameters outside the
    // knots, which the derivative test above evaluates.
    EXPECT_THROW(spline.eval(std::nan("")), InvalidArgumentError);
}

}  // namespace
}  // namespace tarvelkin::toppra
