// Template bodies of forward kinematics and frame placements, for any scalar type.
//
// Included by model.cpp, which instantiates them for double. A translation unit that needs another
// scalar (an automatic-differentiation type) includes this file and instantiates its own; the
// scalar needs +, -, * (also with a double on either side), and sin/cos found by argument-dependent
// lookup or in std. What depends on the model alone (joint kinds, the constant factors of general
// axes, which frames coincide) is derived once into the data's plan, in double.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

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
// Coefficient by coefficient: as column expressions, some were left as calls inside the joint loop.
template <typename Scalar, typename RotationIn>
[[gnu::always_inline]] inline void rotateColumns(const RotationIn& R, AxisKind kind, const Scalar& c, const Scalar& s,
                                                 typename SE3Tpl<Scalar>::Matrix3& out) {
    switch (kind) {
        case AxisKind::X:
        case AxisKind::NegX:
            for (int row = 0; row < 3; ++row) {
                out(row, 0) = R(row, 0);
                out(row, 1) = c * R(row, 1) + s * R(row, 2);
                out(row, 2) = c * R(row, 2) - s * R(row, 1);
            }
            return;
        case AxisKind::Y:
        case AxisKind::NegY:
            for (int row = 0; row < 3; ++row) {
                out(row, 0) = c * R(row, 0) - s * R(row, 2);
                out(row, 1) = R(row, 1);
                out(row, 2) = s * R(row, 0) + c * R(row, 2);
            }
            return;
        case AxisKind::Z:
        case AxisKind::NegZ:
            for (int row = 0; row < 3; ++row) {
                out(row, 0) = c * R(row, 0) + s * R(row, 1);
                out(row, 1) = c * R(row, 1) - s * R(row, 0);
                out(row, 2) = R(row, 2);
            }
            return;
        case AxisKind::General:
            return;
    }
}

// Out of line, so that the loops that check first stay small.
[[gnu::noinline, gnu::cold]] inline void replacePlan(const Model& model, KinematicsPlan& plan) {
    plan = makeKinematicsPlan(model);
}

// The joints' placements and the frames depend on the data's plan; a plan made for another
// model is replaced first. The sizes keep even a hand-edited model from reading past the plan.
template <typename Scalar>
inline void ensurePlan(const Model& model, DataTpl<Scalar>& data) {
    if (data.plan.revision != model.revision.value() ||
        data.plan.joints.size() != static_cast<std::size_t>(model.njoints) ||
        data.plan.frames.size() != model.frames.size()) [[unlikely]]
        replacePlan(model, data.plan);
}

// The world joint's placement, written in place: a temporary identity would be stored piecewise
// and then read back whole, which waits on the stores.
template <typename Scalar>
[[gnu::always_inline]] inline void setIdentity(SE3Tpl<Scalar>& M) {
    M.rotation.setIdentity();
    M.translation.setZero();
}

// Element by element: Eigen's assignment of a 3x3 matrix was left as a call inside the joint loop.
template <typename Scalar>
[[gnu::always_inline]] inline void copyRotation(const Eigen::Matrix<Scalar, 3, 3>& from, Eigen::Matrix<Scalar, 3, 3>& to) {
    if constexpr (std::is_trivially_copyable_v<Scalar>) {
        std::memcpy(to.data(), from.data(), sizeof(to));
    } else {
        to = from;
    }
}

// One joint at coordinate qi: liMi = placement * motion(qi) and oMi = oMp * liMi. The one
// definition of a joint's motion, inlined into every loop over the joints. Each product reads its
// factors where they were computed (the model, or a local), never back from liMi just written.
template <typename Scalar>
[[gnu::always_inline]] inline void jointStep(const Model& model, const JointStep& step, std::size_t k, const Scalar& qi,
                                             DataTpl<Scalar>& data) {
    using std::cos;
    using std::sin;
    using Matrix3 = typename SE3Tpl<Scalar>::Matrix3;
    using Vector3 = typename SE3Tpl<Scalar>::Vector3;
    const SE3& placement = model.jointPlacements[k];
    const SE3Tpl<Scalar>& oMp = data.oMi[static_cast<std::size_t>(model.parents[k])];
    SE3Tpl<Scalar>& liMi = data.liMi[k];
    SE3Tpl<Scalar>& oMi = data.oMi[k];
    switch (step.motion) {
        case JointMotion::RevoluteX:
        case JointMotion::RevoluteY:
        case JointMotion::RevoluteZ: {
            const AxisKind kind = step.motion == JointMotion::RevoluteX   ? AxisKind::X
                                  : step.motion == JointMotion::RevoluteY ? AxisKind::Y
                                                                          : AxisKind::Z;
            const Scalar c = cos(qi);
            Scalar s = sin(qi);
            if (step.negated) s = -s;
            liMi.translation = placement.translation.template cast<Scalar>();
            oMi.translation.noalias() = oMp.rotation * placement.translation.template cast<Scalar>();
            oMi.translation += oMp.translation;
            if (step.identityRotation) {
                // Multiplied out rather than written as c and s, so that zeros keep their signs.
                rotateColumns(Matrix3::Identity(), kind, c, s, liMi.rotation);
                rotateColumns(oMp.rotation, kind, c, s, oMi.rotation);
            } else {
                Matrix3 local;
                rotateColumns(placement.rotation.template cast<Scalar>(), kind, c, s, local);
                copyRotation(local, liMi.rotation);
                oMi.rotation.noalias() = oMp.rotation * local;
            }
            return;
        }
        case JointMotion::RevoluteGeneral: {
            const Scalar c = cos(qi);
            const Scalar s = sin(qi);
            Matrix3 R;
            for (int col = 0; col < 3; ++col) {
                for (int row = 0; row < 3; ++row) {
                    R(row, col) = step.C0(row, col) + c * step.C1(row, col) + s * step.C2(row, col);
                }
            }
            copyRotation(R, liMi.rotation);
            liMi.translation = placement.translation.template cast<Scalar>();
            oMi.rotation.noalias() = oMp.rotation * R;
            oMi.translation.noalias() = oMp.rotation * placement.translation.template cast<Scalar>();
            oMi.translation += oMp.translation;
            return;
        }
        case JointMotion::Prismatic: {
            const Vector3 local = placement.translation.template cast<Scalar>() +
                                  placement.rotation.template cast<Scalar>() *
                                      (model.jointAxes[k].template cast<Scalar>() * qi);
            liMi.rotation = placement.rotation.template cast<Scalar>();
            liMi.translation = local;
            oMi.rotation.noalias() = oMp.rotation * placement.rotation.template cast<Scalar>();
            oMi.translation.noalias() = oMp.rotation * local;
            oMi.translation += oMp.translation;
            return;
        }
        case JointMotion::Fixed:
            liMi.rotation = placement.rotation.template cast<Scalar>();
            liMi.translation = placement.translation.template cast<Scalar>();
            oMi.rotation.noalias() = oMp.rotation * placement.rotation.template cast<Scalar>();
            oMi.translation.noalias() = oMp.rotation * placement.translation.template cast<Scalar>();
            oMi.translation += oMp.translation;
            return;
    }
}

// a * b for b given in double, with and without a rotation in b.
template <typename Scalar>
inline void composeTranslation(const SE3Tpl<Scalar>& a, const SE3& b, SE3Tpl<Scalar>& out) {
    out.rotation = a.rotation;
    out.translation.noalias() = a.rotation * b.translation.template cast<Scalar>();
    out.translation += a.translation;
}

template <typename Scalar>
inline void composeGeneral(const SE3Tpl<Scalar>& a, const SE3& b, SE3Tpl<Scalar>& out) {
    out.rotation.noalias() = a.rotation * b.rotation.template cast<Scalar>();
    out.translation.noalias() = a.rotation * b.translation.template cast<Scalar>();
    out.translation += a.translation;
}

template <typename Scalar>
inline void composeWithConstant(const SE3Tpl<Scalar>& a, const SE3& b, SE3Tpl<Scalar>& out) {
    if (isIdentityRotation(b.rotation)) {
        composeTranslation(a, b, out);
    } else {
        composeGeneral(a, b, out);
    }
}

// Out of line, as replacePlan.
[[noreturn, gnu::noinline, gnu::cold]] inline void throwDataSizeMismatch(const Model& model, std::size_t joints,
                                                                          std::size_t frames) {
    throw InvalidArgumentError("kinematic data does not belong to model '" + model.name + "': it holds " +
                               std::to_string(joints) + " joints and " + std::to_string(frames) +
                               " frames, the model has " + std::to_string(model.njoints) + " and " +
                               std::to_string(model.nframes()));
}

template <typename Scalar>
void checkDataSize(const Model& model, const DataTpl<Scalar>& data) {
    if (static_cast<int>(data.oMi.size()) != model.njoints || static_cast<int>(data.liMi.size()) != model.njoints ||
        static_cast<int>(data.oMf.size()) != model.nframes()) [[unlikely]]
        throwDataSizeMismatch(model, data.oMi.size(), data.oMf.size());
}

}  // namespace detail

template <typename Scalar>
void forwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q) {
    checkConfigurationSize(model, q.size());
    detail::checkDataSize(model, data);
    detail::ensurePlan(model, data);
    detail::setIdentity(data.liMi[0]);
    detail::setIdentity(data.oMi[0]);
    const detail::JointStep* const steps = data.plan.joints.data();
    const int* const idx_qs = model.idx_qs.data();
    const std::size_t njoints = static_cast<std::size_t>(model.njoints);
    for (std::size_t k = 1; k < njoints; ++k) detail::jointStep(model, steps[k], k, q(idx_qs[k]), data);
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
    detail::ensurePlan(model, data);
    const std::size_t n = model.frames.size();
    for (std::size_t f = 0; f < n; ++f) {
        const Frame& frame = model.frames[f];
        const detail::FrameStep& step = data.plan.frames[f];
        const SE3Tpl<Scalar>& oMi = data.oMi[static_cast<std::size_t>(frame.parentJoint)];
        switch (step.motion) {
            case detail::FrameMotion::CopyJoint:
                data.oMf[f] = oMi;
                break;
            case detail::FrameMotion::CopyFrame:
                data.oMf[f] = data.oMf[static_cast<std::size_t>(step.source)];
                break;
            case detail::FrameMotion::Translate:
                detail::composeTranslation(oMi, frame.placement, data.oMf[f]);
                break;
            case detail::FrameMotion::General:
                detail::composeGeneral(oMi, frame.placement, data.oMf[f]);
                break;
        }
    }
}

template <typename Scalar>
void framesForwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q) {
    forwardKinematics(model, data, q);
    updateFramePlacements(model, data);
}

}  // namespace tarvelkin::kinematics
