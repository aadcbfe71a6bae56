// The constant kinematic model: a tree of one-coordinate joints (revolute, continuous, prismatic)
// under the fixed world joint "universe", with frames for every link and joint.
//
// Joint id k (k >= 1) has configuration index k - 1 and velocity index k - 1 (nq == nv ==
// njoints - 1), and joints are numbered so that a parent's id is below its children's.
// Algorithms take the model by const reference and write only into a DataTpl.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::kinematics {

enum class JointType {
    Fixed,       // only the universe joint
    Revolute,    // bounded rotation about `axis`
    Continuous,  // unbounded rotation about `axis` (limits -inf / +inf)
    Prismatic,   // translation along `axis`
};

enum class FrameType {
    Body,        // a link
    Joint,       // a moving joint
    FixedJoint,  // a fixed joint (including joints frozen by a reduction)
};

struct Frame {
    std::string name;
    int parentJoint = 0;   // the joint that moves it
    int parentFrame = 0;   // the frame it hangs from (the body or joint frame before it in the tree)
    SE3 placement;         // relative to the parent joint's frame
    FrameType type = FrameType::Body;
};

namespace detail {

// A stamp no other model state shares: a model takes a new one when it is made and whenever it is
// assigned (copied or moved into), so data planned for the model that lived in a variable before
// can tell that another one lives there now.
class ModelRevision {
public:
    ModelRevision() noexcept : value_(next()) {}
    ModelRevision(const ModelRevision&) noexcept : value_(next()) {}
    ModelRevision& operator=(const ModelRevision&) noexcept {
        value_ = next();
        return *this;
    }
    std::uint64_t value() const noexcept { return value_; }

private:
    static std::uint64_t next() noexcept;  // never 0
    std::uint64_t value_;
};

}  // namespace detail

struct Model {
    std::string name;
    int njoints = 1;  // including "universe"
    int nq = 0;
    int nv = 0;
    std::vector<std::string> names{"universe"};
    std::vector<int> parents{0};
    std::vector<JointType> jointTypes{JointType::Fixed};
    std::vector<Eigen::Vector3d> jointAxes{Eigen::Vector3d::Zero()};  // unit axis in the joint frame
    std::vector<SE3> jointPlacements{SE3::Identity()};                // joint frame in parent joint frame
    std::vector<int> idx_qs{0};
    std::vector<int> idx_vs{0};
    Eigen::VectorXd lowerPositionLimit;
    Eigen::VectorXd upperPositionLimit;
    Eigen::VectorXd velocityLimit;
    Eigen::VectorXd effortLimit;
    std::vector<Frame> frames;
    // Renewed by every construction and assignment; edits of single fields keep it.
    detail::ModelRevision revision;

    // Id of the joint of this name, or njoints when there is none.
    int getJointId(const std::string& joint_name) const;
    bool existJointName(const std::string& joint_name) const;
    // Id of the first frame of this name (of the given type when one is given), or nframes() when none.
    int getFrameId(const std::string& frame_name, std::optional<FrameType> type = std::nullopt) const;
    bool existFrame(const std::string& frame_name, std::optional<FrameType> type = std::nullopt) const;
    int nframes() const { return static_cast<int>(frames.size()); }
};

namespace detail {

// What the kinematics derive once from a model's constant joints and frames, so that each call
// does only the arithmetic its joint kinds need.
enum class JointMotion : std::uint8_t { Fixed, Prismatic, RevoluteX, RevoluteY, RevoluteZ, RevoluteGeneral };
enum class FrameMotion : std::uint8_t {
    CopyJoint,  // identity placement: the frame is its joint's frame
    CopyFrame,  // same joint and placement as the earlier frame `source`
    Translate,  // placement without rotation
    General,
};

struct JointStep {
    JointMotion motion = JointMotion::Fixed;
    bool negated = false;            // axis along -x, -y or -z
    bool identityRotation = false;   // the joint placement has no rotation
    // General revolute joints: placement rotation * R(axis, q) = C0 + cos(q) C1 + sin(q) C2.
    Eigen::Matrix3d C0, C1, C2;
};

struct FrameStep {
    FrameMotion motion = FrameMotion::General;
    int source = 0;
};

struct KinematicsPlan {
    std::uint64_t revision = 0;  // of the model it was derived from; 0 before any
    std::vector<JointStep> joints;
    std::vector<FrameStep> frames;
};

KinematicsPlan makeKinematicsPlan(const Model& model);

}  // namespace detail

// Scratch space of the algorithms; one per model and thread. Data handed another model, also one
// assigned into the variable of the model it was made for, re-derives its plan first (the plan is
// keyed on the model's revision, not its address); a model's fields must not be edited one by one
// while data planned for it is in use.
template <typename Scalar>
struct DataTpl {
    using SE3S = SE3Tpl<Scalar>;
    std::vector<SE3S> liMi;  // joint placement relative to its parent joint (at the last q)
    std::vector<SE3S> oMi;   // joint placement in the world
    std::vector<SE3S> oMf;   // frame placement in the world
    Matrix6xd J;             // joint Jacobians in the world frame (double only), 6 x nv
    detail::KinematicsPlan plan;
    std::vector<int> supports;  // scratch: the joints that move one frame

    DataTpl() = default;
    explicit DataTpl(const Model& model)
        : liMi(static_cast<std::size_t>(model.njoints)),
          oMi(static_cast<std::size_t>(model.njoints)),
          oMf(static_cast<std::size_t>(model.nframes())),
          J(Matrix6xd::Zero(6, model.nv)),
          plan(detail::makeKinematicsPlan(model)),
          supports(static_cast<std::size_t>(model.njoints)) {}
};

using Data = DataTpl<double>;

enum class ReferenceFrame {
    LOCAL,                // twist expressed in the frame itself
    WORLD,                // twist of the world-aligned frame at the world origin
    LOCAL_WORLD_ALIGNED,  // at the frame's origin, axes of the world
};

// InvalidArgumentError unless a configuration of `size` entries fits the model (nq entries).
void checkConfigurationSize(const Model& model, Eigen::Index size);

// Zero for each coordinate, clamped into the limits where 0 lies outside them.
Eigen::VectorXd neutral(const Model& model);

// Joint placements for q (nq entries). Templated on the scalar, which is taken from `data` (so q may
// be any Eigen expression); instantiated for double, forward_kinematics.hxx holds the bodies.
template <typename Scalar>
void forwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q);
// Frame placements from the joint placements of the last forwardKinematics.
template <typename Scalar>
void updateFramePlacements(const Model& model, DataTpl<Scalar>& data);
template <typename Scalar>
const SE3Tpl<Scalar>& updateFramePlacement(const Model& model, DataTpl<Scalar>& data, int frame_id);
// Both of the above.
template <typename Scalar>
void framesForwardKinematics(const Model& model, DataTpl<Scalar>& data, const std::type_identity_t<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>& q);

// Joint placements and the world-frame joint Jacobians for q.
void computeJointJacobians(const Model& model, Data& data, const Eigen::VectorXd& q);
// Frame Jacobian from the data of the last computeJointJacobians (the frame placement is derived
// from the joint placements, so no frame update is needed). J is resized to 6 x nv when needed.
void getFrameJacobian(const Model& model, const Data& data, int frame_id, ReferenceFrame rf, Matrix6xd& J);
// The frame Jacobian at q, written into J (resized to 6 x nv when needed, so a J of the right size
// is never reallocated). Only the joints that move the frame are computed: their placements and the
// frame's placement in `data` are updated, the other joints' placements and data.J are left as
// they were. Gives the same numbers as computeJointJacobians followed by getFrameJacobian.
void computeFrameJacobian(const Model& model, Data& data, const Eigen::VectorXd& q, int frame_id, ReferenceFrame rf,
                          Matrix6xd& J);
// The same, returning a new 6 x nv matrix.
Matrix6xd computeFrameJacobian(const Model& model, Data& data, const Eigen::VectorXd& q, int frame_id,
                               ReferenceFrame rf = ReferenceFrame::LOCAL);

// q + v * 1 for one-coordinate joints.
Eigen::VectorXd integrate(const Model& model, const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// The model with the given joints frozen at `reference_configuration` (nq entries). The locked
// joints' frames stay, as FixedJoint frames with their names. Throws InvalidArgumentError naming an
// unknown or out-of-range id; duplicates are locked once. Never locks "universe" (id 0 is an error).
// The remaining joints keep their tree order and limits. Frames keep their order, so every frame id
// of the full model names the same frame in the reduced one; a frame on a frozen joint is re-hung on
// the joint that now carries it, with its placement composed through the frozen joints.
Model buildReducedModel(const Model& model, const std::vector<int>& joints_to_lock,
                        const Eigen::VectorXd& reference_configuration);

}  // namespace tarvelkin::kinematics
