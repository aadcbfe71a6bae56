#include "tarvelkin/toppra/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvelkin/core/cpu_clones.hpp"

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Slack, relative to the magnitude of a row's terms, by which a row still counts as met: far above
// the rounding of its few products (~1e-16 each), far below the 1e-4 by which a sampled limit may
// be exceeded. It lets a point where two rows meet count as feasible whatever their angle.
constexpr double kRowTolerance = 1e-12;
// Halvings of the fallback search on x (see max_x): enough to reach the last bit of a double.
constexpr int kBisections = 64;
// The scans take four rows at a time (AVX2's width, two SSE2 vectors): the arrays run to a
// multiple of four.
constexpr int kLanes = 4;

int padded(int n) { return (n + kLanes - 1) / kLanes * kLanes; }

using Pair = double __attribute__((vector_size(16)));
#if defined(__x86_64__)
using Quad = double __attribute__((vector_size(32)));
#endif

// The range of u at x over rows [0, n) (n a multiple of the width), each lane keeping the least
// upper and the greatest lower bound it has seen and the first row that set it: u = (c - b x) / a
// as one row at a time computes it, and a strict comparison, so that a later row equal to the
// bound (or a NaN) does not displace it. The lanes are then merged the same way, ties going to the
// lower row, which is the answer of the rows taken in order.
template <class V>
[[gnu::always_inline]] inline URange range_of(const double* a, const double* b, const double* c, int n, double x) {
    constexpr int L = sizeof(V) / sizeof(double);
    const V zero{}, inf = zero + kInf, none = zero - 1.0;
    V row;
    for (int l = 0; l < L; ++l) row[l] = l;
    V hi = inf, lo = -inf, hi_row = none, lo_row = none;
    for (int k = 0; k < n; k += L, row += static_cast<double>(L)) {
        V ak, bk, ck;
        std::memcpy(&ak, a + k, sizeof ak), std::memcpy(&bk, b + k, sizeof bk), std::memcpy(&ck, c + k, sizeof ck);
        const V u = (ck - bk * x) / ak;
        const V above = ak > zero ? u : inf, below = ak < zero ? u : -inf;
        const auto lower_hi = above < hi, higher_lo = below > lo;
        hi = lower_hi ? above : hi;
        hi_row = lower_hi ? row : hi_row;
        lo = higher_lo ? below : lo;
        lo_row = higher_lo ? row : lo_row;
    }
    URange r{-kInf, kInf, -1, -1};
    for (int l = 0; l < L; ++l) {
        const int h = static_cast<int>(hi_row[l]), g = static_cast<int>(lo_row[l]);
        if (h >= 0 && (hi[l] < r.hi || (hi[l] == r.hi && h < r.hi_row))) r.hi = hi[l], r.hi_row = h;
        if (g >= 0 && (lo[l] > r.lo || (lo[l] == r.lo && g < r.lo_row))) r.lo = lo[l], r.lo_row = g;
    }
    return r;
}

// Whether (u, x) meets every row of [0, n) within its tolerance, each row judged as it is alone.
template <class V>
[[gnu::always_inline]] inline bool meets_of(const double* a, const double* b, const double* c, int n, double u,
                                            double x) {
    constexpr int L = sizeof(V) / sizeof(double);
    const V zero{};
    auto missed = zero < zero;
    for (int k = 0; k < n; k += L) {
        V ak, bk, ck;
        std::memcpy(&ak, a + k, sizeof ak), std::memcpy(&bk, b + k, sizeof bk), std::memcpy(&ck, c + k, sizeof ck);
        const V au = ak * u, bx = bk * x;
        const V abs_au = au < zero ? -au : au, abs_bx = bx < zero ? -bx : bx, abs_c = ck < zero ? -ck : ck;
        missed |= au + bx - ck > kRowTolerance * (abs_au + abs_bx + abs_c);
    }
    for (int l = 0; l < L; ++l) {
        if (missed[l]) return false;
    }
    return true;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] URange range4(const double* a, const double* b, const double* c, int n, double x) {
    return range_of<Quad>(a, b, c, n, x);
}
[[gnu::target("avx2")]] bool meets4(const double* a, const double* b, const double* c, int n, double u, double x) {
    return meets_of<Quad>(a, b, c, n, u, x);
}
#endif

// Both widths round every row alike, so they give the same answers.
URange range(const double* a, const double* b, const double* c, int n, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return range4(a, b, c, n, x);
#endif
    return range_of<Pair>(a, b, c, n, x);
}

bool meets_all(const double* a, const double* b, const double* c, int n, double u, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return meets4(a, b, c, n, u, x);
#endif
    return meets_of<Pair>(a, b, c, n, u, x);
}

bool meets_row(const Row& r, double u, double x) {
    const double au = r.a * u, bx = r.b * x;
    return !(au + bx - r.c > kRowTolerance * (std::abs(au) + std::abs(bx) + std::abs(r.c)));
}

}  // namespace

void Stage::clear() {
    n_ = empty_ = 0;
    x_bound_ = kInf;
}

void Stage::reserve(int extra) {
    const auto need = static_cast<std::size_t>(padded(n_ + extra));
    if (a_.size() >= need) return;
    a_.resize(need), b_.resize(need), c_.resize(need);
}

void Stage::pad() {
    for (auto k = static_cast<std::size_t>(n_); k < static_cast<std::size_t>(padded(n_)); ++k) {
        a_[k] = b_[k] = c_[k] = 0.0;
    }
}

// A row without u: an empty one, or a bound on x (b > 0; one with b < 0 holds at every x >= 0, as
// c >= 0).
void Stage::bound_x(const Row& r) {
    if (r.b > 0.0) x_bound_ = std::min(x_bound_, std::max(0.0, r.c / r.b));
    empty_ += r.b == 0.0;
}

void Stage::add_interval(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                         const Eigen::VectorXd& v2, const Eigen::VectorXd& acc) {
    const Eigen::Index dof = v2.size();
    // Each joint writes a fixed twelve rows (six per limit), the few that come out empty kept:
    // they bound nothing, and no branch has to pick the rows out.
    reserve(12 * static_cast<int>(dof));
    const int start = n_;
    double* a = a_.data() + start;
    double* b = b_.data() + start;
    double* c = c_.data() + start;
    int w = 0;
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
            a[w] = 0.0, b[w] = 5.0 * p[0] / 5.0;
            for (int k = 1; k < 5; ++k) {
                a[w + k] = 2.0 * h * k * p[k - 1] / 5.0;
                b[w + k] = ((5 - k) * p[k] + k * p[k - 1]) / 5.0;
            }
            a[w + 5] = 2.0 * h * 5 * p[4] / 5.0, b[w + 5] = 5.0 * p[4] / 5.0;
            for (int k = 0; k < 6; ++k) c[w + k] = v2[j];
            w += 6;
        }
        if (std::isfinite(acc[j])) {
            // q' u (degree 2) plus q'' x (degree 1 times degree 1), each Bernstein coefficient
            // bounded on both sides.
            const double au[3] = {d0, m + h * c0, d1 + 2.0 * h * c1};
            const double bx[3] = {c0, 0.5 * (c0 + c1), c1};
            for (int k = 0; k < 3; ++k) {
                a[w + 2 * k] = au[k], b[w + 2 * k] = bx[k];
                a[w + 2 * k + 1] = -au[k], b[w + 2 * k + 1] = -bx[k];
            }
            for (int k = 0; k < 6; ++k) c[w + k] = acc[j];
            w += 6;
        }
    }
    n_ += w;
    for (int k = 0; k < w; ++k) {
        if (a[k] == 0.0) bound_x({a[k], b[k], c[k]});
    }
    pad();
}

void Stage::add_row(const Row& row) {
    reserve(1);
    const auto k = static_cast<std::size_t>(n_++);
    a_[k] = row.a, b_[k] = row.b, c_[k] = row.c;
    if (row.a == 0.0 && row.b > 0.0) x_bound_ = std::min(x_bound_, std::max(0.0, row.c / row.b));
    pad();
}

void Stage::truncate(int n) {
    n_ = n;
    pad();
}

void Stage::reverse(double h) {
    x_bound_ = kInf;
    empty_ = 0;
    for (int k = 0; k < n_; ++k) {
        a_[k] = 2.0 * h * b_[k] - a_[k];
        if (a_[k] == 0.0) bound_x(row(k));
    }
}

URange Stage::u_range(double x) const { return range(a_.data(), b_.data(), c_.data(), padded(n_), x); }

bool Stage::meets(double u, double x) const { return meets_all(a_.data(), b_.data(), c_.data(), padded(n_), u, x); }

bool Stage::feasible_at(double x) const {
    const URange r = u_range(x);
    if (r.lo <= r.hi) return true;
    return meets(0.5 * (r.lo + r.hi), x);
}

// The u-range's width hi(x) - lo(x) is concave in x (a minimum of lines minus a maximum of lines),
// and positive at x = 0. From the largest x the bounds on x alone allow, Newton steps on it, each
// to where the two rows that set the range meet, approach its root from above and stop after at
// most one step per piece. Two rows bounding u from one side are never intersected, so rows that
// coincide up to rounding cannot throw the search off.
StageMax Stage::max_x(double x_cap) const {
    double x = std::min(x_cap, x_bound_);
    StageMax best{x, -1, -1};
    for (int step = 0, count = n_ - empty_; step <= count; ++step) {
        const URange r = u_range(x);
        // The two rows that set the range are checked first: far from their meeting, one of them
        // already rules the middle out, and the scan of every row is left for the last step.
        const double mid = 0.5 * (r.lo + r.hi);
        if (r.lo <= r.hi ||
            (meets_row(row(r.hi_row), mid, x) && meets_row(row(r.lo_row), mid, x) && meets(mid, x))) {
            best.x = x;
            return best;
        }
        const Row p = row(r.hi_row), q = row(r.lo_row);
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
        (feasible_at(mid) ? lo : hi) = mid;
    }
    return {lo, best.lo_row, best.hi_row};
}

}  // namespace tarvelkin::toppra::detail
