/*
 * Checks forward kinematics, configuration helpers, frame Jacobians and model reduction on a
 * planar arm and a branching tree loaded from URDF files. Expected values come from a second
 * route: closed formulas, Eigen transforms multiplied by hand, finite differences, a wrapped
 * scalar type, or the full model when a reduced one is tested. A Data object is built from one
 * model and serves as its workspace: a kinematics or Jacobian call fills it for a configuration,
 * and the frame queries that take no configuration read what that call left there. Joint 0 is the
 * fixed world joint, so configuration entries, limits and Jacobian columns of joint j sit at j - 1
 * in these models.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "kinematics_test_util.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/forward_kinematics.hxx"
#include "tarvelkin/kinematics/model.hpp"

namespace kin = tarvelkin::kinematics;
using kin_test::loadModel;
using std::numbers::pi;

// A scalar that only wraps a double: forward kinematics instantiated with it must follow the
// same arithmetic as with double, which is what an automatic-differentiation scalar relies on.
namespace wrapped {
// A double converts to this type implicitly, but nothing converts back. Templated code that stored
// an intermediate result in a plain double would therefore fail to compile instead of silently
// losing derivatives with a differentiating scalar.
struct Real {
    double v = 0.0;
    Real() = default;
    Real(double x) : v(x) {}  // NOLINT: implicit like a number
    Real operator-() const { return Real(-v); }
    Real& operator+=(const Real& o) { v += o.v; return *this; }
    Real& operator-=(const Real& o) { v -= o.v; return *this; }
    Real& operator*=(const Real& o) { v *= o.v; return *this; }
    Real& operator/=(const Real& o) { v /= o.v; return *this; }
    // The left operand is taken by value and updated with the compound operator, so each operation
    // has one definition. As these are non-template friends, a literal converts on either side, as
    // in 2.0 * x.
    friend Real operator+(Real a, const Real& b) { return a += b; }
    friend Real operator-(Real a, const Real& b) { return a -= b; }
    friend Real operator*(Real a, const Real& b) { return a *= b; }
    friend Real operator/(Real a, const Real& b) { return a /= b; }
    friend bool operator==(const Real& a, const Real& b) { return a.v == b.v; }
    // Equality and less-than are the only comparisons defined, so templated code that compares two
    // scalars with > or <= would not compile for this type.
    friend bool operator<(const Real& a, const Real& b) { return a.v < b.v; }
};
// These live beside the type so that an unqualified sin(x) in a template finds them by
// argument-dependent lookup. A call written as std::sin would not accept the wrapped type.
inline Real sin(const Real& x) { return Real(std::sin(x.v)); }
inline Real cos(const Real& x) { return Real(std::cos(x.v)); }
}  // namespace wrapped

namespace Eigen {
// Eigen needs these traits before a matrix of the wrapped type is first instantiated. Precision
// queries are inherited from double, while the three type aliases must be replaced, because the
// inherited ones would still name double.
template <>
struct NumTraits<wrapped::Real> : NumTraits<double> {
    using Real = wrapped::Real;
    using NonInteger = wrapped::Real;
    using Nested = wrapped::Real;
    // RequireInitialization makes Eigen run the constructor of each element, so the entries of a
    // new matrix begin at 0.0 and not as raw memory.
    enum { IsComplex = 0, IsInteger = 0, IsSigned = 1, RequireInitialization = 1, ReadCost = 1, AddCost = 3, MulCost = 3 };
};
}  // namespace Eigen

namespace {

Eigen::Isometry3d translation(double x, double y, double z) {
    return Eigen::Isometry3d(Eigen::Translation3d(x, y, z));
}
// The axis is normalized here because AngleAxis expects a unit vector, which lets callers pass an
// axis such as (0, 1, 1) as it would stand in a model file.
Eigen::Isometry3d rotation(double angle, const Eigen::Vector3d& axis) {
    return Eigen::Isometry3d(Eigen::AngleAxisd(angle, axis.normalized()));
}
// Roll about x is applied first, then pitch about y, then yaw about z, all about fixed axes; that
// is why the factors stand in the reverse order.
Eigen::Isometry3d rpy(double r, double p, double y) {
    return rotation(y, Eigen::Vector3d::UnitZ()) * rotation(p, Eigen::Vector3d::UnitY()) *
           rotation(r, Eigen::Vector3d::UnitX());
}

void expectPose(const kin::SE3& actual, const Eigen::Isometry3d& expected, const std::string& what) {
    // isApprox is relative to the size of its operands, which suits rotations. Translations are
    // compared by absolute distance, since some expected ones are zero, such as that of the
    // universe frame, and a relative test would then accept only an exact match.
    EXPECT_TRUE(actual.rotation.isApprox(expected.rotation(), 1e-12)) << what;
    EXPECT_LT((actual.translation - expected.translation()).norm(), 1e-12) << what;
}

// A name that is not found comes back as nframes(), one past the last valid id, so the check
// catches a misspelled frame and reports its name.
int frameId(const kin::Model& model, const std::string& name) {
    const int id = model.getFrameId(name);
    EXPECT_LT(id, model.nframes()) << name;
    return id;
}

}  // namespace

TEST(ForwardKinematics, PlanarArmMatchesHandComputedPoses) {
    const kin::Model model = loadModel("planar_arm.urdf");
    kin::Data data(model);
    const std::vector<std::pair<double, double>> cases = {{0, 0}, {pi / 2, 0}, {0.3, -1.2}, {-2.9, 2.4}, {1.0, 1.0}};
    for (const auto& [q1, q2] : cases) {
        Eigen::VectorXd q(2);
        q << q1, q2;
        kin::framesForwardKinematics(model, data, q);
        const std::string label = "q = " + std::to_string(q1) + ", " + std::to_string(q2);
        const kin::SE3& ee = data.oMf[static_cast<std::size_t>(frameId(model, "ee"))];
        // The links are 0.5 and 0.4 long and the arm moves in the plane z = 0.1. With q = (pi/2,
        // 0) both links point along y and the end effector is at (0, 0.9, 0.1).
        EXPECT_LT((ee.translation - Eigen::Vector3d(0.5 * std::cos(q1) + 0.4 * std::cos(q1 + q2),
                                                    0.5 * std::sin(q1) + 0.4 * std::sin(q1 + q2), 0.1))
                      .norm(),
                  1e-14)
            << label;
        // Both joints turn about z, so their angles simply add up in the end effector's
        // orientation.
        EXPECT_TRUE(ee.rotation.isApprox(Eigen::AngleAxisd(q1 + q2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 1e-14))
            << label;
        const kin::SE3& elbow = data.oMi[static_cast<std::size_t>(model.getJointId("joint2"))];
        // The second joint's origin depends on q1 alone: its own angle turns the frame about that
        // origin without moving it.
        EXPECT_LT((elbow.translation - Eigen::Vector3d(0.5 * std::cos(q1), 0.5 * std::sin(q1), 0.1)).norm(), 1e-14);
        // A single frame update agrees with the full one.
        kin::Data other(model);
        // This call fills the joint placements only as far as a later frame update needs them, so
        // it has to come before updateFramePlacement, which takes no configuration and reads them
        // from the data.
        kin::forwardKinematics(model, other, q);
        EXPECT_TRUE(kin::updateFramePlacement(model, other, frameId(model, "ee")).isApprox(ee, 1e-15));
    }
}

TEST(ForwardKinematics, BranchingTreeMatchesHandComputedPoses) {
    const kin::Model model = loadModel("branching_tree.urdf");
    kin::Data data(model);
    std::mt19937 rng(21);
    for (int trial = 0; trial < 10; ++trial) {
        const Eigen::VectorXd q = kin_test::randomConfiguration(model, rng);  // z_torso, camera_tilt, a_left_spin, right_slide
        kin::framesForwardKinematics(model, data, q);
        // The joint's fixed origin comes first, a shift of 0.2 and a turn of 0.3, and then its
        // motion. Both turns are about z, so the torso's total angle is 0.3 + q(0).
        const Eigen::Isometry3d torso =
            translation(0, 0, 0.2) * rotation(0.3, Eigen::Vector3d::UnitZ()) * rotation(q(0), Eigen::Vector3d::UnitZ());
        const Eigen::Isometry3d plate = torso * translation(0.1, 0, 0.5) * rpy(0.2, -0.1, 0.4);
        const Eigen::Isometry3d camera = plate * translation(0.05, 0.02, 0) * rotation(0.3, Eigen::Vector3d::UnitY()) *
                                         rotation(q(1), Eigen::Vector3d(0, 1, 1));
        const Eigen::Isometry3d left =
            torso * translation(0, 0.2, 0.4) * rotation(pi / 2, Eigen::Vector3d::UnitX()) * rotation(q(2), Eigen::Vector3d::UnitX());
        // The slider moves along negative z. With q(3) = 0.1 it sits at height 0.3 in the torso
        // frame, down from the 0.4 of its origin.
        const Eigen::Isometry3d right = torso * translation(0, -0.2, 0.4) * translation(0, 0, -q(3));
        const auto at = [&](const std::string& name) { return data.oMf[static_cast<std::size_t>(frameId(model, name))]; };
        expectPose(at("universe"), Eigen::Isometry3d::Identity(), "universe");
        expectPose(at("base"), Eigen::Isometry3d::Identity(), "base");
        expectPose(at("torso"), torso, "torso");
        expectPose(at("b_sensor_mount"), plate, "b_sensor_mount");
        expectPose(at("sensor_plate"), plate, "sensor_plate");
        expectPose(at("camera_tilt"), camera, "camera_tilt");
        expectPose(at("camera"), camera, "camera");
        expectPose(at("left_arm"), left, "left_arm");
        expectPose(at("right_slider"), right, "right_slider");
        // Each joint relative to its parent joint (the fixed mount merged into the camera's).
        const auto relative = [&](const std::string& name) {
            return data.liMi[static_cast<std::size_t>(model.getJointId(name))];
        };
        expectPose(data.liMi[0], Eigen::Isometry3d::Identity(), "world joint");
        // z_torso hangs directly on the world joint, so its relative placement equals the torso's
        // world placement.
        expectPose(relative("z_torso"), torso, "z_torso relative");
        expectPose(relative("camera_tilt"), torso.inverse() * camera, "camera_tilt relative");
        expectPose(relative("a_left_spin"), torso.inverse() * left, "a_left_spin relative");
        expectPose(relative("right_slide"), torso.inverse() * right, "right_slide relative");
    }
}

TEST(ForwardKinematics, TemplatedPathGivesTheSameNumbersAsDouble) {
    const kin::Model model = loadModel("branching_tree.urdf");
    std::mt19937 rng(5);
    for (int trial = 0; trial < 5; ++trial) {
        const Eigen::VectorXd q = kin_test::randomConfiguration(model, rng);
        kin::Data data(model);
        kin::framesForwardKinematics(model, data, q);

        // The wrapped workspace is built from the same double model; only the configuration and
        // the computed placements use the wrapped type.
        kin::DataTpl<wrapped::Real> wdata(model);
        const Eigen::Matrix<wrapped::Real, Eigen::Dynamic, 1> wq = q.cast<wrapped::Real>();
        kin::framesForwardKinematics(model, wdata, wq);
        for (std::size_t j = 0; j < data.liMi.size(); ++j) {
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(data.liMi[j].translation(r), wdata.liMi[j].translation(r).v, 1e-15) << "joint " << j;
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(data.liMi[j].rotation(r, c), wdata.liMi[j].rotation(r, c).v, 1e-15);
            }
        }
        for (int f = 0; f < model.nframes(); ++f) {
            const auto& a = data.oMf[static_cast<std::size_t>(f)];
            const auto& b = wdata.oMf[static_cast<std::size_t>(f)];
            for (int r = 0; r < 3; ++r) {
                EXPECT_NEAR(a.translation(r), b.translation(r).v, 1e-15) << model.frames[static_cast<std::size_t>(f)].name;
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.rotation(r, c), b.rotation(r, c).v, 1e-15);
            }
        }
        const int camera = frameId(model, "camera");
        // The single-frame update goes through its own templated function, so it is instantiated
        // and compared here as well, on the z coordinate.
        EXPECT_NEAR(kin::updateFramePlacement(model, wdata, camera).translation(2).v,
                    data.oMf[static_cast<std::size_t>(camera)].translation(2), 1e-15);
    }
}

TEST(ForwardKinematics, RejectsWrongSizes) {
    const kin::Model model = loadModel("planar_arm.urdf");
    kin::Data data(model);
    EXPECT_THROW(kin::forwardKinematics(model, data, Eigen::VectorXd::Zero(3)), tarvelkin::InvalidArgumentError);
    // The configuration has the right length for the planar arm, so the only thing left to reject
    // is the workspace, which was sized for a different model.
    kin::Data foreign(loadModel("branching_tree.urdf"));
    EXPECT_THROW(kin::framesForwardKinematics(model, foreign, Eigen::VectorXd::Zero(2)), tarvelkin::InvalidArgumentError);
    // The frame count is also what a failed name lookup returns, so passing an unchecked lookup
    // result on ends in this error and not in a read past the end.
    EXPECT_THROW(kin::updateFramePlacement(model, data, model.nframes()), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(kin::updateFramePlacement(model, data, -1), tarvelkin::InvalidArgumentError);
}

TEST(Model, LookupsNeutralAndIntegrate) {
    const kin::Model model = loadModel("branching_tree.urdf");
    EXPECT_EQ(model.getJointId("camera_tilt"), 2);
    // A failed lookup returns the count, not a negative number, so callers test for it by
    // comparing with njoints or nframes().
    EXPECT_EQ(model.getJointId("no_such_joint"), model.njoints);
    EXPECT_FALSE(model.existJointName("camera"));  // a link, not a joint
    EXPECT_EQ(model.getFrameId("no_such_frame"), model.nframes());
    EXPECT_TRUE(model.existFrame("camera", kin::FrameType::Body));
    EXPECT_FALSE(model.existFrame("camera", kin::FrameType::Joint));
    EXPECT_EQ(model.frames[static_cast<std::size_t>(model.getFrameId("b_sensor_mount"))].type, kin::FrameType::FixedJoint);

    // 0 everywhere except the slider, whose range starts at 0.05.
    const Eigen::VectorXd q0 = kin::neutral(model);
    EXPECT_EQ(q0, Eigen::Vector4d(0.0, 0.0, 0.0, 0.05));

    const Eigen::Vector4d q(0.1, 0.2, 3.0, 0.1), v(0.5, -0.3, 1.0, 0.25);
    // Integration is plain addition here: the third joint goes from 3.0 to 4.0, past pi, and is
    // not wrapped back. The slider goes from 0.1 to 0.35.
    EXPECT_TRUE(kin::integrate(model, q, v).isApprox(Eigen::Vector4d(0.6, -0.1, 4.0, 0.35), 1e-15));
    EXPECT_THROW(kin::integrate(model, q, Eigen::VectorXd::Zero(3)), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(kin::integrate(model, Eigen::VectorXd::Zero(5), v), tarvelkin::InvalidArgumentError);
}

TEST(FrameJacobian, MatchesFiniteDifferencesInAllReferenceFrames) {
    std::mt19937 rng(31);
    for (const char* file : {"planar_arm.urdf", "branching_tree.urdf"}) {
        const kin::Model model = loadModel(file);
        kin::Data data(model);
        for (int trial = 0; trial < 4; ++trial) {
            const Eigen::VectorXd q = kin_test::randomConfiguration(model, rng);
            // One call per configuration is enough for all the frames and reference frames below,
            // because getFrameJacobian only derives its result from the joint Jacobians and
            // placements stored in the data.
            kin::computeJointJacobians(model, data, q);
            for (int f = 0; f < model.nframes(); ++f) {
                for (const auto rf : {kin::ReferenceFrame::LOCAL, kin::ReferenceFrame::WORLD,
                                      kin::ReferenceFrame::LOCAL_WORLD_ALIGNED}) {
                    kin::Matrix6xd J;
                    kin::getFrameJacobian(model, data, f, rf, J);
                    const kin::Matrix6xd fd = kin_test::finiteDifferenceJacobian(model, f, q, rf);
                    // The distance is absolute because some Jacobians are zero, that of the
                    // universe frame among them. The 1e-7 leaves room for the error of the finite
                    // differences.
                    EXPECT_LT((J - fd).norm(), 1e-7)
                        << file << " frame " << model.frames[static_cast<std::size_t>(f)].name << " rf "
                        << static_cast<int>(rf) << "\n"
                        << J << "\n\n"
                        << fd;
                    // The one-call form has to give exactly the same numbers as the two-step form,
                    // hence equality without a tolerance.
                    EXPECT_TRUE(kin::computeFrameJacobian(model, data, q, f, rf) == J);
                }
            }
        }
    }
}

TEST(FrameJacobian, PlanarArmEndEffectorInClosedForm) {
    const kin::Model model = loadModel("planar_arm.urdf");
    kin::Data data(model);
    const double q1 = 0.7, q2 = -0.4;
    const kin::Matrix6xd J =
        kin::computeFrameJacobian(model, data, Eigen::Vector2d(q1, q2), model.getFrameId("ee"), kin::ReferenceFrame::LOCAL_WORLD_ALIGNED);
    kin::Matrix6xd expected = kin::Matrix6xd::Zero(6, 2);
    // Rows 0 to 2 are linear and 3 to 5 angular velocity, with one column per joint. The first
    // joint swings the whole arm, so both links enter its column; the second swings only the 0.4
    // link. Here q1 + q2 = 0.3.
    expected.col(0) << -0.5 * std::sin(q1) - 0.4 * std::sin(q1 + q2), 0.5 * std::cos(q1) + 0.4 * std::cos(q1 + q2), 0, 0, 0, 1;
    expected.col(1) << -0.4 * std::sin(q1 + q2), 0.4 * std::cos(q1 + q2), 0, 0, 0, 1;
    EXPECT_TRUE(J.isApprox(expected, 1e-14)) << J;
    // The local end-effector frame sees the same speeds along its own axes.
    const kin::Matrix6xd local = kin::computeFrameJacobian(model, data, Eigen::Vector2d(q1, q2), model.getFrameId("ee"));
    // With no reference frame given, the result is in the frame's own axes. Turning the second
    // joint moves the tip at right angles to the last link, so its speed is 0.4 along local y and
    // 0 along local x, whatever the angles are.
    EXPECT_NEAR(local(1, 1), 0.4, 1e-14);
    EXPECT_NEAR(local(0, 1), 0.0, 1e-14);
    EXPECT_THROW(kin::computeFrameJacobian(model, data, Eigen::Vector2d(q1, q2), model.nframes()),
                 tarvelkin::InvalidArgumentError);
}

namespace {

// Full configuration: the reference values at the locked joints, `free` at the others.
Eigen::VectorXd mergeConfiguration(const kin::Model& full, const kin::Model& reduced, const Eigen::VectorXd& reference,
                                   const Eigen::VectorXd& free) {
    // Starting from a copy of the reference leaves the locked joints at their fixed values; the
    // loop then overwrites the rest.
    Eigen::VectorXd q = reference;
    for (int j = 1; j < reduced.njoints; ++j) {
        // Joints are matched by name because ids shift when joints are removed. With z_torso
        // locked, camera_tilt is joint 2 in the full model but joint 1 in the reduced one.
        q(full.idx_qs[static_cast<std::size_t>(full.getJointId(reduced.names[static_cast<std::size_t>(j)]))]) =
            free(reduced.idx_qs[static_cast<std::size_t>(j)]);
    }
    return q;
}

}  // namespace

TEST(ReducedModel, EqualsTheFullModelAtTheMergedConfiguration) {
    const kin::Model full = loadModel("branching_tree.urdf");
    // The sets cover nothing locked, the root joint, an inner choice, ids given out of tree order,
    // a whole branch together with the root, and every joint at once, which leaves only the world
    // joint.
    const std::vector<std::vector<std::string>> lock_sets = {
        {},
        {"z_torso"},
        {"camera_tilt"},
        {"right_slide", "z_torso"},
        {"a_left_spin", "camera_tilt", "z_torso"},
        {"z_torso", "camera_tilt", "a_left_spin", "right_slide"},
    };
    std::mt19937 rng(41);
    for (const auto& names : lock_sets) {
        std::vector<int> ids;
        for (const auto& name : names) ids.push_back(full.getJointId(name));
        // A random reference matters: with zeros, a reduction that ignored the locked values would
        // still pass.
        const Eigen::VectorXd reference = kin_test::randomConfiguration(full, rng);
        const kin::Model reduced = kin::buildReducedModel(full, ids, reference);
        std::string label = "locked:";
        for (const auto& name : names) label += " " + name;

        ASSERT_EQ(reduced.njoints, full.njoints - static_cast<int>(names.size())) << label;
        ASSERT_EQ(reduced.nq, reduced.njoints - 1);
        // No frame is lost in the reduction. The frame of a locked joint stays under its name and
        // changes its type to FixedJoint, as checked further down.
        ASSERT_EQ(reduced.nframes(), full.nframes()) << label;
        for (int j = 1; j < reduced.njoints; ++j) {
            const std::size_t k = static_cast<std::size_t>(j);
            // Parents must come before their children, so that a single pass in index order can
            // compose the placements.
            EXPECT_LT(reduced.parents[k], j);
            const int source = full.getJointId(reduced.names[k]);
            if (j > 1) {
                EXPECT_GT(source, full.getJointId(reduced.names[k - 1])) << "tree order kept";
            }
            EXPECT_EQ(reduced.lowerPositionLimit(j - 1), full.lowerPositionLimit(source - 1));
            EXPECT_EQ(reduced.upperPositionLimit(j - 1), full.upperPositionLimit(source - 1));
            EXPECT_EQ(reduced.velocityLimit(j - 1), full.velocityLimit(source - 1));
            EXPECT_EQ(reduced.effortLimit(j - 1), full.effortLimit(source - 1));
        }
        for (const auto& name : names) {
            const int f = reduced.getFrameId(name);
            ASSERT_LT(f, reduced.nframes());
            EXPECT_EQ(reduced.frames[static_cast<std::size_t>(f)].type, kin::FrameType::FixedJoint) << name;
            EXPECT_FALSE(reduced.existJointName(name));
        }

        kin::Data full_data(full), reduced_data(reduced);
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::VectorXd q_reduced = kin_test::randomConfiguration(reduced, rng);
            const Eigen::VectorXd q_full = mergeConfiguration(full, reduced, reference, q_reduced);
            // The Jacobian call also leaves the joint placements in the data. The frame updates
            // that follow take no configuration and depend on them, so the order matters.
            kin::computeJointJacobians(full, full_data, q_full);
            kin::computeJointJacobians(reduced, reduced_data, q_reduced);
            kin::updateFramePlacements(full, full_data);
            kin::updateFramePlacements(reduced, reduced_data);
            for (const kin::Frame& frame : full.frames) {
                const int fr = reduced.getFrameId(frame.name);
                const int ff = full.getFrameId(frame.name);
                ASSERT_LT(fr, reduced.nframes()) << frame.name;
                EXPECT_TRUE(reduced_data.oMf[static_cast<std::size_t>(fr)].isApprox(full_data.oMf[static_cast<std::size_t>(ff)], 1e-12))
                    << label << ", frame " << frame.name;
                // The reduced Jacobian is the full one without the locked columns.
                kin::Matrix6xd Jf, Jr;
                kin::getFrameJacobian(full, full_data, ff, kin::ReferenceFrame::LOCAL, Jf);
                kin::getFrameJacobian(reduced, reduced_data, fr, kin::ReferenceFrame::LOCAL, Jr);
                for (int j = 1; j < reduced.njoints; ++j) {
                    // Columns are matched through the joint name. With only z_torso locked, column
                    // 0 of the reduced Jacobian is column 1 of the full one.
                    const int source = full.getJointId(reduced.names[static_cast<std::size_t>(j)]);
                    EXPECT_LT((Jr.col(j - 1) - Jf.col(source - 1)).norm(), 1e-12) << label << ", frame " << frame.name;
                }
            }
        }
    }
}

TEST(ReducedModel, DuplicatesAreLockedOnce) {
    const kin::Model full = loadModel("branching_tree.urdf");
    const Eigen::VectorXd reference = kin::neutral(full);
    const kin::Model once = kin::buildReducedModel(full, {2}, reference);
    const kin::Model twice = kin::buildReducedModel(full, {2, 2}, reference);
    EXPECT_EQ(twice.names, once.names);
    EXPECT_EQ(twice.nq, 3);
}

TEST(ReducedModel, RejectsBadIdsAndSizesNamingThem) {
    const kin::Model full = loadModel("branching_tree.urdf");
    const Eigen::VectorXd reference = kin::neutral(full);
    struct Case {
        std::vector<int> ids;
        std::vector<std::string> named;
    };
    // These ids are the world joint, one past the last joint, a negative one, and a mixed list. In
    // the mixed list the valid 1 does not hide the others: both 99 and 0 must appear in the
    // message.
    const std::vector<Case> cases = {{{0}, {"0"}}, {{5}, {"5"}}, {{-1}, {"-1"}}, {{1, 99, 0, 99}, {"99", "0"}}};
    for (const auto& c : cases) {
        try {
            kin::buildReducedModel(full, c.ids, reference);
            ADD_FAILURE() << "no error";
        } catch (const tarvelkin::InvalidArgumentError& e) {
            const std::string message = e.what();
            for (const auto& id : c.named) EXPECT_NE(message.find(id), std::string::npos) << message;
            EXPECT_NE(message.find("1 to 4"), std::string::npos) << message;
        }
    }
    EXPECT_THROW(kin::buildReducedModel(full, {1}, Eigen::VectorXd::Zero(3)), tarvelkin::InvalidArgumentError);
}

// The locked joints' values are folded into the reduced model's constant placements: a value that
// is not finite is named, while a non-finite value of a joint that stays active does not matter.
TEST(ReducedModel, RejectsANonFiniteValueOfALockedJoint) {
    const kin::Model full = loadModel("branching_tree.urdf");
    Eigen::VectorXd reference = kin::neutral(full);
    reference(full.idx_qs[2]) = std::numeric_limits<double>::quiet_NaN();
    try {
        kin::buildReducedModel(full, {2}, reference);
        ADD_FAILURE() << "no error";
    } catch (const tarvelkin::InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "reference configuration value of locked joint " + full.names[2] + " is not finite: nan");
    }
    reference(full.idx_qs[2]) = -std::numeric_limits<double>::infinity();
    EXPECT_THROW(kin::buildReducedModel(full, {2}, reference), tarvelkin::InvalidArgumentError);
    // Joint 2 still has an infinite reference value, but only joint 1 is locked, so the value is
    // not folded in and the reduction succeeds.
    const kin::Model reduced = kin::buildReducedModel(full, {1}, reference);
    EXPECT_EQ(reduced.nq, full.nq - 1);
}
