// The segment distance of the self-collision rows and its derivatives.
//
// The distance is that of two points, one per segment, taken at the closest points of the two
// lines with each line parameter clamped to [0, 1] on its own and the denominator kept at 1e-8 or
// more. It has three switches: the denominator floor and the two parameters' clamps. Parallel
// segments sit on the floor with both parameters near a clamp, and rounding alone decides on
// which side of a clamp a parameter falls there; so the derivatives treat a switch within rounding
// reach of the point as lying at the point, and take for each motion the branch that the motion
// enters. Every derivative is then one of the one-sided derivatives of the computed value, never
// a mixture of branches that no neighbouring point computes.
#pragma once

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::joint_ik {

template <typename S>
using Vector3 = Eigen::Matrix<S, 3, 1>;

template <typename S>
S dot3(const Vector3<S>& a, const Vector3<S>& b) {
    return (a(0) * b(0) + a(1) * b(1)) + a(2) * b(2);
}

inline constexpr double kSegmentDenominatorFloor = 1e-8;

// The closest-point computation of the segment distance: the closest points of the two lines with
// each line parameter clamped to [0, 1] on its own, the denominator kept at the floor or more.
template <typename S>
struct SegmentClosestPoints {
    Vector3<S> u, v, w0;  // p2 - p1, q2 - q1, p1 - q1
    S a, b, c, d, e;      // u.u, u.v, v.v, u.w0, v.w0
    S D, D_safe;          // a c - b^2 and max(D, floor)
    S s, t;               // the line parameters before clamping
    S s_clamped, t_clamped;
    Vector3<S> dist_vec;  // from the closest point of q1-q2 to that of p1-p2
};

template <typename S>
SegmentClosestPoints<S> segment_closest_points(const Vector3<S>& p1, const Vector3<S>& p2, const Vector3<S>& q1,
                                               const Vector3<S>& q2) {
    using std::fmax;
    using std::fmin;
    SegmentClosestPoints<S> r;
    r.u = p2 - p1;
    r.v = q2 - q1;
    r.w0 = p1 - q1;
    r.a = dot3(r.u, r.u);
    r.b = dot3(r.u, r.v);
    r.c = dot3(r.v, r.v);
    r.d = dot3(r.u, r.w0);
    r.e = dot3(r.v, r.w0);
    r.D = r.a * r.c - r.b * r.b;
    r.D_safe = fmax(r.D, S(kSegmentDenominatorFloor));
    r.s = (r.b * r.e - r.c * r.d) / r.D_safe;
    r.t = (r.a * r.e - r.b * r.d) / r.D_safe;
    r.s_clamped = fmax(S(0.0), fmin(S(1.0), r.s));
    r.t_clamped = fmax(S(0.0), fmin(S(1.0), r.t));
    const Vector3<S> cp = p1 + r.u * r.s_clamped;
    const Vector3<S> cq = q1 + r.v * r.t_clamped;
    r.dist_vec = cp - cq;
    return r;
}

// Distance between a point of segment p1-p2 and a point of segment q1-q2 (segment_closest_points).
// Exact when both closest points fall inside the segments, otherwise never below the true
// distance. Parallel and zero-length segments give the distance of the starts.
template <typename S>
S segment_distance(const Vector3<S>& p1, const Vector3<S>& p2, const Vector3<S>& q1, const Vector3<S>& q2) {
    using std::sqrt;
    const SegmentClosestPoints<S> r = segment_closest_points<S>(p1, p2, q1, q2);
    return sqrt(dot3(r.dist_vec, r.dist_vec));
}

// Value, gradient and Hessian of segment_distance in its 12 inputs (p1, p2, q1, q2, in that order),
// on one branch: a clamped line parameter and the floored denominator are constants. The branch
// is the one the values select, except that a switch within rounding reach of the point is held
// (the parameter at its clamp, the denominator on its floor), a branch that the points next to
// this one compute. A zero distance has zero derivatives. The Hessian is filled only when asked
// for.
struct SegmentDistanceDerivatives {
    double value = 0.0;
    Eigen::Matrix<double, 12, 1> gradient;
    Eigen::Matrix<double, 12, 12> hessian;
};
SegmentDistanceDerivatives segment_distance_derivatives(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                                                        const Eigen::Vector3d& q1, const Eigen::Vector3d& q2,
                                                        bool with_hessian);

// The motion of one segment end: column k is its velocity along the k-th motion.
using SegmentEndMotion = Eigen::Ref<const Eigen::Matrix<double, 3, Eigen::Dynamic>, 0, Eigen::OuterStride<>>;

// Entry k of `slopes`: the derivative of segment_distance along the k-th motion of its ends
// (dp1, dp2, dq1, dq2 share their column count with `slopes`), taken forward along that motion. A
// switch within rounding reach of the point takes the side that the motion moves it to, so each
// entry is the one-sided derivative of the computed value along its motion. Away from every
// switch this is the gradient of segment_distance_derivatives times the motion. A zero distance
// gives zero slopes.
void segment_distance_slopes(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& q1,
                             const Eigen::Vector3d& q2, const SegmentEndMotion& dp1, const SegmentEndMotion& dp2,
                             const SegmentEndMotion& dq1, const SegmentEndMotion& dq2,
                             Eigen::Ref<Eigen::RowVectorXd, 0, Eigen::InnerStride<>> slopes);

}  // namespace tarvelkin::joint_ik
