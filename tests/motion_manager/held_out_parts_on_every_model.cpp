// Held-out re-checks of the body-part components on every robot model, with seeds no other test
// uses: joints set and read by part against the manager's joint map, and the arms' relative and
// absolute end-effector moves and the torso moves re-checked by forward kinematics.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

// Draws small random joint values and Cartesian moves, applies them through the part components of
// a manager, and measures the outcome on the manager itself. The joint test compares the whole
// joint map before and after a part is set, so a change to a foreign joint shows as well as a
// missing one. The two move tests take a frame's pose, command a move, take the pose again and
// compare within the arrival tolerances. Steps on one manager build on each other, so each
// expectation starts from a pose read just before its move. Every test seeds its own generator
// from kSeed, which keeps the draws of one independent of the others.
constexpr std::uint64_t kSeed = 10105101;

std::vector<std::string> robot_types() {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    // The two rc models join only where is_internal_version() is true; elsewhere the loops over
    // this list run once, for quilo-1.
    if (is_internal_version()) types.insert(types.end(), {"quilo-rc1", "quilo-rc2"});
    return types;
}

// The angle is that of the relative rotation from a to b. It carries no sign, so the order of the
// arguments does not matter: frames 0.1 rad apart give 0.1 either way.
double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) { return Eigen::AngleAxisd(a.transpose() * b).angle(); }

// No configuration is passed, so the pose is that of the manager's current joints. Calling this
// before and after a move therefore measures the move.
SE3 pose_of(MotionManager& manager, const std::string& frame) { return manager.fk({frame}, std::nullopt, false).at(frame); }

// A part's joint names, its setter by values and its reader, on one manager.
struct Part {
    std::string label;
    std::function<std::vector<std::string>(MotionManager&)> names;
    std::function<void(MotionManager&, const Eigen::VectorXd&)> set;
    std::function<void(MotionManager&, const JointMap&)> set_map;
    std::function<Eigen::VectorXd(MotionManager&)> get;
};

template <typename Accessor>
Part part(std::string label, Accessor accessor) {
    // Each function calls the accessor afresh on the manager it is given, so a Part holds no
    // component and no manager between calls.
    return Part{std::move(label), [accessor](MotionManager& m) { return accessor(m).joint_names; },
                [accessor](MotionManager& m, const Eigen::VectorXd& v) { accessor(m).set_joint_pos(v); },
                [accessor](MotionManager& m, const JointMap& j) { accessor(m).set_joint_pos(j); },
                [accessor](MotionManager& m) { return Eigen::VectorXd(accessor(m).get_joint_pos()); }};
}

std::vector<Part> parts() {
    return {part("head", [](MotionManager& m) { return m.head(); }),
            part("left hand", [](MotionManager& m) { return m.left_hand(); }),
            part("right hand", [](MotionManager& m) { return m.right_hand(); }),
            part("left arm", [](MotionManager& m) { return m.left_arm(); }),
            part("right arm", [](MotionManager& m) { return m.right_arm(); }),
            part("torso", [](MotionManager& m) { return m.torso(); })};
}

TEST(HeldOutParts, EveryPartSetsAndReadsItsOwnJointsOnEveryModelWithNothingLocked) {
    std::mt19937_64 rng(kSeed);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        MotionManagerOptions options = test_support::robot_only_options();
        options.robot_type = robot_type;
        // An empty list differs from an unset option: unset keeps the default locking, while empty
        // locks nothing and leaves the joints of all six parts settable.
        options.joint_regions_to_lock = std::vector<std::string>{};
        MotionManager manager(options);
        ASSERT_TRUE(manager.locked_joints_dict && manager.locked_joints_dict->empty());
        const auto limits = get_joint_position_limits(*manager.pin_robot);
        for (const Part& p : parts()) {
            SCOPED_TRACE(p.label);
            const std::vector<std::string> names = p.names(manager);
            Eigen::VectorXd values(static_cast<Eigen::Index>(names.size()));
            for (std::size_t i = 0; i < names.size(); ++i) {
                // This must stop the test, because the lookup of the limits on the next line needs
                // the name to be present.
                ASSERT_TRUE(limits.contains(names[i])) << names[i] << " is no joint of the model";
                const auto [lower, upper] = limits.at(names[i]);
                values(static_cast<Eigen::Index>(i)) = std::uniform_real_distribution<double>(lower, upper)(rng);
            }
            // Taken again for each part, since the manager keeps what the parts before it set.
            // Joints outside the current part must still hold exactly these values.
            const JointMap before = manager.get_joint_pos_dict();
            p.set(manager, values);
            const JointMap after = manager.get_joint_pos_dict();
            ASSERT_EQ(after.keys(), before.keys());
            for (const auto& [name, value] : after) {
                const auto it = std::find(names.begin(), names.end(), name);
                // Names and values share one order, so a joint's position in names is its index in
                // values: the third name is checked against values(2).
                const double expected = it == names.end() ? before.at(name) : values(it - names.begin());
                EXPECT_EQ(value, expected) << name;
            }
            EXPECT_EQ(p.get(manager), values);
            // The configuration vector agrees with the joint map at every joint's index.
            const Eigen::VectorXd q = manager.get_joint_pos();
            for (const auto& [name, index] : *manager._joint_name_to_q_idx_dict) EXPECT_EQ(q(index), after.at(name)) << name;

            // By name: only this part's joints are taken from a map that names others too.
            JointMap by_name;
            // Every joint is raised, foreign ones included, so a setter that took too much would
            // be caught. A draw within 0.01 of its upper limit ends above it, and the check below
            // still expects the raised value unclamped.
            for (const auto& [name, value] : after) by_name.insert_or_assign(name, value + 0.01);
            p.set_map(manager, by_name);
            for (const auto& [name, value] : manager.get_joint_pos_dict()) {
                const bool own = std::find(names.begin(), names.end(), name) != names.end();
                EXPECT_EQ(value, own ? after.at(name) + 0.01 : after.at(name)) << name;
            }
        }
    }
}

// Bent elbows and the arms a little out, on any model.
MotionManagerOptions bent_arm_options(const std::string& robot_type) {
    MotionManagerOptions options = test_support::interpolation_options(/*bent_arms=*/true);
    // The helper fills in quilo-1, so the type has to be set after it.
    options.robot_type = robot_type;
    return options;
}

TEST(HeldOutParts, ArmMovesArriveByForwardKinematicsOnEveryModel) {
    std::mt19937_64 rng(kSeed + 1);
    // At most 3 cm and 0.12 rad (about 7 degrees) per axis, so the longest shift is 0.03 times the
    // root of 3, about 5.2 cm.
    std::uniform_real_distribution<double> shift(-0.03, 0.03), turn(-0.12, 0.12);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        MotionManager manager(bent_arm_options(robot_type));
        // Both sides use the same manager, so the right arm starts from the configuration the left
        // arm's moves ended in.
        for (const std::string side : {"left", "right"}) {
            SCOPED_TRACE(side);
            const std::string frame = side == "left" ? "L_ee" : "R_ee";
            const std::string other = side == "left" ? "R_ee" : "L_ee";
            auto move_xyz = [&](const Eigen::Vector3d& d) {
                return side == "left" ? manager.left_arm().move_ee_xyz(d) : manager.right_arm().move_ee_xyz(d);
            };
            auto move_rpy = [&](const Eigen::Vector3d& d) {
                return side == "left" ? manager.left_arm().move_ee_rpy(d) : manager.right_arm().move_ee_rpy(d);
            };

            const Eigen::Vector3d dp(shift(rng), shift(rng), shift(rng));
            const SE3 before = pose_of(manager, frame);
            const SE3 other_before = pose_of(manager, other);
            const Eigen::MatrixXd shifted = move_xyz(dp);
            // The move returns one configuration per row. The last row must be exactly what the
            // manager now holds, turned into a column for the comparison.
            EXPECT_EQ(manager.get_joint_pos(), Eigen::VectorXd(shifted.bottomRows(1).transpose()));
            const SE3 after_shift = pose_of(manager, frame);
            // The shift is added without rotating it by the hand's orientation, so dp is read
            // along the base's axes.
            EXPECT_LE((after_shift.translation - (before.translation + dp)).norm(), kArrivalPositionTolerance) << dp.transpose();
            EXPECT_LE(angle_between(after_shift.rotation, before.rotation), kArrivalRotationTolerance);
            EXPECT_LE((pose_of(manager, other).translation - other_before.translation).norm(), 0.01) << "the other hand";

            const Eigen::Vector3d drpy(turn(rng), turn(rng), turn(rng));
            move_rpy(drpy);
            const SE3 turned = pose_of(manager, frame);
            // About axes parallel to the base's, through the frame's origin.
            const Eigen::Matrix3d expected = kinematics::rpyToMatrix(drpy.x(), drpy.y(), drpy.z()) * after_shift.rotation;
            EXPECT_LE(angle_between(turned.rotation, expected), kArrivalRotationTolerance) << drpy.transpose();
            EXPECT_LE((turned.translation - after_shift.translation).norm(), kArrivalPositionTolerance);

            // Absolute, the rotation as a quaternion [w, x, y, z]: a nearby pose with a drawn turn.
            const Eigen::Quaterniond q(Eigen::AngleAxisd(turn(rng), Eigen::Vector3d::UnitZ()) * Eigen::Quaterniond(turned.rotation));
            const Eigen::Vector3d goal = turned.translation + Eigen::Vector3d(shift(rng), shift(rng), shift(rng));
            // The components are written out one by one because Eigen stores a quaternion's
            // coefficients as x, y, z, w, while w comes first here.
            const auto rows = side == "left" ? manager.left_arm().set_ee_pose(NDArray(goal), NDArray{q.w(), q.x(), q.y(), q.z()})
                                             : manager.right_arm().set_ee_pose(NDArray(goal), NDArray{q.w(), q.x(), q.y(), q.z()});
            const SE3 placed = pose_of(manager, frame);
            EXPECT_LE((placed.translation - goal).norm(), kArrivalPositionTolerance);
            EXPECT_LE(angle_between(placed.rotation, q.toRotationMatrix()), kArrivalRotationTolerance);
            // An empty result would make rows.back() below undefined, so the test stops here.
            ASSERT_FALSE(rows.empty());
            const JointMap current = manager.get_joint_pos_dict();
            const auto& order = body_parts::arm_joint_order();
            for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(rows.back()[i], current.at(order[i])) << order[i];
            // Makes both hands targets again before the next side begins, whatever the moves above
            // left in this field.
            manager.target_frames = {"L_ee", "R_ee"};
        }
    }
}

TEST(HeldOutParts, TorsoShiftsAndPitchesArriveByForwardKinematicsOnEveryModel) {
    std::mt19937_64 rng(kSeed + 2);
    std::uniform_real_distribution<double> shift(-0.015, 0.015), pitch(-0.08, 0.08);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        MotionManagerOptions options = test_support::local_only_options();
        options.robot_type = robot_type;
        // With the base and the head locked, the motion measured at head_l1 cannot come from
        // either of them.
        options.joint_regions_to_lock = std::vector<std::string>{"HEAD", "LEFT_HAND", "RIGHT_HAND", "BASE"};
        MotionManager manager(options);
        auto torso = manager.torso();
        // The second round starts from the posture the first one left, so the moves are also tried
        // away from the initial configuration.
        for (int move = 0; move < 2; ++move) {
            const double dx = shift(rng), dz = shift(rng);
            const SE3 before = pose_of(manager, "head_l1");
            torso.move_ee_xz(std::vector<double>{dx, dz});
            const SE3 shifted = pose_of(manager, "head_l1");
            // The two values go to x and z, and y must stay: dx = 0.01 and dz = -0.005 expect a
            // change of (0.01, 0, -0.005). Sideways drift counts towards the error.
            EXPECT_LE((shifted.translation - (before.translation + Eigen::Vector3d(dx, 0.0, dz))).norm(), kArrivalPositionTolerance)
                << dx << " " << dz;
            EXPECT_LE(angle_between(shifted.rotation, before.rotation), kArrivalRotationTolerance);

            const double p = pitch(rng);
            torso.move_ee_pitch(p);
            const SE3 pitched = pose_of(manager, "head_l1");
            // About the frame's own y axis, in place.
            EXPECT_LE(angle_between(pitched.rotation, shifted.rotation * kinematics::rpyToMatrix(0.0, p, 0.0)), kArrivalRotationTolerance)
                << p;
            EXPECT_LE((pitched.translation - shifted.translation).norm(), kArrivalPositionTolerance) << p;
        }
    }
}

}  // namespace
}  // namespace tarvelkin
