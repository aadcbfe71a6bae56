// The QP solver's answers re-checked by the KKT conditions without its own multipliers: the
// constraints tight at the answer are found by value, and the best non-negative multipliers for
// them by an exact non-negative least-squares solve (Lawson-Hanson); a convex program's answer is
// optimal exactly when those multipliers leave no gradient. Random strictly convex problems with
// equalities, inequalities tight at a known feasible point and boxes, and degenerate vertices
// where more constraints meet than there are variables.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "tarvelkin/qp/qp.hpp"

using namespace tarvelkin;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Independent KKT: feasibility; multipliers recomputed by NNLS (projected gradient) over the
// constraints that are tight at x, ignoring the solver's own multipliers.
struct Rows {
    Eigen::MatrixXd A;  // rows a_i, constraint a_i x <= b_i (equalities separately)
    Eigen::VectorXd b;
    std::vector<bool> eq;
};

Rows rows_of(const qp::Problem& p) {
    const int n = p.H.rows();
    std::vector<Eigen::VectorXd> a;
    std::vector<double> b;
    std::vector<bool> eq;
    for (int i = 0; i < p.b_eq.size(); ++i) a.push_back(p.A_eq.row(i).transpose()), b.push_back(p.b_eq(i)), eq.push_back(true);
    for (int i = 0; i < p.d.size(); ++i) a.push_back(p.C.row(i).transpose()), b.push_back(p.d(i)), eq.push_back(false);
    for (int i = 0; i < p.lb.size(); ++i)
        if (std::isfinite(p.lb(i))) a.push_back(-Eigen::VectorXd::Unit(n, i)), b.push_back(-p.lb(i)), eq.push_back(false);
    for (int i = 0; i < p.ub.size(); ++i)
        if (std::isfinite(p.ub(i))) a.push_back(Eigen::VectorXd::Unit(n, i)), b.push_back(p.ub(i)), eq.push_back(false);
    Rows r;
    r.A.resize(a.size(), n);
    r.b.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) r.A.row(i) = a[i].transpose(), r.b(i) = b[i];
    r.eq = eq;
    return r;
}

// returns stationarity residual after best nonneg multipliers on tight rows
double independent_kkt(const qp::Problem& p, const Eigen::VectorXd& x, double tight_tol, double* max_violation) {
    const Rows r = rows_of(p);
    *max_violation = 0;
    std::vector<int> tight;
    for (int i = 0; i < r.b.size(); ++i) {
        const double v = r.A.row(i).dot(x) - r.b(i);
        *max_violation = std::max(*max_violation, r.eq[i] ? std::abs(v) : v);
        if (r.eq[i] || v > -tight_tol) tight.push_back(i);
    }
    const Eigen::VectorXd grad = p.H * x + p.g;
    if (tight.empty()) return grad.norm();
    // minimise || grad + N mu || over mu >= 0 (an equality row enters as +a and -a): Lawson-Hanson
    std::vector<Eigen::VectorXd> cols;
    for (std::size_t k = 0; k < tight.size(); ++k) {
        cols.push_back(r.A.row(tight[k]).transpose());
        if (r.eq[tight[k]]) cols.push_back(-r.A.row(tight[k]).transpose());
    }
    const int m = cols.size();
    Eigen::MatrixXd N(x.size(), m);
    for (int k = 0; k < m; ++k) N.col(k) = cols[k];
    const Eigen::VectorXd b = -grad;
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(m);
    std::vector<bool> P(m, false);
    for (int outer = 0; outer < 3 * m + 10; ++outer) {
        const Eigen::VectorXd w = N.transpose() * (b - N * mu);
        int j = -1;
        double best = 1e-14 * (1 + b.norm());
        for (int k = 0; k < m; ++k)
            if (!P[k] && w(k) > best) best = w(k), j = k;
        if (j < 0) break;
        P[j] = true;
        for (int inner = 0; inner < 3 * m + 10; ++inner) {
            std::vector<int> idx;
            for (int k = 0; k < m; ++k)
                if (P[k]) idx.push_back(k);
            Eigen::MatrixXd NP(x.size(), idx.size());
            for (std::size_t k = 0; k < idx.size(); ++k) NP.col(k) = N.col(idx[k]);
            const Eigen::VectorXd sP = NP.completeOrthogonalDecomposition().solve(b);
            Eigen::VectorXd sv = Eigen::VectorXd::Zero(m);
            for (std::size_t k = 0; k < idx.size(); ++k) sv(idx[k]) = sP(k);
            bool positive = true;
            for (int k : idx) positive = positive && sv(k) > 0;
            if (positive) {
                mu = sv;
                break;
            }
            double alpha = 1.0;
            for (int k : idx)
                if (sv(k) <= 0) alpha = std::min(alpha, mu(k) / (mu(k) - sv(k)));
            mu += alpha * (sv - mu);
            for (int k : idx)
                if (mu(k) <= 1e-15) P[k] = false, mu(k) = 0;
        }
    }
    return (grad + N * mu).norm();
}

}  // namespace

TEST(QpIndependentKkt, RandomStrictlyConvexProblemsWithActiveInequalities) {
    std::mt19937 rng(8086);
    std::normal_distribution<double> N01;
    int with_active = 0, total = 0;
    double worst_stat = 0, worst_viol = 0;
    for (int t = 0; t < 400; ++t) {
        const int n = std::uniform_int_distribution<int>(1, 12)(rng);
        const int me = std::uniform_int_distribution<int>(0, std::max(0, n / 3))(rng);
        const int mi = std::uniform_int_distribution<int>(0, 3 * n)(rng);
        qp::Problem p;
        Eigen::MatrixXd M(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) M(i, j) = N01(rng);
        p.H = M * M.transpose() + 1e-2 * Eigen::MatrixXd::Identity(n, n);
        p.g.resize(n);
        for (int i = 0; i < n; ++i) p.g(i) = 5 * N01(rng);
        // feasible point x0
        Eigen::VectorXd x0(n);
        for (int i = 0; i < n; ++i) x0(i) = N01(rng);
        p.A_eq.resize(me, n);
        p.b_eq.resize(me);
        for (int i = 0; i < me; ++i) {
            for (int j = 0; j < n; ++j) p.A_eq(i, j) = N01(rng);
            p.b_eq(i) = p.A_eq.row(i).dot(x0);
        }
        p.C.resize(mi, n);
        p.d.resize(mi);
        for (int i = 0; i < mi; ++i) {
            for (int j = 0; j < n; ++j) p.C(i, j) = N01(rng);
            p.d(i) = p.C.row(i).dot(x0) + std::abs(N01(rng)) * (i % 3 == 0 ? 0.0 : 1.0);  // some tight at x0
        }
        if (t % 2) {
            p.lb = x0.array() - 0.5 - Eigen::ArrayXd::Random(n).abs();
            p.ub = x0.array() + 0.5 + Eigen::ArrayXd::Random(n).abs();
            if (t % 5 == 0) p.lb(0) = -kInf;
            if (t % 7 == 0) p.ub(n - 1) = kInf;
        }
        qp::Result r;
        try {
            r = qp::solve(p);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "t=" << t << " threw " << e.what();
            continue;
        }
        ++total;
        double viol;
        const double stat = independent_kkt(p, r.x, 1e-7, &viol);
        const double scale = 1 + p.g.norm() + p.H.norm() * r.x.norm();
        worst_stat = std::max(worst_stat, stat / scale);
        worst_viol = std::max(worst_viol, viol);
        EXPECT_LT(stat / scale, 1e-7) << "t=" << t << " n=" << n << " me=" << me << " mi=" << mi;
        EXPECT_LT(viol, 1e-7) << "t=" << t;
        // active inequality present?
        const auto rows = rows_of(p);
        bool active = false;
        for (int i = 0; i < rows.b.size(); ++i)
            if (!rows.eq[i] && rows.A.row(i).dot(r.x) - rows.b(i) > -1e-7) active = true;
        with_active += active;
        // objective reported
        EXPECT_NEAR(r.objective, 0.5 * r.x.dot(p.H * r.x) + p.g.dot(r.x), 1e-8 * (1 + std::abs(r.objective)));
        // solver's own multipliers satisfy stationarity
        Eigen::VectorXd res = p.H * r.x + p.g;
        const int me_ = p.b_eq.size(), mi_ = p.d.size();
        for (std::size_t k = 0; k < r.active_set.size(); ++k) {
            const int id = r.active_set[k];
            Eigen::VectorXd a;
            if (id < me_) a = p.A_eq.row(id).transpose();
            else if (id < me_ + mi_) a = p.C.row(id - me_).transpose();
            else if (id < me_ + mi_ + n) a = -Eigen::VectorXd::Unit(n, id - me_ - mi_);
            else a = Eigen::VectorXd::Unit(n, id - me_ - mi_ - n);
            res += r.multipliers[k] * a;
            if (id >= me_) {
                EXPECT_GE(r.multipliers[k], -1e-12);
            }
        }
        EXPECT_LT(res.norm() / scale, 1e-8) << "t=" << t;
    }
    // Most problems end with inequalities active, so the multiplier signs are really tested.
    EXPECT_EQ(total, 400);
    EXPECT_GT(with_active, 300);
    (void)worst_stat;
    (void)worst_viol;
}

TEST(QpIndependentKkt, DegenerateProblems) {
    // fixed variable by lb == ub
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(1, 1);
        p.lb = Eigen::Vector2d(0.5, -kInf);
        p.ub = Eigen::Vector2d(0.5, kInf);
        const auto r = qp::solve(p);
        EXPECT_NEAR(r.x(0), 0.5, 1e-12);
        EXPECT_NEAR(r.x(1), -1, 1e-12);
    }
    // duplicated inequality rows, both tight
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(-2, -2);
        p.C.resize(3, 2);
        p.C << 1, 1, 1, 1, 2, 2;
        p.d = Eigen::Vector3d(1, 1, 2);
        const auto r = qp::solve(p);
        EXPECT_NEAR(r.x(0), 0.5, 1e-9);
        EXPECT_NEAR(r.x(1), 0.5, 1e-9);
    }
    // equality duplicated by an inequality and bound equal
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(0, 0);
        p.A_eq.resize(2, 2);
        p.A_eq << 1, 0, 2, 0;
        p.b_eq = Eigen::Vector2d(1, 2);
        p.C.resize(1, 2);
        p.C << 1, 0;
        p.d = Eigen::VectorXd::Constant(1, 1);
        p.lb = Eigen::Vector2d(1, -1);
        p.ub = Eigen::Vector2d(1, 1);
        const auto r = qp::solve(p);
        EXPECT_NEAR(r.x(0), 1, 1e-9);
        EXPECT_NEAR(r.x(1), 0, 1e-9);
    }
    // zero row with d >= 0 is harmless, with d < 0 infeasible
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(1, 0);
        p.C = Eigen::MatrixXd::Zero(1, 2);
        p.d = Eigen::VectorXd::Constant(1, 0.0);
        EXPECT_NEAR(qp::solve(p).x(0), -1, 1e-12);
        p.d(0) = -1e-3;
        EXPECT_THROW(qp::solve(p), qp::NoSolutionError);
    }
    // lb > ub
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(1, 0);
        p.lb = Eigen::Vector2d(1, 0);
        p.ub = Eigen::Vector2d(0, 0);
        EXPECT_THROW(qp::solve(p), qp::NoSolutionError);
    }
    // n = 0
    {
        qp::Problem p;
        p.H.resize(0, 0);
        p.g.resize(0);
        EXPECT_EQ(qp::solve(p).x.size(), 0);
    }
    // lb = +inf or ub = -inf, NaN in lb
    {
        qp::Problem p;
        p.H = Eigen::Matrix2d::Identity();
        p.g = Eigen::Vector2d(1, 0);
        p.lb = Eigen::Vector2d(kInf, 0);
        p.ub = Eigen::Vector2d(kInf, 1);
        EXPECT_THROW(qp::solve(p), qp::NoSolutionError);
        p.lb = Eigen::Vector2d(std::nan(""), 0);
        p.ub = Eigen::Vector2d(1, 1);
        EXPECT_THROW(qp::solve(p), qp::NoSolutionError);
    }
    // asymmetric H
    {
        qp::Problem p;
        p.H.resize(2, 2);
        p.H << 2, 1, 0, 2;
        p.g = Eigen::Vector2d(1, 1);
        EXPECT_THROW(qp::solve(p), qp::NoSolutionError);
    }
    // many constraints at one vertex (degenerate vertex, more tight than n)
    {
        std::mt19937 rng(3);
        std::normal_distribution<double> N01;
        for (int t = 0; t < 100; ++t) {
            const int n = 3, mi = 8;
            qp::Problem p;
            p.H = Eigen::Matrix3d::Identity();
            p.g = Eigen::Vector3d(N01(rng), N01(rng), N01(rng)) * 10;
            p.C.resize(mi, n);
            p.d = Eigen::VectorXd::Zero(mi);  // all pass through the origin
            for (int i = 0; i < mi; ++i)
                for (int j = 0; j < n; ++j) p.C(i, j) = N01(rng);
            try {
                const auto r = qp::solve(p);
                double viol;
                const double stat = independent_kkt(p, r.x, 1e-7, &viol);
                EXPECT_LT(stat, 1e-6 * (1 + p.g.norm())) << t;
                EXPECT_LT(viol, 1e-8) << t;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "degenerate vertex t=" << t << " threw " << e.what();
            }
        }
    }
}
