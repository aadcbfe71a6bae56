#include "tests/toppra/reference/reference_spline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvelkin::toppra::reference {

namespace {

// Second derivatives of the not-a-knot spline of one joint: the third derivative is continuous
// at the second and the second-to-last knot. With M_0 and M_{N-1} eliminated through those two
// conditions the rest is tridiagonal in M_1 .. M_{N-2}.
void second_derivatives(const std::vector<Real>& s, const Real* y, int stride, Real* m) {
    const int n = static_cast<int>(s.size());
    auto Y = [&](int k) { return y[static_cast<std::size_t>(k) * stride]; };
    auto M = [&](int k) -> Real& { return m[static_cast<std::size_t>(k) * stride]; };
    if (n == 2) {
        M(0) = M(1) = 0;
        return;
    }
    std::vector<Real> h(n - 1), d(n - 1);
    for (int k = 0; k + 1 < n; ++k) h[k] = s[k + 1] - s[k], d[k] = (Y(k + 1) - Y(k)) / h[k];
    if (n == 3) {  // one parabola through three points
        const Real c = 2 * (d[1] - d[0]) / (h[0] + h[1]);
        M(0) = M(1) = M(2) = c;
        return;
    }
    // rows for the interior knots 1 .. n-2: h_{k-1} M_{k-1} + 2 (h_{k-1} + h_k) M_k + h_k M_{k+1} = 6 (d_k - d_{k-1})
    const int r = n - 2;
    std::vector<Real> lo(r), di(r), up(r), rhs(r);
    for (int i = 0; i < r; ++i) {
        const int k = i + 1;
        lo[i] = h[k - 1], di[i] = 2 * (h[k - 1] + h[k]), up[i] = h[k], rhs[i] = 6 * (d[k] - d[k - 1]);
    }
    // M_0 = (1 + h0/h1) M_1 - (h0/h1) M_2 and M_{n-1} likewise from the other end
    const Real f0 = h[0] / h[1], f1 = h[n - 2] / h[n - 3];
    di[0] += lo[0] * (1 + f0), up[0] -= lo[0] * f0;
    di[r - 1] += up[r - 1] * (1 + f1), lo[r - 1] -= up[r - 1] * f1;
    if (r == 2) {  // four knots: one cubic; the 2x2 system directly
        const Real det = di[0] * di[1] - up[0] * lo[1];
        M(1) = (rhs[0] * di[1] - up[0] * rhs[1]) / det;
        M(2) = (di[0] * rhs[1] - lo[1] * rhs[0]) / det;
    } else {
        for (int i = 1; i < r; ++i) {
            const Real w = lo[i] / di[i - 1];
            di[i] -= w * up[i - 1], rhs[i] -= w * rhs[i - 1];
        }
        M(r) = rhs[r - 1] / di[r - 1];
        for (int i = r - 2; i >= 0; --i) M(i + 1) = (rhs[i] - up[i] * M(i + 2)) / di[i];
    }
    M(0) = (1 + f0) * M(1) - f0 * M(2);
    M(n - 1) = (1 + f1) * M(n - 2) - f1 * M(n - 3);
}

}  // namespace

ReferenceSpline::ReferenceSpline(const Eigen::VectorXd& knots, const Eigen::MatrixXd& waypoints) {
    const Eigen::Index n = knots.size();
    if (n < 2 || waypoints.rows() != n || waypoints.cols() < 1) throw std::invalid_argument("reference spline: sizes");
    for (Eigen::Index k = 0; k + 1 < n; ++k)
        if (!(knots[k] < knots[k + 1])) throw std::invalid_argument("reference spline: knots not increasing");
    if (!waypoints.allFinite() || !knots.allFinite()) throw std::invalid_argument("reference spline: not finite");
    dof_ = static_cast<int>(waypoints.cols());
    s_.assign(knots.data(), knots.data() + n);
    y_.resize(static_cast<std::size_t>(n) * dof_);
    m_.resize(y_.size());
    for (Eigen::Index k = 0; k < n; ++k)
        for (int j = 0; j < dof_; ++j) y_[static_cast<std::size_t>(k) * dof_ + j] = waypoints(k, j);
    for (int j = 0; j < dof_; ++j) second_derivatives(s_, y_.data() + j, dof_, m_.data() + j);
}

int ReferenceSpline::piece(Real s) const {
    const int n = knot_count();
    if (s <= s_[0]) return 0;
    if (s >= s_[n - 2]) return n - 2;
    return static_cast<int>(std::upper_bound(s_.begin(), s_.end(), s) - s_.begin()) - 1;
}

void ReferenceSpline::eval(int k, Real s, Real* q, Real* dq, Real* ddq) const {
    const Real h = s_[k + 1] - s_[k], t = s - s_[k], w = s_[k + 1] - s;
    const Real* y0 = &y_[static_cast<std::size_t>(k) * dof_];
    const Real* y1 = y0 + dof_;
    const Real* m0 = &m_[static_cast<std::size_t>(k) * dof_];
    const Real* m1 = m0 + dof_;
    for (int j = 0; j < dof_; ++j) {
        const Real slope = (y1[j] - y0[j]) / h;
        // q = y0 w/h + y1 t/h + [m0 (w^3/h - h w) + m1 (t^3/h - h t)] / 6
        if (q) q[j] = (y0[j] * w + y1[j] * t) / h + (m0[j] * (w * w * w / h - h * w) + m1[j] * (t * t * t / h - h * t)) / 6;
        dq[j] = slope + (m1[j] * (3 * t * t / h - h) - m0[j] * (3 * w * w / h - h)) / 6;
        ddq[j] = (m0[j] * w + m1[j] * t) / h;
    }
}

}  // namespace tarvelkin::toppra::reference
