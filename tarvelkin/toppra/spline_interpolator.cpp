#include "tarvelkin/toppra/spline_interpolator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/cpu_clones.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvelkin::toppra {
namespace {

void check_order(int order) {
    if (order < 0 || order > 2) {
        throw InvalidArgumentError("SplineInterpolator: derivative order must be 0, 1 or 2, got " +
                                   std::to_string(order));
    }
}

void check_parameter(double s) {
    if (!std::isfinite(s)) {
        throw InvalidArgumentError("SplineInterpolator: path parameter must be finite, got " +
                                   py::repr(s));
    }
}

// Second derivatives M (N x dof) of the not-a-knot cubic spline through (knots, y).
// Interior rows satisfy h_{i-1} M_{i-1} + 2 (h_{i-1} + h_i) M_i + h_i M_{i+1} = 6 (d_i - d_{i-1})
// with d_i the slope of chord i. Not-a-knot expresses M_0 through M_1, M_2 (and M_{N-1} through
// M_{N-2}, M_{N-3}); substituting them into the first and last interior rows leaves a strictly
// diagonally dominant tridiagonal system in M_1 .. M_{N-2}, solved by one elimination sweep
// shared by all joints.
Eigen::MatrixXd second_derivatives(const Eigen::VectorXd& knots, const Eigen::MatrixXd& y) {
    const Eigen::Index n = knots.size();
    const Eigen::Index dof = y.cols();
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n, dof);
    if (n == 2) return m;  // a straight line

    const Eigen::VectorXd h = knots.tail(n - 1) - knots.head(n - 1);
    Eigen::MatrixXd slope(n - 1, dof);
    for (Eigen::Index i = 0; i + 1 < n; ++i) slope.row(i) = (y.row(i + 1) - y.row(i)) / h[i];

    if (n == 3) {  // one parabola: the same second derivative everywhere
        const Eigen::RowVectorXd curvature = 2.0 * (slope.row(1) - slope.row(0)) / (h[0] + h[1]);
        m.rowwise() = curvature;
        return m;
    }

    const Eigen::Index unknowns = n - 2;  // M_1 .. M_{N-2}
    Eigen::VectorXd lower(unknowns), diag(unknowns), upper(unknowns);
    Eigen::MatrixXd rhs(unknowns, dof);
    for (Eigen::Index r = 0; r < unknowns; ++r) {
        const Eigen::Index i = r + 1;
        lower[r] = h[i - 1];
        diag[r] = 2.0 * (h[i - 1] + h[i]);
        upper[r] = h[i];
        rhs.row(r) = 6.0 * (slope.row(i) - slope.row(i - 1));
    }
    const double rho = h[0] / h[1];  // M_0 = (1 + rho) M_1 - rho M_2
    diag[0] += h[0] * (1.0 + rho);
    upper[0] -= h[0] * rho;
    const double sigma = h[n - 2] / h[n - 3];  // M_{N-1} = (1 + sigma) M_{N-2} - sigma M_{N-3}
    diag[unknowns - 1] += h[n - 2] * (1.0 + sigma);
    lower[unknowns - 1] -= h[n - 2] * sigma;

    // Forward elimination, then back substitution (Thomas algorithm).
    for (Eigen::Index r = 1; r < unknowns; ++r) {
        const double factor = lower[r] / diag[r - 1];
        diag[r] -= factor * upper[r - 1];
        rhs.row(r) -= factor * rhs.row(r - 1);
    }
    rhs.row(unknowns - 1) /= diag[unknowns - 1];
    for (Eigen::Index r = unknowns - 2; r >= 0; --r) {
        rhs.row(r) = (rhs.row(r) - upper[r] * rhs.row(r + 1)) / diag[r];
    }

    m.middleRows(1, unknowns) = rhs;
    m.row(0) = (1.0 + rho) * m.row(1) - rho * m.row(2);
    m.row(n - 1) = (1.0 + sigma) * m.row(n - 2) - sigma * m.row(n - 3);
    return m;
}

// Whether p(t) = a + b t + c t^2 + d t^3 passes above `upper` or below `lower` at a turning point
// inside (0, h): without one the piece runs monotonically between its ends, the waypoints.
bool turns_beyond(double a, double b, double c, double d, double h, double lower, double upper) {
    auto beyond_at = [&](double t) {
        if (!(t > 0.0 && t < h)) return false;
        const double p = a + t * (b + t * (c + t * d));
        return p > upper || p < lower;
    };
    // p'(t) = b + 2 c t + 3 d t^2; the roots in the form that loses no digits to cancellation.
    const double qa = 3.0 * d, qb = 2.0 * c;
    if (qa == 0.0) return qb != 0.0 && beyond_at(-b / qb);
    const double disc = qb * qb - 4.0 * qa * b;
    if (disc < 0.0) return false;
    const double root = std::sqrt(disc);
    const double q = -0.5 * (qb + std::copysign(root, qb));
    if (q == 0.0) return beyond_at(0.0);  // b = c = 0: the one turning point is the start
    return beyond_at(q / qa) || beyond_at(b / q);
}

#if defined(__x86_64__)
// q' and q'' at `count` path parameters of one piece (coefficients b, c, d of its t, t^2, t^3 terms,
// t = s - knot), four joints at a time, each lane as eval_derivatives_on computes it; at least
// four joints, the last group overlapping the one before where they do not fill it (a joint
// taken twice is written twice with the same values).
[[gnu::target("avx2")]] void piece_derivatives4(const double* b, const double* c, const double* d, Eigen::Index dof,
                                                double knot, const double* ss, Eigen::Index count, double* dq,
                                                double* ddq) {
    const __m256d two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0), six = _mm256_set1_pd(6.0);
    const __m256d knot4 = _mm256_set1_pd(knot);
    // A group's coefficients stay in registers over a run of points (those of a piece mostly run
    // to hundreds), with each point's t, 3t and 6t worked out once for all the groups; the run
    // is short enough for its rows to stay in the cache.
    constexpr Eigen::Index kRun = 32;
    alignas(32) double powers[3 * 4 * kRun];
    for (Eigen::Index from = 0; from < count; from += kRun) {
        const Eigen::Index run = std::min(count - from, kRun);
        for (Eigen::Index p = 0; p < run; ++p) {
            const __m256d t4 = _mm256_sub_pd(_mm256_broadcast_sd(ss + from + p), knot4);
            _mm256_store_pd(powers + 12 * p, t4);
            _mm256_store_pd(powers + 12 * p + 4, _mm256_mul_pd(three, t4));
            _mm256_store_pd(powers + 12 * p + 8, _mm256_mul_pd(six, t4));
        }
        for (Eigen::Index start = 0; start < dof; start += 4) {
            const Eigen::Index q = std::min(start, dof - 4);
            const __m256d bj = _mm256_loadu_pd(b + q);
            const __m256d two_c = _mm256_mul_pd(two, _mm256_loadu_pd(c + q));
            const __m256d dj = _mm256_loadu_pd(d + q);
            double* first = dq + from * dof + q;
            double* second = ddq + from * dof + q;
            const double* at = powers;
            for (Eigen::Index p = 0; p < run; ++p, first += dof, second += dof, at += 12) {
                const __m256d t4 = _mm256_load_pd(at), three_t = _mm256_load_pd(at + 4);
                const __m256d six_t = _mm256_load_pd(at + 8);
                _mm256_storeu_pd(first, _mm256_add_pd(bj, _mm256_mul_pd(t4, _mm256_add_pd(two_c, _mm256_mul_pd(three_t, dj)))));
                _mm256_storeu_pd(second, _mm256_add_pd(two_c, _mm256_mul_pd(six_t, dj)));
            }
        }
    }
}

// The first point from `end` on that lies outside [from, to), four points at a time.
[[gnu::target("avx2")]] Eigen::Index run_end4(const double* ss, Eigen::Index end, Eigen::Index count, double from,
                                              double to) {
    const __m256d from4 = _mm256_set1_pd(from), to4 = _mm256_set1_pd(to);
    for (; end + 4 <= count; end += 4) {
        const __m256d s = _mm256_loadu_pd(ss + end);
        const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(s, from4, _CMP_GE_OQ), _mm256_cmp_pd(s, to4, _CMP_LT_OQ));
        const int bits = _mm256_movemask_pd(inside);
        if (bits != 15) return end + std::countr_one(static_cast<unsigned>(bits));
    }
    while (end < count && ss[end] >= from && ss[end] < to) ++end;
    return end;
}
#endif

}  // namespace

SplineInterpolator::SplineInterpolator(const Eigen::Ref<const Eigen::VectorXd>& knots,
                                       const Eigen::Ref<const Eigen::MatrixXd>& waypoints) {
    const Eigen::Index n = knots.size();
    if (n < 2) {
        throw InvalidArgumentError("SplineInterpolator: need at least 2 knots, got " +
                                   std::to_string(n));
    }
    if (waypoints.rows() != n || waypoints.cols() < 1) {
        throw InvalidArgumentError(
            "SplineInterpolator: waypoints must have one row per knot and at least one column, got " +
            py::shape({static_cast<std::size_t>(waypoints.rows()),
                       static_cast<std::size_t>(waypoints.cols())}) +
            " for " + std::to_string(n) + " knots");
    }
    if (!knots.allFinite() || !waypoints.allFinite()) {
        throw InvalidArgumentError("SplineInterpolator: knots and waypoints must be finite");
    }
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        if (!(knots[i + 1] > knots[i])) {
            throw InvalidArgumentError("SplineInterpolator: knots must be strictly increasing");
        }
    }

    knots_ = knots;
    const Eigen::MatrixXd y = waypoints;
    const Eigen::MatrixXd m = second_derivatives(knots_, y);
    const Eigen::Index dof = y.cols();
    a_.resize(dof, n);
    b_.resize(dof, n);
    c_.resize(dof, n);
    d_.resize(dof, n);
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const double h = knots_[k + 1] - knots_[k];
        a_.col(k) = y.row(k).transpose();
        b_.col(k) = ((y.row(k + 1) - y.row(k)) / h - h * (2.0 * m.row(k) + m.row(k + 1)) / 6.0).transpose();
        c_.col(k) = 0.5 * m.row(k).transpose();
        d_.col(k) = ((m.row(k + 1) - m.row(k)) / (6.0 * h)).transpose();
    }
    // The last piece re-expanded about the last knot; its constant term is the waypoint itself.
    const Eigen::Index last = n - 2;
    const double h = knots_[n - 1] - knots_[last];
    a_.col(n - 1) = y.row(n - 1).transpose();
    b_.col(n - 1) = b_.col(last) + 2.0 * h * c_.col(last) + 3.0 * h * h * d_.col(last);
    c_.col(n - 1) = 0.5 * m.row(n - 1).transpose();
    d_.col(n - 1) = d_.col(last);
}

SplineInterpolator::SplineInterpolator(const Eigen::Ref<const Eigen::VectorXd>& knots,
                                       const Eigen::Ref<const Eigen::MatrixXd>& waypoints,
                                       const Eigen::Ref<const Eigen::VectorXd>& lower,
                                       const Eigen::Ref<const Eigen::VectorXd>& upper)
    : SplineInterpolator(knots, waypoints) {
    if (lower.size() != a_.rows() || upper.size() != a_.rows()) {
        throw InvalidArgumentError("SplineInterpolator: position bounds must have one entry per joint (" +
                                   std::to_string(a_.rows()) + "), got " + std::to_string(lower.size()) + " and " +
                                   std::to_string(upper.size()));
    }
    for (Eigen::Index j = 0; j < a_.rows(); ++j) {
        if (!(lower[j] <= upper[j])) {
            throw InvalidArgumentError("SplineInterpolator: position bounds of joint " + std::to_string(j) +
                                       " must be ordered and not NaN, got " + py::repr(lower[j]) + " and " +
                                       py::repr(upper[j]));
        }
    }
    for (Eigen::Index j = 0; j < a_.rows(); ++j) hold_within(j, lower[j], upper[j]);
}

void SplineInterpolator::set_hermite_piece(Eigen::Index j, Eigen::Index k, double m0, double m1) {
    const double h = knots_[k + 1] - knots_[k];
    const double y0 = a_(j, k);
    const double y1 = a_(j, k + 1);
    const double chord = (y1 - y0) / h;
    b_(j, k) = m0;
    c_(j, k) = (3.0 * chord - 2.0 * m0 - m1) / h;
    d_(j, k) = (m0 + m1 - 2.0 * chord) / (h * h);
    const Eigen::Index n = knots_.size();
    if (k == n - 2) {  // the end re-expansion follows the last piece
        b_(j, n - 1) = m1;
        c_(j, n - 1) = c_(j, k) + 3.0 * h * d_(j, k);
        d_(j, n - 1) = d_(j, k);
    }
}

void SplineInterpolator::hold_within(Eigen::Index j, double lower, double upper) {
    const Eigen::Index pieces = knots_.size() - 1;
    // Knot slopes, the last one that of the end re-expansion; a piece once limited keeps slopes
    // of its chord's sign and at most three times it however its neighbours shrink them, so it
    // stays between its waypoints and needs no second look (rounding aside).
    std::vector<double> slope(static_cast<std::size_t>(pieces + 1));
    for (Eigen::Index k = 0; k <= pieces; ++k) slope[static_cast<std::size_t>(k)] = b_(j, k);
    std::vector<char> limited(static_cast<std::size_t>(pieces), 0);
    auto limit = [](double m, double chord) {
        if (chord > 0.0) return std::clamp(m, 0.0, 3.0 * chord);
        if (chord < 0.0) return std::clamp(m, 3.0 * chord, 0.0);
        return 0.0;
    };
    auto refit = [&](Eigen::Index k) {
        if (k >= 0 && k < pieces)
            set_hermite_piece(j, k, slope[static_cast<std::size_t>(k)], slope[static_cast<std::size_t>(k + 1)]);
    };
    // Each sweep limits at least one more piece, so there are at most as many sweeps as pieces.
    for (bool changed = true; changed;) {
        changed = false;
        for (Eigen::Index k = 0; k < pieces; ++k) {
            const auto u = static_cast<std::size_t>(k);
            if (limited[u]) continue;
            const double h = knots_[k + 1] - knots_[k];
            if (!turns_beyond(a_(j, k), b_(j, k), c_(j, k), d_(j, k), h, lower, upper)) continue;
            const double chord = (a_(j, k + 1) - a_(j, k)) / h;
            limited[u] = 1;
            changed = true;
            const double m0 = limit(slope[u], chord), m1 = limit(slope[u + 1], chord);
            const bool first_changed = m0 != slope[u], second_changed = m1 != slope[u + 1];
            slope[u] = m0;
            slope[u + 1] = m1;
            curvature_jumps_ = curvature_jumps_ || first_changed || second_changed;
            if (first_changed) refit(k - 1);
            refit(k);
            if (second_changed) refit(k + 1);
        }
    }
}

Eigen::Index SplineInterpolator::piece_index(double s) const {
    const Eigen::Index n = knots_.size();
    if (s >= knots_[n - 1]) return n - 1;
    if (s <= knots_[0]) return 0;
    const double* begin = knots_.data();
    const double* it = std::upper_bound(begin, begin + n, s);
    return static_cast<Eigen::Index>(it - begin) - 1;
}

void SplineInterpolator::eval_all(double s, VectorOut q, VectorOut dq, VectorOut ddq) const {
    const Eigen::Index k = piece_index(s);
    const double t = s - knots_[k];
    q = a_.col(k) + t * (b_.col(k) + t * (c_.col(k) + t * d_.col(k)));
    dq = b_.col(k) + t * (2.0 * c_.col(k) + 3.0 * t * d_.col(k));
    ddq = 2.0 * c_.col(k) + 6.0 * t * d_.col(k);
}

void SplineInterpolator::eval_derivatives(double s, double* dq, double* ddq) const {
    eval_derivatives_on(piece_index(s), s, dq, ddq);
}

void SplineInterpolator::eval_derivatives(const double* ss, Eigen::Index count, double* dq, double* ddq) const {
    const Eigen::Index n = knots_.size();
    const Eigen::Index dof = a_.rows();
#if defined(__x86_64__)
    const bool quads = cpuHasAvx2() && dof >= 4;
#endif
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i < count;) {
        const double s = ss[i];
        // The piece piece_index(s) gives: the last one at and beyond the last knot, else the
        // last whose start is at or below s (the first below the range).
        if (s >= knots_[n - 1]) {
            k = n - 1;
        } else if (s < knots_[k] || k == n - 1) {
            k = piece_index(s);
        } else {
            while (knots_[k + 1] <= s) ++k;
        }
        // The points after it that the same piece evaluates, taken with it in one go.
        const double from = k == 0 ? -std::numeric_limits<double>::infinity() : knots_[k];
        const double to = k == n - 1 ? std::numeric_limits<double>::infinity() : knots_[k + 1];
        Eigen::Index end = i + 1;
#if defined(__x86_64__)
        if (quads) {
            end = run_end4(ss, end, count, from, to);
            piece_derivatives4(b_.col(k).data(), c_.col(k).data(), d_.col(k).data(), dof, knots_[k], ss + i, end - i,
                               dq + i * dof, ddq + i * dof);
            i = end;
            continue;
        }
#endif
        while (end < count && ss[end] >= from && ss[end] < to) ++end;
        for (; i < end; ++i) eval_derivatives_on(k, ss[i], dq + i * dof, ddq + i * dof);
    }
}

void SplineInterpolator::eval_derivatives_on(Eigen::Index k, double s, double* dq, double* ddq) const {
    const double t = s - knots_[k];
    const Eigen::Index dof = a_.rows();
    const double* b = b_.col(k).data();
    const double* c = c_.col(k).data();
    const double* d = d_.col(k).data();
    const double three_t = 3.0 * t, six_t = 6.0 * t;
    for (Eigen::Index j = 0; j < dof; ++j) {
        dq[j] = b[j] + t * (2.0 * c[j] + three_t * d[j]);
        ddq[j] = 2.0 * c[j] + six_t * d[j];
    }
}

Eigen::VectorXd SplineInterpolator::eval(double s, int order) const {
    check_order(order);
    check_parameter(s);
    const Eigen::Index k = piece_index(s);
    const double t = s - knots_[k];
    switch (order) {
        case 0: return a_.col(k) + t * (b_.col(k) + t * (c_.col(k) + t * d_.col(k)));
        case 1: return b_.col(k) + t * (2.0 * c_.col(k) + 3.0 * t * d_.col(k));
        default: return 2.0 * c_.col(k) + 6.0 * t * d_.col(k);
    }
}

Eigen::MatrixXd SplineInterpolator::eval(const Eigen::Ref<const Eigen::VectorXd>& ss, int order) const {
    check_order(order);
    if (!ss.allFinite()) {
        throw InvalidArgumentError("SplineInterpolator: path parameters must be finite");
    }
    Eigen::MatrixXd out(ss.size(), dof());
    for (Eigen::Index i = 0; i < ss.size(); ++i) out.row(i) = eval(ss[i], order).transpose();
    return out;
}

}  // namespace tarvelkin::toppra
