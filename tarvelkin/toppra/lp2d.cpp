#include "tarvelkin/toppra/lp2d.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/toppra/lanes.hpp"

// The four-lane helpers below are only ever inlined, so the warning about passing vectors to
// functions compiled without AVX does not apply (GCC gives it at the end of the file).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarvelkin::toppra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double preferred(double c, double lo, double hi) {
    if (c > 0.0) return hi;
    if (c < 0.0) return lo;
    return std::clamp(0.0, lo, hi);
}

// Narrows [lo, hi] by coef * t <= rhs. `coef_scale` is the magnitude the coefficient is
// measured against, so that a constraint parallel to the line is recognised whatever its units;
// `rhs_scale` the magnitude of the terms the right-hand side was computed from, which its
// rounding is relative to. Returns false when the constraint cannot be met on the line.
bool narrow(double coef, double rhs, double coef_scale, double rhs_scale, double tolerance,
            double& lo, double& hi) {
    if (std::abs(coef) <= 1e-13 * coef_scale) return rhs >= -tolerance * rhs_scale;
    lanes::narrow_by_sign(coef, rhs / coef, lo, hi);
    return true;
}

// Four rows at a time in the generic vector form, which the compiler maps onto whatever the
// programme below is compiled for (see solve_lp2d_ranged).
using Quad = double __attribute__((vector_size(32)));
using QuadMask = long long __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Quad quad_abs(Quad a) {
    const QuadMask magnitude = {~(1LL << 63), ~(1LL << 63), ~(1LL << 63), ~(1LL << 63)};
    return (Quad)((QuadMask)a & magnitude);
}

// lanes::Interval four constraints at a time, each lane as one of its lanes.
class QuadInterval {
public:
    // `minus_tolerance`: -tolerance in every lane.
    [[gnu::always_inline]] void narrow(Quad coef, Quad rhs, Quad coef_scale, Quad rhs_scale, Quad minus_tolerance) {
        const Quad tiny = {1e-13, 1e-13, 1e-13, 1e-13};
        const QuadMask parallel = quad_abs(coef) <= tiny * coef_scale;
        unmet_ |= parallel & ~(rhs >= minus_tolerance * rhs_scale);
        const Quad bound = rhs / coef;
        const Quad zero = {0.0, 0.0, 0.0, 0.0};
        const QuadMask up = coef > zero;
        const Quad inf = {kInf, kInf, kInf, kInf};
        const Quad to_high = (up & ~parallel) ? bound : inf;
        const Quad to_low = (~up & ~parallel) ? bound : -inf;
        highest_ = to_high < highest_ ? to_high : highest_;
        lowest_ = to_low > lowest_ ? to_low : lowest_;
    }

    [[gnu::always_inline]] bool feasible() const { return (unmet_[0] | unmet_[1] | unmet_[2] | unmet_[3]) == 0; }
    [[gnu::always_inline]] double lowest() const {
        const double a = lowest_[0] > lowest_[1] ? lowest_[0] : lowest_[1];
        const double b = lowest_[2] > lowest_[3] ? lowest_[2] : lowest_[3];
        return a > b ? a : b;
    }
    [[gnu::always_inline]] double highest() const {
        const double a = highest_[0] < highest_[1] ? highest_[0] : highest_[1];
        const double b = highest_[2] < highest_[3] ? highest_[2] : highest_[3];
        return a < b ? a : b;
    }

private:
    Quad lowest_ = {-kInf, -kInf, -kInf, -kInf};
    Quad highest_ = {kInf, kInf, kInf, kInf};
    QuadMask unmet_ = {0, 0, 0, 0};
};

// The first of rows from..count-1 that (u, x) does not meet outright, or count. Most rows of
// a stage are met: they are scanned four at a time, or two without AVX2.
template <bool Ranged>
[[gnu::always_inline]] inline int first_unmet(const double* au, const double* ax, const double* lo, const double* hi,
                                              int from, int count, double u, double x) {
    int k = from;
    const Quad u4 = {u, u, u, u};
    const Quad x4 = {x, x, x, x};
    // Without AVX2 the quadruples would only cost extra moves: pairs instead.
    const int quads_end = cpuHasAvx2() ? count : 0;
    for (; k + 4 <= quads_end; k += 4) {
        Quad row_u, row_x, row_hi;
        std::memcpy(&row_u, au + k, sizeof row_u);
        std::memcpy(&row_x, ax + k, sizeof row_x);
        std::memcpy(&row_hi, hi + k, sizeof row_hi);
        const Quad value = row_u * u4 + row_x * x4;
        QuadMask met = value <= row_hi;
        if constexpr (Ranged) {
            Quad row_lo;
            std::memcpy(&row_lo, lo + k, sizeof row_lo);
            met &= value >= row_lo;
        }
        if ((met[0] & met[1] & met[2] & met[3]) != -1) {
            // The first unmet lane's offset, without a branch per lane (a met lane is -1).
            const long long m0 = -met[0], m1 = -met[1], m2 = -met[2];
            return k + static_cast<int>(m0 * (1 + m1 * (1 + m2)));
        }
    }
    const lanes::Pair u2 = lanes::splat(u);
    const lanes::Pair x2 = lanes::splat(x);
    for (; k + 2 <= count; k += 2) {
        const lanes::Pair value = lanes::load(au + k) * u2 + lanes::load(ax + k) * x2;
        lanes::Mask met = value <= lanes::load(hi + k);
        if constexpr (Ranged) met = met & (value >= lanes::load(lo + k));
        const int bits = lanes::bits(met);
        if (bits != 3) return (bits & 1) ? k + 1 : k;
    }
    if (k < count) {
        const double value = au[k] * u + ax[k] * x;
        if (value <= hi[k] && (!Ranged || value >= lo[k])) ++k;
    }
    return k;
}

// The line of row k's moved-onto side au u + ax x = target: (u, x) = (pu, px) + t (du, dx).
struct RowLine {
    double pu, px, du, dx, dscale;
};

// Where (u, x) breaks row k beyond the tolerance, the side it is moved onto; false where the row
// counts as met.
template <bool Ranged>
[[gnu::always_inline]] inline bool target_side(const double* au, const double* ax, const double* lo, const double* hi,
                                               int k, double u, double x, double tolerance, double& target) {
    const double value = au[k] * u + ax[k] * x;
    // Met up to the rounding of its own terms, whatever the size of its coefficients.
    const double terms_k = std::abs(au[k] * u) + std::abs(ax[k] * x);
    if (value > hi[k] + tolerance * (terms_k + std::abs(hi[k]))) {
        target = hi[k];
        return true;
    }
    if (Ranged && value < lo[k] - tolerance * (terms_k + std::abs(lo[k]))) {
        target = lo[k];
        return true;
    }
    return false;
}

[[gnu::always_inline]] inline RowLine row_line(double au, double ax, double target) {
    const double norm2 = au * au + ax * ax;
    const double du = -ax;
    const double dx = au;
    return {au * target / norm2, ax * target / norm2, du, dx, std::abs(du) + std::abs(dx)};
}

// The line's interval of t from the box.
[[gnu::always_inline]] inline lanes::Interval box_on_line(const RowLine& line, const Lp2dBox& box, double tolerance) {
    const double du = line.du, dx = line.dx, pu = line.pu, px = line.px;
    lanes::Interval on_line(tolerance);
    on_line.narrow(lanes::make(du, -du), lanes::make(box.u_max - pu, pu - box.u_min), lanes::splat(line.dscale),
                   lanes::make(std::abs(box.u_max) + std::abs(pu), std::abs(box.u_min) + std::abs(pu)));
    on_line.narrow(lanes::make(dx, -dx), lanes::make(box.x_max - px, px - box.x_min), lanes::splat(line.dscale),
                   lanes::make(std::abs(box.x_max) + std::abs(px), std::abs(box.x_min) + std::abs(px)));
    return on_line;
}

// The interval narrowed by rows j and j + 1.
template <bool Ranged>
[[gnu::always_inline]] inline void narrow_by_pair(const double* au, const double* ax, const double* lo,
                                                  const double* hi, int j, const RowLine& line,
                                                  lanes::Interval& on_line) {
    const lanes::Pair du2 = lanes::splat(line.du), dx2 = lanes::splat(line.dx), pu2 = lanes::splat(line.pu),
                      px2 = lanes::splat(line.px), dscale2 = lanes::splat(line.dscale);
    const lanes::Pair row_u = lanes::load(au + j);
    const lanes::Pair row_x = lanes::load(ax + j);
    const lanes::Pair scale_j = lanes::abs(row_u) + lanes::abs(row_x);
    const lanes::Pair coef = row_u * du2 + row_x * dx2;
    const lanes::Pair at_p = row_u * pu2 + row_x * px2;
    const lanes::Pair terms = lanes::abs(row_u * pu2) + lanes::abs(row_x * px2);
    const lanes::Pair row_hi = lanes::load(hi + j);
    on_line.narrow(coef, row_hi - at_p, scale_j * dscale2, terms + lanes::abs(row_hi));
    if constexpr (Ranged) {
        const lanes::Pair row_lo = lanes::load(lo + j);
        on_line.narrow(-coef, at_p - row_lo, scale_j * dscale2, terms + lanes::abs(row_lo));
    }
}

// [t_lo, t_hi] narrowed by row j alone; false where it cannot be met on the line.
template <bool Ranged>
[[gnu::always_inline]] inline bool narrow_by_row(const double* au, const double* ax, const double* lo,
                                                 const double* hi, int j, const RowLine& line, double tolerance,
                                                 double& t_lo, double& t_hi) {
    const double scale_j = std::abs(au[j]) + std::abs(ax[j]);
    const double coef = au[j] * line.du + ax[j] * line.dx;
    const double at_p = au[j] * line.pu + ax[j] * line.px;
    const double terms = std::abs(au[j] * line.pu) + std::abs(ax[j] * line.px);
    bool ok = narrow(coef, hi[j] - at_p, scale_j * line.dscale, terms + std::abs(hi[j]), tolerance, t_lo, t_hi);
    if (Ranged && ok) {
        ok = narrow(-coef, at_p - lo[j], scale_j * line.dscale, terms + std::abs(lo[j]), tolerance, t_lo, t_hi);
    }
    return ok;
}

// The point of the line the objective (cu, cx) prefers within [t_lo, t_hi]; false where the
// interval is empty beyond rounding.
[[gnu::always_inline]] inline bool settle(const RowLine& line, double cu, double cx, double t_lo, double t_hi,
                                          double tolerance, double& u, double& x) {
    double t;
    if (t_lo > t_hi) {
        // Empty only by rounding when the gap is within tolerance; then the two bounds meet.
        // Measure the gap as a distance in (u, x), not in the line's own parameter.
        const double gap = (t_lo - t_hi) * line.dscale;
        const double size = 1.0 + std::abs(line.pu) + std::abs(line.px) +
                            line.dscale * std::max(std::abs(t_lo), std::abs(t_hi));
        if (gap > tolerance * size) return false;
        t = 0.5 * (t_lo + t_hi);
    } else {
        t = preferred(cu * line.du + cx * line.dx, t_lo, t_hi);
    }
    u = line.pu + t * line.du;
    x = line.px + t * line.dx;
    return true;
}

// The move onto row k's line, from the interval the box and rows before j narrowed it to: rows
// j..k-1 one at a time, then the point the objective prefers, which (u, x) becomes, and the row
// noted as the one moved onto. False where no point of the line meets them.
template <bool Ranged>
[[gnu::always_inline]] inline bool move_onto(const lanes::Interval& on_line, const double* au, const double* ax,
                                             const double* lo, const double* hi, int j, int k, const RowLine& line,
                                             double cu, double cx, double tolerance, double& u, double& x,
                                             Lp2dSolution& sol) {
    double t_lo = on_line.lowest();
    double t_hi = on_line.highest();
    bool ok = on_line.feasible();
    for (; ok && j < k; ++j) ok = narrow_by_row<Ranged>(au, ax, lo, hi, j, line, tolerance, t_lo, t_hi);
    if (!ok || !settle(line, cu, cx, t_lo, t_hi, tolerance, u, x)) return false;
    sol.previous_row = sol.last_row;
    sol.last_row = k;
    return true;
}

// The programme's answer at (u, x), feasible.
[[gnu::always_inline]] inline Lp2dSolution& solved(Lp2dSolution& sol, double u, double x) {
    sol.feasible = true;
    sol.u = u;
    sol.x = x;
    return sol;
}

// The programme with rows lo[k] <= au[k] u + ax[k] x <= hi[k]; without `Ranged` rows bounded
// above only (`lo` unused). With `start`, from the state it gives for rows 0..from-1 on.
template <bool Ranged>
[[gnu::always_inline]] inline Lp2dSolution solve(double cu, double cx, const double* au, const double* ax,
                                                 const double* lo, const double* hi, int count, const Lp2dBox& box,
                                                 double tolerance, const Lp2dSolution* start = nullptr,
                                                 int from = 0) {
    Lp2dSolution sol;
    if (box.u_min > box.u_max || box.x_min > box.x_max) return sol;
    double u = preferred(cu, box.u_min, box.u_max);
    double x = preferred(cx, box.x_min, box.x_max);
    if (start != nullptr) {
        u = start->u;
        x = start->x;
        sol.last_row = start->last_row;
        sol.previous_row = start->previous_row;
    }

    for (int k = from;; ++k) {
        k = first_unmet<Ranged>(au, ax, lo, hi, k, count, u, x);
        if (k >= count) break;
        double target;
        if (!target_side<Ranged>(au, ax, lo, hi, k, u, x, tolerance, target)) continue;
        if (std::abs(au[k]) + std::abs(ax[k]) == 0.0) return sol;  // 0 outside its bounds

        // The optimum of rows 0..k lies on au[k] u + ax[k] x = target; the row's other bound
        // holds on all of it.
        const RowLine line = row_line(au[k], ax[k], target);
        const double du = line.du, dx = line.dx, pu = line.pu, px = line.px, dscale = line.dscale;
        // The line's interval of t, from the box and rows 0..k-1, two bounds at a time: as
        // minima and maxima they do not depend on the order they are taken in.
        lanes::Interval on_line = box_on_line(line, box, tolerance);
        int j = 0;
        // Four rows at a time where the processor can (a late move narrows by a few dozen).
        const int quads_end = cpuHasAvx2() ? k : 0;
        if (j + 4 <= quads_end) {
            QuadInterval quad_line;
            const Quad minus_tolerance = {-tolerance, -tolerance, -tolerance, -tolerance};
            const Quad du4 = {du, du, du, du}, dx4 = {dx, dx, dx, dx}, pu4 = {pu, pu, pu, pu}, px4 = {px, px, px, px},
                       dscale4 = {dscale, dscale, dscale, dscale};
            for (; j + 4 <= quads_end; j += 4) {
                Quad row_u, row_x, row_hi;
                std::memcpy(&row_u, au + j, sizeof row_u);
                std::memcpy(&row_x, ax + j, sizeof row_x);
                std::memcpy(&row_hi, hi + j, sizeof row_hi);
                const Quad scale_j = quad_abs(row_u) + quad_abs(row_x);
                const Quad coef = row_u * du4 + row_x * dx4;
                const Quad at_p = row_u * pu4 + row_x * px4;
                const Quad terms = quad_abs(row_u * pu4) + quad_abs(row_x * px4);
                quad_line.narrow(coef, row_hi - at_p, scale_j * dscale4, terms + quad_abs(row_hi), minus_tolerance);
                if constexpr (Ranged) {
                    Quad row_lo;
                    std::memcpy(&row_lo, lo + j, sizeof row_lo);
                    quad_line.narrow(-coef, at_p - row_lo, scale_j * dscale4, terms + quad_abs(row_lo),
                                     minus_tolerance);
                }
            }
            on_line.take(quad_line.lowest(), quad_line.highest(), quad_line.feasible());
        }
        for (; j + 2 <= k; j += 2) narrow_by_pair<Ranged>(au, ax, lo, hi, j, line, on_line);
        if (!move_onto<Ranged>(on_line, au, ax, lo, hi, j, k, line, cu, cx, tolerance, u, x, sol)) return sol;
    }
    return solved(sol, u, x);
}

}  // namespace

// Compiled twice, for processors with AVX2 (the row scan takes four rows in one step) and for
// any other, chosen when the library is loaded; both give the same values.
TARVELKIN_AVX2_CLONES
Lp2dSolution solve_lp2d(double cu, double cx, const double* au, const double* ax, const double* b, int count,
                        const Lp2dBox& box, double tolerance) {
    return solve<false>(cu, cx, au, ax, nullptr, b, count, box, tolerance);
}

TARVELKIN_AVX2_CLONES
Lp2dSolution solve_lp2d_ranged(double cu, double cx, const double* au, const double* ax, const double* lo,
                               const double* hi, int count, const Lp2dBox& box, double tolerance) {
    return solve<true>(cu, cx, au, ax, lo, hi, count, box, tolerance);
}

TARVELKIN_AVX2_CLONES
Lp2dSolution resume_lp2d_ranged(double cu, double cx, const double* au, const double* ax, const double* lo,
                                const double* hi, int count, const Lp2dBox& box, double tolerance,
                                const Lp2dSolution& start, int from) {
    return solve<true>(cu, cx, au, ax, lo, hi, count, box, tolerance, &start, from);
}

// The general programme's steps on three rows, unrolled: each row is checked where the one
// before left (u, x), and a move narrows by the box and the rows before it, two at a time as the
// general programme takes them.
Lp2dSolution maximise_x_lp2d_ranged3(const double* au, const double* ax, const double* lo, const double* hi,
                                     const Lp2dBox& box, double tolerance) {
    Lp2dSolution sol;
    if (box.u_min > box.u_max || box.x_min > box.x_max) return sol;
    double u = preferred(0.0, box.u_min, box.u_max);
    double x = preferred(1.0, box.x_min, box.x_max);
    for (int k = 0; k < 3; ++k) {
        // Met outright, as first_unmet judges it.
        const double value = au[k] * u + ax[k] * x;
        if (value <= hi[k] && value >= lo[k]) continue;
        double target;
        if (!target_side<true>(au, ax, lo, hi, k, u, x, tolerance, target)) continue;
        if (std::abs(au[k]) + std::abs(ax[k]) == 0.0) return sol;
        const RowLine line = row_line(au[k], ax[k], target);
        lanes::Interval on_line = box_on_line(line, box, tolerance);
        // Rows 0 and 1 as a pair where both came before, row 0 alone where it did.
        if (k == 2) narrow_by_pair<true>(au, ax, lo, hi, 0, line, on_line);
        if (!move_onto<true>(on_line, au, ax, lo, hi, k == 2 ? 2 : 0, k, line, 0.0, 1.0, tolerance, u, x, sol)) {
            return sol;
        }
    }
    return solved(sol, u, x);
}

}  // namespace tarvelkin::toppra
