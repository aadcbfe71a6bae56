// Held-out checks of the QP solver on problems of its own making: random strictly convex problems
// of up to 40 variables (nearly degenerate Hessians, redundant and dependent rows, many active),
// problems made infeasible with an exact certificate, and the cancellation that follows a nearly
// singular Hessian. Every answer is judged by the KKT conditions alone.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "tarvelkin/qp/goldfarb_idnani.hpp"
#include "tarvelkin/qp/qp.hpp"

namespace {

using tarvelkin::qp::GoldfarbIdnaniSolver;
using tarvelkin::qp::NoSolutionError;
using tarvelkin::qp::Problem;
using tarvelkin::qp::Result;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Residuals {
    double feasibility = 0.0;    // worst violation / (1 + |b| + |a| |x|)
    double stationarity = 0.0;   // |Hx + g + sum mu a| / (1 + |g| + |H| |x| + sum |mu| |a|)
    double tightness = 0.0;      // worst |a'x - b| of an active row, scaled as feasibility
    double negative_multiplier = 0.0;
};

// Row `id` of the numbering in qp.hpp as a'x <= b (= b for equalities); false when it is absent.
bool constraint_row(const Problem& p, int id, Eigen::VectorXd& a, double& b) {
    const int n = static_cast<int>(p.H.rows()), me = static_cast<int>(p.b_eq.size()), mi = static_cast<int>(p.d.size());
    a.setZero(n);
    if (id < me) {
        a = p.A_eq.row(id).transpose();
        b = p.b_eq(id);
    } else if (id < me + mi) {
        a = p.C.row(id - me).transpose();
        b = p.d(id - me);
    } else if (id < me + mi + n) {
        const int i = id - me - mi;
        if (p.lb.size() == 0 || !std::isfinite(p.lb(i))) return false;
        a(i) = -1.0;
        b = -p.lb(i);
    } else {
        const int i = id - me - mi - n;
        if (p.ub.size() == 0 || !std::isfinite(p.ub(i))) return false;
        a(i) = 1.0;
        b = p.ub(i);
    }
    return true;
}

Residuals kkt_residuals(const Problem& p, const Result& r) {
    Residuals k;
    const int n = static_cast<int>(p.H.rows()), me = static_cast<int>(p.b_eq.size()), mi = static_cast<int>(p.d.size());
    const double x_norm = r.x.norm();
    Eigen::VectorXd a;
    double b = 0.0;
    for (int id = 0; id < me + mi + 2 * n; ++id) {
        if (!constraint_row(p, id, a, b)) continue;
        const double v = a.dot(r.x) - b;
        k.feasibility = std::max(k.feasibility, (id < me ? std::abs(v) : std::max(0.0, v)) /
                                                    (1.0 + std::abs(b) + a.norm() * x_norm));
    }
    Eigen::VectorXd residual = p.H * r.x + p.g;
    double scale = 1.0 + p.g.norm() + p.H.norm() * x_norm;
    for (std::size_t j = 0; j < r.active_set.size(); ++j) {
        const int id = r.active_set[j];
        EXPECT_TRUE(constraint_row(p, id, a, b)) << "active id " << id << " names no constraint";
        const double mu = r.multipliers[j];
        if (id >= me) k.negative_multiplier = std::max(k.negative_multiplier, -mu);
        k.tightness = std::max(k.tightness, std::abs(a.dot(r.x) - b) / (1.0 + std::abs(b) + a.norm() * x_norm));
        residual += mu * a;
        scale += std::abs(mu) * a.norm();
    }
    k.stationarity = residual.norm() / scale;
    return k;
}

void expect_kkt(const Problem& p, const Result& r, double tol) {
    const Residuals k = kkt_residuals(p, r);
    EXPECT_LE(k.feasibility, tol);
    EXPECT_LE(k.stationarity, tol);
    EXPECT_LE(k.tightness, tol);
    EXPECT_EQ(k.negative_multiplier, 0.0);
}

Eigen::MatrixXd random_orthogonal(std::mt19937& rng, int n) {
    std::normal_distribution<double> N(0.0, 1.0);
    Eigen::MatrixXd M(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M(i, j) = N(rng);
    return Eigen::HouseholderQR<Eigen::MatrixXd>(M).householderQ();
}

// Dyadic entries (k / 64): sums of small integer multiples of such rows are exact in doubles, so a
// certificate built from them holds exactly for the stored problem.
double dyadic(std::mt19937& rng) { return std::round(64.0 * std::uniform_real_distribution<double>(-1.0, 1.0)(rng)) / 64.0; }

void append_inequality(Problem& p, const Eigen::VectorXd& a, double b, int position) {
    const int m = static_cast<int>(p.d.size()), n = static_cast<int>(p.H.rows());
    Eigen::MatrixXd C(m + 1, n);
    Eigen::VectorXd d(m + 1);
    if (m > 0) {
        C.topRows(m) = p.C;
        d.head(m) = p.d;
    }
    C.row(m) = a.transpose();
    d(m) = b;
    C.row(m).swap(C.row(position));
    std::swap(d(m), d(position));
    p.C = C;
    p.d = d;
}

// A problem feasible at a known point x0: equality rows through x0 (some redundant), inequality
// rows through x0 or just off it (half of them tight there, some duplicated or dependent), a box
// around x0. The Hessian has eigenvalues spread over `decades`.
Problem anchored_problem(std::mt19937& rng, int n, double decades, Eigen::VectorXd& x0) {
    std::uniform_real_distribution<double> U(-1.0, 1.0), U01(0.0, 1.0);
    std::normal_distribution<double> N(0.0, 1.0);
    Problem p;
    const Eigen::MatrixXd Q = random_orthogonal(rng, n);
    Eigen::VectorXd eig(n);
    for (int i = 0; i < n; ++i) eig(i) = std::pow(10.0, -decades * U01(rng));
    p.H = Q * eig.asDiagonal() * Q.transpose();
    p.H = 0.5 * (p.H + p.H.transpose()).eval();
    p.g.resize(n);
    const double g_scale = std::pow(10.0, 3.0 * U01(rng) - 1.0);
    for (int i = 0; i < n; ++i) p.g(i) = g_scale * N(rng);
    x0.resize(n);
    for (int i = 0; i < n; ++i) x0(i) = U(rng);

    const int independent = std::uniform_int_distribution<int>(0, std::min(n, 5))(rng);
    const int redundant = independent > 0 ? std::uniform_int_distribution<int>(0, 2)(rng) : 0;
    p.A_eq.resize(independent + redundant, n);
    for (int i = 0; i < independent; ++i)
        for (int j = 0; j < n; ++j) p.A_eq(i, j) = dyadic(rng);
    for (int i = independent; i < independent + redundant; ++i) {
        p.A_eq.row(i).setZero();
        for (int k = 0; k < independent; ++k) p.A_eq.row(i) += std::round(4.0 * U(rng)) * p.A_eq.row(k);
    }
    p.b_eq = p.A_eq * x0;
    if (p.b_eq.size() == 0) p.A_eq.resize(0, 0);

    const int mi = std::uniform_int_distribution<int>(0, 2 * n)(rng);
    p.C.resize(mi, n);
    p.d.resize(mi);
    for (int i = 0; i < mi; ++i) {
        const double kind = U01(rng);
        if (i > 0 && kind < 0.1) {
            p.C.row(i) = 2.0 * p.C.row(i - 1);  // the same half-space twice
        } else if (i > 1 && kind < 0.2) {
            p.C.row(i) = p.C.row(i - 1) + p.C.row(i - 2);  // dependent on two others
        } else {
            const double scale = std::ldexp(1.0, std::uniform_int_distribution<int>(-4, 4)(rng));
            for (int j = 0; j < n; ++j) p.C(i, j) = scale * dyadic(rng);
        }
        const double margin = U01(rng) < 0.5 ? 0.0 : 0.3 * U01(rng);
        p.d(i) = p.C.row(i).dot(x0) + margin * p.C.row(i).norm();
    }
    if (mi == 0) p.C.resize(0, 0);
    if (U01(rng) < 0.5) {
        p.lb.resize(n);
        p.ub.resize(n);
        for (int i = 0; i < n; ++i) {
            p.lb(i) = U01(rng) < 0.2 ? -kInf : x0(i) - (U01(rng) < 0.4 ? 0.0 : U01(rng));
            p.ub(i) = U01(rng) < 0.2 ? kInf : x0(i) + (U01(rng) < 0.4 ? 0.0 : U01(rng));
        }
    }
    return p;
}

TEST(QpHeldOut, AnchoredRandomProblemsSatisfyKkt) {
    GoldfarbIdnaniSolver solver;
    for (const double decades : {0.0, 5.0, 8.0}) {
        for (int trial = 0; trial < 150; ++trial) {
            const unsigned seed = 4410000u + static_cast<unsigned>(decades) * 1000u + static_cast<unsigned>(trial);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", Hessian decades " + std::to_string(decades));
            std::mt19937 rng(seed);
            const int n = std::uniform_int_distribution<int>(1, 40)(rng);
            Eigen::VectorXd x0;
            const Problem p = anchored_problem(rng, n, decades, x0);
            try {
                expect_kkt(p, solver.solve(p), 1e-8);
            } catch (const NoSolutionError& e) {
                ADD_FAILURE() << "a problem feasible at a known point was refused: " << e.what();
            }
        }
    }
}

// A nearly singular Hessian with the linear term along its weak directions puts the unconstrained
// start about 1e7 away; an equality row implied by the others then looks violated by about 1e-7
// at the optimum, which the dual method used to report as infeasibility.
TEST(QpHeldOut, ConstraintsImpliedAtTheOptimumAreNotInfeasibleAfterCancellation) {
    Problem base;
    base.H.resize(2, 2);
    base.H << 1e-7, -1.5e-7, -1.5e-7, 2.5e-7;
    base.g.resize(2);
    base.g << -1.3, -0.4;
    Eigen::MatrixXd rows(2, 2);
    rows << -0.87, 0.3, 0.57, -0.48;
    const Eigen::Vector2d x0(0.3, -0.7);
    const Eigen::RowVector2d implied = 3.0 * rows.row(0) - 2.0 * rows.row(1);

    struct Case {
        const char* name;
        Problem p;
    };
    std::vector<Case> cases;
    {
        Problem p = base;  // a third equality row, implied by the first two
        p.A_eq.resize(3, 2);
        p.A_eq << rows, implied;
        p.b_eq = p.A_eq * x0;
        cases.push_back({"implied equality row", p});
    }
    {
        Problem p = base;  // an inequality row tight at the only feasible point
        p.A_eq = rows;
        p.b_eq = rows * x0;
        p.C = implied;
        p.d = Eigen::VectorXd::Constant(1, implied.dot(x0));
        cases.push_back({"tight implied inequality", p});
    }
    {
        Problem p = base;  // a bound that holds with equality at the only feasible point
        p.A_eq = rows;
        p.b_eq = rows * x0;
        p.lb = Eigen::Vector2d(x0(0), -kInf);
        p.ub = Eigen::Vector2d(kInf, x0(1));
        cases.push_back({"tight bounds", p});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Result r = tarvelkin::qp::solve(c.p);
            expect_kkt(c.p, r, 1e-9);
            EXPECT_NEAR(r.x(0), x0(0), 1e-9);
            EXPECT_NEAR(r.x(1), x0(1), 1e-9);
        } catch (const NoSolutionError& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

// Infeasible by construction: one row contradicts a nonnegative combination (with small integer
// weights, so exact) of other rows, equalities and bounds of an anchored problem.
TEST(QpHeldOut, ProblemsWithAnInfeasibilityCertificateRaise) {
    GoldfarbIdnaniSolver solver;
    for (int trial = 0; trial < 300; ++trial) {
        const unsigned seed = 4420000u + static_cast<unsigned>(trial);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> U(-1.0, 1.0), U01(0.0, 1.0);
        const int n = std::uniform_int_distribution<int>(1, 12)(rng);
        Eigen::VectorXd x0;
        Problem p = anchored_problem(rng, n, 0.0, x0);
        Eigen::VectorXd combination = Eigen::VectorXd::Zero(n);
        double rhs = 0.0, scale = 1.0;
        for (Eigen::Index i = 0; i < p.d.size(); ++i) {
            if (U01(rng) < 0.5) continue;
            const double y = std::round(1.0 + 3.0 * U01(rng));
            combination += y * p.C.row(i).transpose();
            rhs += y * p.d(i);
            scale += y * (1.0 + std::abs(p.d(i)) + p.C.row(i).norm());
        }
        for (Eigen::Index i = 0; i < p.b_eq.size(); ++i) {
            const double z = std::round(3.0 * U(rng));
            combination += z * p.A_eq.row(i).transpose();
            rhs += z * p.b_eq(i);
            scale += std::abs(z) * (1.0 + std::abs(p.b_eq(i)) + p.A_eq.row(i).norm());
        }
        if (combination.norm() < 1e-3) {  // nothing picked: contradict a fresh row of its own
            for (int j = 0; j < n; ++j) combination(j) = dyadic(rng);
            combination(0) = 1.0;
            rhs = combination.dot(x0);
            append_inequality(p, combination, rhs, static_cast<int>(p.d.size()));
        }
        const double gap = std::pow(10.0, -3.0 * U01(rng)) * 1e-2 * scale;
        // combination' x <= rhs holds for every feasible x; the new row asks for rhs + gap.
        append_inequality(p, -combination, -rhs - gap,
                          std::uniform_int_distribution<int>(0, static_cast<int>(p.d.size()))(rng));
        try {
            const Result& r = solver.solve(p);
            ADD_FAILURE() << "answered an infeasible problem, |x| = " << r.x.norm() << ", certificate violated by "
                          << combination.dot(r.x) - rhs - gap;
        } catch (const NoSolutionError& e) {
            EXPECT_NE(std::string(e.what()).find("infeasible"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
