// Shared checks for the QP tests: an independent optimality test (the KKT conditions), a
// brute-force reference over all active sets, and a seeded random problem generator.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "tarvelkin/qp/qp.hpp"

namespace qp_checks {

using tarvelkin::qp::Problem;
using tarvelkin::qp::Result;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// One constraint a'x <= b (or = b), in the numbering of qp.hpp.
struct Row {
    int id;
    Eigen::VectorXd a;
    double b;
    bool equality;
};

inline std::vector<Row> all_rows(const Problem& p) {
    const int n = static_cast<int>(p.H.rows());
    const int me = static_cast<int>(p.b_eq.size());
    const int mi = static_cast<int>(p.d.size());
    std::vector<Row> rows;
    for (int i = 0; i < me; ++i) rows.push_back({i, p.A_eq.row(i).transpose(), p.b_eq(i), true});
    for (int i = 0; i < mi; ++i) rows.push_back({me + i, p.C.row(i).transpose(), p.d(i), false});
    for (int i = 0; i < n; ++i) {
        if (p.lb.size() != 0 && std::isfinite(p.lb(i)))
            rows.push_back({me + mi + i, -Eigen::VectorXd::Unit(n, i), -p.lb(i), false});
    }
    for (int i = 0; i < n; ++i) {
        if (p.ub.size() != 0 && std::isfinite(p.ub(i)))
            rows.push_back({me + mi + n + i, Eigen::VectorXd::Unit(n, i), p.ub(i), false});
    }
    return rows;
}

// Feasibility, tight active set, multiplier signs and stationarity: together sufficient for
// optimality of a convex QP, whatever method produced the result.
inline void expect_kkt(const Problem& p, const Result& r, double tol = 1e-8) {
    const int n = static_cast<int>(p.H.rows());
    ASSERT_EQ(r.x.size(), n);
    ASSERT_EQ(r.active_set.size(), r.multipliers.size());
    const std::vector<Row> rows = all_rows(p);
    const double scale = 1.0 + r.x.lpNorm<Eigen::Infinity>();
    for (const Row& row : rows) {
        const double v = row.a.dot(r.x) - row.b;
        if (row.equality) {
            EXPECT_NEAR(v, 0.0, tol * scale * (1.0 + std::abs(row.b))) << "equality row " << row.id;
        } else {
            EXPECT_LE(v, tol * scale * (1.0 + std::abs(row.b))) << "constraint " << row.id;
        }
    }
    Eigen::VectorXd residual = p.H * r.x + p.g;
    double mult_scale = 0.0;
    for (std::size_t k = 0; k < r.active_set.size(); ++k) {
        if (k > 0) {
            EXPECT_LT(r.active_set[k - 1], r.active_set[k]);
        }
        const int id = r.active_set[k];
        const Row* row = nullptr;
        for (const Row& candidate : rows)
            if (candidate.id == id) row = &candidate;
        ASSERT_NE(row, nullptr) << "active id " << id << " is no constraint";
        EXPECT_NEAR(row->a.dot(r.x), row->b, tol * scale * (1.0 + std::abs(row->b))) << "active " << id;
        if (!row->equality) {
            EXPECT_GE(r.multipliers[k], 0.0) << "active " << id;
        }
        residual += r.multipliers[k] * row->a;
        mult_scale += std::abs(r.multipliers[k]) * row->a.norm();
    }
    const double stationarity_scale =
        1.0 + p.g.norm() + (n > 0 ? p.H.norm() : 0.0) * r.x.norm() + mult_scale;
    EXPECT_LE(residual.norm(), tol * stationarity_scale) << "stationarity";
    if (n > 0) {
        EXPECT_NEAR(r.objective, 0.5 * r.x.dot(p.H * r.x) + p.g.dot(r.x), 1e-12 * stationarity_scale * scale);
    }
}

struct Reference {
    Eigen::VectorXd x;
    double objective;
};

// Enumerates every subset of the inequality rows (box bounds included), solves the KKT system
// of each with those rows held as equalities, and keeps the feasible stationary point of least
// objective: for a strictly convex problem that is the optimum. nullopt when none is feasible.
inline std::optional<Reference> brute_force(const Problem& p) {
    const int n = static_cast<int>(p.H.rows());
    std::vector<Row> rows = all_rows(p);
    std::vector<Row> eqs, ineqs;
    for (Row& row : rows) (row.equality ? eqs : ineqs).push_back(row);
    const int m = static_cast<int>(ineqs.size());
    std::optional<Reference> best;
    for (unsigned mask = 0; mask < (1u << m); ++mask) {
        std::vector<const Row*> held;
        for (const Row& row : eqs) held.push_back(&row);
        for (int k = 0; k < m; ++k)
            if (mask & (1u << k)) held.push_back(&ineqs[k]);
        const int h = static_cast<int>(held.size());
        Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n + h, n + h);
        Eigen::VectorXd rhs(n + h);
        K.topLeftCorner(n, n) = p.H;
        rhs.head(n) = -p.g;
        for (int k = 0; k < h; ++k) {
            K.block(0, n + k, n, 1) = held[k]->a;
            K.block(n + k, 0, 1, n) = held[k]->a.transpose();
            rhs(n + k) = held[k]->b;
        }
        Eigen::FullPivLU<Eigen::MatrixXd> lu(K);
        if (!lu.isInvertible()) continue;
        const Eigen::VectorXd sol = lu.solve(rhs);
        const Eigen::VectorXd x = sol.head(n);
        bool feasible = true;
        for (const Row& row : ineqs)
            if (row.a.dot(x) - row.b > 1e-9 * (1.0 + std::abs(row.b) + row.a.norm() * x.norm())) feasible = false;
        if (!feasible) continue;
        const double f = 0.5 * x.dot(p.H * x) + p.g.dot(x);
        if (!best || f < best->objective) best = Reference{x, f};
    }
    return best;
}

// A small random problem: n <= 5 variables, at most 8 inequality rows counting finite box
// bounds, up to `max_eq` equality rows. Most are feasible by construction (rows anchored at a
// known point, some of them tight there); some have free right-hand sides and may be infeasible.
inline Problem random_problem(std::mt19937& rng, int max_eq) {
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::uniform_real_distribution<double> U01(0.0, 1.0);
    std::uniform_int_distribution<int> pick_n(1, 5);
    const int n = pick_n(rng);
    const int me = std::uniform_int_distribution<int>(0, std::min(max_eq, n))(rng);
    const bool with_box = U01(rng) < 0.35;
    const bool anchored = U01(rng) < 0.7;

    Problem p;
    Eigen::MatrixXd M(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M(i, j) = U(rng);
    p.H = M * M.transpose() + 0.1 * Eigen::MatrixXd::Identity(n, n);
    p.g.resize(n);
    for (int i = 0; i < n; ++i) p.g(i) = 3.0 * U(rng);

    Eigen::VectorXd anchor(n);
    for (int i = 0; i < n; ++i) anchor(i) = U(rng);
    auto margin = [&] { return U01(rng) < 0.3 ? 0.0 : 0.5 * U01(rng); };

    p.A_eq.resize(me, n);
    p.b_eq.resize(me);
    for (int i = 0; i < me; ++i) {
        for (int j = 0; j < n; ++j) p.A_eq(i, j) = U(rng);
        p.b_eq(i) = p.A_eq.row(i).dot(anchor);
    }

    int box_rows = 0;
    if (with_box) {
        p.lb.resize(n);
        p.ub.resize(n);
        for (int i = 0; i < n; ++i) {
            p.lb(i) = U01(rng) < 0.25 ? -kInf : anchor(i) - margin();
            p.ub(i) = U01(rng) < 0.25 ? kInf : anchor(i) + margin();
            box_rows += std::isfinite(p.lb(i)) + std::isfinite(p.ub(i));
        }
        if (!anchored && std::isfinite(p.lb(0)) && std::isfinite(p.ub(0)) && U01(rng) < 0.5)
            std::swap(p.lb(0), p.ub(0));  // may cross
    }
    const int mi = std::uniform_int_distribution<int>(0, std::max(0, 8 - box_rows))(rng);
    p.C.resize(mi, n);
    p.d.resize(mi);
    for (int i = 0; i < mi; ++i) {
        for (int j = 0; j < n; ++j) p.C(i, j) = U(rng);
        p.d(i) = anchored ? p.C.row(i).dot(anchor) + margin() : 0.7 * U(rng) - 0.3;
    }
    return p;
}

}  // namespace qp_checks
