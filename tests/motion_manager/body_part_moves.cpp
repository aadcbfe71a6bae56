// Frame moves of the arm and torso components on quilo-1, re-checked by forward kinematics.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;
using test_support::message_of;

// Applies roll about x first, then pitch about y, then yaw about z, all about fixed axes.
// Multiplied on the left of a pose's rotation it turns about the base axes; on the right, about
// the frame's own axes. The tests use both forms to tell the two readings apart.
Eigen::Matrix3d rpy_matrix(double roll, double pitch, double yaw) {
    return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// The angle of the rotation that takes a to b, in radians from 0 to pi. It has no sign, so the
// order of the arguments does not matter and a bound on it limits the error both ways.
double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
    return Eigen::AngleAxisd(a.transpose() * b).angle();
}

// No configuration is passed, so the pose is that of the manager's current one. Call it before and
// after a move to measure what the move did.
SE3 pose_of(MotionManager& manager, const std::string& frame) { return manager.fk({frame}, std::nullopt, false).at(frame); }

// A viewer whose plan display fails, as a closed browser connection would.
class FailingPlanViewer : public test_support::RecordingViewer {
public:
    // Only the plan display throws; the other viewer calls are still recorded by the base class.
    void update_motion_plan(const Eigen::MatrixXd&, const std::vector<std::string>&, double) override {
        throw RuntimeError("viewer gone");
    }
};

// Elbows bent and arms a little out, away from the stretched-arm singularity and the joint limits.
MotionManagerOptions bent_arm_options() {
    MotionManagerOptions options = test_support::local_only_options();
    // The arms mirror each other: the first two joints have opposite signs on the two sides, and
    // both elbows (j4) are at -1.2.
    options.initial_joint_configuration_dict = JointMap{
        {"L_arm_j1", 0.3},  {"L_arm_j2", -0.3}, {"L_arm_j3", 0.0}, {"L_arm_j4", -1.2}, {"L_arm_j5", 0.0}, {"L_arm_j6", 0.0},
        {"L_arm_j7", 0.0},  {"R_arm_j1", -0.3}, {"R_arm_j2", 0.3}, {"R_arm_j3", 0.0},  {"R_arm_j4", -1.2}, {"R_arm_j5", 0.0},
        {"R_arm_j6", 0.0},  {"R_arm_j7", 0.0}};
    return options;
}

// GoogleTest builds a new fixture for every test, so each test starts from the bent-arm pose,
// while moves within one test add up.
class ArmMoveTest : public ::testing::Test {
protected:
    ArmMoveTest() : manager(bent_arm_options()) {}
    MotionManager manager;
};

TEST_F(ArmMoveTest, RelativeTranslationMovesOnlyTheChosenEndEffector) {
    struct Case {
        const char* label;
        // Returns the path with one row per step and one column per active joint.
        std::function<Eigen::MatrixXd(MotionManager&)> move;
        std::string moved;
        std::string still;
        Eigen::Vector3d delta;
    };
    // The table covers the three ways to pass a shift: an Eigen vector, a std::vector and a braced
    // list with a frame name. The last case shows that a given frame replaces the component's own,
    // so the left arm component moves R_ee and L_ee stays.
    const std::vector<Case> cases = {
        {"left, typed", [](MotionManager& m) { return m.left_arm().move_ee_xyz(Eigen::Vector3d(0.03, 0.0, 0.02)); }, "L_ee", "R_ee",
         {0.03, 0.0, 0.02}},
        {"right, list", [](MotionManager& m) { return m.right_arm().move_ee_xyz(std::vector<double>{0.0, -0.03, 0.02}); }, "R_ee",
         "L_ee", {0.0, -0.03, 0.02}},
        {"left arm moving R_ee", [](MotionManager& m) { return m.left_arm().move_ee_xyz({0.02, 0.0, 0.0}, "R_ee"); }, "R_ee", "L_ee",
         {0.02, 0.0, 0.0}},
    };
    // The cases share one manager without a reset, so the third starts where the second left R_ee.
    // That is why the poses are read anew for each case.
    for (const auto& c : cases) {
        const SE3 moved_before = pose_of(manager, c.moved);
        const SE3 still_before = pose_of(manager, c.still);
        const Eigen::MatrixXd positions = c.move(manager);
        ASSERT_GT(positions.rows(), 1) << c.label;
        EXPECT_EQ(positions.cols(), manager.get_joint_pos().size()) << c.label;
        // The last row must be exactly the configuration the manager now holds, not merely close
        // to it: the move ends by applying the final step of the path it returns.
        EXPECT_EQ(Eigen::VectorXd(positions.row(positions.rows() - 1).transpose()), manager.get_joint_pos()) << c.label;
        const SE3 moved_after = pose_of(manager, c.moved);
        const SE3 still_after = pose_of(manager, c.still);
        // The frame arrives, re-checked by forward kinematics.
        const Eigen::Vector3d moved = moved_after.translation - moved_before.translation;
        EXPECT_LE((moved - c.delta).norm(), kArrivalPositionTolerance) << c.label;
        EXPECT_LE(angle_between(moved_after.rotation, moved_before.rotation), kArrivalRotationTolerance) << c.label;
        // The other arm is held to a micrometre, far tighter than the arrival tolerance a solver
        // may use up, since its joints have no reason to move at all.
        EXPECT_LT((still_after.translation - still_before.translation).norm(), 1e-6) << c.label;
        // A move makes its frame the manager's only target and leaves it so afterwards; later code
        // must not count on the earlier targets.
        EXPECT_EQ(manager.target_frames, std::vector<std::string>{c.moved}) << c.label;
    }
}

TEST_F(ArmMoveTest, RelativeRotationTurnsAboutBaseAxesAndKeepsThePosition) {
    const SE3 before = pose_of(manager, "L_ee");
    const Eigen::MatrixXd positions = manager.left_arm().move_ee_rpy(Eigen::Vector3d(0.0, 0.0, 0.15));
    ASSERT_GT(positions.rows(), 1);
    const SE3 after = pose_of(manager, "L_ee");
    // The yaw matrix stands on the left of the old rotation, so the expected turn of 0.15 rad is
    // about the base z axis. set_ee_pose reads a relative rotation the other way, about the
    // frame's own axes.
    EXPECT_LE(angle_between(after.rotation, rpy_matrix(0.0, 0.0, 0.15) * before.rotation), kArrivalRotationTolerance);
    EXPECT_LE((after.translation - before.translation).norm(), kArrivalPositionTolerance);
}

TEST_F(ArmMoveTest, PoseCommandRowsCarryBothArmsAndTheAppliedConfiguration) {
    const SE3 before = pose_of(manager, "R_ee");
    const SE3 left_before = pose_of(manager, "L_ee");
    // With the last argument true the position is a shift from the current pose, here 3 cm up, and
    // leaving out the rotation keeps the orientation. The path comes back as rows of joint values
    // instead of a matrix.
    const auto rows = manager.right_arm().set_ee_pose(NDArray{0.0, 0.0, 0.03}, std::nullopt, true);
    ASSERT_GT(rows.size(), 1u);
    const SE3 after = pose_of(manager, "R_ee");
    EXPECT_LE((after.translation - before.translation - Eigen::Vector3d(0.0, 0.0, 0.03)).norm(), kArrivalPositionTolerance);
    EXPECT_LE(angle_between(after.rotation, before.rotation), kArrivalRotationTolerance);
    EXPECT_LT((pose_of(manager, "L_ee").translation - left_before.translation).norm(), 1e-6);
    EXPECT_EQ(manager.target_frames, std::vector<std::string>{"R_ee"});
    const JointMap current = manager.get_joint_pos_dict();
    const auto& order = body_parts::arm_joint_order();
    ASSERT_EQ(order.size(), 14u);
    EXPECT_EQ(order.front(), "L_arm_j1");
    // The left arm takes places 0 to 6 and the right arm 7 to 13. Every row has all 14 values,
    // even though only one arm was commanded.
    EXPECT_EQ(order[7], "R_arm_j1");
    for (const auto& row : rows) ASSERT_EQ(row.size(), 14u);
    // Compared by joint name through the dictionary, because the order in a row is fixed by
    // arm_joint_order and need not be that of the configuration vector.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(rows.back()[i], current.at(order[i])) << order[i];
}

TEST_F(ArmMoveTest, PoseCommandReadsRotationsInTheFramesOwnAxesWhenRelativeAndInTheBaseWhenAbsolute) {
    // Relative: the change acts about the frame's own z axis (right-multiplied).
    const SE3 before = pose_of(manager, "L_ee");
    manager.left_arm().set_ee_pose(NDArray{0.0, 0.0, 0.0}, NDArray{0.0, 0.0, 0.3}, true);
    const SE3 turned = pose_of(manager, "L_ee");
    // The own-axis turn, clearly told apart from the same turn about the base z axis.
    const double own = angle_between(turned.rotation, before.rotation * rpy_matrix(0.0, 0.0, 0.3));
    const double base = angle_between(turned.rotation, rpy_matrix(0.0, 0.0, 0.3) * before.rotation);
    EXPECT_LT(own, 2e-2);
    // Being near the goal is not enough when both readings lie close together, so the own-axis
    // error must also be under a quarter of the base-axis one: an error of 0.01 rad passes only if
    // the other reading is more than 0.04 rad off.
    EXPECT_LT(own, 0.25 * base);
    EXPECT_LT((turned.translation - before.translation).norm(), 5e-3);

    // Absolute: a position in the base frame and the orientation as given (here the current one,
    // as a matrix, and as the same rotation in a quaternion [w, x, y, z]).
    const Eigen::Vector3d goal = turned.translation + Eigen::Vector3d(0.0, 0.0, -0.02);
    // Without the relative flag the position is a place in the base frame, 2 cm below the current
    // one. The rotation is given as a matrix here and as a quaternion in the next command.
    manager.left_arm().set_ee_pose(NDArray(goal), NDArray(Eigen::Matrix3d(turned.rotation)));
    SE3 after = pose_of(manager, "L_ee");
    EXPECT_LT((after.translation - goal).norm(), 5e-3);
    EXPECT_LT(angle_between(after.rotation, turned.rotation), 2e-2);
    const Eigen::Quaterniond q(turned.rotation);
    // The scalar goes first and is written out by hand, because Eigen stores its coefficients as
    // x, y, z, w and passing them as they are would give another rotation. This command also takes
    // the frame back up the 2 cm, so it has a real move to make.
    manager.left_arm().set_ee_pose(NDArray(turned.translation), NDArray{q.w(), q.x(), q.y(), q.z()});
    after = pose_of(manager, "L_ee");
    EXPECT_LT((after.translation - turned.translation).norm(), 5e-3);
    EXPECT_LT(angle_between(after.rotation, turned.rotation), 2e-2);
}

// A manager whose interpolation planner finds no path.
class NoPathManager : public MotionManager {
public:
    using MotionManager::MotionManager;

protected:
    class NoPathPlanner : public InterpolationPlanner {
    public:
        using InterpolationPlanner::InterpolationPlanner;
        // A default-built result stands for a search that found nothing; set_ee_pose must turn it
        // into an error.
        PlannerResult plan_to_pose(const JointMap&, const FramePoseMap&) override { return {}; }
    };
    // Builds the stub from the manager's current robot, solver and target frames. C++ does not
    // dispatch to a derived override while the base constructor runs, so this acts only on
    // planners made once the manager is complete.
    std::shared_ptr<InterpolationPlanner> make_interpolation_planner(std::shared_ptr<InterpolationPlannerConfig> config) override {
        return std::make_shared<NoPathPlanner>(pin_robot, std::move(config), local_ik_solver, target_frames);
    }
};

TEST(ArmPoseCommand, AnEmptyPlanNamesTheComponentsSideAndAppliesNothing) {
    NoPathManager manager(bent_arm_options());
    auto viewer = std::make_shared<test_support::RecordingViewer>();
    manager.visualizer = viewer;
    const Eigen::VectorXd q = manager.get_joint_pos();
    // The left arm is told to move R_ee, yet the error says left: the text names the component
    // that was called, not the frame.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.left_arm().set_ee_pose(NDArray{0.01, 0.0, 0.0}, std::nullopt, true, "R_ee"); }),
              "Failed to plan motion to target pose for left end-effector");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.right_arm().set_ee_pose(NDArray{0.3, -0.2, 0.8}); }),
              "Failed to plan motion to target pose for right end-effector");
    // The second target was an absolute pose, so both forms fail in the same way: no joint changes
    // and nothing is sent to the viewer.
    EXPECT_EQ(manager.get_joint_pos(), q);
    EXPECT_TRUE(viewer->calls->empty());
    // The retargeting stays.
    EXPECT_EQ(manager.target_frames, std::vector<std::string>{"R_ee"});
}

TEST(ArmPoseCommand, LockedArmJointsReadAtTheirLockedValues) {
    MotionManagerOptions options = bent_arm_options();
    // Locking one joint by name removes it from the configuration vector, though the rows of a
    // pose command still have a place for it.
    options.joints_to_lock = std::vector<std::string>{"L_arm_j4"};
    MotionManager manager(options);
    ASSERT_FALSE(manager._joint_name_to_q_idx_dict->contains("L_arm_j4"));
    const double locked = manager.locked_joints_dict->at("L_arm_j4");
    ASSERT_NE(locked, 0.0);  // else the check below could not tell the real value from a zero
    const auto rows = manager.right_arm().set_ee_pose(NDArray{0.02, 0.0, 0.0}, std::nullopt, true);
    ASSERT_FALSE(rows.empty());
    // Place 3 in the arm order is L_arm_j4. The right arm is the one that moves, and every row
    // must repeat the locked value there and not a zero for a joint missing from the
    // configuration.
    for (const auto& row : rows) EXPECT_EQ(row[3], locked);
}

TEST_F(ArmMoveTest, ADisplayFailureAfterAMoveIsAWarningAndTheMoveStands) {
    manager.visualizer = std::make_shared<FailingPlanViewer>();
    const SE3 before = pose_of(manager, "L_ee");
    {
        LogCapture logs;
        const auto rows = manager.left_arm().set_ee_pose(NDArray{0.0, 0.02, 0.0}, std::nullopt, true);
        EXPECT_FALSE(rows.empty());
        // The viewer's exception is caught and logged with its own text, so the caller still gets
        // the rows and the arm still arrives, as the check after this block shows.
        EXPECT_TRUE(logs.contains("Visualization failed: viewer gone"));
    }
    EXPECT_LE((pose_of(manager, "L_ee").translation - before.translation - Eigen::Vector3d(0.0, 0.02, 0.0)).norm(), kArrivalPositionTolerance);
    {
        LogCapture logs;
        // The same holds for the moves that return a matrix, and the last row is still the applied
        // configuration.
        const Eigen::MatrixXd positions = manager.left_arm().move_ee_xyz({0.0, 0.0, -0.02});
        EXPECT_GT(positions.rows(), 0);
        EXPECT_TRUE(logs.contains("Visualization failed: viewer gone"));
        EXPECT_EQ(Eigen::VectorXd(positions.row(positions.rows() - 1).transpose()), manager.get_joint_pos());
    }
}

TEST_F(ArmMoveTest, BadFramesAndDeltasLeaveTheManagerAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        std::function<void(MotionManager&)> call;
        std::string message;
    };
    // Unknown frames are refused whether the command is absolute, relative or a torso pitch. The
    // arm deltas need exactly three values, while the torso's x-z shift needs at least two and
    // accepts more.
    const std::vector<Case> cases = {
        {"pose command, unknown frame", [](MotionManager& m) { m.left_arm().set_ee_pose(NDArray{0.3, 0.2, 0.9}, std::nullopt, false, "nope"); },
         "Invalid frame name: nope"},
        {"xyz, unknown frame", [](MotionManager& m) { m.right_arm().move_ee_xyz({0.01, 0.0, 0.0}, "nope"); }, "Invalid frame name: nope"},
        {"torso, unknown frame", [](MotionManager& m) { m.torso().move_ee_pitch(0.1, "nope"); }, "Invalid frame name: nope"},
        {"xyz, two values", [](MotionManager& m) { m.left_arm().move_ee_xyz(std::vector<double>{0.01, 0.0}); },
         "delta_xyz must have 3 elements, got 2"},
        {"rpy, four values", [](MotionManager& m) { m.left_arm().move_ee_rpy(std::vector<double>{0.0, 0.0, 0.1, 0.0}); },
         "delta_rpy must have 3 elements, got 4"},
        {"rpy, NaN", [nan](MotionManager& m) { m.right_arm().move_ee_rpy(Eigen::Vector3d(0.0, nan, 0.0)); },
         "delta_rpy has a non-finite value: nan"},
        {"xz, one value", [](MotionManager& m) { m.torso().move_ee_xz(std::vector<double>{0.01}); },
         "delta_xz must have at least 2 elements, got 1"},
        {"pitch, NaN", [nan](MotionManager& m) { m.torso().move_ee_pitch(nan); }, "delta_pitch has a non-finite value: nan"},
    };
    // The solver is compared by pointer, so one rebuilt for a refused command would be noticed
    // even with the same settings. The frames and joints are kept as copies for the same check.
    const auto solver = manager.local_ik_solver;
    const std::vector<std::string> frames = manager.target_frames;
    const Eigen::VectorXd q = manager.get_joint_pos();
    // The manager is not reset between cases; each refused call must leave it untouched for the
    // next one.
    for (const auto& c : cases) {
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { c.call(manager); }), c.message) << c.label;
        EXPECT_EQ(manager.target_frames, frames) << c.label;
        EXPECT_EQ(manager.local_ik_solver, solver) << c.label;
        EXPECT_EQ(manager.get_joint_pos(), q) << c.label;
    }
}

// TORSO is missing from the locked regions, which frees the torso joints; both arms stay free as
// well.
MotionManagerOptions torso_free_options() {
    MotionManagerOptions options = test_support::local_only_options();
    options.joint_regions_to_lock = std::vector<std::string>{"HEAD", "LEFT_HAND", "RIGHT_HAND", "BASE"};
    return options;
}

TEST(TorsoMoves, ShiftsAndPitchesArriveThroughTheTorso) {
    MotionManager manager(torso_free_options());
    auto torso = manager.torso();
    // The fixed size of three relies on all torso joints being active; a locked torso would give
    // an empty reading.
    const Eigen::Vector3d torso_before = torso.get_joint_pos();
    const SE3 before = pose_of(manager, "head_l1");

    torso.move_ee_xz({0.03, -0.02, 5.0});  // the third value is not read
    const SE3 shifted = pose_of(manager, "head_l1");
    // The frame arrives, along x and z of the base, keeping its orientation.
    const Eigen::Vector3d target = before.translation + Eigen::Vector3d(0.03, 0.0, -0.02);
    EXPECT_LE((shifted.translation - target).norm(), kArrivalPositionTolerance);
    EXPECT_LE(angle_between(shifted.rotation, before.rotation), kArrivalRotationTolerance);
    // Shows that the torso joints themselves moved, not just that the head frame arrived.
    EXPECT_GT((torso.get_joint_pos() - torso_before).norm(), 1e-4);
    EXPECT_EQ(manager.target_frames, std::vector<std::string>{"head_l1"});
    // The configuration is kept on the component that made the move, so the same torso object has
    // to be asked. Its damping is taken from the component: 1e-20 for the torso joints against
    // 1e-12 for the rest, which leaves the torso the least held back.
    ASSERT_TRUE(torso.torso_ik_config);
    EXPECT_EQ(torso.torso_ik_config->target_frames, std::vector<std::string>{"head_l1"});
    EXPECT_EQ(torso.torso_ik_config->damping_weights.override.at("torso_j2"), 1e-20);
    EXPECT_EQ(torso.torso_ik_config->damping_weights.default_, 1e-12);
    EXPECT_EQ(torso.torso_ik_config->solver_name, "local_pink");
    const auto registered = manager.local_ik_solver->get_target_frames();
    // The solver follows the retargeting too: head_l1 is its only target, with none left over from
    // before.
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_TRUE(registered.contains("head_l1"));

    // Each pitch is relative to the pose left by the last, so the start is read inside the loop.
    // After 0.1 and then -0.2 the head stands at about -0.1 from where the loop began.
    for (const double pitch : {0.1, -0.2}) {
        const SE3 from = pose_of(manager, "head_l1");
        torso.move_ee_pitch(pitch);
        const SE3 pitched = pose_of(manager, "head_l1");
        // Turned about its own y axis by the pitch, in place.
        EXPECT_LE(angle_between(pitched.rotation, from.rotation * rpy_matrix(0.0, pitch, 0.0)), kArrivalRotationTolerance) << pitch;
        EXPECT_LE((pitched.translation - from.translation).norm(), kArrivalPositionTolerance) << pitch;
    }
}

TEST(TorsoMoves, AShiftTheTorsoCannotMakeFailsAndLeavesTheRobotWhereItWas) {
    MotionManager manager(torso_free_options());
    const Eigen::VectorXd start = manager.get_joint_pos();
    try {
        // One metre up is beyond what the torso can do. The call has to throw; returning normally
        // runs into the FAIL below.
        manager.torso().move_ee_xz({0.0, 1.0});
        FAIL() << "a 1 m rise of the head was reported as done";
    } catch (const RuntimeError& e) {
        // What is left, worded as every report of a miss words it.
        const std::regex worded(R"(Failed to move torso frame head_l1: \d+\.\d{4} m and \d+\.\d{4} rad remain)");
        // The whole text must match, with exactly four decimals in both figures. The figures
        // themselves are left open because they depend on where the solver stopped.
        EXPECT_TRUE(std::regex_match(e.what(), worded)) << e.what();
    }
    // Exact equality: the steps made towards the target must not remain in the manager's
    // configuration after the failure.
    EXPECT_EQ(manager.get_joint_pos(), start);
}

// quilo-1 locks its torso by default: the shift fails, naming the locked joints as its cause.
TEST(TorsoMoves, AMoveOnALockedTorsoSaysTheTorsoJointsAreLocked) {
    MotionManager manager(test_support::local_only_options());
    // Guards the premise: if the default locking ever left the torso free, the test should stop
    // here and not fail on a message.
    ASSERT_TRUE(manager.locked_joints_dict && manager.locked_joints_dict->contains("torso_j2"));
    const Eigen::VectorXd start = manager.get_joint_pos();
    for (const auto& move : std::vector<std::function<void()>>{[&] { manager.torso().move_ee_xz({0.03, 0.0}); },
                                                                [&] { manager.torso().move_ee_pitch(0.1); }}) {
        const std::string message = message_of<RuntimeError>(move);
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        // The remaining text after the semicolon is not fixed.
        EXPECT_EQ(message.rfind("Failed to move torso frame head_l1: the torso joints torso_j1, torso_j2, torso_j3 are "
                                "locked (unlock the TORSO region to move the torso); ",
                                0),
                  0u)
            << message;
        // Checked after the shift and again after the pitch, so neither failed move leaves a trace
        // for the other.
        EXPECT_EQ(manager.get_joint_pos(), start);
    }
}

}  // namespace
}  // namespace tarvelkin
