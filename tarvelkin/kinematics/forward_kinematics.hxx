// Template bodies of forward kinematics and frame placements, for any scalar type.
//
// Included by model.cpp, which instantiates them for double. A translation unit that needs another
// scalar (an automatic-differentiation type) includes this file and instantiates its own; the
// scalar needs +, -, *, and sin/cos found by argument-dependent lookup or in std.
#pragma once

#include <cmath>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/model.hpp"

namespace tarvelkin::kinematics {

namespace detail {

// Joint axes are mostly a coordinate axis: the rotation then needs only one column pair.
enum class AxisKind { X, Y, Z, NegX, NegY, NegZ, General };

inline AxisKind classifyAxis(const Eigen::Vector3d& a) {
    if (a(1) == 0.0 && a(2) == 0.0) {
        if (a(0) == 1.0) return AxisKind::X;
        if (a(0) == -1.0) return AxisKind::NegX;
    } else if (a(0) == 0.0 && a(2) == 0.0) {
        if (a(1) == 1.0) return AxisKind::Y;
        if (a(1) == -1.0) return AxisKind::NegY;
    } else if (a(0) == 0.0 && a(1) == 0.0) {
        if (a(2) == 1.0) return AxisKind::Z;
        if (a(2) == -1.0) return AxisKind::NegZ;
    }
    return AxisKind::General;
}

// Exact tests: most placements of a URDF are a pure translation or nothing at all, and then
// the products below shrink to a few multiplications or a copy.
inline bool isIdentityRotation(const Eigen::Matrix3d& R) {
    return R(0, 0) == 1.0 && R(1, 1) == 1.0 && R(2, 2) == 1.0 && R(0, 1) == 0.0 && R(0, 2) == 0.0 && R(1, 0) == 0.0 &&
           R(1, 2) == 0.0 && R(2, 0) == 0.0 && R(2, 1) == 0.0;
}

inline bool isIdentity(const SE3& M) {
    return M.translation(0) == 0.0 && M.translation(1) == 0.0 && M.translation(2) == 0.0 &&
           isIdentityRotation(M.rotation);
}

// R * (rotation by the angle with cosine c and sine s about `kind`), written into `out`.
template <typename Scalar, typename RotationIn>
inline void rotateColumns(const RotationIn& R, AxisKind kind, const Scalar& c, const Scalar& s,
                          typename SE3Tpl<Scalar>::Matrix3& out) {
    switch (kind) {
        case AxisKind::X:
        case AxisKind::NegX:
            out.col(0) = R.col(0);
            out.col(1) = c * R.col(1) + s * R.col(2);
            out.col(2) = c * R.col(2) - s * R.col(1);
            return;
        case AxisKind::Y:
        case AxisKind::NegY:
            out.col(0) = c * R.col(0) - s * R.col(2);
            out.col(1) = R.col(1);
            out.col(2) = s * R.col(0) + c * R.col(2);
            return;
        case AxisKind::Z:
        case AxisKind::NegZ:
            out.col(0) = c * R.col(0) + s * R.col(1);
            out.col(1) = c * R.col(1) - s * R.col(0);
            out.col(2) = R.col(2);
            return;
        case AxisKind::General:
            return;
    }
}

// Rodrigues for a unit axis: c I + s [a] + (1 - c) a a^T.
template <typename Scalar>
typename SE3Tpl<Scalar>::Matrix3 axisRotation(const Eigen::Vector3d& axis, const Scalar& c, const Scalar& s) {
    const Eigen::Matrix<Scalar, 3, 1> a = axis.template cast<Scalar>();
    const Scalar one_minus_c = Scalar(1) - c;
    typename SE3Tpl<Scalar>::Matrix3 Rot;
    Rot(0, 0) = c + one_minus_c * a(0) * a(0);
    Rot(1, 1) = c + one_minus_c * a(1) * a(1);
    Rot(2, 2) = c + one_minus_c * a(2) * a(2);
    Rot(0, 1) = one_minus_c * a(0) * a(1) - s * a(2);
    Rot(1, 0) = one_minus_c * a(0) * a(1) + s * a(2);
    Rot(0, 2) = one_minus_c * a(0) * a(2) + s * a(1);
    Rot(2, 0) = one_minus_c * a(0) * a(2) - s * a(1);
    Rot(1, 2) = one_minus_c * a(1) * a(2) - s * a(0);
    Rot(2, 1) = one_minus_c * a(1) * a(2) + s * a(0);
    return Rot;
}

// One revolute joint: liMi = placement * Rot(q) and oMi = oMp * liMi.
template <typename Scalar>
inline void revoluteStep(const SE3& placement, const Eigen::Vector3d& axis, const Scalar& angle,
                         const SE3Tpl<Scalar>& oMp, SE3Tpl<Scalar>& liMi, SE3Tpl<Scalar>& oMi) {
    using std::cos;
    using std::sin;
    const AxisKind kind = classifyAxis(axis);
    const Scalar c = cos(angle);
    Scalar s = sin(angle);
    if (kind == AxisKind::NegX || kind == AxisKind::NegY || kind == AxisKind::NegZ) s = -s;
    liMi.translation = placement.translation.template cast<Scalar>();
    oMi.translation = oMp.rotation * liMi.translation + oMp.translation;
    if (kind == AxisKind::General) {
        const typename SE3Tpl<Scalar>::Matrix3 Rot = axisRotation(axis, c, s);
        liMi.rotation = placement.rotation.template cast<Scalar>() * Rot;
        oMi.rotation = oMp.rotation * liMi.rotation;
    } else if (isIdentityRotation(placement.rotation)) {
        rotateColumns(Eigen::Matrix<Scalar, 3, 3>::Identity(), kind, c, s, liMi.rotation);
        rotateColumns(oMp.rotation, kind, c, s, oMi.rotation);
    } else {
        rotateColumns(placement.rotation.template cast<Scalar>(), kind, c, s, liMi.rotation);
        oMi.rotation = oMp.rotation * liMi.rotation;
    }
}

// a * b with b given in double.
template <typename Scalar>
inline void composeWithConstant(const SE3Tpl<Scalar>& a, const SE3& b, SE3Tpl<Scalar>& out) {
    if (isIdentityRotation(b.rotation)) {
        out.rotation = a.rotation;
    } else {
        out.rotation = a.rotation * b.rotation.template cast<Scalar>();
    }
    out.translation = a.rotation * b.translation.template cast<Scalar>() + a.translation;
}

template <typename Scalar>
void checkDataSize(const Model& model, const DataTpl<Scalar>& data) {
    if (static_cast<int>(data.oMi.size()) != model.njoints || static_cast<int>(data.liMi.size()) != model.njoints ||
        static_cast<int>(data.oMf.size()) != model.nframes()) {
        throw InvalidArgumentError("kinematic data does not belong to model '" + model.name + "': it holds " +
                                   std::to_string(data.oMi.size()) + " joints and " + std::to_string(data.oMf.size()) +
                                   " frames, the model has " + std::to_string(model.njoints) + " and " +
                                   std::to_string(model.nframes()));
    }
}

}  // namespace detail

template <typename Scalar>
void forwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q) {
    checkConfigurationSize(model, q.size());
    detail::checkDataSize(model, data);
    data.liMi[0] = SE3Tpl<Scalar>::Identity();
    data.oMi[0] = SE3Tpl<Scalar>::Identity();
    for (int i = 1; i < model.njoints; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const SE3& placement = model.jointPlacements[k];
        const Eigen::Vector3d& axis = model.jointAxes[k];
        SE3Tpl<Scalar>& liMi = data.liMi[k];
        const Scalar& qi = q(model.idx_qs[k]);
        const SE3Tpl<Scalar>& oMp = data.oMi[static_cast<std::size_t>(model.parents[k])];
        SE3Tpl<Scalar>& oMi = data.oMi[k];
        switch (model.jointTypes[k]) {
            case JointType::Revolute:
            case JointType::Continuous:
                detail::revoluteStep(placement, axis, qi, oMp, liMi, oMi);
                continue;
            case JointType::Prismatic:
                liMi.rotation = placement.rotation.template cast<Scalar>();
                liMi.translation = placement.translation.template cast<Scalar>() +
                                   liMi.rotation * (axis.template cast<Scalar>() * qi);
                break;
            case JointType::Fixed:
                liMi.rotation = placement.rotation.template cast<Scalar>();
                liMi.translation = placement.translation.template cast<Scalar>();
                break;
        }
        oMi.rotation = oMp.rotation * liMi.rotation;
        oMi.translation = oMp.rotation * liMi.translation + oMp.translation;
    }
}

template <typename Scalar>
const SE3Tpl<Scalar>& updateFramePlacement(const Model& model, DataTpl<Scalar>& data, int frame_id) {
    if (frame_id < 0 || frame_id >= model.nframes()) {
        throw InvalidArgumentError("frame id " + std::to_string(frame_id) + " is out of range: the model has " +
                                   std::to_string(model.nframes()) + " frames");
    }
    detail::checkDataSize(model, data);
    const Frame& frame = model.frames[static_cast<std::size_t>(frame_id)];
    const SE3Tpl<Scalar>& oMi = data.oMi[static_cast<std::size_t>(frame.parentJoint)];
    SE3Tpl<Scalar>& oMf = data.oMf[static_cast<std::size_t>(frame_id)];
    if (detail::isIdentity(frame.placement)) {
        oMf = oMi;
    } else {
        detail::composeWithConstant(oMi, frame.placement, oMf);
    }
    return oMf;
}

template <typename Scalar>
void updateFramePlacements(const Model& model, DataTpl<Scalar>& data) {
    detail::checkDataSize(model, data);
    const std::size_t n = model.frames.size();
    for (std::size_t f = 0; f < n; ++f) {
        const Frame& frame = model.frames[f];
        const SE3Tpl<Scalar>& oMi = data.oMi[static_cast<std::size_t>(frame.parentJoint)];
        if (detail::isIdentity(frame.placement)) {
            data.oMf[f] = oMi;
        } else {
            detail::composeWithConstant(oMi, frame.placement, data.oMf[f]);
        }
    }
}

template <typename Scalar>
void framesForwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q) {
    forwardKinematics(model, data, q);
    updateFramePlacements(model, data);
}

}  // namespace tarvelkin::kinematics
