#include "tarvelkin/toppra/stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Slack, relative to the magnitude of a row's terms, by which a row still counts as met: far above
// the rounding of its few products (~1e-16 each), far below the 1e-4 by which a sampled limit may
// be exceeded. It lets a point where two rows meet count as feasible whatever their angle.
constexpr double kRowTolerance = 1e-12;
// Halvings of the fallback search on x (see max_x): enough to reach the last bit of a double.
constexpr int kBisections = 64;

bool meets(const Row* rows, int count, double u, double x) {
    for (int k = 0; k < count; ++k) {
        const Row& r = rows[k];
        const double au = r.a * u, bx = r.b * x;
        if (au + bx - r.c > kRowTolerance * (std::abs(au) + std::abs(bx) + std::abs(r.c))) return false;
    }
    return true;
}

bool feasible_at(const Row* rows, int count, double x) {
    const URange r = u_range(rows, count, x);
    if (r.lo <= r.hi) return true;
    return meets(rows, count, 0.5 * (r.lo + r.hi), x);
}

}  // namespace

void append_interval_rows(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                          const Eigen::VectorXd& v2, const Eigen::VectorXd& acc, std::vector<Row>& rows) {
    const Eigen::Index dof = v2.size();
    // Written in place (at most 12 rows a joint) and cut back to those written once at the end.
    const std::size_t start = rows.size();
    rows.resize(start + 12 * static_cast<std::size_t>(dof));
    Row* out = rows.data() + start;
    for (Eigen::Index j = 0; j < dof; ++j) {
        const double d0 = dq0[j], d1 = dq1[j], c0 = ddq0[j], c1 = ddq1[j];
        if (d0 == 0.0 && d1 == 0.0 && c0 == 0.0 && c1 == 0.0) continue;
        // q' on the interval is quadratic: Bernstein coefficients d0, m, d1, the middle one the
        // mean of the two ends' tangent predictions (equal on a cubic; the mean is kinder to rounding).
        const double m = 0.5 * ((d0 + 0.5 * h * c0) + (d1 - 0.5 * h * c1));
        if (std::isfinite(v2[j])) {
            // q'^2 (degree 4) times x (degree 1, x0 .. x0 + 2hu), elevated to degree 5.
            const double p[5] = {d0 * d0, d0 * m, (d0 * d1 + 2.0 * m * m) / 3.0, m * d1, d1 * d1};
            // Row k: b = ((5 - k) p_k + k p_{k-1}) / 5, a = 2 h k p_{k-1} / 5 (p_{-1} = p_5 = 0).
            const auto put = [&](double a, double b) {
                if (a != 0.0 || b != 0.0) *out++ = {a, b, v2[j]};
            };
            put(0.0, 5.0 * p[0] / 5.0);
            for (int k = 1; k < 5; ++k) put(2.0 * h * k * p[k - 1] / 5.0, ((5 - k) * p[k] + k * p[k - 1]) / 5.0);
            put(2.0 * h * 5 * p[4] / 5.0, 5.0 * p[4] / 5.0);
        }
        if (std::isfinite(acc[j])) {
            // q' u (degree 2) plus q'' x (degree 1 times degree 1), each Bernstein coefficient
            // bounded on both sides.
            const double au[3] = {d0, m + h * c0, d1 + 2.0 * h * c1};
            const double bx[3] = {c0, 0.5 * (c0 + c1), c1};
            for (int k = 0; k < 3; ++k) {
                if (au[k] == 0.0 && bx[k] == 0.0) continue;
                *out++ = {au[k], bx[k], acc[j]};
                *out++ = {-au[k], -bx[k], acc[j]};
            }
        }
    }
    rows.resize(static_cast<std::size_t>(out - rows.data()));
}

URange u_range(const Row* rows, int count, double x) {
    URange r{-kInf, kInf, -1, -1};
    for (int k = 0; k < count; ++k) {
        const Row& row = rows[k];
        if (row.a > 0.0) {
            const double u = (row.c - row.b * x) / row.a;
            if (u < r.hi) r.hi = u, r.hi_row = k;
        } else if (row.a < 0.0) {
            const double u = (row.c - row.b * x) / row.a;
            if (u > r.lo) r.lo = u, r.lo_row = k;
        }
    }
    return r;
}

// The u-range's width hi(x) - lo(x) is concave in x (a minimum of lines minus a maximum of lines),
// and positive at x = 0. From the largest x the bounds on x alone allow, Newton steps on it, each
// to where the two rows that set the range meet, approach its root from above and stop after at
// most one step per piece. Two rows bounding u from one side are never intersected, so rows that
// coincide up to rounding cannot throw the search off.
StageMax max_x(const Row* rows, int count, double x_cap) {
    double x = x_cap;
    for (int k = 0; k < count; ++k) {
        if (rows[k].a == 0.0 && rows[k].b > 0.0) x = std::min(x, std::max(0.0, rows[k].c / rows[k].b));
    }
    StageMax best{x, -1, -1};
    for (int step = 0; step <= count; ++step) {
        const URange r = u_range(rows, count, x);
        // The two rows that set the range are checked first: far from their meeting, one of them
        // already rules the middle out, and the scan of every row is left for the last step.
        const double mid = 0.5 * (r.lo + r.hi);
        if (r.lo <= r.hi || (meets(rows + r.hi_row, 1, mid, x) && meets(rows + r.lo_row, 1, mid, x) &&
                             meets(rows, count, mid, x))) {
            best.x = x;
            return best;
        }
        const Row& p = rows[r.hi_row];
        const Row& q = rows[r.lo_row];
        const double next = (p.a * q.c - q.a * p.c) / (p.a * q.b - q.a * p.b);
        if (!(next < x) || !std::isfinite(next)) break;  // rounding: fall back on halving
        x = std::max(next, 0.0);
        best = {x, r.lo_row, r.hi_row};
    }
    // Only reached where rounding stalls the steps: halve between a feasible x and the last one.
    double lo = 0.0, hi = x;
    for (int k = 0; k < kBisections && lo < hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        (feasible_at(rows, count, mid) ? lo : hi) = mid;
    }
    return {lo, best.lo_row, best.hi_row};
}

}  // namespace tarvelkin::toppra::detail
