#include "tarvelkin/toppra/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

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
// The scans take four rows at a time (AVX2's width, two SSE2 vectors): each side's arrays run to a
// multiple of four.
constexpr int kLanes = 4;

int padded(int n) { return (n + kLanes - 1) / kLanes * kLanes; }

using Pair = double __attribute__((vector_size(16)));
#if defined(__x86_64__)
using Quad = double __attribute__((vector_size(32)));
#endif

// The tightest bound on u that the rows of one side set at x, and the first row that sets it.
struct Bound {
    double u;
    int row;
};

// Lanes of a scan: each keeps the tightest bound it has seen and the first row that set it, with
// u = (c - b x) / a as one row at a time computes it and a strict comparison, so that a later
// row equal to it (or a NaN) does not displace it.
template <class V, bool kUpper>
struct Lanes {
    V u, row;

    [[gnu::always_inline]] void take(const double* a, const double* b, const double* c, double x, V at) {
        V ak, bk, ck;
        std::memcpy(&ak, a, sizeof ak), std::memcpy(&bk, b, sizeof bk), std::memcpy(&ck, c, sizeof ck);
        const V v = (ck - bk * x) / ak;
        const auto tighter = kUpper ? v < u : v > u;
        u = tighter ? v : u;
        row = tighter ? at : row;
    }
    // Into `best` (the lanes merged so far), ties going to the lower row: the rows' answer in order.
    [[gnu::always_inline]] void merge(Bound& best) const {
        for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l) {
            const int k = static_cast<int>(row[l]);
            if (k < 0) continue;
            if ((kUpper ? u[l] < best.u : u[l] > best.u) || (u[l] == best.u && k < best.row)) best = {u[l], k};
        }
    }
};

// The tightest bound over rows [0, n) of one side, n a multiple of four. Two sets of lanes take
// alternate groups of rows, so that a comparison does not wait for the one before (where there
// are enough rows to pay for merging the second).
template <class V, bool kUpper>
[[gnu::always_inline]] inline Bound bound_of(const double* a, const double* b, const double* c, int n, double x) {
    constexpr int L = sizeof(V) / sizeof(double);
    const V zero{};
    V at;
    for (int l = 0; l < L; ++l) at[l] = l;
    Lanes<V, kUpper> even{zero + (kUpper ? kInf : -kInf), zero - 1.0}, odd = even;
    int k = 0;
    if (n >= 4 * L) {
        for (; k + 2 * L <= n; k += 2 * L, at += static_cast<double>(2 * L)) {
            even.take(a + k, b + k, c + k, x, at);
            odd.take(a + k + L, b + k + L, c + k + L, x, at + static_cast<double>(L));
        }
    }
    for (; k < n; k += L, at += static_cast<double>(L)) even.take(a + k, b + k, c + k, x, at);
    Bound best{kUpper ? kInf : -kInf, -1};
    even.merge(best);
    if (n >= 4 * L) odd.merge(best);
    return best;
}

// The same one row at a time, for sides of a few rows, where setting up the lanes and merging
// them costs more than the divisions they share.
template <bool kUpper>
Bound bound_one_by_one(const double* a, const double* b, const double* c, int n, double x) {
    Bound best{kUpper ? kInf : -kInf, -1};
    for (int k = 0; k < n; ++k) {
        const double u = (c[k] - b[k] * x) / a[k];
        if (kUpper ? u < best.u : u > best.u) best = {u, k};
    }
    return best;
}

// Sides of up to this many rows (two groups of lanes) are scanned one row at a time: merging the
// lanes takes a comparison or two per lane, as many as such a side has rows, on top of setting them
// up, while the divisions the lanes share are no fewer than the rows.
constexpr int kFewRows = 8;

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
[[gnu::target("avx2")]] Bound upper4(const double* a, const double* b, const double* c, int n, double x) {
    return bound_of<Quad, true>(a, b, c, n, x);
}
[[gnu::target("avx2")]] Bound lower4(const double* a, const double* b, const double* c, int n, double x) {
    return bound_of<Quad, false>(a, b, c, n, x);
}
[[gnu::target("avx2")]] bool meets4(const double* a, const double* b, const double* c, int n, double u, double x) {
    return meets_of<Quad>(a, b, c, n, u, x);
}
#endif

// Both widths round every row alike, so they give the same answers.
Bound upper_bound(const double* a, const double* b, const double* c, int n, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return upper4(a, b, c, n, x);
#endif
    return bound_of<Pair, true>(a, b, c, n, x);
}

Bound lower_bound(const double* a, const double* b, const double* c, int n, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return lower4(a, b, c, n, x);
#endif
    return bound_of<Pair, false>(a, b, c, n, x);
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

// The Bernstein coefficients of the interval's rows for the joint or joints T holds (a double or
// a Pair) from j on (ends d0s, c0s, d1s, c1s), each quantity an array over the joints, rows
// `stride` apart: va, vb the a and b of velocity rows 0..5, au, bx those of acceleration rows
// 0..2 (their negations follow them in the stage). Each lane computed as one joint alone would be.
template <class T>
[[gnu::always_inline]] inline void coefficients_at(int j, double h, const double* d0s, const double* c0s,
                                                   const double* d1s, const double* c1s, double* va, double* vb,
                                                   double* au, double* bx, int stride) {
    const auto load = [j](const double* p) {
        if constexpr (std::is_same_v<T, double>) {
            return p[j];
        } else {
            return T{p[j], p[j + 1]};
        }
    };
    const auto store = [j](double* p, T v) { std::memcpy(p + j, &v, sizeof v); };
    const T d0 = load(d0s), d1 = load(d1s), c0 = load(c0s), c1 = load(c1s);
    // q' on the interval is quadratic: Bernstein coefficients d0, m, d1, the middle one the
    // mean of the two ends' tangent predictions (equal on a cubic; the mean is kinder to rounding).
    const T m = 0.5 * ((d0 + 0.5 * h * c0) + (d1 - 0.5 * h * c1));
    // q'^2 (degree 4) times x (degree 1, x0 .. x0 + 2hu), elevated to degree 5. Row k:
    // b = ((5 - k) p_k + k p_{k-1}) / 5, a = 2 h k p_{k-1} / 5 (p_{-1} = p_5 = 0).
    const T p0 = d0 * d0, p1 = d0 * m, p2 = (d0 * d1 + 2.0 * m * m) / 3.0, p3 = m * d1, p4 = d1 * d1;
    const double two_h = 2.0 * h;
    store(va, T{});
    store(va + stride, two_h * 1.0 * p0 / 5.0);
    store(va + 2 * stride, two_h * 2.0 * p1 / 5.0);
    store(va + 3 * stride, two_h * 3.0 * p2 / 5.0);
    store(va + 4 * stride, two_h * 4.0 * p3 / 5.0);
    store(va + 5 * stride, two_h * 5.0 * p4 / 5.0);
    store(vb, 5.0 * p0 / 5.0);
    store(vb + stride, (4.0 * p1 + 1.0 * p0) / 5.0);
    store(vb + 2 * stride, (3.0 * p2 + 2.0 * p1) / 5.0);
    store(vb + 3 * stride, (2.0 * p3 + 3.0 * p2) / 5.0);
    store(vb + 4 * stride, (1.0 * p4 + 4.0 * p3) / 5.0);
    store(vb + 5 * stride, 5.0 * p4 / 5.0);
    // q' u (degree 2) plus q'' x (degree 1 times degree 1).
    store(au, d0), store(au + stride, m + h * c0), store(au + 2 * stride, d1 + two_h * c1);
    store(bx, c0), store(bx + stride, 0.5 * (c0 + c1)), store(bx + 2 * stride, c1);
}

// The coefficients of `count` joints, two at a time and the last of an odd count alone.
void interval_coefficients(double h, const double* d0s, const double* c0s, const double* d1s, const double* c1s,
                           double* va, double* vb, double* au, double* bx, int stride, int count) {
    int j = 0;
    for (; j + 2 <= count; j += 2) coefficients_at<Pair>(j, h, d0s, c0s, d1s, c1s, va, vb, au, bx, stride);
    if (j < count) coefficients_at<double>(j, h, d0s, c0s, d1s, c1s, va, vb, au, bx, stride);
}

}  // namespace

void Stage::clear() { upper_.n = lower_.n = free_.n = rows_ = 0; }

void Stage::reserve(int extra) {
    // The rows past the count that pad() writes, and one that a row written to both sides leaves
    // on the one that does not keep it. The sides grow together.
    const auto need = static_cast<std::size_t>(std::max({upper_.n, lower_.n, free_.n}) + extra + kLanes);
    if (upper_.a.size() >= need) return;
    for (Side* s : {&upper_, &lower_, &free_}) s->a.resize(need), s->b.resize(need), s->c.resize(need);
}

// Rows past the count that no scan picks and every point meets: u <= +infinity, u >= -infinity
// (only the scans of more than a few rows read them).
void Stage::pad() {
    for (Side* s : {&upper_, &lower_}) {
        if (s->n <= kFewRows) continue;
        const double a = s == &upper_ ? 1.0 : -1.0;
        for (int l = 0; l < kLanes; ++l) {
            const auto k = static_cast<std::size_t>(s->n + l);
            s->a[k] = a, s->b[k] = 0.0, s->c[k] = kInf;
        }
    }
}

// One row to its side, an empty one dropped (no pad()).
void Stage::put(const Row& r) {
    if (r.a == 0.0 && r.b == 0.0) return;
    Side& s = r.a > 0.0 ? upper_ : r.a != 0.0 ? lower_ : free_;
    const auto at = static_cast<std::size_t>(s.n++);
    s.a[at] = r.a, s.b[at] = r.b, s.c[at] = r.c;
    ++rows_;
}

void Stage::add_interval(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                         const Eigen::VectorXd& v2, const Eigen::VectorXd& acc, bool reversed) {
    const auto dof = static_cast<int>(v2.size());
    // At most twelve rows a joint, to any one side.
    reserve(12 * dof);
    // The joints that move, in order, their coefficients worked out together.
    const int stride = dof;
    if (joints_.size() < static_cast<std::size_t>(dof)) joints_.resize(static_cast<std::size_t>(dof));
    if (work_.size() < static_cast<std::size_t>(22 * stride)) work_.resize(static_cast<std::size_t>(22 * stride));
    double* w = work_.data();
    // Stored two joints at a time, as they are loaded (a vector load from two scalar stores would
    // wait for them to leave the store buffer).
    int moving = 0;
    double held[4] = {0.0, 0.0, 0.0, 0.0};
    const auto store = [&](int at, const double (&ends)[4]) {
        for (int q = 0; q < 4; ++q) {
            const Pair v{held[q], ends[q]};
            std::memcpy(w + q * stride + at, &v, sizeof v);
        }
    };
    for (int j = 0; j < dof; ++j) {
        const double ends[4] = {dq0[j], ddq0[j], dq1[j], ddq1[j]};
        if (ends[0] == 0.0 && ends[1] == 0.0 && ends[2] == 0.0 && ends[3] == 0.0) continue;
        if (moving & 1) {
            store(moving - 1, ends);
        } else {
            for (int q = 0; q < 4; ++q) held[q] = ends[q];
        }
        joints_[static_cast<std::size_t>(moving++)] = j;
    }
    if (moving & 1) {
        for (int q = 0; q < 4; ++q) w[q * stride + moving - 1] = held[q];
    }
    interval_coefficients(h, w, w + stride, w + 2 * stride, w + 3 * stride, w + 4 * stride, w + 10 * stride,
                          w + 16 * stride, w + 19 * stride, stride, moving);

    double *ua = upper_.a.data(), *ub = upper_.b.data(), *uc = upper_.c.data();
    double *la = lower_.a.data(), *lb = lower_.b.data(), *lc = lower_.c.data();
    double *fb = free_.b.data(), *fc = free_.c.data();
    int nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
    for (int i = 0; i < moving; ++i) {
        const int j = joints_[static_cast<std::size_t>(i)];
        // A joint's six rows of one limit, one at a time in order, each to its side, turned first
        // where the stage is reversed.
        const auto put_six = [&](const double (&a)[6], const double (&b)[6], double c) {
            upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
            for (int k = 0; k < 6; ++k) put({reversed ? 2.0 * h * b[k] - a[k] : a[k], b[k], c});
            nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
        };
        if (std::isfinite(v2[j])) {
            const double* a = w + 4 * stride + i;
            const double* b = w + 10 * stride + i;
            const double c = v2[j];
            if (!reversed && b[0] > 0.0 && a[stride] > 0.0 && a[2 * stride] != 0.0 && a[3 * stride] != 0.0 &&
                a[4 * stride] != 0.0 && a[5 * stride] > 0.0) [[likely]] {
                // Row 0 bounds x alone, rows 1 and 5 (a ~ q'^2 at an end) u from above; rows 2 to 4
                // are written to both sides and kept by the one the sign of a picks, so that no
                // branch has to guess it.
                fb[nf] = b[0], fc[nf] = c, ++nf;
                ua[nu] = a[stride], ub[nu] = b[stride], uc[nu] = c, ++nu;
                for (int k = 2; k < 5; ++k) {
                    const double ak = a[k * stride], bk = b[k * stride];
                    ua[nu] = la[nl] = ak, ub[nu] = lb[nl] = bk, uc[nu] = lc[nl] = c;
                    nu += ak > 0.0;
                    nl += ak < 0.0;
                }
                ua[nu] = a[5 * stride], ub[nu] = b[5 * stride], uc[nu] = c, ++nu;
                rows += 6;
            } else {
                put_six({a[0], a[stride], a[2 * stride], a[3 * stride], a[4 * stride], a[5 * stride]},
                        {b[0], b[stride], b[2 * stride], b[3 * stride], b[4 * stride], b[5 * stride]}, c);
            }
        }
        if (std::isfinite(acc[j])) {
            // Each Bernstein coefficient bounded on both sides: of the rows (a, b) and (-a, -b) the
            // one with a > 0 from above.
            const double* a = w + 16 * stride + i;
            const double* b = w + 19 * stride + i;
            const double c = acc[j];
            if (!reversed && a[0] != 0.0 && a[stride] != 0.0 && a[2 * stride] != 0.0) [[likely]] {
                for (int k = 0; k < 3; ++k) {
                    const double ak = a[k * stride], bk = std::copysign(1.0, ak) * b[k * stride];
                    ua[nu] = std::abs(ak), ub[nu] = bk, uc[nu] = c, ++nu;
                    la[nl] = -std::abs(ak), lb[nl] = -bk, lc[nl] = c, ++nl;
                }
                rows += 6;
            } else {
                put_six({a[0], -a[0], a[stride], -a[stride], a[2 * stride], -a[2 * stride]},
                        {b[0], -b[0], b[stride], -b[stride], b[2 * stride], -b[2 * stride]}, c);
            }
        }
    }
    upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
    pad();
}

void Stage::add_row(const Row& row) {
    reserve(1);
    put(row);
    if (row.a == 0.0 && row.b == 0.0) ++rows_;  // dropped, but the search counts it among the rows
    pad();
}

double Stage::x_bound() const {
    double x = kInf;
    for (int k = 0; k < free_.n; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (free_.b[i] > 0.0) x = std::min(x, std::max(0.0, free_.c[i] / free_.b[i]));
    }
    return x;
}

URange Stage::u_range(double x) const {
    const Side &u = upper_, &l = lower_;
    const Bound hi = u.n <= kFewRows ? bound_one_by_one<true>(u.a.data(), u.b.data(), u.c.data(), u.n, x)
                                     : upper_bound(u.a.data(), u.b.data(), u.c.data(), padded(u.n), x);
    const Bound lo = l.n <= kFewRows ? bound_one_by_one<false>(l.a.data(), l.b.data(), l.c.data(), l.n, x)
                                     : lower_bound(l.a.data(), l.b.data(), l.c.data(), padded(l.n), x);
    return {lo.u, hi.u, lo.row, hi.row};
}

URange Stage::with_end(URange r, double x, const End& end) const {
    if (end.held) {
        // As the scans would, the end's rows coming last.
        const double hi = (end.upper.c - end.upper.b * x) / end.upper.a;
        const double lo = (end.lower.c - end.lower.b * x) / end.lower.a;
        if (hi < r.hi) r.hi = hi, r.hi_row = upper_.n;
        if (lo > r.lo) r.lo = lo, r.lo_row = lower_.n;
    }
    return r;
}

// The rows without u hold at every x the search visits: none lies above x_bound(), where b x
// exceeds c by no more than the rounding of c / b, far within the tolerance.
bool Stage::meets(double u, double x, const End& end) const {
    const auto side_meets = [&](const Side& s) {
        if (s.n > kFewRows) return meets_all(s.a.data(), s.b.data(), s.c.data(), padded(s.n), u, x);
        for (int k = 0; k < s.n; ++k) {
            if (!meets_row(s.row(k), u, x)) return false;
        }
        return true;
    };
    return side_meets(upper_) && side_meets(lower_) &&
           (!end.held || (meets_row(end.upper, u, x) && meets_row(end.lower, u, x)));
}

bool Stage::feasible_at(double x, const End& end) const {
    const URange r = with_end(u_range(x), x, end);
    if (r.lo <= r.hi) return true;
    return meets(0.5 * (r.lo + r.hi), x, end);
}

StageMax Stage::max_x(double x_cap) const { return search(x_cap, End{false, {}, {}}, nullptr); }

StageMax Stage::max_x(double x_cap, double two_h, double k_end, URange* own) const {
    return search(x_cap, End{true, {two_h, 1.0, k_end}, {-two_h, -1.0, 0.0}}, own);
}

// The u-range's width hi(x) - lo(x) is concave in x (a minimum of lines minus a maximum of lines),
// and positive at x = 0. From the largest x the bounds on x alone allow, Newton steps on it, each
// to where the two rows that set the range meet, approach its root from above and stop after at
// most one step per piece. Two rows bounding u from one side are never intersected, so rows that
// coincide up to rounding cannot throw the search off.
StageMax Stage::search(double x_cap, const End& end, URange* own) const {
    double x = std::min(x_cap, x_bound());
    StageMax best{x, -1, -1};
    for (int step = 0, count = rows_ + (end.held ? 2 : 0); step <= count; ++step) {
        const URange stage = u_range(x);
        const URange r = with_end(stage, x, end);
        // The two rows that set the range are checked first: far from their meeting, one of them
        // already rules the middle out, and the scan of every row is left for the last step.
        const double mid = 0.5 * (r.lo + r.hi);
        if (r.lo <= r.hi || (meets_row(upper(r.hi_row, end), mid, x) && meets_row(lower(r.lo_row, end), mid, x) &&
                             meets(mid, x, end))) {
            best.x = x;
            if (own) *own = stage;
            return best;
        }
        const Row p = upper(r.hi_row, end), q = lower(r.lo_row, end);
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
        (feasible_at(mid, end) ? lo : hi) = mid;
    }
    if (own) own->lo = kInf;
    return {lo, best.lo_row, best.hi_row};
}

}  // namespace tarvelkin::toppra::detail
