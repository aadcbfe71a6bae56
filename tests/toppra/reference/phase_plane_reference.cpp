#include "tests/toppra/reference/phase_plane_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvelkin::toppra::reference {

namespace {

// Beyond any path velocity squared a real path reaches; stands in for "unbounded".
constexpr Real kUnbounded = 1e30L;
// The finest grid the reference refines to: seconds of work on a path of 14 joints.
constexpr double kMaxGridpoints = 4e6;

// A bound on u that is linear in x: u <= (or >=) alpha + beta x.
struct Line {
    Real alpha, beta;
};

struct Point {
    std::vector<Real> dq, ddq;
};

// The rows of one step, split into upper and lower bounds on u and caps on x alone.
struct StepRows {
    std::vector<Line> upper, lower;
    Real xcap = kUnbounded;
    void clear() { upper.clear(), lower.clear(), xcap = kUnbounded; }
    // lim_lo <= c u + d x <= lim_hi
    void add(Real c, Real d, Real lim) {
        if (c == 0) {
            if (d != 0) xcap = std::min(xcap, lim / std::abs(d));
            return;
        }
        const Line hi{lim / c, -d / c}, lo{-lim / c, -d / c};
        if (c > 0) upper.push_back(hi), lower.push_back(lo);
        else upper.push_back(lo), lower.push_back(hi);
    }
};

void build_rows(const Point& p0, const Point& p1, Real h, Real k_next, const Limits& limits, StepRows& rows) {
    rows.clear();
    rows.upper.push_back({k_next / (2 * h), -1 / (2 * h)});  // x_{i+1} <= K_{i+1}
    rows.lower.push_back({0, -1 / (2 * h)});                 // x_{i+1} >= 0
    for (std::size_t j = 0; j < p0.dq.size(); ++j) {
        const Real a = limits.acceleration[static_cast<Eigen::Index>(j)];
        if (!std::isfinite(static_cast<double>(a))) continue;
        rows.add(p0.dq[j], p0.ddq[j], a);                        // at the start: q' u + q'' x_i
        rows.add(p1.dq[j] + 2 * h * p1.ddq[j], p1.ddq[j], a);    // at the end: q' u + q'' (x_i + 2 h u)
    }
}

// The largest x in [0, cap] at which every upper bound is at or above every lower bound, by the
// least root of their pairwise differences: exact, quadratic in the rows.
Real largest_admissible_x_pairwise(const StepRows& rows, Real cap) {
    Real best = std::min(cap, rows.xcap);
    for (const Line& up : rows.upper)
        for (const Line& lo : rows.lower) {
            const Real da = up.alpha - lo.alpha, db = up.beta - lo.beta;
            if (db < 0) best = std::min(best, std::max<Real>(0, da / -db));
        }
    return best;
}

// The same by Newton steps on the gap g(x) = min upper - max lower, which is concave and piecewise
// linear: from a point right of the root, each step along the active pieces lands between the
// root and the point, and reaches the root after finitely many pieces. Linear in the rows.
Real largest_admissible_x(const StepRows& rows, Real cap) {
    Real x = std::min(cap, rows.xcap);
    for (int it = 0; it < 60; ++it) {
        Real up = std::numeric_limits<Real>::infinity(), lo = -up, sup = 0, slo = 0;
        for (const Line& l : rows.upper)
            if (const Real v = l.alpha + l.beta * x; v < up) up = v, sup = l.beta;
        for (const Line& l : rows.lower)
            if (const Real v = l.alpha + l.beta * x; v > lo) lo = v, slo = l.beta;
        const Real g = up - lo;
        // rounding of the rows' values at x; below it the gap counts as closed
        if (g >= -1e-15L * (std::abs(up) + std::abs(lo))) return x;
        const Real slope = sup - slo;
        if (!(slope < 0)) break;
        const Real next = std::max<Real>(0, x - g / slope);
        if (!(next < x)) break;
        x = next;
    }
    return largest_admissible_x_pairwise(rows, cap);
}

Real velocity_cap(const Point& p, const Limits& limits) {
    Real cap = kUnbounded;
    for (std::size_t j = 0; j < p.dq.size(); ++j) {
        const Real v = limits.velocity[static_cast<Eigen::Index>(j)];
        if (std::isfinite(static_cast<double>(v)) && p.dq[j] != 0) cap = std::min(cap, v * v / (p.dq[j] * p.dq[j]));
    }
    return cap;
}

}  // namespace

std::vector<Real> subdivided_grid(const ReferenceSpline& path, int steps) {
    std::vector<Real> grid;
    const int n = path.knot_count();
    grid.reserve(static_cast<std::size_t>(n - 1) * steps + 1);
    for (int k = 0; k + 1 < n; ++k) {
        const Real a = path.knot(k), b = path.knot(k + 1);
        for (int i = 0; i < steps; ++i) grid.push_back(a + (b - a) * i / steps);
    }
    grid.push_back(path.knot(n - 1));
    return grid;
}

std::vector<Real> split_grid(const std::vector<Real>& grid, int parts) {
    std::vector<Real> out;
    out.reserve((grid.size() - 1) * static_cast<std::size_t>(parts) + 1);
    for (std::size_t i = 0; i + 1 < grid.size(); ++i)
        for (int k = 0; k < parts; ++k) out.push_back(grid[i] + (grid[i + 1] - grid[i]) * k / parts);
    out.push_back(grid.back());
    return out;
}

GridSolution solve_on_grid(const ReferenceSpline& path, const std::vector<Real>& grid, const Limits& limits) {
    GridSolution out;
    const std::size_t g = grid.size();
    const int dof = path.dof();
    std::vector<Point> pts(g);
    std::vector<Real> cap(g);
    for (std::size_t i = 0; i < g; ++i) {
        pts[i].dq.resize(dof), pts[i].ddq.resize(dof);
        // a gridpoint on a knot is evaluated on the piece that starts there (q, q', q'' are continuous)
        path.eval(path.piece(grid[i]), grid[i], nullptr, pts[i].dq.data(), pts[i].ddq.data());
        cap[i] = velocity_cap(pts[i], limits);
    }
    std::vector<Real> K(g);
    K[g - 1] = 0;
    StepRows rows;
    for (std::size_t i = g - 1; i-- > 0;) {
        build_rows(pts[i], pts[i + 1], grid[i + 1] - grid[i], K[i + 1], limits, rows);
        K[i] = largest_admissible_x(rows, cap[i]);
    }
    out.s = grid;
    out.x.assign(g, 0);
    Real T = 0;
    for (std::size_t i = 0; i + 1 < g; ++i) {
        const Real h = grid[i + 1] - grid[i], x = out.x[i];
        build_rows(pts[i], pts[i + 1], h, K[i + 1], limits, rows);
        Real lo = -std::numeric_limits<Real>::infinity(), hi = std::numeric_limits<Real>::infinity();
        for (const Line& l : rows.upper) hi = std::min(hi, l.alpha + l.beta * x);
        for (const Line& l : rows.lower) lo = std::max(lo, l.alpha + l.beta * x);
        // x sits on its controllable set's edge: rounding may leave the interval a hair empty
        if (lo > hi + 1e-12L * (std::abs(lo) + std::abs(hi) + x / h)) ++out.repairs;
        const Real u = lo > hi ? 0.5L * (lo + hi) : hi;
        const Real next = std::clamp<Real>(x + 2 * h * u, 0, K[i + 1]);
        out.x[i + 1] = next;
        const Real root = std::sqrt(x) + std::sqrt(next);
        if (root <= 0) return out;  // stuck at rest: no timing
        T += 2 * h / root;
    }
    out.duration = T;
    out.feasible = std::isfinite(static_cast<double>(T)) && T > 0;
    return out;
}

// One joint: any monotone motion of the joint between its turnarounds (where q' changes sign) is
// a timing of the path, so the optimum is the sum of the rest-to-rest times over those distances:
// bang-bang 2 sqrt(d / a), or d / v + v / a once the joint reaches v.
Real one_joint_optimum(const ReferenceSpline& path, Real v, Real a) {
    std::vector<Real> turns{path.knot(0)};
    Real q, dq, ddq;
    for (int k = 0; k + 1 < path.knot_count(); ++k) {
        const Real s0 = path.knot(k), s1 = path.knot(k + 1), h = s1 - s0;
        // q' on the piece is a quadratic in t = s - s0: from its values at both ends and the middle
        Real d0, dm, d1;
        path.eval(k, s0, nullptr, &d0, &ddq);
        path.eval(k, s0 + h / 2, nullptr, &dm, &ddq);
        path.eval(k, s1, nullptr, &d1, &ddq);
        const Real A = 2 * (d0 - 2 * dm + d1) / (h * h), B = (4 * dm - 3 * d0 - d1) / h, C = d0;
        std::vector<Real> roots;
        if (std::abs(A) * h <= 1e-14L * (std::abs(B) + std::abs(C) / h)) {
            if (B != 0) roots.push_back(-C / B);
        } else if (const Real disc = B * B - 4 * A * C; disc > 0) {
            const Real r = -(B + std::copysign(std::sqrt(disc), B)) / 2;
            roots.push_back(r / A);
            if (r != 0) roots.push_back(C / r);
        }
        std::sort(roots.begin(), roots.end());
        // roots on [s0, s1): a turnaround on a knot belongs to the piece that starts there
        const Real eps = h * 1e-9L;
        for (const Real t : roots)
            if (t >= -eps && t < h - eps && s0 + t > path.knot(0) + eps) {
                // a sign change, not a touch (the piece's cubic extends continuously past its ends)
                Real before, after;
                path.eval(k, s0 + t - eps, nullptr, &before, &ddq);
                path.eval(k, s0 + t + eps, nullptr, &after, &ddq);
                if ((before > 0) != (after > 0) && s0 + t > turns.back() + eps) turns.push_back(s0 + std::max<Real>(0, t));
            }
    }
    turns.push_back(path.knot(path.knot_count() - 1));
    Real T = 0, prev;
    path.eval(0, turns[0], &prev, &dq, &ddq);
    for (std::size_t i = 1; i < turns.size(); ++i) {
        path.eval(path.piece(turns[i]), turns[i], &q, &dq, &ddq);
        const Real d = std::abs(q - prev);
        T += d < v * v / a ? 2 * std::sqrt(d / a) : d / v + v / a;
        prev = q;
    }
    return T;
}

ReferenceOptimum reference_optimum(const Eigen::VectorXd& knots, const Eigen::MatrixXd& waypoints,
                                   const Limits& limits, int min_steps, double order, double tolerance) {
    ReferenceOptimum r;
    for (Eigen::Index j = 0; j < limits.velocity.size(); ++j)
        if (!(limits.velocity[j] > 0) || !(limits.acceleration[j] > 0)) return r;  // a joint that may not move
    const ReferenceSpline path(knots, waypoints);
    if (path.dof() == 1 && std::isfinite(limits.velocity[0]) && std::isfinite(limits.acceleration[0])) {
        r.duration = static_cast<double>(one_joint_optimum(path, limits.velocity[0], limits.acceleration[0]));
        r.exists = r.duration > 0;
        r.coarse = r.fine = r.duration;
        return r;
    }
    const int intervals = path.knot_count() - 1;
    r.steps = std::max(2, (min_steps + intervals - 1) / intervals);
    const Real f = 1 / (std::pow(2.0L, static_cast<Real>(order)) - 1);
    const Real expected_ratio = std::pow(2.0L, static_cast<Real>(order));
    const std::vector<Real> shape = subdivided_grid(path, r.steps);
    int parts = 1;
    GridSolution half = solve_on_grid(path, shape, limits);
    GridSolution coarse = solve_on_grid(path, split_grid(shape, 2), limits);
    for (;;) {
        GridSolution fine = solve_on_grid(path, split_grid(shape, 4 * parts), limits);
        if (!half.feasible || !coarse.feasible || !fine.feasible) return r;
        r.exists = true;
        r.coarse = static_cast<double>(coarse.duration);
        r.fine = static_cast<double>(fine.duration);
        r.gridpoints = static_cast<int>(fine.s.size());
        r.repairs = fine.repairs;
        const Real d1 = half.duration - coarse.duration, d2 = coarse.duration - fine.duration;
        // the grid durations fall towards the optimum: T(h) = T* + c h, so T* = T(h/2) - (T(h) - T(h/2))
        const Real ext = fine.duration - d2 * f;
        const Real ext_before = coarse.duration - d1 * f;
        r.duration = static_cast<double>(ext);
        r.uncertainty = static_cast<double>(std::abs(ext - ext_before) / ext);
        // Two extrapolations can agree by chance while the grids are still too coarse for the
        // error to halve with the step (rough paths with a stop in every interval); there the
        // whole correction counts as uncertain until the differences do shrink at the order.
        const bool exact = std::abs(d1) + std::abs(d2) <= 1e-13L * fine.duration;
        const bool asymptotic = exact || (d2 != 0 && std::abs(d1 / d2 / expected_ratio - 1) <= 0.15L);
        if (!asymptotic) r.uncertainty = std::max(r.uncertainty, static_cast<double>(std::abs(ext - fine.duration) / ext));
        if ((asymptotic && r.uncertainty <= tolerance) || static_cast<double>(fine.s.size()) * 2 > kMaxGridpoints)
            return r;
        parts *= 2;
        half = std::move(coarse);
        coarse = std::move(fine);
    }
}

}  // namespace tarvelkin::toppra::reference
