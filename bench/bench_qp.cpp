// Cost of one QP of differential-IK size: 14 variables, with 60 random inequality rows (feasible
// at the origin, several binding at the optimum) or with none.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <random>

#include "tarvelkin/qp/goldfarb_idnani.hpp"

namespace qp = tarvelkin::qp;

namespace {

// The generator has a fixed seed and is drawn in the order J, e, C, d, so the variants share H and
// g, and the two 60-row ones also share C and d: they differ only in the box. Keep that order, or
// their times stop being comparable.
qp::Problem make_problem(int rows, bool box) {
    std::mt19937 rng(42);
    std::normal_distribution<double> N(0.0, 1.0);
    const int n = 14, tasks = 12;
    const Eigen::MatrixXd J = Eigen::MatrixXd::NullaryExpr(tasks, n, [&] { return N(rng); });
    const Eigen::VectorXd e = Eigen::VectorXd::NullaryExpr(tasks, [&] { return 3.0 * N(rng); });
    qp::Problem p;
    // J is 12 by 14, so J'J has rank 12 at most; the small diagonal term makes H positive
    // definite.
    p.H = J.transpose() * J + 1e-3 * Eigen::MatrixXd::Identity(n, n);
    p.g = -J.transpose() * e;
    p.C = Eigen::MatrixXd::NullaryExpr(rows, n, [&] { return N(rng); });
    p.d = Eigen::VectorXd::NullaryExpr(rows, [&] { return std::abs(N(rng)); });
    if (box) {
        p.lb = Eigen::VectorXd::Constant(n, -0.5);
        p.ub = Eigen::VectorXd::Constant(n, 0.5);
    }
    return p;
}

// The counters come from a solve made before the loop, so neither it nor the problem's
// construction is timed.
void run(benchmark::State& state, const qp::Problem& p) {
    qp::GoldfarbIdnaniSolver solver;
    const qp::Result& warm = solver.solve(p);
    state.counters["active"] = static_cast<double>(warm.active_set.size());
    state.counters["iterations"] = warm.iterations;
    for (auto _ : state) {
        const qp::Result& r = solver.solve(p);
        benchmark::DoNotOptimize(r.x.data());
    }
}

void BM_QpSolve_60Rows(benchmark::State& state) { run(state, make_problem(60, false)); }
void BM_QpSolve_60RowsAndBox(benchmark::State& state) { run(state, make_problem(60, true)); }
void BM_QpSolve_Unconstrained(benchmark::State& state) { run(state, make_problem(0, false)); }

// Solves the same problem as BM_QpSolve_60Rows but keeps no solver object between iterations, so
// the two can be read against each other.
void BM_QpSolve_FreeFunction_60Rows(benchmark::State& state) {
    const qp::Problem p = make_problem(60, false);
    for (auto _ : state) {
        qp::Result r = qp::solve(p);
        benchmark::DoNotOptimize(r.x.data());
    }
}

}  // namespace

BENCHMARK(BM_QpSolve_60Rows);
BENCHMARK(BM_QpSolve_60RowsAndBox);
BENCHMARK(BM_QpSolve_Unconstrained);
BENCHMARK(BM_QpSolve_FreeFunction_60Rows);
