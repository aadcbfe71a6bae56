// A linear programme in two variables (u, x), solved exactly by incremental constraint
// insertion: the optimum is kept while constraints hold; a violated constraint moves it onto
// that constraint's line, where a one-variable programme over the earlier constraints gives
// the new optimum. The time parametrisation solves one of these per path stage, over a few
// dozen constraints, so it needs no general-purpose solver.
#pragma once

#include <cmath>
#include <optional>

namespace tarvelkin::toppra {

// Bounds that keep every programme bounded; the optimum always lies inside them.
struct Lp2dBox {
    double u_min;
    double u_max;
    double x_min;
    double x_max;
};

struct Lp2dSolution {
    bool feasible = false;
    double u = 0.0;
    double x = 0.0;
    // The constraint whose line the optimum was last moved onto (one of those active at the
    // optimum), or -1 when the box alone held it.
    int last_row = -1;
    // The one it was moved onto before that, or -1.
    int previous_row = -1;
};

// Maximises cu * u + cx * x subject to au[k] * u + ax[k] * x <= b[k] for k < count and the box.
// `tolerance` is the relative slack under which a constraint still counts as met, measured
// against the magnitude of its terms (|au u| + |ax x| + |b|), so that rounding never turns a
// feasible programme infeasible, however small or large its coefficients. Among several optima
// any one is returned.
Lp2dSolution solve_lp2d(double cu, double cx, const double* au, const double* ax, const double* b,
                        int count, const Lp2dBox& box, double tolerance = 1e-9);

// The same with rows bounded on both sides, lo[k] <= au[k] * u + ax[k] * x <= hi[k] (lo[k] may be
// -infinity): a limit on a magnitude is one row instead of two.
Lp2dSolution solve_lp2d_ranged(double cu, double cx, const double* au, const double* ax, const double* lo,
                               const double* hi, int count, const Lp2dBox& box, double tolerance = 1e-9);

// A row lo <= au u + ax x <= hi of a ranged programme.
struct Lp2dRow {
    double au, ax, lo, hi;
};

// The corner of rows p and q, each taken on its upper side (hi) or its lower one (lo), when x is
// largest there over those two rows: the objective (0, 1) a non-negative combination of their
// outward normals. Empty where a side taken is unbounded or the rows are (nearly) parallel.
// Where every other row of a programme holds at the corner, and it lies in the box, it is that
// programme's largest x (up to rounding: not to the last bit of solve_lp2d_ranged's answer).
// Inline: the time-optimal stage solver tries it on nearly every stage.
inline std::optional<Lp2dSolution> maximum_x_corner(const Lp2dRow& p, bool p_upper, const Lp2dRow& q, bool q_upper) {
    const double bp = p_upper ? p.hi : p.lo, bq = q_upper ? q.hi : q.lo;
    const double det = p.au * q.ax - q.au * p.ax;
    const double scale = (std::abs(p.au) + std::abs(p.ax)) * (std::abs(q.au) + std::abs(q.ax));
    if (!(std::isfinite(bp) && std::isfinite(bq) && std::abs(det) > 1e-9 * scale)) return std::nullopt;
    // (0, 1) = lp sp (p.au, p.ax) + lq sq (q.au, q.ax), s the side's sign: lp = -q.au / (sp det),
    // lq = p.au / (sq det), both wanted non-negative.
    const double sp = p_upper ? 1.0 : -1.0, sq = q_upper ? 1.0 : -1.0;
    if (!(-q.au * sp * det >= 0.0 && p.au * sq * det >= 0.0)) return std::nullopt;
    Lp2dSolution corner;
    corner.feasible = true;
    // On a bound on x alone, x is that bound exactly.
    if (p.au == 0.0) {
        corner.x = bp / p.ax;
        corner.u = (bq - q.ax * corner.x) / q.au;
    } else if (q.au == 0.0) {
        corner.x = bq / q.ax;
        corner.u = (bp - p.ax * corner.x) / p.au;
    } else {
        corner.u = (bp * q.ax - bq * p.ax) / det;
        corner.x = (p.au * bq - q.au * bp) / det;
    }
    return corner;
}

// solve_lp2d_ranged on all `count` rows, given `start`, what it returned (feasible) on the first
// `from` of them alone: the same answer to the last bit, without going over those rows again.
Lp2dSolution resume_lp2d_ranged(double cu, double cx, const double* au, const double* ax, const double* lo,
                                const double* hi, int count, const Lp2dBox& box, double tolerance,
                                const Lp2dSolution& start, int from);

// solve_lp2d_ranged with cu = 0, cx = 1 and count = 3, to the last bit.
Lp2dSolution maximise_x_lp2d_ranged3(const double* au, const double* ax, const double* lo, const double* hi,
                                     const Lp2dBox& box, double tolerance = 1e-9);

}  // namespace tarvelkin::toppra
