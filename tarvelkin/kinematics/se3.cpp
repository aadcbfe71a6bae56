#include "tarvelkin/kinematics/se3.hpp"

#include <algorithm>
#include <cmath>

namespace tarvelkin::kinematics {

namespace {

// Below this angle the closed forms lose digits to cancellation; their Taylor series are exact
// to double precision there.
constexpr double kSmallAngle = 1e-3;
// Below this angle the fourth-order coefficients of the SE(3) Jacobian use their series.
constexpr double kSmallAngleQ = 2e-2;

// 1/theta^2 - (1 + cos) / (2 theta sin) = 1/theta^2 - cot(theta/2) / (2 theta): the
// coefficient of [w]^2 in the inverse SO(3) Jacobians. Finite up to and including a half turn.
double inverseJacobianCoefficient(double theta) {
    if (theta < kSmallAngle) {
        const double t2 = theta * theta;
        return 1.0 / 12.0 + t2 / 720.0 + t2 * t2 / 30240.0;
    }
    const double half = 0.5 * theta;
    return 1.0 / (theta * theta) - std::cos(half) / (2.0 * theta * std::sin(half));
}

// Left Jacobian of SO(3) (the V matrix of exp6): I + (1 - cos)/t^2 [w] + (t - sin)/t^3 [w]^2.
Eigen::Matrix3d leftJacobian3(const Eigen::Vector3d& w) {
    const double theta = w.norm();
    double a;
    double b;
    if (theta < kSmallAngle) {
        const double t2 = theta * theta;
        a = 0.5 - t2 / 24.0 + t2 * t2 / 720.0;
        b = 1.0 / 6.0 - t2 / 120.0 + t2 * t2 / 5040.0;
    } else {
        const double t2 = theta * theta;
        a = (1.0 - std::cos(theta)) / t2;
        b = (theta - std::sin(theta)) / (t2 * theta);
    }
    const Eigen::Matrix3d W = skew(w);
    return Eigen::Matrix3d::Identity() + a * W + b * W * W;
}

// The coupling block Q(rho, phi) of the left Jacobian of SE(3), twist ordered [rho; phi].
Eigen::Matrix3d couplingBlock(const Eigen::Vector3d& rho, const Eigen::Vector3d& phi) {
    const double theta = phi.norm();
    const double t2 = theta * theta;
    double c1;
    double c2;
    double c3;
    if (theta < kSmallAngleQ) {
        c1 = 1.0 / 6.0 - t2 / 120.0 + t2 * t2 / 5040.0;
        c2 = 1.0 / 24.0 - t2 / 720.0 + t2 * t2 / 40320.0;
        c3 = 1.0 / 120.0 - t2 / 2520.0 + t2 * t2 / 120960.0;
    } else {
        const double s = std::sin(theta);
        const double c = std::cos(theta);
        c1 = (theta - s) / (t2 * theta);
        c2 = (t2 + 2.0 * c - 2.0) / (2.0 * t2 * t2);
        c3 = (2.0 * theta - 3.0 * s + theta * c) / (2.0 * t2 * t2 * theta);
    }
    const Eigen::Matrix3d P = skew(phi);
    const Eigen::Matrix3d Rh = skew(rho);
    const Eigen::Matrix3d PR = P * Rh;
    const Eigen::Matrix3d RP = Rh * P;
    const Eigen::Matrix3d PRP = PR * P;
    return 0.5 * Rh + c1 * (PR + RP + PRP) + c2 * (P * PR + RP * P - 3.0 * PRP) + c3 * (PRP * P + P * PRP);
}

}  // namespace

Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d S;
    S << 0.0, -v(2), v(1), v(2), 0.0, -v(0), -v(1), v(0), 0.0;
    return S;
}

Eigen::Vector3d log3(const Eigen::Matrix3d& R) {
    // sin(theta) * axis from the antisymmetric part, cos(theta) from the trace: atan2 of the two
    // gives theta to full precision over the whole range.
    const Eigen::Vector3d sin_axis(0.5 * (R(2, 1) - R(1, 2)), 0.5 * (R(0, 2) - R(2, 0)), 0.5 * (R(1, 0) - R(0, 1)));
    const double cos_theta = std::clamp(0.5 * (R.trace() - 1.0), -1.0, 1.0);
    const double sin_theta = sin_axis.norm();
    const double theta = std::atan2(sin_theta, cos_theta);

    if (cos_theta > -0.7) {
        // Away from a half turn sin(theta) is large enough to divide by (or theta is small).
        if (theta < kSmallAngle) {
            const double t2 = theta * theta;
            return (1.0 + t2 / 6.0 + 7.0 * t2 * t2 / 360.0) * sin_axis;  // theta / sin(theta)
        }
        return (theta / sin_theta) * sin_axis;
    }

    // Near a half turn the antisymmetric part vanishes; the axis comes from the symmetric part
    // (R + R^T) / 2 - cos I = (1 - cos) a a^T, read along its largest diagonal entry.
    const double one_minus_cos = 1.0 - cos_theta;
    Eigen::Matrix3d B = 0.5 * (R + R.transpose());
    B.diagonal().array() -= cos_theta;
    B /= one_minus_cos;
    int k = 0;
    B.diagonal().maxCoeff(&k);
    Eigen::Vector3d axis = B.col(k) / std::sqrt(std::max(B(k, k), 1e-300));
    axis.normalize();
    // The sign of the axis follows the antisymmetric part (arbitrary when exactly a half turn).
    if (axis.dot(sin_axis) < 0.0) axis = -axis;
    return theta * axis;
}

Eigen::Matrix3d exp3(const Eigen::Vector3d& w) {
    const double theta = w.norm();
    double a;  // sin(theta) / theta
    double b;  // (1 - cos(theta)) / theta^2
    if (theta < kSmallAngle) {
        const double t2 = theta * theta;
        a = 1.0 - t2 / 6.0 + t2 * t2 / 120.0;
        b = 0.5 - t2 / 24.0 + t2 * t2 / 720.0;
    } else {
        a = std::sin(theta) / theta;
        b = (1.0 - std::cos(theta)) / (theta * theta);
    }
    const Eigen::Matrix3d W = skew(w);
    return Eigen::Matrix3d::Identity() + a * W + b * W * W;
}

Eigen::Matrix3d Jlog3(const Eigen::Vector3d& w) {
    const Eigen::Matrix3d W = skew(w);
    return Eigen::Matrix3d::Identity() + 0.5 * W + inverseJacobianCoefficient(w.norm()) * W * W;
}

Vector6d log6(const SE3& M) {
    const Eigen::Vector3d w = log3(M.rotation);
    const Eigen::Matrix3d W = skew(w);
    const Eigen::Matrix3d V_inv = Eigen::Matrix3d::Identity() - 0.5 * W + inverseJacobianCoefficient(w.norm()) * W * W;
    Vector6d twist;
    twist.head<3>() = V_inv * M.translation;
    twist.tail<3>() = w;
    return twist;
}

SE3 exp6(const Vector6d& twist) {
    const Eigen::Vector3d v = twist.head<3>();
    const Eigen::Vector3d w = twist.tail<3>();
    return SE3(exp3(w), leftJacobian3(w) * v);
}

Matrix6d Jlog6(const SE3& M) {
    // The inverse right Jacobian of SE(3) at xi = log6(M). With Jr(xi) = Jl(-xi) and
    // Jl = [[J, Q], [0, J]]: Jr^-1 = [[Jr3^-1, -Jr3^-1 Q(-v, -w) Jr3^-1], [0, Jr3^-1]].
    const Vector6d xi = log6(M);
    const Eigen::Vector3d v = xi.head<3>();
    const Eigen::Vector3d w = xi.tail<3>();
    const Eigen::Matrix3d Jinv = Jlog3(w);
    const Eigen::Matrix3d Q = couplingBlock(-v, -w);
    Matrix6d J = Matrix6d::Zero();
    J.topLeftCorner<3, 3>() = Jinv;
    J.bottomRightCorner<3, 3>() = Jinv;
    J.topRightCorner<3, 3>() = -Jinv * Q * Jinv;
    return J;
}

SE3 interpolate(const SE3& a, const SE3& b, double t) {
    const Vector6d xi = log6(a.inverse() * b);
    return a * exp6(t * xi);
}

Eigen::Matrix3d rpyToMatrix(double roll, double pitch, double yaw) {
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    Eigen::Matrix3d R;
    R << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
        sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,   //
        -sp, cp * sr, cp * cr;
    return R;
}

Eigen::Matrix3d rpyToMatrix(const Eigen::Vector3d& rpy) { return rpyToMatrix(rpy(0), rpy(1), rpy(2)); }

Eigen::Vector3d matrixToRpy(const Eigen::Matrix3d& R) {
    // Take the yaw off first; what remains is Ry(pitch) Rx(roll), read without singularity
    // (at pitch = +-pi/2 the yaw is 0 and the roll carries the whole rotation about x).
    const double yaw = std::atan2(R(1, 0), R(0, 0));
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double m00 = cy * R(0, 0) + sy * R(1, 0);
    const double m11 = -sy * R(0, 1) + cy * R(1, 1);
    const double m12 = -sy * R(0, 2) + cy * R(1, 2);
    const double pitch = std::atan2(-R(2, 0), m00);
    const double roll = std::atan2(-m12, m11);
    return Eigen::Vector3d(roll, pitch, yaw);
}

}  // namespace tarvelkin::kinematics
