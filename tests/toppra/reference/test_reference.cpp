// The phase-plane reference and the dense checker judged against closed forms: one joint moving
// rest to rest (bang-bang, or trapezoidal when its velocity limit binds), along a straight line,
// out and back through a stop, and the same beside a twin that differs by rounding.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/spline_interpolator.hpp"
#include "tests/toppra/reference/dense_check.hpp"
#include "tests/toppra/reference/path_case.hpp"
#include "tests/toppra/reference/phase_plane_reference.hpp"

namespace tarvelkin::toppra::reference {
namespace {

Limits limits(Eigen::Index dof, double v, double a) {
    return {Eigen::VectorXd::Constant(dof, v), Eigen::VectorXd::Constant(dof, a)};
}

Eigen::VectorXd uniform(Eigen::Index n) { return Eigen::VectorXd::LinSpaced(n, 0.0, 1.0); }

Eigen::MatrixXd column(std::initializer_list<double> values) {
    Eigen::MatrixXd w(static_cast<Eigen::Index>(values.size()), 1);
    Eigen::Index k = 0;
    for (double v : values) w(k++, 0) = v;
    return w;
}

Eigen::MatrixXd with_twin(const Eigen::MatrixXd& w, double offset) {
    Eigen::MatrixXd t(w.rows(), 2);
    t.col(0) = w.col(0);
    for (Eigen::Index k = 0; k < w.rows(); ++k) t(k, 1) = w(k, 0) + (k % 2 ? offset : -offset);
    return t;
}

Eigen::MatrixXd parabola(int n) {
    Eigen::MatrixXd w(n, 1);
    for (int k = 0; k < n; ++k) w(k, 0) = std::pow(k / double(n - 1) - 0.5, 2);
    return w;
}

struct ClosedForm {
    const char* name;
    Eigen::MatrixXd waypoints;
    double v, a, optimum;
};

TEST(ToppraReference, MatchesClosedFormOptima) {
    Eigen::MatrixXd line(2, 2);
    line << 0, 0, 1, 2;
    const ClosedForm cases[] = {
        // one parabola 0 -> 3: bang-bang over distance 3 at a = 1
        {"rise", column({0, 1, 3}), 100, 1, 2 * std::sqrt(3.0)},
        // out 1 and back: two bang-bangs, the joint at rest at the turn
        {"out_and_back", column({0, 1, 0}), 100, 1, 4},
        // cruising at v = 1 over distance 3: 3 / v + v / a
        {"trapezoid", column({0, 1, 3}), 1, 1, 4},
        // a line; the joint moving 2 binds: bang-bang, then trapezoid at v = 1
        {"line", line, 100, 1, 2 * std::sqrt(2.0)},
        {"line_cruise", line, 1, 1, 3},
        // q = (s - 1/2)^2 at 11 waypoints: 1/4 down to a stop at s = 1/2, 1/4 back up
        {"parabola_stop", parabola(11), 100, 1, 2},
        // the same paths beside a twin that differs by rounding
        {"rise_twin", with_twin(column({0, 1, 3}), 1e-13), 100, 1, 2 * std::sqrt(3.0)},
        {"stop_twin", with_twin(parabola(11), 1e-13), 100, 1, 2},
    };
    for (const ClosedForm& c : cases) {
        SCOPED_TRACE(c.name);
        const ReferenceOptimum r =
            reference_optimum(uniform(c.waypoints.rows()), c.waypoints, limits(c.waypoints.cols(), c.v, c.a));
        ASSERT_TRUE(r.exists);
        EXPECT_NEAR(r.duration, c.optimum, 1e-5 * c.optimum);
        EXPECT_LT(r.uncertainty, 2e-5);
        EXPECT_EQ(r.repairs, 0);
        // the grid solutions themselves approach from above, first order
        EXPECT_GE(r.coarse, r.fine * (1 - 1e-12));
        EXPECT_GE(r.fine, c.optimum * (1 - 1e-9));
    }
}

// The grid error halves with the step: the order the extrapolation assumes.
TEST(ToppraReference, GridDurationConvergesFirstOrder) {
    for (const Eigen::MatrixXd& w : {column({0, 1, 3}), parabola(11), with_twin(column({0, 1, 0}), 1e-13)}) {
        const ReferenceSpline path(uniform(w.rows()), w);
        const Limits lim = limits(w.cols(), 100, 1);
        double t[3];
        for (int i = 0; i < 3; ++i) {
            const GridSolution g = solve_on_grid(path, subdivided_grid(path, 1000 << i), lim);
            ASSERT_TRUE(g.feasible);
            t[i] = static_cast<double>(g.duration);
        }
        EXPECT_NEAR((t[0] - t[1]) / (t[1] - t[2]), 2.0, 0.15);
    }
}

// One joint's closed form (rest to rest between turnarounds) and the grid solution of the same
// path beside an identical twin agree on smooth paths and random walks with many turnarounds.
TEST(ToppraReference, OneJointClosedFormAgreesWithTheGrid) {
    std::mt19937 rng(70002);
    std::uniform_real_distribution<double> U(-1, 1);
    for (int trial = 0; trial < 4; ++trial) {
        const int n = 6 + 4 * trial;
        Eigen::MatrixXd w(n, 1);
        double v = 0;
        for (int k = 0; k < n; ++k) w(k, 0) = trial % 2 ? (v += 0.2 * U(rng)) : 0.5 * std::sin(0.7 * k + U(rng));
        const Limits lim = limits(2, 3.84, 10.472);
        const ReferenceSpline path(uniform(n), w);
        const double closed = static_cast<double>(one_joint_optimum(path, 3.84, 10.472));
        const ReferenceOptimum grid = reference_optimum(uniform(n), with_twin(w, 0), lim);
        ASSERT_TRUE(grid.exists);
        EXPECT_NEAR(grid.duration, closed, 1e-4 * closed) << "trial " << trial;
    }
}

TEST(ToppraReference, NoTimingWhereAJointMayNotMove) {
    Limits lim = limits(2, 1, 1);
    lim.velocity[1] = 0;
    EXPECT_FALSE(reference_optimum(uniform(3), with_twin(column({0, 1, 3}), 0.1), lim).exists);
}

TEST(ToppraReference, SplineAgreesWithTheLibrarySpline) {
    std::mt19937 rng(70001);
    std::uniform_real_distribution<double> U(-1, 1);
    for (int n : {2, 3, 4, 5, 9, 40}) {
        Eigen::MatrixXd w(n, 3);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < 3; ++j) w(k, j) = U(rng);
        const ReferenceSpline ours(uniform(n), w);
        const SplineInterpolator lib(uniform(n), w);
        Real q[3], dq[3], ddq[3];
        for (int i = 0; i <= 200; ++i) {
            const double s = i / 200.0;
            ours.eval(ours.piece(s), s, q, dq, ddq);
            const Eigen::VectorXd lq = lib.eval(s, 0), ldq = lib.eval(s, 1), lddq = lib.eval(s, 2);
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(static_cast<double>(q[j]), lq[j], 1e-10 * (1 + std::abs(lq[j]))) << n << " " << s;
                EXPECT_NEAR(static_cast<double>(dq[j]), ldq[j], 1e-8 * (1 + std::abs(ldq[j]))) << n << " " << s;
                EXPECT_NEAR(static_cast<double>(ddq[j]), lddq[j], 1e-7 * (1 + std::abs(lddq[j]))) << n << " " << s;
            }
        }
    }
}

// The reference's own timing keeps the limits between its gridpoints up to its grid error, and the
// checker sees a timing 1 % too fast on a velocity-limited line as 1 % over.
TEST(ToppraReference, DenseCheckReadsTheLimitsOffAGridTiming) {
    Eigen::MatrixXd line(2, 2);
    line << 0, 0, 1, 2;
    const Limits lim = limits(2, 1, 1);
    const ReferenceSpline path(uniform(2), line);
    const GridSolution g = solve_on_grid(path, subdivided_grid(path, 400), lim);
    Eigen::VectorXd grid(g.s.size()), sd(g.s.size());
    for (std::size_t i = 0; i < g.s.size(); ++i)
        grid[i] = static_cast<double>(g.s[i]), sd[i] = std::sqrt(static_cast<double>(g.x[i]));
    const LimitRatios ok = dense_limit_ratios(path, grid, sd, lim);
    EXPECT_NEAR(ok.velocity, 1.0, 1e-9);
    EXPECT_NEAR(ok.acceleration, 1.0, 1e-9);
    const LimitRatios fast = dense_limit_ratios(path, grid, sd * 1.01, lim);
    EXPECT_NEAR(fast.velocity, 1.01, 1e-9);
    EXPECT_NEAR(fast.acceleration, 1.0201, 1e-9);

    const ReferenceSpline stop(uniform(11), parabola(11));
    const GridSolution gs = solve_on_grid(stop, subdivided_grid(stop, 100), limits(1, 100, 1));
    Eigen::VectorXd sgrid(gs.s.size()), ssd(gs.s.size());
    for (std::size_t i = 0; i < gs.s.size(); ++i)
        sgrid[i] = static_cast<double>(gs.s[i]), ssd[i] = std::sqrt(static_cast<double>(gs.x[i]));
    EXPECT_LT(dense_limit_ratios(stop, sgrid, ssd, limits(1, 100, 1)).worst(), 1.0 + 1e-6);
}

// The recorded planner paths read back as written: 14 joints, their limits, every value bit for bit.
TEST(ToppraReference, PathCasesReadBackAsWritten) {
    const auto cases = read_cases(std::string(TARVELKIN_TEST_FIXTURES) + "/toppra/quilo1_interpolation.txt");
    ASSERT_FALSE(cases.empty());
    for (const PathCase& c : cases) {
        EXPECT_EQ(c.waypoints.cols(), 14);
        EXPECT_EQ(c.joints.size(), 14u);
        EXPECT_TRUE((c.velocity_limits.array() > 0).all());
        EXPECT_TRUE((c.acceleration_limits.array() == 10.472).all());
    }
    const std::string copy = ::testing::TempDir() + "toppra_reference_cases.txt";
    write_cases(copy, cases);
    const auto again = read_cases(copy);
    ASSERT_EQ(again.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(again[i].name, cases[i].name);
        EXPECT_EQ(again[i].waypoints, cases[i].waypoints);
        EXPECT_EQ(again[i].velocity_limits, cases[i].velocity_limits);
    }
    EXPECT_THROW(read_cases(copy + ".missing"), std::runtime_error);
}

}  // namespace
}  // namespace tarvelkin::toppra::reference
