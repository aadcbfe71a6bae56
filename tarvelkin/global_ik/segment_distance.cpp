#include "tarvelkin/global_ik/segment_distance.hpp"

#include <array>
#include <cmath>
#include <optional>

namespace tarvelkin::joint_ik {
namespace {

using Vector5d = Eigen::Matrix<double, 5, 1>;
using Matrix5d = Eigen::Matrix<double, 5, 5>;
using Vector9d = Eigen::Matrix<double, 9, 1>;
using Matrix9d = Eigen::Matrix<double, 9, 9>;
using Vector12d = Eigen::Matrix<double, 12, 1>;

// A switch counts as at the point when moving every segment end by this much (in metres) can
// carry it across. Ends that come out of a chain of rigid transforms on a metre-sized robot carry
// rounding errors of about 1e-15 m, and the closest-point arithmetic adds errors of the same order
// relative to the segments, so a switch that rounding alone puts on one side is always within
// reach; a thousandfold margin over that still leaves out every switch that the geometry places
// measurably away from the point.
constexpr double kEndTolerance = 1e-12;

// Which switches take their formula: the denominator (else held on its floor) and each line
// parameter (else held at its clamp).
struct Branch {
    bool D_free = true;
    bool s_free = true;
    bool t_free = true;
    int index() const { return (D_free ? 1 : 0) | (s_free ? 2 : 0) | (t_free ? 4 : 0); }
};

enum class Tie { None, AtZero, AtOne };

// The Hessians in k of D = a c - b^2, N_s = b e - c d and N_t = a e - b d: constants.
struct DotProductHessians {
    Matrix5d D = Matrix5d::Zero(), Ns = Matrix5d::Zero(), Nt = Matrix5d::Zero();
    DotProductHessians() {
        D(0, 2) = D(2, 0) = 1.0;
        D(1, 1) = -2.0;
        Ns(1, 4) = Ns(4, 1) = 1.0;
        Ns(2, 3) = Ns(3, 2) = -1.0;
        Nt(0, 4) = Nt(4, 0) = 1.0;
        Nt(1, 3) = Nt(3, 1) = -1.0;
    }
};
const DotProductHessians kDotProductHessians;

// A line parameter N / Ds as a function of k = (a, b, c, d, e) with Ds = a c - b^2 (or a constant
// floor): its gradient and, when asked, its Hessian in k.
struct LineParameter {
    Vector5d gradient;
    Matrix5d hessian;
};

LineParameter line_parameter(double value, const Vector5d& numerator_gradient, const Matrix5d& numerator_hessian,
                             double denominator, const Vector5d& denominator_gradient,
                             const Matrix5d& denominator_hessian, bool with_hessian) {
    // value * Ds = N, differentiated once and twice.
    LineParameter out;
    out.gradient = (numerator_gradient - value * denominator_gradient) / denominator;
    if (with_hessian)
        out.hessian = (numerator_hessian - value * denominator_hessian - out.gradient * denominator_gradient.transpose() -
                       denominator_gradient * out.gradient.transpose()) /
                      denominator;
    return out;
}

// sum_i g_i d^2 k_i / dy^2 for y = (u, v, w0): the k's are the dot products a = u.u, b = u.v,
// c = v.v, d = u.w0, e = v.w0.
Matrix9d weighted_dot_hessians(const Vector5d& g) {
    Matrix9d H = Matrix9d::Zero();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    H.block<3, 3>(0, 0) = 2.0 * g(0) * I;
    H.block<3, 3>(0, 3) = H.block<3, 3>(3, 0) = g(1) * I;
    H.block<3, 3>(3, 3) = 2.0 * g(2) * I;
    H.block<3, 3>(0, 6) = H.block<3, 3>(6, 0) = g(3) * I;
    H.block<3, 3>(3, 6) = H.block<3, 3>(6, 3) = g(4) * I;
    return H;
}

// What every branch shares: the closest points, the dot products' Jacobian K = dk/dy, the
// formulas' derivatives in k, the branch of the values and the switches within rounding reach.
struct Parts {
    SegmentClosestPoints<double> r;
    double f = 0.0;  // the distance
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    Eigen::Matrix<double, 5, 9> K;
    Vector5d gD, gNs, gNt;  // of D = a c - b^2, N_s = b e - c d, N_t = a e - b d
    Branch value;
    bool D_tie = false;
    Tie s_tie = Tie::None, t_tie = Tie::None;
};

// A parameter that no motion moves (tolerance 0) is at no switch.
Tie tie_of(double parameter, double tolerance) {
    if (std::abs(parameter) < tolerance) return Tie::AtZero;
    if (std::abs(parameter - 1.0) < tolerance) return Tie::AtOne;
    return Tie::None;
}

Parts make_parts(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& q1,
                 const Eigen::Vector3d& q2) {
    Parts P;
    // The value's own arithmetic, so that every branch falls as it does in segment_distance.
    P.r = segment_closest_points<double>(p1, p2, q1, q2);
    const SegmentClosestPoints<double>& r = P.r;
    P.f = std::sqrt(dot3(r.dist_vec, r.dist_vec));
    if (P.f > 0.0) P.n = r.dist_vec / P.f;

    P.K.setZero();
    P.K.block<1, 3>(0, 0) = 2.0 * r.u.transpose();
    P.K.block<1, 3>(1, 0) = r.v.transpose();
    P.K.block<1, 3>(1, 3) = r.u.transpose();
    P.K.block<1, 3>(2, 3) = 2.0 * r.v.transpose();
    P.K.block<1, 3>(3, 0) = r.w0.transpose();
    P.K.block<1, 3>(3, 6) = r.u.transpose();
    P.K.block<1, 3>(4, 3) = r.w0.transpose();
    P.K.block<1, 3>(4, 6) = r.v.transpose();

    P.gD << r.c, -2.0 * r.b, r.a, 0.0, 0.0;
    P.gNs << 0.0, r.e, -r.d, -r.c, r.b;
    P.gNt << r.e, -r.d, 0.0, -r.b, r.a;

    // The branch as the forward-mode scalar takes it from the values: the denominator unless the
    // floor is larger, a parameter unless it lies on or beyond a clamp.
    P.value.D_free = !(kSegmentDenominatorFloor > r.D);
    P.value.s_free = r.s > 0.0 && r.s < 1.0;
    P.value.t_free = r.t > 0.0 && r.t < 1.0;

    // Moving every end by at most x moves u, v and w0 by at most 2 x each, and so each dot
    // product k_j by at most 2 x reach_j.
    const double lu = r.u.norm(), lv = r.v.norm(), lw = r.w0.norm();
    Vector5d reach;
    reach << 2.0 * lu, lu + lv, 2.0 * lv, lu + lw, lv + lw;
    const auto tolerance = [&](const Vector5d& g) { return 2.0 * kEndTolerance * g.cwiseAbs().dot(reach); };
    P.D_tie = std::abs(r.D - kSegmentDenominatorFloor) < tolerance(P.gD);
    const Vector5d gD_value = P.value.D_free ? P.gD : Vector5d::Zero();
    // On a segment of length zero every value of its parameter names the same point, so its
    // branch changes nothing.
    if (r.a > 0.0) P.s_tie = tie_of(r.s, tolerance((P.gNs - r.s * gD_value) / r.D_safe));
    if (r.c > 0.0) P.t_tie = tie_of(r.t, tolerance((P.gNt - r.t * gD_value) / r.D_safe));
    return P;
}

bool any_tie(const Parts& P) { return P.D_tie || P.s_tie != Tie::None || P.t_tie != Tie::None; }

// Value, gradient and (when asked) Hessian of the distance on one branch.
SegmentDistanceDerivatives branch_derivatives(const Parts& P, const Branch& branch, bool with_hessian) {
    SegmentDistanceDerivatives out;
    out.value = P.f;
    out.gradient.setZero();
    if (with_hessian) out.hessian.setZero();
    if (!(P.f > 0.0)) return out;
    const SegmentClosestPoints<double>& r = P.r;
    const Eigen::Vector3d& n = P.n;
    const Eigen::Matrix<double, 5, 9>& K = P.K;
    static const Vector5d kZero5 = Vector5d::Zero();
    static const Matrix5d kZero55 = Matrix5d::Zero();
    const Vector5d& gD = branch.D_free ? P.gD : kZero5;
    const Matrix5d& HD = branch.D_free ? kDotProductHessians.D : kZero55;

    // The line parameters in k, then in y = (u, v, w0) through K.
    LineParameter ls, lt;
    Vector9d gys = Vector9d::Zero(), gyt = Vector9d::Zero();
    if (branch.s_free) {
        ls = line_parameter(r.s, P.gNs, kDotProductHessians.Ns, r.D_safe, gD, HD, with_hessian);
        gys = K.transpose() * ls.gradient;
    }
    if (branch.t_free) {
        lt = line_parameter(r.t, P.gNt, kDotProductHessians.Nt, r.D_safe, gD, HD, with_hessian);
        gyt = K.transpose() * lt.gradient;
    }

    // z = w0 + s u - t v: its Jacobian in y, and the distance |z|.
    Eigen::Matrix<double, 3, 9> Z;
    Z.block<3, 3>(0, 0) = r.s_clamped * Eigen::Matrix3d::Identity();
    Z.block<3, 3>(0, 3) = -r.t_clamped * Eigen::Matrix3d::Identity();
    Z.block<3, 3>(0, 6) = Eigen::Matrix3d::Identity();
    Z.noalias() += r.u * gys.transpose();
    Z.noalias() -= r.v * gyt.transpose();
    const Vector9d gy = Z.transpose() * n;

    // y = (p2 - p1, q2 - q1, p1 - q1): each y block reaches two of the four points with a sign.
    static constexpr int kPoint[3][2] = {{0, 1}, {2, 3}, {0, 2}};
    static constexpr double kSign[3][2] = {{-1.0, 1.0}, {-1.0, 1.0}, {1.0, -1.0}};
    for (int alpha = 0; alpha < 3; ++alpha)
        for (int i = 0; i < 2; ++i)
            out.gradient.segment<3>(3 * kPoint[alpha][i]) += kSign[alpha][i] * gy.segment<3>(3 * alpha);
    if (!with_hessian) return out;

    // d^2|z| = Z^T (I - n n^T) Z / |z| + sum_c n_c d^2 z_c.
    const Eigen::Matrix<double, 3, 9> PZ = Z - n * (n.transpose() * Z);
    Matrix9d Hy = (Z.transpose() * PZ) / P.f;
    if (branch.s_free) {
        Vector9d nu = Vector9d::Zero();
        nu.head<3>() = n;
        const Matrix9d Hs = K.transpose() * ls.hessian * K + weighted_dot_hessians(ls.gradient);
        Hy += nu * gys.transpose() + gys * nu.transpose() + dot3(n, r.u) * Hs;
    }
    if (branch.t_free) {
        Vector9d nv = Vector9d::Zero();
        nv.segment<3>(3) = n;
        const Matrix9d Ht = K.transpose() * lt.hessian * K + weighted_dot_hessians(lt.gradient);
        Hy -= nv * gyt.transpose() + gyt * nv.transpose() + dot3(n, r.v) * Ht;
    }
    for (int alpha = 0; alpha < 3; ++alpha)
        for (int beta = 0; beta < 3; ++beta)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    out.hessian.block<3, 3>(3 * kPoint[alpha][i], 3 * kPoint[beta][j]) +=
                        (kSign[alpha][i] * kSign[beta][j]) * Hy.block<3, 3>(3 * alpha, 3 * beta);
    return out;
}

// Whether a parameter at a tie takes its formula along a motion that changes it at `rate`: when
// the motion carries it into (0, 1). A motion that leaves it alone keeps the value's branch.
bool free_along(Tie tie, double rate, bool value_free) {
    switch (tie) {
        case Tie::None: return value_free;
        case Tie::AtZero: return rate > 0.0 || (rate == 0.0 && value_free);
        case Tie::AtOne: return rate < 0.0 || (rate == 0.0 && value_free);
    }
    return value_free;
}

}  // namespace

SegmentDistanceDerivatives segment_distance_derivatives(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                                                        const Eigen::Vector3d& q1, const Eigen::Vector3d& q2,
                                                        bool with_hessian) {
    const Parts P = make_parts(p1, p2, q1, q2);
    Branch held = P.value;
    held.D_free = held.D_free && !P.D_tie;
    held.s_free = held.s_free && P.s_tie == Tie::None;
    held.t_free = held.t_free && P.t_tie == Tie::None;
    return branch_derivatives(P, held, with_hessian);
}

void segment_distance_slopes(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& q1,
                             const Eigen::Vector3d& q2, const SegmentEndMotion& dp1, const SegmentEndMotion& dp2,
                             const SegmentEndMotion& dq1, const SegmentEndMotion& dq2,
                             Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> slopes) {
    const Parts P = make_parts(p1, p2, q1, q2);
    if (!(P.f > 0.0)) {
        slopes.setZero();
        return;
    }
    if (!any_tie(P)) {
        const Vector12d g = branch_derivatives(P, P.value, false).gradient;
        slopes.noalias() = g.segment<3>(0).transpose() * dp1;
        slopes.noalias() += g.segment<3>(3).transpose() * dp2;
        slopes.noalias() += g.segment<3>(6).transpose() * dq1;
        slopes.noalias() += g.segment<3>(9).transpose() * dq2;
        return;
    }

    // Per motion: the rates of the dot products, then those of D and of the numerators, decide
    // the branch; each branch's gradient is computed once.
    const SegmentClosestPoints<double>& r = P.r;
    std::array<std::optional<Vector12d>, 8> gradients;
    for (Eigen::Index k = 0; k < slopes.size(); ++k) {
        const Eigen::Vector3d du = dp2.col(k) - dp1.col(k), dv = dq2.col(k) - dq1.col(k), dw = dp1.col(k) - dq1.col(k);
        Vector5d kdot;
        kdot << 2.0 * r.u.dot(du), r.v.dot(du) + r.u.dot(dv), 2.0 * r.v.dot(dv), r.w0.dot(du) + r.u.dot(dw),
            r.w0.dot(dv) + r.v.dot(dw);
        const double Ddot = P.gD.dot(kdot);
        // The denominator's side first: the parameters' rates depend on it.
        Branch branch;
        branch.D_free = P.D_tie ? (Ddot > 0.0 || (Ddot == 0.0 && P.value.D_free)) : P.value.D_free;
        const double D_rate = branch.D_free ? Ddot : 0.0;
        const double sdot = (P.gNs.dot(kdot) - r.s * D_rate) / r.D_safe;
        const double tdot = (P.gNt.dot(kdot) - r.t * D_rate) / r.D_safe;
        branch.s_free = free_along(P.s_tie, sdot, P.value.s_free);
        branch.t_free = free_along(P.t_tie, tdot, P.value.t_free);
        std::optional<Vector12d>& g = gradients[static_cast<std::size_t>(branch.index())];
        if (!g) g = branch_derivatives(P, branch, false).gradient;
        slopes(k) = g->segment<3>(0).dot(dp1.col(k)) + g->segment<3>(3).dot(dp2.col(k)) +
                    g->segment<3>(6).dot(dq1.col(k)) + g->segment<3>(9).dot(dq2.col(k));
    }
}

}  // namespace tarvelkin::joint_ik
