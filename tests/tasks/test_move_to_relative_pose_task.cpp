// The relative-pose task: the composition of a change with a pose (translation along the base
// axes, rotation pre-multiplied), length checks, and runs on quilo-1 that reach the shifted poses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/tasks/move_to_relative_pose_task.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// Checks how a relative change becomes an absolute goal, first through the static composition
// function alone and then through whole runs of the task. The fixture tests share one manager and
// one task for the suite, and a run leaves the manager at the start configuration it was given, so
// a test whose start was applied sets the earlier joint positions back at its end. Goals are
// worked out from forward kinematics at the start and compared with the last row of the sampled
// trajectory. Input refused before planning is checked by its error and by joint positions that
// have not moved.
Eigen::Matrix3d rx(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }
Eigen::Matrix3d rz(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

TEST(RelativePose, CompositionTranslatesInBaseAxesAndTurnsAboutParallelAxes) {
    // Roll and pitch are both non-zero, which tilts the frame's own z axis away from the base z
    // axis. A shift of 0.05 applied along the frame's axes would therefore miss the expected
    // translation, which adds 0.05 to the base z alone.
    const SE3 turned(kinematics::rpyToMatrix(0.3, -0.4, 1.1), Eigen::Vector3d(0.2, -0.1, 0.9));
    const SE3 about_x(rx(M_PI / 2), Eigen::Vector3d(0.5, 0.25, 1.0));
    struct Case {
        const char* what;
        SE3 current;
        std::vector<double> position, rpy;
        Eigen::Matrix3d rotation;
        Eigen::Vector3d translation;
    };
    const std::vector<Case> cases = {
        {"translation only keeps the rotation", turned, {0, 0, 0.05}, {0, 0, 0}, turned.rotation,
         turned.translation + Eigen::Vector3d(0, 0, 0.05)},
        {"yaw on a frame turned about x: Rz * Rx, position unchanged", about_x, {0, 0, 0}, {0, 0, M_PI / 2},
         rz(M_PI / 2) * rx(M_PI / 2), about_x.translation},
        {"both at once", turned, {0.01, -0.02, 0.03}, {0.1, 0.2, 0.3},
         kinematics::rpyToMatrix(0.1, 0.2, 0.3) * turned.rotation, turned.translation + Eigen::Vector3d(0.01, -0.02, 0.03)},
        {"no change", turned, {0, 0, 0}, {0, 0, 0}, turned.rotation, turned.translation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SE3 goal = MoveToRelativePoseTask::_compute_absolute_pose(c.current, c.position, c.rpy);
        EXPECT_TRUE(goal.rotation.isApprox(c.rotation, 1e-12)) << goal.rotation;
        EXPECT_TRUE(goal.translation.isApprox(c.translation, 1e-12)) << goal.translation.transpose();
    }
    // Not the frame's own axes: Rx * Rz would be a different goal.
    const SE3 yawed = MoveToRelativePoseTask::_compute_absolute_pose(about_x, {0, 0, 0}, {0, 0, M_PI / 2});
    // The two orders clearly differ for quarter turns: in Rz * Rx the frame's x axis ends along
    // base y, while in Rx * Rz it ends along base z.
    EXPECT_FALSE(yawed.rotation.isApprox(rx(M_PI / 2) * rz(M_PI / 2), 1e-6));
}

TEST(RelativePose, BadChangesAreRejected) {
    struct Case {
        std::optional<SE3> current;
        std::vector<double> position, rpy;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {0, 0, 0}, {0, 0, 0}, "EE pose is None"},
        {SE3(), {0, 0}, {0, 0, 0}, "Relative position must have 3 elements, got 2"},
        {SE3(), {0, 0, 0, 0}, {0, 0, 0}, "Relative position must have 3 elements, got 4"},
        {SE3(), {0, 0, 0}, {}, "Relative RPY must have 3 elements, got 0"},
        {SE3(), {0, 0, 0}, {0, 0, 0, 1}, "Relative RPY must have 3 elements, got 4"},
    };
    for (const auto& c : cases) {
        try {
            MoveToRelativePoseTask::_compute_absolute_pose(c.current, c.position, c.rpy);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// GoogleTest creates a new fixture object for each test, so the manager and task are static to
// outlive it. Whatever one test does to the manager's configuration is what the next test starts
// from.
class MoveToRelativePose : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager = test_support::quilo_1_manager();
        task = std::make_unique<MoveToRelativePoseTask>(MoveToRelativePoseTaskOptions{.visualize = true, .motion_manager = manager});
    }
    static void TearDownTestSuite() {
        // Static pointers would otherwise keep both objects alive until the program's static
        // destruction. The task goes first because it shares ownership of the manager, and the
        // second reset then gives up the suite's own reference.
        task.reset();
        manager.reset();
    }
    static inline std::shared_ptr<MotionManager> manager;
    static inline std::unique_ptr<MoveToRelativePoseTask> task;
};

// Each hand gets one kind of change, a 4 cm lift on the left and a 0.15 rad yaw on the right, so
// an error in translation or in rotation shows up on its own hand.
TEST_F(MoveToRelativePose, BothHandsReachTheirShiftedPoses) {
    ASSERT_TRUE(task->move_to_pose_task);
    EXPECT_EQ(task->move_to_pose_task->motion_manager, manager);
    // The fixture built the outer task with visualize = true, so a false here means the inner pose
    // task does not take over that flag.
    EXPECT_FALSE(task->move_to_pose_task->visualize);
    // Elbows bent, away from the stretched arm's singularity.
    const JointMap current = manager->get_joint_pos_dict();
    const JointMap bent = test_support::bent_arms(*manager);
    const Eigen::VectorXd start = get_qpos_from_joint_dict(*manager->pin_robot, bent);
    const auto before = manager->fk(manager->target_frames, start, false);
    RelativePoseMap changes;
    changes.insert_or_assign("L_ee", RelativePoseChange{{0.0, 0.0, 0.04}, {0.0, 0.0, 0.0}});
    changes.insert_or_assign("R_ee", RelativePoseChange{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.15}});
    const TaskTrajectory result = task->run(changes, {.start_configuration_dict = bent});

    FramePoseMap goals;
    goals.insert_or_assign("L_ee", SE3(before.at("L_ee").rotation, before.at("L_ee").translation + Eigen::Vector3d(0, 0, 0.04)));
    // The yaw turns the hand about an axis through its own origin, parallel to the base z axis, so
    // only the rotation changes. Turning about the base origin would swing the translation as
    // well.
    goals.insert_or_assign("R_ee", SE3(rz(0.15) * before.at("R_ee").rotation, before.at("R_ee").translation));
    const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
    EXPECT_LE(test_support::largest_position_error(*manager, end, goals), 1e-3);
    EXPECT_LE(test_support::largest_rotation_error(*manager, end, goals), 1e-2);
    test_support::expect_within_limits(*manager, result);
    EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_EQ(manager->get_joint_pos(), start);  // the manager stands at the start
    manager->set_joint_pos(current);
}

TEST_F(MoveToRelativePose, APartialStartMapKeepsTheOtherJointsAndBecomesCurrent) {
    const JointMap before = manager->get_joint_pos_dict();
    const double elbow = before.at("R_arm_j4") - 0.2;
    RelativePoseMap changes;
    // A zero entry is given for both frames because this manager plans for both; a map with L_ee
    // alone would be refused in planning.
    changes.insert_or_assign("L_ee", RelativePoseChange{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    changes.insert_or_assign("R_ee", RelativePoseChange{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    const auto result = task->run(changes, {.start_configuration_dict = JointMap{{"R_arm_j4", elbow}},
                                            .generate_trajectory = false});
    // The expected map is the old configuration with a single entry replaced: joints that the
    // start map leaves out keep their current values and are not reset.
    JointMap expected = before;
    expected.at("R_arm_j4") = elbow;
    EXPECT_EQ(manager->get_joint_pos_dict(), expected);
    EXPECT_LT((result.qs_sample.row(0).transpose() - get_qpos_from_joint_dict(*manager->pin_robot, expected))
                  .cwiseAbs().maxCoeff(), 1e-9);
    manager->set_joint_pos(before);
}

// The goal map holds the map's frames only: one frame on a manager that plans for two is refused
// by its planning, and the manager stands at the start; on a manager that plans for that one
// frame alone (as the arm components set it up) the frame reaches its goal.
TEST_F(MoveToRelativePose, AOneFrameMapNeedsAManagerPlanningForThatFrame) {
    const JointMap current = manager->get_joint_pos_dict();
    const JointMap bent = test_support::bent_arms(*manager);
    const Eigen::VectorXd start = get_qpos_from_joint_dict(*manager->pin_robot, bent);
    RelativePoseMap changes;
    changes.insert_or_assign("L_ee", RelativePoseChange{{0.0, 0.0, 0.03}, {0.0, 0.0, 0.0}});
    // Pins the two-frame list on which the refusal below depends; with L_ee alone in the list the
    // same map would plan.
    ASSERT_EQ(manager->target_frames, (std::vector<std::string>{"L_ee", "R_ee"}));
    {
        LogCapture log;
        try {
            task->run(changes, {.start_configuration_dict = bent});
            ADD_FAILURE() << "planned L_ee alone for a manager that plans for L_ee and R_ee";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "Motion planning failed: Start and goal pose dictionaries must have the same frame names as keys");
            // The original AssertionError travels nested inside the RuntimeError.
            // rethrow_if_nested does nothing when no exception is nested, and the check would then
            // fail.
            EXPECT_THROW(std::rethrow_if_nested(e), AssertionError);
        }
        EXPECT_TRUE(log.contains("Interpolation planning failed: "));
        // The start is applied before planning and is not rolled back when planning fails, hence
        // the reset after this block.
        EXPECT_EQ(manager->get_joint_pos(), start);
    }
    manager->set_joint_pos(current);

    // A second manager is used because the shared one must keep its two frames for the other
    // tests. The list changes before the IK solver and the planner are initialized again, so both
    // are set up with the single frame in place.
    auto one_frame = test_support::quilo_1_manager();
    one_frame->target_frames = {"L_ee"};
    one_frame->initialize_local_ik_solver();
    one_frame->initialize_planner("interpolation_planner");
    MoveToRelativePoseTask one_frame_task({.visualize = false, .motion_manager = one_frame});
    const auto before = one_frame->fk({"L_ee"}, start, false);
    const TaskTrajectory result = one_frame_task.run(changes, {.start_configuration_dict = bent});
    FramePoseMap goals;
    goals.insert_or_assign("L_ee", SE3(before.at("L_ee").rotation, before.at("L_ee").translation + Eigen::Vector3d(0, 0, 0.03)));
    const Eigen::VectorXd end = result.qs_sample.bottomRows(1).transpose();
    EXPECT_LE(test_support::largest_position_error(*one_frame, end, goals), 1e-3);
    EXPECT_LE(test_support::largest_rotation_error(*one_frame, end, goals), 1e-2);
    test_support::expect_within_limits(*one_frame, result);
}

// An unusable control frequency or an unknown trajectory method reaches the pose task's guarded
// smoothing: a warning and the planned waypoints, not a refusal.
TEST_F(MoveToRelativePose, UnusableSmoothingOptionsKeepThePlannedWaypoints) {
    const JointMap current = manager->get_joint_pos_dict();
    const JointMap bent = test_support::bent_arms(*manager);
    RelativePoseMap changes;
    changes.insert_or_assign("L_ee", RelativePoseChange{{0.0, 0.0, 0.02}, {0.0, 0.0, 0.0}});
    changes.insert_or_assign("R_ee", RelativePoseChange{{0.0, 0.0, 0.02}, {0.0, 0.0, 0.0}});
    // Reference run without smoothing. The exact comparison in the loop relies on planning the
    // same waypoints again for the same start and changes.
    const auto raw = task->run(changes, {.start_configuration_dict = bent, .generate_trajectory = false});
    // Each pair spoils one option: toppra with a frequency of 0, then an unknown method with a
    // frequency of 100. The warning has the same form in both and names the method even when the
    // frequency is at fault.
    for (const auto& [method, frequency] : std::vector<std::pair<std::string, double>>{{"toppra", 0.0}, {"bogus", 100.0}}) {
        SCOPED_TRACE(method);
        LogCapture log;
        const auto result =
            task->run(changes, {.start_configuration_dict = bent, .control_frequency = frequency, .trajectory_method = method});
        EXPECT_EQ(result.qs_sample, raw.qs_sample);
        EXPECT_FALSE(result.ts_sample || result.qds_sample || result.qdds_sample || result.duration);
        const auto warnings = log.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 can match only at the beginning, which makes this a starts-with
        // test; the reason that follows the prefix is left open.
        EXPECT_EQ(warnings[0].rfind("Trajectory generation failed: Trajectory method '" + method + "' is not available: ", 0), 0u)
            << warnings[0];
    }
    manager->set_joint_pos(current);
}

// A NaN or infinite change is refused naming the frame, before the start configuration is applied.
TEST_F(MoveToRelativePose, ChangesThatMeanNothingAreRefusedBeforeTheStartIsApplied) {
    const JointMap before = manager->get_joint_pos_dict();
    const JointMap bent = test_support::bent_arms(*manager);
    // A map with one frame is enough here, although this manager plans for two, because the
    // refusal comes before planning. The NaN sits in the position and the infinity in the roll, so
    // both vectors are covered.
    for (const auto& change : {RelativePoseChange{{0.0, std::nan(""), 0.0}, {0.0, 0.0, 0.0}},
                               RelativePoseChange{{0.0, 0.0, 0.0}, {std::numeric_limits<double>::infinity(), 0.0, 0.0}}}) {
        RelativePoseMap changes;
        changes.insert_or_assign("R_ee", change);
        try {
            task->run(changes, {.start_configuration_dict = bent});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(), "Relative pose change for frame R_ee has non-finite entries");
        }
        EXPECT_EQ(manager->get_joint_pos_dict(), before);
    }
}

// A change of the wrong length is refused before a start that differs from the current
// configuration is applied, so the refused call leaves the manager where it stood.
TEST_F(MoveToRelativePose, ChangesOfTheWrongLengthAreRefusedBeforeTheStartIsApplied) {
    const Eigen::VectorXd before = manager->get_joint_pos();
    const JointMap bent = test_support::bent_arms(*manager);
    const struct {
        RelativePoseChange change;
        const char* message;
    } cases[] = {
        {{{0.01, 0.0}, {0.0, 0.0, 0.0}}, "Relative position must have 3 elements, got 2"},
        {{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}}, "Relative RPY must have 3 elements, got 4"},
    };
    for (const auto& c : cases) {
        RelativePoseMap changes;
        // The valid L_ee entry is inserted first and the bad one second, so the lengths of the
        // whole map have to be checked before the start is applied, not frame by frame after it.
        changes.insert_or_assign("L_ee", RelativePoseChange{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
        changes.insert_or_assign("R_ee", c.change);
        try {
            task->run(changes, {.start_configuration_dict = bent});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(manager->get_joint_pos(), before) << c.message;
    }
}

TEST_F(MoveToRelativePose, FailuresBeforePlanning) {
    const JointMap before = manager->get_joint_pos_dict();
    RelativePoseMap unknown_frame;
    unknown_frame.insert_or_assign("no_such_frame", RelativePoseChange{{0, 0, 0}, {0, 0, 0}});
    EXPECT_THROW(task->run(unknown_frame), Error);
    RelativePoseMap short_change;
    short_change.insert_or_assign("L_ee", RelativePoseChange{{0, 0}, {0, 0, 0}});
    short_change.insert_or_assign("R_ee", RelativePoseChange{{0, 0, 0}, {0, 0, 0}});
    try {
        task->run(short_change);
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Relative position must have 3 elements, got 2");
    }
    try {
        // The change map is empty as well, yet the expected message is about the joint: the start
        // map is refused before the empty map could matter.
        task->run({}, {.start_configuration_dict = JointMap{{"no_such_joint", 0.0}}});
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Joint no_such_joint not found in the robot model.");
    }
    EXPECT_EQ(manager->get_joint_pos_dict(), before);
}

}  // namespace
}  // namespace tarvelkin
