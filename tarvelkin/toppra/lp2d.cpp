#include "tarvelkin/toppra/lp2d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
    const double bound = rhs / coef;
    if (coef > 0.0) {
        hi = std::min(hi, bound);
    } else {
        lo = std::max(lo, bound);
    }
    return true;
}

}  // namespace

Lp2dSolution solve_lp2d(double cu, double cx, const double* au, const double* ax, const double* b,
                        int count, const Lp2dBox& box, double tolerance) {
    Lp2dSolution sol;
    if (box.u_min > box.u_max || box.x_min > box.x_max) return sol;
    double u = preferred(cu, box.u_min, box.u_max);
    double x = preferred(cx, box.x_min, box.x_max);

    for (int k = 0; k < count; ++k) {
        const double scale_k = std::abs(au[k]) + std::abs(ax[k]);
        // Met up to the rounding of its own terms, whatever the size of its coefficients.
        const double terms_k = std::abs(au[k] * u) + std::abs(ax[k] * x) + std::abs(b[k]);
        if (au[k] * u + ax[k] * x <= b[k] + tolerance * terms_k) continue;
        if (scale_k == 0.0) return sol;  // 0 <= b[k] < 0

        // The optimum of constraints 0..k lies on au[k] u + ax[k] x = b[k]:
        // (u, x) = p + t * d with d along the line.
        const double norm2 = au[k] * au[k] + ax[k] * ax[k];
        const double pu = au[k] * b[k] / norm2;
        const double px = ax[k] * b[k] / norm2;
        const double du = -ax[k];
        const double dx = au[k];
        const double dscale = std::abs(du) + std::abs(dx);
        double lo = -kInf;
        double hi = kInf;
        bool ok = narrow(du, box.u_max - pu, dscale, std::abs(box.u_max) + std::abs(pu), tolerance, lo, hi) &&
                  narrow(-du, pu - box.u_min, dscale, std::abs(box.u_min) + std::abs(pu), tolerance, lo, hi) &&
                  narrow(dx, box.x_max - px, dscale, std::abs(box.x_max) + std::abs(px), tolerance, lo, hi) &&
                  narrow(-dx, px - box.x_min, dscale, std::abs(box.x_min) + std::abs(px), tolerance, lo, hi);
        for (int j = 0; ok && j < k; ++j) {
            const double scale_j = std::abs(au[j]) + std::abs(ax[j]);
            const double coef = au[j] * du + ax[j] * dx;
            const double rhs = b[j] - au[j] * pu - ax[j] * px;
            const double terms = std::abs(b[j]) + std::abs(au[j] * pu) + std::abs(ax[j] * px);
            ok = narrow(coef, rhs, scale_j * dscale, terms, tolerance, lo, hi);
        }
        if (!ok) return sol;
        double t;
        if (lo > hi) {
            // Empty only by rounding when the gap is within tolerance; then the two bounds meet.
            // Measure the gap as a distance in (u, x), not in the line's own parameter.
            const double gap = (lo - hi) * dscale;
            const double size = 1.0 + std::abs(pu) + std::abs(px) + dscale * std::max(std::abs(lo), std::abs(hi));
            if (gap > tolerance * size) return sol;
            t = 0.5 * (lo + hi);
        } else {
            t = preferred(cu * du + cx * dx, lo, hi);
        }
        u = pu + t * du;
        x = px + t * dx;
        sol.last_row = k;
    }
    sol.feasible = true;
    sol.u = u;
    sol.x = x;
    return sol;
}

}  // namespace tarvelkin::toppra
