/*
 * Builds and queries the constant joint tree, and computes joint and frame Jacobians for it at a
 * given configuration. A model is first condensed into a plan of per-joint and per-frame cases,
 * which sits in the caller's data object next to the placements. One Jacobian route fills the
 * world-frame columns for the whole tree and then reads frames from them, so computeJointJacobians
 * must run before getFrameJacobian. The other, computeFrameJacobian, walks just the joints that
 * move one frame and needs no earlier call. Model reduction runs the same forward kinematics once
 * to turn locked joints into constant placements.
 */
#include "tarvelkin/kinematics/model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/forward_kinematics.hxx"

namespace tarvelkin::kinematics {

// The double versions are emitted here, so units that see just the declarations in the header can
// link against them.
template void forwardKinematics<double>(const Model&, DataTpl<double>&, const std::type_identity_t<Eigen::Matrix<double, Eigen::Dynamic, 1>>&);
template void updateFramePlacements<double>(const Model&, DataTpl<double>&);
template const SE3Tpl<double>& updateFramePlacement<double>(const Model&, DataTpl<double>&, int);
template void framesForwardKinematics<double>(const Model&, DataTpl<double>&,
                                              const std::type_identity_t<Eigen::Matrix<double, Eigen::Dynamic, 1>>&);

namespace detail {

// Relaxed order is enough because uniqueness rests on the atomic increment alone; no other memory
// is published through the counter. The first call returns 1, which leaves 0 free to mark a plan
// not yet derived from a model.
std::uint64_t ModelRevision::next() noexcept {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Derives the plan in one pass over joints and one over frames. It is stamped with the model's
// revision, so it describes the fields as they are now, and later edits of single fields do not
// show in it.
KinematicsPlan makeKinematicsPlan(const Model& model) {
    KinematicsPlan plan;
    plan.revision = model.revision.value();
    plan.joints.resize(static_cast<std::size_t>(model.njoints));
    // Joint 0 keeps the default step, Fixed, as it is the universe and has no motion.
    for (int i = 1; i < model.njoints; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        JointStep& step = plan.joints[k];
        const SE3& placement = model.jointPlacements[k];
        // Set before the switch because the Fixed and Prismatic cases leave the iteration early
        // and need this flag too.
        step.identityRotation = isIdentityRotation(placement.rotation);
        switch (model.jointTypes[k]) {
            case JointType::Fixed: step.motion = JointMotion::Fixed; continue;
            case JointType::Prismatic: step.motion = JointMotion::Prismatic; continue;
            case JointType::Revolute:
            case JointType::Continuous: break;
        }
        const Eigen::Vector3d& a = model.jointAxes[k];
        // A turn by q about -x equals a turn by -q about x, so the negative axes share the motion
        // of the positive ones and differ just in the flag.
        switch (classifyAxis(a)) {
            case AxisKind::X: step.motion = JointMotion::RevoluteX; break;
            case AxisKind::Y: step.motion = JointMotion::RevoluteY; break;
            case AxisKind::Z: step.motion = JointMotion::RevoluteZ; break;
            case AxisKind::NegX: step.motion = JointMotion::RevoluteX; step.negated = true; break;
            case AxisKind::NegY: step.motion = JointMotion::RevoluteY; step.negated = true; break;
            case AxisKind::NegZ: step.motion = JointMotion::RevoluteZ; step.negated = true; break;
            case AxisKind::General: {
                // R(a, q) = a a^T + cos q (I - a a^T) + sin q [a]x, premultiplied by the placement.
                step.motion = JointMotion::RevoluteGeneral;
                // The split holds for a unit axis only. For a = (0.6, 0, 0.8) the diagonal of a
                // a^T is 0.36, 0, 0.64, with trace 1. At q = 0 the sum C0 + C1 gives back the
                // placement rotation, which is a quick check after a change here.
                const Eigen::Matrix3d aaT = a * a.transpose();
                step.C0 = placement.rotation * aaT;
                step.C1 = placement.rotation * (Eigen::Matrix3d::Identity() - aaT);
                step.C2 = placement.rotation * skew(a);
                break;
            }
        }
    }
    plan.frames.resize(model.frames.size());
    for (std::size_t f = 0; f < model.frames.size(); ++f) {
        const Frame& frame = model.frames[f];
        FrameStep& step = plan.frames[f];
        const auto parent = static_cast<std::size_t>(frame.parentFrame);
        // The cases run from cheapest to most general, and the first match wins. The comparisons
        // in the next case are exact, so placements that differ in the last bit are not merged.
        if (isIdentity(frame.placement)) {
            step.motion = FrameMotion::CopyJoint;
        } else if (parent < f && model.frames[parent].parentJoint == frame.parentJoint &&
                   model.frames[parent].placement.rotation == frame.placement.rotation &&
                   model.frames[parent].placement.translation == frame.placement.translation) {
            // A fixed joint's frame and its child link's body frame coincide, as do a frozen
            // joint's frame and its link's.
            step.motion = FrameMotion::CopyFrame;
            // The source has a lower index than this frame, so a pass in ascending order finds it
            // already computed, even when the source is itself a copy. The parent < f test also
            // keeps frame 0, whose parentFrame defaults to 0, from naming itself.
            step.source = frame.parentFrame;
        } else if (isIdentityRotation(frame.placement.rotation)) {
            step.motion = FrameMotion::Translate;
        } else {
            step.motion = FrameMotion::General;
        }
    }
    return plan;
}

}  // namespace detail

// A miss yields the distance to the end, names.size(), which equals njoints as long as names holds
// one entry per joint. existJointName relies on that.
int Model::getJointId(const std::string& joint_name) const {
    const auto it = std::find(names.begin(), names.end(), joint_name);
    return static_cast<int>(it - names.begin());
}

bool Model::existJointName(const std::string& joint_name) const { return getJointId(joint_name) < njoints; }

// A link and a joint may share a name; without a type the lower index wins.
int Model::getFrameId(const std::string& frame_name, std::optional<FrameType> type) const {
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (frames[f].name == frame_name && (!type || frames[f].type == *type)) return static_cast<int>(f);
    }
    return nframes();
}

bool Model::existFrame(const std::string& frame_name, std::optional<FrameType> type) const {
    return getFrameId(frame_name, type) < nframes();
}

Eigen::VectorXd neutral(const Model& model) {
    Eigen::VectorXd q = Eigen::VectorXd::Zero(model.nq);
    if (model.lowerPositionLimit.size() == model.nq && model.upperPositionLimit.size() == model.nq) {
        for (int i = 0; i < model.nq; ++i) {
            const double lo = model.lowerPositionLimit(i);
            const double hi = model.upperPositionLimit(i);
            // A NaN or inverted pair of limits fails this test and leaves 0, which also keeps
            // std::clamp within its precondition. Limits 0.5 to 2 give 0.5, -3 to -0.1 give -0.1,
            // and infinite limits give 0.
            if (lo <= hi) q(i) = std::clamp(0.0, lo, hi);
        }
    }
    return q;
}

namespace {

void checkConfigurationSize(const Model& model, const Eigen::VectorXd& q, const char* what) {
    if (q.size() != model.nq) {
        throw InvalidArgumentError(std::string(what) + " has " + std::to_string(q.size()) +
                                   " entries, the model has nq = " + std::to_string(model.nq));
    }
}

void checkFrameId(const Model& model, int frame_id) {
    if (frame_id < 0 || frame_id >= model.nframes()) {
        throw InvalidArgumentError("frame id " + std::to_string(frame_id) + " is out of range: the model has " +
                                   std::to_string(model.nframes()) + " frames");
    }
}

// A joint's world-frame twist column `world`, seen from the frame at (R, p) in `rf`. One function for
// both Jacobian paths, so they give the same bits.
template <typename Column>
inline void frameColumn(const Vector6d& world, const Eigen::Matrix3d& R, const Eigen::Vector3d& p, ReferenceFrame rf,
                        Column&& column) {
    // Twists hold the linear part in the first three entries and the angular part in the last
    // three.
    switch (rf) {
        case ReferenceFrame::WORLD:
            column = world;
            return;
        case ReferenceFrame::LOCAL_WORLD_ALIGNED: {
            // Velocity of the point at the frame origin: v(p) = v(0) + w x p.
            const Eigen::Vector3d v = world.head<3>() + world.tail<3>().cross(p);
            // With w = (0, 0, 1), v(0) = 0 and p = (1, 0, 0), the linear part becomes (0, 1, 0):
            // the point moves along y as the frame turns about z.
            column.template head<3>() = v;
            column.template tail<3>() = world.tail<3>();
            return;
        }
        case ReferenceFrame::LOCAL: {
            const Eigen::Vector3d v = world.head<3>() + world.tail<3>().cross(p);
            // Into locals first: written straight into the column through a temporary, each half
            // would be read back before its stores settle.
            Eigen::Vector3d lv, lw;
            lv.noalias() = R.transpose() * v;
            lw.noalias() = R.transpose() * world.tail<3>();
            column.template head<3>() = lv;
            column.template tail<3>() = lw;
            return;
        }
    }
}

}  // namespace

void computeJointJacobians(const Model& model, Data& data, const Eigen::VectorXd& q) {
    forwardKinematics(model, data, q);
    // Clearing is needed only on a size change, since otherwise the loop overwrites every joint's
    // own column.
    if (data.J.cols() != model.nv) data.J.setZero(6, model.nv);
    for (int i = 1; i < model.njoints; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const SE3& oMi = data.oMi[k];
        // A rotation about the axis leaves the axis itself unchanged, so the moved joint frame can
        // be used to bring it into the world.
        const Eigen::Vector3d axis = oMi.rotation * model.jointAxes[k];
        auto column = data.J.col(model.idx_vs[k]);
        if (model.jointTypes[k] == JointType::Prismatic) {
            column.head<3>() = axis;
            column.tail<3>().setZero();
        } else if (model.jointTypes[k] == JointType::Fixed) {
            column.setZero();
        } else {
            // Twist at the world origin of a rotation about an axis through the joint origin p:
            // v(0) = v(p) + w x (0 - p) = p x w.
            column.head<3>() = oMi.translation.cross(axis);
            // For a joint at p = (1, 0, 0) turning about z, the linear part above is p x w = (0,
            // -1, 0).
            column.tail<3>() = axis;
        }
    }
}

void getFrameJacobian(const Model& model, const Data& data, int frame_id, ReferenceFrame rf, Matrix6xd& J) {
    checkFrameId(model, frame_id);
    // Only sizes are compared, so the caller must have run computeJointJacobians on this data with
    // the same model and the wanted q.
    if (data.J.cols() != model.nv || static_cast<int>(data.oMi.size()) != model.njoints) {
        throw InvalidArgumentError("kinematic data does not belong to model '" + model.name + "'");
    }
    if (J.cols() != model.nv) J.resize(6, model.nv);
    // Joints off the path to the root do not move the frame, so their columns must stay zero; the
    // loop below writes just the columns on the path.
    J.setZero();
    const Frame& frame = model.frames[static_cast<std::size_t>(frame_id)];
    // The frame's placement from its joint's, so no separate frame update is needed.
    const SE3& oMi = data.oMi[static_cast<std::size_t>(frame.parentJoint)];
    const Eigen::Vector3d p = oMi.rotation * frame.placement.translation + oMi.translation;
    const Eigen::Matrix3d R = oMi.rotation * frame.placement.rotation;
    // Stops at the universe joint. A frame fixed to the world never enters the loop and gets an
    // all-zero Jacobian.
    for (int j = frame.parentJoint; j > 0; j = model.parents[static_cast<std::size_t>(j)]) {
        const int col = model.idx_vs[static_cast<std::size_t>(j)];
        const Vector6d world = data.J.col(col);
        frameColumn(world, R, p, rf, J.col(col));
    }
}

void computeFrameJacobian(const Model& model, Data& data, const Eigen::VectorXd& q, int frame_id, ReferenceFrame rf,
                          Matrix6xd& J) {
    // All arguments are checked before data or J is written, so a rejected frame id or
    // configuration size leaves both as they were.
    checkFrameId(model, frame_id);
    checkConfigurationSize(model, q.size());
    detail::checkDataSize(model, data);
    detail::ensurePlan(model, data);
    // The path visits a joint at most once, so njoints entries hold any path.
    if (data.supports.size() < static_cast<std::size_t>(model.njoints)) data.supports.resize(static_cast<std::size_t>(model.njoints));

    // The joints from the frame's joint up to the root, then their placements root first.
    const Frame& frame = model.frames[static_cast<std::size_t>(frame_id)];
    std::size_t depth = 0;
    for (int j = frame.parentJoint; j > 0; j = model.parents[static_cast<std::size_t>(j)]) data.supports[depth++] = j;
    // The universe joint is never put in supports, yet the products below start from it.
    detail::setIdentity(data.liMi[0]);
    detail::setIdentity(data.oMi[0]);
    // Counts down because a joint's world placement builds on its parent's. For a path 5, 2, 1
    // from frame to root, supports holds {5, 2, 1} and the joints are computed as 1, 2, 5. The
    // test before the decrement makes depth 0 skip the loop without unsigned wraparound.
    for (std::size_t d = depth; d-- > 0;) {
        const auto k = static_cast<std::size_t>(data.supports[d]);
        detail::jointStep(model, data.plan.joints[k], k, q(model.idx_qs[k]), data);
    }
    // The frame placement is what getFrameJacobian derives from the joint placement, to the bit.
    const SE3& oMf = updateFramePlacement(model, data, frame_id);
    const Eigen::Vector3d& p = oMf.translation;
    const Eigen::Matrix3d& R = oMf.rotation;

    if (J.cols() != model.nv) J.resize(6, model.nv);
    J.setZero();
    // The same expressions as computeJointJacobians then getFrameJacobian, so both give the same bits.
    for (std::size_t d = 0; d < depth; ++d) {
        const auto k = static_cast<std::size_t>(data.supports[d]);
        const SE3& oMk = data.oMi[k];
        const Eigen::Vector3d axis = oMk.rotation * model.jointAxes[k];
        // Held in a local instead of data.J, whose columns must keep the values of the last full
        // computation.
        Vector6d world;
        if (model.jointTypes[k] == JointType::Prismatic) {
            world.head<3>() = axis;
            world.tail<3>().setZero();
        } else if (model.jointTypes[k] == JointType::Fixed) {
            world.setZero();
        } else {
            world.head<3>() = oMk.translation.cross(axis);
            world.tail<3>() = axis;
        }
        frameColumn(world, R, p, rf, J.col(model.idx_vs[k]));
    }
}

Matrix6xd computeFrameJacobian(const Model& model, Data& data, const Eigen::VectorXd& q, int frame_id,
                               ReferenceFrame rf) {
    Matrix6xd J(6, model.nv);
    computeFrameJacobian(model, data, q, frame_id, rf, J);
    return J;
}

Eigen::VectorXd integrate(const Model& model, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
    checkConfigurationSize(model, q, "configuration");
    if (v.size() != model.nv) {
        throw InvalidArgumentError("velocity has " + std::to_string(v.size()) + " entries, the model has nv = " +
                                   std::to_string(model.nv));
    }
    // Adding the two needs nq == nv. The sum is neither clamped to the position limits nor
    // wrapped.
    return q + v;
}

Model buildReducedModel(const Model& model, const std::vector<int>& joints_to_lock,
                        const Eigen::VectorXd& reference_configuration) {
    // Collects the bad ids so that one error names them all, each once. Locking {0, 7, 7} in a
    // model with njoints = 4 reports ids 0, 7 and the range 1 to 3.
    std::vector<std::string> bad;
    std::vector<bool> locked(static_cast<std::size_t>(model.njoints), false);
    for (const int id : joints_to_lock) {
        if (id <= 0 || id >= model.njoints) {
            const std::string text = std::to_string(id);
            if (std::find(bad.begin(), bad.end(), text) == bad.end()) bad.push_back(text);
        } else {
            locked[static_cast<std::size_t>(id)] = true;
        }
    }
    if (!bad.empty()) {
        std::string list;
        for (const auto& b : bad) list += (list.empty() ? "" : ", ") + b;
        throw InvalidArgumentError("cannot lock joint id" + std::string(bad.size() > 1 ? "s " : " ") + list +
                                   ": ids of lockable joints run from 1 to " + std::to_string(model.njoints - 1) +
                                   " (0 is \"universe\")");
    }
    checkConfigurationSize(model, reference_configuration, "reference configuration");
    // A locked joint's value becomes part of the reduced model's constant placements, where a NaN
    // would spoil every frame and geometry below it for the model's whole life.
    for (int id = 1; id < model.njoints; ++id) {
        const double value = reference_configuration(model.idx_qs[static_cast<std::size_t>(id)]);
        // Kept joints may hold non-finite reference values, because only the relative placements
        // of locked joints are read from the scratch data below.
        if (locked[static_cast<std::size_t>(id)] && !std::isfinite(value))
            throw InvalidArgumentError("reference configuration value of locked joint " +
                                       model.names[static_cast<std::size_t>(id)] + " is not finite: " +
                                       (std::isnan(value) ? std::string("nan") : std::string(value > 0 ? "inf" : "-inf")));
    }

    // For every joint of the full model: the joint of the reduced model that carries it, and the
    // placement of its (moved) frame in that joint's frame.
    std::vector<int> carrier(static_cast<std::size_t>(model.njoints), 0);
    // The defaults already fit the universe: carried by joint 0 with an identity offset. Kept
    // joints also retain the identity here.
    std::vector<SE3> in_carrier(static_cast<std::size_t>(model.njoints), SE3::Identity());
    std::vector<int> new_id(static_cast<std::size_t>(model.njoints), 0);

    // A default model already has the universe at index 0 of its joint vectors, so each push_back
    // below lands at the new joint's id.
    Model reduced;
    reduced.name = model.name;
    std::vector<int> kept_q;
    Data scratch(model);
    forwardKinematics(model, scratch, reference_configuration);

    // Ascending order matters: a parent has the lower id, so its carrier and offset are final when
    // a child reads them. In a chain 1-2-3 with joint 2 locked, joint 2 is carried by 1 with
    // offset liMi[2]; joint 3 becomes joint 2 with parent 1 and placement liMi[2] *
    // jointPlacements[3].
    for (int i = 1; i < model.njoints; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const std::size_t parent = static_cast<std::size_t>(model.parents[k]);
        if (locked[k]) {
            carrier[k] = carrier[parent];
            in_carrier[k] = in_carrier[parent] * scratch.liMi[k];
            continue;
        }
        const int id = reduced.njoints++;
        new_id[k] = id;
        carrier[k] = id;
        reduced.names.push_back(model.names[k]);
        reduced.parents.push_back(carrier[parent]);
        reduced.jointTypes.push_back(model.jointTypes[k]);
        reduced.jointAxes.push_back(model.jointAxes[k]);
        reduced.jointPlacements.push_back(in_carrier[parent] * model.jointPlacements[k]);
        reduced.idx_qs.push_back(id - 1);
        reduced.idx_vs.push_back(id - 1);
        // Maps a reduced coordinate to its full-model index; in the chain above kept_q is {0, 2}.
        kept_q.push_back(model.idx_qs[k]);
    }
    reduced.nq = reduced.nv = reduced.njoints - 1;

    // Limits of both positions and velocities are picked by configuration index, which works
    // because the two index sets coincide.
    auto pick = [&](const Eigen::VectorXd& full) {
        if (full.size() != model.nq) return Eigen::VectorXd();  // a model built without limits
        Eigen::VectorXd out(reduced.nq);
        for (int j = 0; j < reduced.nq; ++j) out(j) = full(kept_q[static_cast<std::size_t>(j)]);
        return out;
    };
    reduced.lowerPositionLimit = pick(model.lowerPositionLimit);
    reduced.upperPositionLimit = pick(model.upperPositionLimit);
    reduced.velocityLimit = pick(model.velocityLimit);
    reduced.effortLimit = pick(model.effortLimit);

    // Frames keep their order and ids; those on frozen joints move to the carrying joint.
    reduced.frames = model.frames;
    for (Frame& frame : reduced.frames) {
        // The full-model joint id must be read before parentJoint is overwritten below, as locked,
        // names, in_carrier and carrier are all indexed by it.
        const std::size_t j = static_cast<std::size_t>(frame.parentJoint);
        if (frame.type == FrameType::Joint && locked[j] && frame.name == model.names[j]) {
            frame.type = FrameType::FixedJoint;
        }
        // For a frame on a kept joint the offset is the identity, so only its joint id changes.
        // parentFrame needs no update because frame indices stay the same.
        frame.placement = in_carrier[j] * frame.placement;
        frame.parentJoint = carrier[j];
    }
    return reduced;
}

void checkConfigurationSize(const Model& model, Eigen::Index size) {
    if (size != model.nq)
        throw InvalidArgumentError("configuration has " + std::to_string(size) + " entries, the model has nq = " +
                                   std::to_string(model.nq));
}

}  // namespace tarvelkin::kinematics
