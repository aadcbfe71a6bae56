#include "tarvelkin/toppra/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "tarvelkin/core/cpu_clones.hpp"

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Slack, relative to the magnitude of a row's terms, by which a row still counts as met: far above
// the rounding of its terms, far below the 1e-4 by which a sampled limit may be exceeded. It lets a
// point where two rows meet count as feasible whatever their angle. A kept row's terms u, beta x
// and alpha are the original a u, b x and c divided by |a|, each off by a few roundings: the
// original products (one each), the division by |a| or the product with its reciprocal and the
// product that formed it (two more), beta x (one): about 5e-16 of the terms in all, which the
// tolerance exceeds by more than a thousand times.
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
// u = alpha - beta x as one row at a time computes it and a strict comparison, so that a later
// row equal to it (or a NaN) does not displace it.
template <class V, bool kUpper>
struct Lanes {
    V u, row;

    [[gnu::always_inline]] void take(const double* alpha, const double* beta, double x, V at) {
        V ak, bk;
        std::memcpy(&ak, alpha, sizeof ak), std::memcpy(&bk, beta, sizeof bk);
        const V v = ak - bk * x;
        const auto tighter = kUpper ? v < u : v > u;
        u = tighter ? v : u;
        row = tighter ? at : row;
    }
    // The other lanes' rows taken into these, lane by lane, ties going to the lower row.
    [[gnu::always_inline]] void take(const Lanes& other) {
        const auto tighter = kUpper ? other.u < u : other.u > u;
        const auto tie = (other.u == u) & (other.row < row);
        u = tighter ? other.u : u;
        row = tighter | tie ? other.row : row;
    }
    // The tightest bound of all lanes and the lowest row that sets it: the rows' answer in order.
    // Without a branch on the lanes' values, which no predictor could learn. A lane that took no
    // row holds +-infinity and row -1, and no row's bound is +-infinity on the side it tightens
    // (the comparisons are strict), so the answer's row is -1 exactly where no row bounds u.
    [[gnu::always_inline]] Bound best() const {
        constexpr int L = sizeof(V) / sizeof(double);
        double b = u[0];
        for (int l = 1; l < L; ++l) b = kUpper ? std::min(b, u[l]) : std::max(b, u[l]);
        double k = kInf;
        for (int l = 0; l < L; ++l) k = u[l] == b ? std::min(k, row[l]) : k;
        return {b, static_cast<int>(k)};
    }
};

// The tightest bound over rows [0, n) of one side, n a multiple of four. Four sets of lanes (two,
// for fewer rows) take groups of rows in turn, so that a comparison does not wait for the one
// before (where there are enough rows to pay for merging them).
template <class V, bool kUpper>
[[gnu::always_inline]] inline Bound bound_of(const double* alpha, const double* beta, int n, double x) {
    constexpr int L = sizeof(V) / sizeof(double);
    const V zero{};
    V at;
    for (int l = 0; l < L; ++l) at[l] = l;
    Lanes<V, kUpper> l0{zero + (kUpper ? kInf : -kInf), zero - 1.0}, l1 = l0, l2 = l0, l3 = l0;
    int k = 0;
    if (n >= 8 * L) {
        for (; k + 4 * L <= n; k += 4 * L, at += static_cast<double>(4 * L)) {
            l0.take(alpha + k, beta + k, x, at);
            l1.take(alpha + k + L, beta + k + L, x, at + static_cast<double>(L));
            l2.take(alpha + k + 2 * L, beta + k + 2 * L, x, at + static_cast<double>(2 * L));
            l3.take(alpha + k + 3 * L, beta + k + 3 * L, x, at + static_cast<double>(3 * L));
        }
    }
    if (n >= 4 * L) {
        for (; k + 2 * L <= n; k += 2 * L, at += static_cast<double>(2 * L)) {
            l0.take(alpha + k, beta + k, x, at);
            l1.take(alpha + k + L, beta + k + L, x, at + static_cast<double>(L));
        }
    }
    for (; k < n; k += L, at += static_cast<double>(L)) l0.take(alpha + k, beta + k, x, at);
    if (n >= 8 * L) l2.take(l3), l0.take(l2);
    if (n >= 4 * L) l0.take(l1);
    return l0.best();
}

// The same one row at a time, for sides of a few rows, where setting up the lanes and merging
// them costs more than the rows.
template <bool kUpper>
Bound bound_one_by_one(const double* alpha, const double* beta, int n, double x) {
    Bound best{kUpper ? kInf : -kInf, -1};
    for (int k = 0; k < n; ++k) {
        const double u = alpha[k] - beta[k] * x;
        if (kUpper ? u < best.u : u > best.u) best = {u, k};
    }
    return best;
}

// Sides of up to this many rows (two groups of lanes) are scanned one row at a time: merging the
// lanes takes a few operations per lane, as many as such a side has rows, on top of setting them
// up.
constexpr int kFewRows = 8;

// Whether (u, x) meets every row of [0, n) within its tolerance, each row judged as it is alone:
// on the upper side u - (alpha - beta x) may exceed 0, on the lower side its negation, by the
// tolerance relative to |u| + |beta x| + |alpha|.
template <class V, bool kUpper>
[[gnu::always_inline]] inline bool meets_of(const double* alpha, const double* beta, int n, double u, double x) {
    constexpr int L = sizeof(V) / sizeof(double);
    const V zero{};
    auto missed = zero < zero;
    const double abs_u = std::abs(u);
    for (int k = 0; k < n; k += L) {
        V ak, bk;
        std::memcpy(&ak, alpha + k, sizeof ak), std::memcpy(&bk, beta + k, sizeof bk);
        const V bx = bk * x;
        const V abs_bx = bx < zero ? -bx : bx, abs_alpha = ak < zero ? -ak : ak;
        const V over = kUpper ? (u + bx) - ak : ak - (u + bx);
        missed |= over > kRowTolerance * ((abs_u + abs_bx) + abs_alpha);
    }
    for (int l = 0; l < L; ++l) {
        if (missed[l]) return false;
    }
    return true;
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] Bound upper4(const double* alpha, const double* beta, int n, double x) {
    return bound_of<Quad, true>(alpha, beta, n, x);
}
[[gnu::target("avx2")]] Bound lower4(const double* alpha, const double* beta, int n, double x) {
    return bound_of<Quad, false>(alpha, beta, n, x);
}
[[gnu::target("avx2")]] bool upper_meets4(const double* alpha, const double* beta, int n, double u, double x) {
    return meets_of<Quad, true>(alpha, beta, n, u, x);
}
[[gnu::target("avx2")]] bool lower_meets4(const double* alpha, const double* beta, int n, double u, double x) {
    return meets_of<Quad, false>(alpha, beta, n, u, x);
}
#endif

// Both widths round every row alike (no contraction into fused multiply-adds: the build is
// ISO C++), so they give the same answers.
template <bool kUpper>
Bound side_bound(const double* alpha, const double* beta, int n, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return kUpper ? upper4(alpha, beta, n, x) : lower4(alpha, beta, n, x);
#endif
    return bound_of<Pair, kUpper>(alpha, beta, n, x);
}

template <bool kUpper>
bool side_meets_all(const double* alpha, const double* beta, int n, double u, double x) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return kUpper ? upper_meets4(alpha, beta, n, u, x) : lower_meets4(alpha, beta, n, u, x);
#endif
    return meets_of<Pair, kUpper>(alpha, beta, n, u, x);
}

bool meets_row(const Row& r, double u, double x) {
    const double au = r.a * u, bx = r.b * x;
    return !(au + bx - r.c > kRowTolerance * (std::abs(au) + std::abs(bx) + std::abs(r.c)));
}

// Where add_interval's work keeps a joint's values, `stride` apart (one slot per joint): the ends
// (d0, c0, d1, c1) and the two limits (c of the velocity rows, of the acceleration rows) where
// some joint is at rest and the moving ones are gathered; the rows divided by a: for velocity rows
// 1..5 c / a (as a factor of c, with the sign of a) and beta = b / a, for acceleration rows 0..2
// 1 / a and beta, the acceleration rows' negations following them in the stage, and b of row 0,
// which bounds x alone; and for a joint whose rows are added one by one (reversed or degenerate),
// the rows' a and b.
enum Slot : int {
    kEnds = 0,
    kVelInv = 6,  // rows 1..5
    kVelBeta = 11,
    kAccInv = 16,
    kAccBeta = 19,
    kP0 = 22,
    kVelA = 23,
    kVelB = 29,
    kAccA = 35,
    kAccB = 38,
    kSlots = 41
};

// The Bernstein coefficients of the interval's rows for the joint or joints T holds (a double or
// a Pair) from j on, their ends read from `src` (d0, c0, d1, c1 each an array over the joints),
// into add_interval's work `w`: divided by a (kDivided) or as a, b. Each lane computed as one joint
// alone would be.
template <class T, bool kDivided>
[[gnu::always_inline]] inline void coefficients_at(int j, double h, const double* const* src, double* w, int stride) {
    const auto load = [j, src](int q) {
        if constexpr (std::is_same_v<T, double>) {
            return src[q][j];
        } else {
            return T{src[q][j], src[q][j + 1]};
        }
    };
    const auto store = [j, w, stride](int slot, T v) { std::memcpy(w + slot * stride + j, &v, sizeof v); };
    const T d0 = load(0), c0 = load(1), d1 = load(2), c1 = load(3);
    // q' on the interval is quadratic: Bernstein coefficients d0, m, d1, the middle one the
    // mean of the two ends' tangent predictions (equal on a cubic; the mean is kinder to rounding).
    const T m = 0.5 * ((d0 + 0.5 * h * c0) + (d1 - 0.5 * h * c1));
    // q'^2 (degree 4) times x (degree 1, x0 .. x0 + 2hu), elevated to degree 5. Row k:
    // b = ((5 - k) p_k + k p_{k-1}) / 5, a = 2 h k p_{k-1} / 5 (p_{-1} = p_5 = 0). Divided by a,
    // the 5s cancel: beta = ((5 - k) p_k + k p_{k-1}) / (2 h k p_{k-1}), alpha = 5 c / (2 h k p_{k-1}).
    // The divisions by the constants are products with their reciprocals (one rounding more).
    constexpr double kFifth = 1.0 / 5.0, kThird = 1.0 / 3.0;
    const T p0 = d0 * d0, p1 = d0 * m, p2 = (d0 * d1 + 2.0 * m * m) * kThird, p3 = m * d1, p4 = d1 * d1;
    const double two_h = 2.0 * h;
    const T a5[5] = {two_h * 1.0 * p0, two_h * 2.0 * p1, two_h * 3.0 * p2, two_h * 4.0 * p3, two_h * 5.0 * p4};
    const T b5[5] = {4.0 * p1 + 1.0 * p0, 3.0 * p2 + 2.0 * p1, 2.0 * p3 + 3.0 * p2, 1.0 * p4 + 4.0 * p3, 5.0 * p4};
    // q' u (degree 2) plus q'' x (degree 1 times degree 1).
    const T au[3] = {d0, m + h * c0, d1 + two_h * c1}, bx[3] = {c0, 0.5 * (c0 + c1), c1};
    if constexpr (kDivided) {
        store(kP0, p0);
        for (int k = 0; k < 5; ++k) {
            const T inv = 1.0 / a5[k];
            store(kVelInv + k, 5.0 * inv), store(kVelBeta + k, b5[k] * inv);
        }
        for (int k = 0; k < 3; ++k) {
            const T inv = 1.0 / au[k];
            store(kAccInv + k, inv), store(kAccBeta + k, bx[k] * inv);
        }
    } else {
        store(kVelA, T{});
        store(kVelB, p0);
        for (int k = 0; k < 5; ++k) store(kVelA + 1 + k, a5[k] * kFifth), store(kVelB + 1 + k, b5[k] * kFifth);
        for (int k = 0; k < 3; ++k) store(kAccA + k, au[k]), store(kAccB + k, bx[k]);
    }
}

template <class T>
[[gnu::always_inline]] inline T magnitude(T v) {
    if constexpr (std::is_same_v<T, double>) {
        return std::abs(v);
    } else {
        using Bits = long long __attribute__((vector_size(16)));
        static_assert(sizeof(Bits) == sizeof(T));
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        b &= Bits{} + 0x7fffffffffffffffLL;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
}

// Where a stage's rows go, joint by joint, where every joint's rows take the common form (see
// add_interval): eight to the upper side, three to the lower one and one without u a joint.
struct Blocks {
    double *ua, *ub, *la, *lb, *fb, *fc;
    int *uj, *lj, *fj;
};

// The rows of the joint or joints T holds from j on put to their places in `out`, where each of
// them takes the common form; else nothing is written and the answer is false. The values are
// those coefficients_at<T, true> and the rows add_interval forms from them give (the same
// roundings in the same order), each lane as one joint alone.
template <class T>
[[gnu::always_inline]] inline bool common_rows(int j, double h, const double* const* src, const int* names,
                                               const Blocks& out) {
    constexpr int L = sizeof(T) / sizeof(double);
    const auto load = [j, src](int q) {
        if constexpr (L == 1) {
            return src[q][j];
        } else {
            return T{src[q][j], src[q][j + 1]};
        }
    };
    // Lane l to joint j + l's place, the joints `per` values apart.
    const auto put = [](double* at, int per, T v) {
        if constexpr (L == 1) {
            *at = v;
        } else {
            at[0] = v[0], at[per] = v[1];
        }
    };
    const T d0 = load(0), c0 = load(1), d1 = load(2), c1 = load(3), v2 = load(4), acc = load(5);
    const T m = 0.5 * ((d0 + 0.5 * h * c0) + (d1 - 0.5 * h * c1));
    constexpr double kThird = 1.0 / 3.0;
    const T p0 = d0 * d0, p1 = d0 * m, p2 = (d0 * d1 + 2.0 * m * m) * kThird, p3 = m * d1, p4 = d1 * d1;
    const double two_h = 2.0 * h;
    const T a5[5] = {two_h * 1.0 * p0, two_h * 2.0 * p1, two_h * 3.0 * p2, two_h * 4.0 * p3, two_h * 5.0 * p4};
    const T b5[5] = {4.0 * p1 + 1.0 * p0, 3.0 * p2 + 2.0 * p1, 2.0 * p3 + 3.0 * p2, 1.0 * p4 + 4.0 * p3, 5.0 * p4};
    const T au[3] = {d0, m + h * c0, d1 + two_h * c1}, bx[3] = {c0, 0.5 * (c0 + c1), c1};
    T alpha[8], beta[8], vinv[5];
    for (int k = 0; k < 5; ++k) {
        const T inv = 1.0 / a5[k];
        vinv[k] = 5.0 * inv, alpha[k] = v2 * vinv[k], beta[k] = b5[k] * inv;
    }
    for (int k = 0; k < 3; ++k) {
        const T inv = 1.0 / au[k];
        alpha[5 + k] = acc * magnitude(inv), beta[5 + k] = bx[k] * inv;
    }
    // The common form: p0 and every velocity row's a above 0 (a NaN among them makes its beta one),
    // the limits finite and the sums of the betas put_joint tests too (a sum is finite only where
    // each term is; where this one overflows, the joint merely goes the longer way).
    const auto least = [](T a, T b) { return a < b ? a : b; };
    const T low = least(least(least(p0, vinv[0]), least(vinv[1], vinv[2])), least(vinv[3], vinv[4]));
    const T vbetas = beta[0] + beta[1] + beta[2] + beta[3] + beta[4], abetas = beta[5] + beta[6] + beta[7];
    const T sum = (vbetas + abetas) + (v2 + acc);
    const auto common = (low > 0.0) & (sum - sum == 0.0);
    if constexpr (L == 1) {
        if (!common) return false;
    } else {
        if (!(common[0] & common[1])) return false;
    }
    const auto u = static_cast<std::ptrdiff_t>(8 * j), l = static_cast<std::ptrdiff_t>(3 * j);
    for (int k = 0; k < 8; ++k) put(out.ua + u + k, 8, alpha[k]), put(out.ub + u + k, 8, beta[k]);
    for (int k = 0; k < 3; ++k) put(out.la + l + k, 3, -alpha[5 + k]), put(out.lb + l + k, 3, beta[5 + k]);
    put(out.fb + j, 1, p0), put(out.fc + j, 1, v2);
    for (int q = 0; q < L; ++q) {
        const int name = names[j + q];
        for (int k = 0; k < 8; ++k) out.uj[u + 8 * q + k] = name;
        for (int k = 0; k < 3; ++k) out.lj[l + 3 * q + k] = name;
        out.fj[j + q] = name;
    }
    return true;
}

}  // namespace

void Stage::clear() { upper_.n = lower_.n = free_.n = rows_ = 0; }

void Stage::reserve(int extra) {
    // The rows past the count that pad() writes, and one that a row written to both sides leaves
    // on the one that does not keep it. The sides grow together.
    const auto need = static_cast<std::size_t>(std::max({upper_.n, lower_.n, free_.n}) + extra + kLanes);
    if (upper_.alpha.size() >= need) return;
    for (Side* s : {&upper_, &lower_}) s->alpha.resize(need), s->beta.resize(need), s->joint.resize(need);
    free_.b.resize(need), free_.c.resize(need), free_.joint.resize(need);
}

// Rows past the count that no scan picks and every point meets: u <= +infinity, u >= -infinity
// (only the scans of more than a few rows read them).
void Stage::pad() {
    for (Side* s : {&upper_, &lower_}) {
        if (s->n <= kFewRows) continue;
        for (int l = 0; l < kLanes; ++l) {
            const auto k = static_cast<std::size_t>(s->n + l);
            s->alpha[k] = s->sign * kInf, s->beta[k] = 0.0;
        }
    }
}

void Stage::put_free(double b, double c) {
    const auto at = static_cast<std::size_t>(free_.n++);
    free_.b[at] = b, free_.c[at] = c, free_.joint[at] = joint_;
}

// One row to its side, divided by a, an empty one dropped (no pad()). A row whose b / a
// overflows keeps only its bound on x: its a u is below b x by more than a double's range, far
// under the rounding of b x at any x where u is finite.
void Stage::put(const Row& r) {
    if (r.a == 0.0 && r.b == 0.0) return;
    ++rows_;
    const double beta = r.b / r.a;
    if (!std::isfinite(beta)) return put_free(r.b, r.c);
    Side& s = r.a > 0.0 ? upper_ : lower_;
    const auto at = static_cast<std::size_t>(s.n++);
    s.alpha[at] = r.c / r.a, s.beta[at] = beta, s.joint[at] = joint_;
}

void Stage::add_interval(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                         const double* v2, const double* acc, int dof, const int* joints, bool reversed) {
    // At most twelve rows a joint, to any one side.
    reserve(12 * dof);
    const int stride = dof;
    if (work_.size() < static_cast<std::size_t>(kSlots * stride)) {
        work_.resize(static_cast<std::size_t>(kSlots * stride));
    }
    double* w = work_.data();
    // The joints that move, in order: where they all do, the arguments themselves; else gathered.
    const double* src[6] = {dq0, ddq0, dq1, ddq1, v2, acc};
    // Each moving joint's name, where they are gathered (as the rows are put, below).
    if (names_.size() < static_cast<std::size_t>(dof)) names_.resize(static_cast<std::size_t>(dof));
    const auto name = [&](int j) { return joints ? joints[j] : j; };
    const auto at_rest = [&](int j) { return dq0[j] == 0.0 && ddq0[j] == 0.0 && dq1[j] == 0.0 && ddq1[j] == 0.0; };
    int moving = 0;
    while (moving < dof && !at_rest(moving)) ++moving;
    if (moving < dof) {
        // Stored two joints at a time, as they are loaded (a vector load from two scalar stores
        // would wait for them to leave the store buffer).
        double held[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        moving = 0;
        for (int j = 0; j < dof; ++j) {
            if (at_rest(j)) continue;
            names_[static_cast<std::size_t>(moving)] = name(j);
            for (int q = 0; q < 6; ++q) {
                if (moving & 1) {
                    const Pair v{held[q], src[q][j]};
                    std::memcpy(w + q * stride + moving - 1, &v, sizeof v);
                } else {
                    held[q] = src[q][j];
                }
            }
            ++moving;
        }
        if (moving & 1) {
            for (int q = 0; q < 6; ++q) w[q * stride + moving - 1] = held[q];
        }
        for (int q = 0; q < 6; ++q) src[q] = w + q * stride;
    } else {
        for (int j = 0; j < dof; ++j) names_[static_cast<std::size_t>(j)] = name(j);
    }
    int *uj = upper_.joint.data(), *lj = lower_.joint.data(), *fj = free_.joint.data();
    int nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
    const int* names = names_.data();
    // Velocity row 0 bounds x alone, the other five and the acceleration rows u from above, the
    // acceleration rows' negations from below: while the joints' rows take that form, they go to
    // their places two joints at a time. A reversed stage turns every row.
    int placed = 0;
    if (!reversed) {
        const Blocks out{upper_.alpha.data() + nu, upper_.beta.data() + nu, lower_.alpha.data() + nl,
                         lower_.beta.data() + nl, free_.b.data() + nf, free_.c.data() + nf,
                         uj + nu, lj + nl, fj + nf};
        while (placed + 2 <= moving && common_rows<Pair>(placed, h, src, names, out)) placed += 2;
        if (placed + 1 == moving && common_rows<double>(placed, h, src, names, out)) ++placed;
        nu += 8 * placed, nl += 3 * placed, nf += placed, rows += 12 * placed;
    }
    // The others one by one, as they come.
    for (int i = placed; i < moving; ++i) {
        upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
        joint_ = names[i];
        if (!reversed) coefficients_at<double, true>(i, h, src, w, stride);
        put_joint(i, h, src, w, stride, reversed);
        nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
    }
    upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
    joint_ = -1;
    pad();
}

// The rows of moving joint i (joint_) whose rows do not all take the common form, or of a reversed
// stage: from its coefficients divided by a in `w` (where not reversed).
void Stage::put_joint(int i, double h, const double* const* src, double* w, int stride, bool reversed) {
    double *ua = upper_.alpha.data(), *ub = upper_.beta.data();
    double *la = lower_.alpha.data(), *lb = lower_.beta.data();
    double *fb = free_.b.data(), *fc = free_.c.data();
    int *uj = upper_.joint.data(), *lj = lower_.joint.data(), *fj = free_.joint.data();
    int nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
    const int joint = joint_;
    const auto at = [&](int slot, int k) { return w[(slot + k) * stride + i]; };
    // A joint's six rows of one limit, one at a time in order, each to its side, turned first
    // where the stage is reversed.
    const auto put_six = [&](const double (&a)[6], const double (&b)[6], double c) {
        upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
        for (int k = 0; k < 6; ++k) put({reversed ? 2.0 * h * b[k] - a[k] : a[k], b[k], c});
        nu = upper_.n, nl = lower_.n, nf = free_.n, rows = rows_;
    };
    bool rows_of_joint = false;  // its a, b worked out
    const auto one_by_one = [&] {
        if (!rows_of_joint) coefficients_at<double, false>(i, h, src, w, stride), rows_of_joint = true;
    };
    // The joint's values read before any row is written (the sides' arrays might, for all the
    // compiler knows, be the work's). Reversed, they are not worked out, nor used.
    double vinv[5] = {}, vbeta[5] = {}, ainv[3] = {}, abeta[3] = {}, p0 = 0.0;
    if (!reversed) {
        for (int k = 0; k < 5; ++k) vinv[k] = at(kVelInv, k), vbeta[k] = at(kVelBeta, k);
        for (int k = 0; k < 3; ++k) ainv[k] = at(kAccInv, k), abeta[k] = at(kAccBeta, k);
        p0 = at(kP0, 0);
    }
    const double v2j = src[4][i], accj = src[5][i];
    if (std::isfinite(v2j)) {
        // A sum of the betas is finite only where each is, and so each a is neither 0 nor so
        // small that its reciprocal overflows; 1 / a has the sign of a.
        const double betas = vbeta[0] + vbeta[1] + vbeta[2] + vbeta[3] + vbeta[4];
        if (!reversed && p0 > 0.0 && vinv[0] > 0.0 && vinv[4] > 0.0 && std::isfinite(betas)) {
            // Row 0 bounds x alone, rows 1 and 5 (a ~ q'^2 at an end) u from above; rows 2 to 4
            // are written to both sides and kept by the one the sign of a picks, so that no
            // branch has to guess it.
            fb[nf] = p0, fc[nf] = v2j, fj[nf] = joint, ++nf;
            ua[nu] = v2j * vinv[0], ub[nu] = vbeta[0], uj[nu] = joint, ++nu;
            for (int k = 1; k < 4; ++k) {
                ua[nu] = la[nl] = v2j * vinv[k], ub[nu] = lb[nl] = vbeta[k], uj[nu] = lj[nl] = joint;
                nu += vinv[k] > 0.0;
                nl += vinv[k] < 0.0;
            }
            ua[nu] = v2j * vinv[4], ub[nu] = vbeta[4], uj[nu] = joint, ++nu;
            rows += 6;
        } else {
            one_by_one();
            put_six({at(kVelA, 0), at(kVelA, 1), at(kVelA, 2), at(kVelA, 3), at(kVelA, 4), at(kVelA, 5)},
                    {at(kVelB, 0), at(kVelB, 1), at(kVelB, 2), at(kVelB, 3), at(kVelB, 4), at(kVelB, 5)}, v2j);
        }
    }
    if (std::isfinite(accj)) {
        // Each Bernstein coefficient bounded on both sides: of the rows (a, b) and (-a, -b) the
        // one with a > 0 from above; divided by their a, both have the same beta, and alphas
        // c / |a| and -c / |a|.
        if (!reversed && std::isfinite(abeta[0] + abeta[1] + abeta[2])) {
            for (int k = 0; k < 3; ++k) {
                const double alpha = accj * std::abs(ainv[k]);
                ua[nu] = alpha, ub[nu] = abeta[k], uj[nu] = joint, ++nu;
                la[nl] = -alpha, lb[nl] = abeta[k], lj[nl] = joint, ++nl;
            }
            rows += 6;
        } else {
            one_by_one();
            const double a[3] = {at(kAccA, 0), at(kAccA, 1), at(kAccA, 2)};
            const double b[3] = {at(kAccB, 0), at(kAccB, 1), at(kAccB, 2)};
            put_six({a[0], -a[0], a[1], -a[1], a[2], -a[2]}, {b[0], -b[0], b[1], -b[1], b[2], -b[2]}, accj);
        }
    }
    upper_.n = nu, lower_.n = nl, free_.n = nf, rows_ = rows;
}

void Stage::add_row(const Row& row) {
    reserve(1);
    joint_ = -1;
    put(row);
    if (row.a == 0.0 && row.b == 0.0) ++rows_;  // dropped, but the search counts it among the rows
    pad();
}

// The least bound the rows without u set on x, and the row that sets it (-1: none).
std::pair<double, int> Stage::free_bound() const {
    double x = kInf;
    int row = -1;
    for (int k = 0; k < free_.n; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (!(free_.b[i] > 0.0)) continue;
        const double bound = std::max(0.0, free_.c[i] / free_.b[i]);
        if (bound < x) x = bound, row = k;
    }
    return {x, row};
}

double Stage::x_bound() const { return free_bound().first; }

int Stage::x_bound_joint() const {
    const int row = free_bound().second;
    return row < 0 ? -1 : free_.joint[static_cast<std::size_t>(row)];
}

URange Stage::u_range(double x) const {
    const Side &u = upper_, &l = lower_;
    const Bound hi = u.n <= kFewRows ? bound_one_by_one<true>(u.alpha.data(), u.beta.data(), u.n, x)
                                     : side_bound<true>(u.alpha.data(), u.beta.data(), padded(u.n), x);
    const Bound lo = l.n <= kFewRows ? bound_one_by_one<false>(l.alpha.data(), l.beta.data(), l.n, x)
                                     : side_bound<false>(l.alpha.data(), l.beta.data(), padded(l.n), x);
    return {lo.u, hi.u, lo.row, hi.row};
}

URange Stage::with_end(URange r, double x, const End& end) const {
    if (end.held) {
        // As the scans would, the end's rows coming last (their a is +-1: the products are exact).
        const double hi = end.upper.a * (end.upper.c - end.upper.b * x);
        const double lo = end.lower.a * (end.lower.c - end.lower.b * x);
        if (hi < r.hi) r.hi = hi, r.hi_row = upper_.n;
        if (lo > r.lo) r.lo = lo, r.lo_row = lower_.n;
    }
    return r;
}

// The rows without u hold at every x the search visits: none lies above x_bound(), where b x
// exceeds c by no more than the rounding of c / b, far within the tolerance.
bool Stage::meets(double u, double x, const End& end) const {
    const auto side_meets = [&]<bool kUpper>(const Side& s) {
        if (s.n > kFewRows) return side_meets_all<kUpper>(s.alpha.data(), s.beta.data(), padded(s.n), u, x);
        for (int k = 0; k < s.n; ++k) {
            if (!meets_row(s.row(k), u, x)) return false;
        }
        return true;
    };
    return side_meets.template operator()<true>(upper_) && side_meets.template operator()<false>(lower_) &&
           (!end.held || (meets_row(end.upper, u, x) && meets_row(end.lower, u, x)));
}

bool Stage::feasible_at(double x, const End& end) const {
    const URange r = with_end(u_range(x), x, end);
    if (r.lo <= r.hi) return true;
    return meets(0.5 * (r.lo + r.hi), x, end);
}

StageMax Stage::max_x(double x_cap) const { return search(x_cap, End{false, {}, {}}, nullptr); }

StageMax Stage::max_x(double x_cap, double two_h, double k_end, URange* own) const {
    // The rows 2 h u + x <= k_end and -2 h u - x <= 0 divided by 2 h.
    const double beta = 1.0 / two_h;
    return search(x_cap, End{true, {1.0, beta, k_end * beta}, {-1.0, -beta, 0.0}}, own);
}

// The u-range's width hi(x) - lo(x) is concave in x (a minimum of lines minus a maximum of lines),
// and positive at x = 0. From the largest x the bounds on x alone allow, Newton steps on it, each
// to where the two rows that set the range meet, approach its root from above and stop after at
// most one step per piece. Two rows bounding u from one side are never intersected, so rows that
// coincide up to rounding cannot throw the search off.
StageMax Stage::search(double x_cap, const End& end, URange* own) const {
    const double bound = x_bound();
    const bool from_cap = x_cap < bound;
    double x = std::min(x_cap, bound);
    StageMax best{x, -1, -1, from_cap};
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
        best = {x, r.lo_row, r.hi_row, from_cap};
    }
    // Only reached where rounding stalls the steps: halve between a feasible x and the last one.
    double lo = 0.0, hi = x;
    for (int k = 0; k < kBisections && lo < hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        (feasible_at(mid, end) ? lo : hi) = mid;
    }
    if (own) own->lo = kInf;
    return {lo, best.lo_row, best.hi_row, from_cap};
}

}  // namespace tarvelkin::toppra::detail
