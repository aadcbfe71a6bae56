// Rigid transforms and rotation helpers.
//
// SE3Tpl<Scalar> is templated so forward kinematics can run with an automatic-differentiation
// scalar; everything else in the layer uses SE3 = SE3Tpl<double>.
// Twists are ordered [linear; angular], as in the frame Jacobians.
#pragma once

#include <Eigen/Geometry>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::kinematics {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Matrix6xd = Eigen::Matrix<double, 6, Eigen::Dynamic>;

template <typename Scalar>
struct SE3Tpl {
    using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
    using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
    using Matrix4 = Eigen::Matrix<Scalar, 4, 4>;

    Matrix3 rotation = Matrix3::Identity();
    Vector3 translation = Vector3::Zero();

    SE3Tpl() = default;
    SE3Tpl(const Matrix3& R, const Vector3& p) : rotation(R), translation(p) {}
    explicit SE3Tpl(const Matrix4& H) : rotation(H.template topLeftCorner<3, 3>()), translation(H.template topRightCorner<3, 1>()) {}

    static SE3Tpl Identity() { return SE3Tpl(); }

    SE3Tpl operator*(const SE3Tpl& other) const {
        return SE3Tpl(rotation * other.rotation, rotation * other.translation + translation);
    }
    SE3Tpl inverse() const {
        const Matrix3 Rt = rotation.transpose();
        return SE3Tpl(Rt, -(Rt * translation));
    }
    // Maps a point given in this transform's local frame into its reference frame.
    Vector3 act(const Vector3& point) const { return rotation * point + translation; }
    Vector3 actInv(const Vector3& point) const { return rotation.transpose() * (point - translation); }

    Matrix4 toHomogeneousMatrix() const {
        Matrix4 H = Matrix4::Identity();
        H.template topLeftCorner<3, 3>() = rotation;
        H.template topRightCorner<3, 1>() = translation;
        return H;
    }

    // Adjoint matrix mapping twists [v; w] of the local frame to the reference frame.
    Eigen::Matrix<Scalar, 6, 6> toActionMatrix() const;

    template <typename Other>
    SE3Tpl<Other> cast() const {
        return SE3Tpl<Other>(rotation.template cast<Other>(), translation.template cast<Other>());
    }

    bool isApprox(const SE3Tpl& other, double prec = 1e-12) const {
        return rotation.isApprox(other.rotation, prec) && (translation - other.translation).norm() <= prec * (1.0 + translation.norm());
    }
};

using SE3 = SE3Tpl<double>;

template <typename Scalar>
Eigen::Matrix<Scalar, 6, 6> SE3Tpl<Scalar>::toActionMatrix() const {
    Eigen::Matrix<Scalar, 6, 6> A = Eigen::Matrix<Scalar, 6, 6>::Zero();
    Matrix3 skew;
    skew << Scalar(0), -translation(2), translation(1), translation(2), Scalar(0), -translation(0), -translation(1),
        translation(0), Scalar(0);
    A.template topLeftCorner<3, 3>() = rotation;
    A.template bottomRightCorner<3, 3>() = rotation;
    A.template topRightCorner<3, 3>() = skew * rotation;
    return A;
}

Eigen::Matrix3d skew(const Eigen::Vector3d& v);

// Rotation vector of R (axis * angle, angle in [0, pi]); accurate near a half turn.
Eigen::Vector3d log3(const Eigen::Matrix3d& R);
Eigen::Matrix3d exp3(const Eigen::Vector3d& w);
// Right Jacobian inverse of log3 (d log3(R exp(dw)) / d dw).
Eigen::Matrix3d Jlog3(const Eigen::Vector3d& w);

// Twist [v; w] with exp6(log6(M)) == M; accurate near a half turn.
Vector6d log6(const SE3& M);
SE3 exp6(const Vector6d& twist);
// d log6(M exp6(dxi)) / d dxi at dxi = 0.
Matrix6d Jlog6(const SE3& M);

// a * exp6(t * log6(a^-1 * b)): t = 0 gives a, t = 1 gives b.
SE3 interpolate(const SE3& a, const SE3& b, double t);

// Roll-pitch-yaw about fixed x, then y, then z: R = Rz(yaw) * Ry(pitch) * Rx(roll).
Eigen::Matrix3d rpyToMatrix(double roll, double pitch, double yaw);
Eigen::Matrix3d rpyToMatrix(const Eigen::Vector3d& rpy);
// Inverse of rpyToMatrix with pitch in [-pi/2, pi/2].
Eigen::Vector3d matrixToRpy(const Eigen::Matrix3d& R);

}  // namespace tarvelkin::kinematics
