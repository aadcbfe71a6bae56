// The escape task on quilo-1: from a configuration we put into collision (left shoulder pressed
// against the torso) it returns a nearby collision-free configuration within the joint limits and
// leaves the manager where it was; without a collision it returns the current joints.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/tasks/tasks.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// These tests press a shoulder into the torso, run the escape search and check both the
// configuration it returns and that the manager's own joints stay put. The manager is built with
// the robot model alone, since the task needs no solver, planner, smoother or visualizer. The flow
// is to set the joints, confirm the collision, fix the random seed where the outcome depends on
// sampling, then run. The remaining tests cover a start without collision, a search that fails, a
// manager without a robot model and the manager the task creates for itself.
MotionManagerOptions robot_only() {
    return MotionManagerOptions{.robot_type = "quilo-1",
                                .init_global_ik = false,
                                .init_local_ik = false,
                                .init_planner = false,
                                .init_trajectory_generator = false,
                                .init_trajectory_smoother = false,
                                .init_visualizer = false};
}

TEST(MoveOutOfSelfCollision, EscapesFromACollisionOnQuilo1) {
    auto manager = test_support::quilo_1_manager(robot_only());
    MoveOutOfSelfCollisionTask task({.motion_manager = manager, .num_samples = 200});
    JointMap pressed = manager->get_joint_pos_dict();
    pressed.at("L_arm_j2") = 0.5;
    manager->set_joint_pos(pressed);
    // Guards the setup: if this pose did not collide, the run would return the current joints at
    // once and the search would go untested.
    ASSERT_TRUE(task.check_self_collision(manager->get_joint_pos()).is_collision_present);
    const auto limits = get_joint_position_limits(*manager->pin_robot);
    // The search draws random samples, so each seed makes its run repeatable, and two seeds keep
    // the test from resting on one lucky sequence.
    for (std::uint64_t seed : {3u, 11u}) {
        SCOPED_TRACE(seed);
        seed_random(seed);
        LogCapture log;
        const SelfCollisionEscapeResult result = task.run();
        EXPECT_TRUE(result.is_collision_present);
        ASSERT_TRUE(result.success);
        const Eigen::VectorXd found = get_qpos_from_joint_dict(*manager->pin_robot, result.collision_free_configuration);
        EXPECT_FALSE(check_collisions_at_state(*manager->pin_robot, found, 0.02, false).is_collision_present);
        for (const auto& [name, bounds] : limits) {
            EXPECT_GE(result.collision_free_configuration.at(name), bounds.first) << name;
            EXPECT_LE(result.collision_free_configuration.at(name), bounds.second) << name;
        }
        // Only the left arm had to move, and not far.
        for (const auto& [name, value] : result.collision_free_configuration) {
            // Joints outside the left arm are compared exactly, so even a tiny change to one of
            // them fails.
            if (name.find("L_arm") == std::string::npos) { EXPECT_EQ(value, pressed.at(name)) << name; }
        }
        EXPECT_LT((found - manager->get_joint_pos()).cwiseAbs().maxCoeff(), 1.0);
        EXPECT_TRUE(log.contains("Successfully found collision-free configuration"));
        EXPECT_EQ(manager->get_joint_pos_dict(), pressed);  // nothing adopted
    }
}

TEST(MoveOutOfSelfCollision, NothingToDoWithoutACollision) {
    auto manager = test_support::quilo_1_manager(robot_only());
    MoveOutOfSelfCollisionTask task({.motion_manager = manager});
    // This is a copy of the generator's state, not a reference. Drawing any number would advance
    // the generator and make the comparison at the end fail.
    const auto before = random_generator();
    LogCapture log;
    const auto result = task.run();
    EXPECT_FALSE(result.is_collision_present);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.collision_free_configuration, manager->get_joint_pos_dict());
    EXPECT_TRUE(log.contains("No self collision detected at initial state."));
    EXPECT_TRUE(random_generator() == before);  // no search ran
}

TEST(MoveOutOfSelfCollision, AFailedSearchReportsTheFallback) {
    auto manager = test_support::quilo_1_manager(robot_only());
    // With zero samples the search cannot find anything, which forces the failure path without
    // needing a pose that has no way out.
    MoveOutOfSelfCollisionTask task({.motion_manager = manager, .num_samples = 0});
    JointMap pressed = manager->get_joint_pos_dict();
    pressed.at("R_arm_j2") = -0.5;
    manager->set_joint_pos(pressed);
    LogCapture log;
    const auto result = task.run();
    EXPECT_TRUE(result.is_collision_present);
    EXPECT_FALSE(result.success);
    // On failure the returned configuration is the colliding start itself, so a caller must look
    // at success before using it.
    EXPECT_EQ(result.collision_free_configuration, pressed);
    EXPECT_TRUE(log.contains("Failed to find collision-free configuration"));
    // Changing the fields takes effect at the next search.
    task.num_samples = 50;
    // The manager is still in the pressed pose, so this run does reach the search, where the
    // negative range is refused with an exception instead of a failed result.
    task.range_size = -1.0;
    EXPECT_THROW(task.run(), InvalidArgumentError);
}

// A manager without a robot model has no joint state either; every operation of the task names
// the missing robot model, run included (it used to report the missing joint state instead).
TEST(MoveOutOfSelfCollision, AManagerWithoutARobotModelIsNamedByEveryOperation) {
    MotionManagerOptions options = robot_only();
    options.init_robot = false;
    auto manager = std::make_shared<MotionManager>(options);
    MoveOutOfSelfCollisionTask task({.motion_manager = manager});
    // Neither the empty maps nor the three zeros passed below describe a real robot state. The
    // missing model must therefore be reported before the arguments are examined, or another error
    // would come first.
    const JointMap none;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"run", [&] { task.run(); }},
        {"search", [&] { task.move_out_of_self_collision(); }},
        {"measure", [&] { task.check_self_collision(Eigen::VectorXd::Zero(3)); }},
        {"straight line", [&] { task.find_first_collision_free_configuration(none, none); }},
        {"one arm", [&] { task.simplify_collision_free_configuration(none, none); }},
    };
    for (const auto& [label, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << label << " did not throw";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Pinocchio robot is not initialized.") << label;
        }
    }
}

TEST(MoveOutOfSelfCollision, ACreatedManagerHasOnlyTheRobot) {
    // No manager is passed in, so the task builds one itself; the checks below pin down that it
    // loads the robot and none of the optional parts.
    MoveOutOfSelfCollisionTask task({.visualize = false});
    const auto& mm = *task.motion_manager;
    EXPECT_TRUE(mm.pin_robot);
    EXPECT_FALSE(mm.global_ik_solver || mm.local_ik_solver || mm.interpolation_planner || mm.ompl_planner ||
                 mm.trajectory_generator || mm.trajectory_smoother || mm.visualizer);
    EXPECT_EQ(task.num_samples, 1000);
    EXPECT_DOUBLE_EQ(task.range_size, 0.3);
}

}  // namespace
}  // namespace tarvelkin
