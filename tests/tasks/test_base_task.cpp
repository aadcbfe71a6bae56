// The task base: a given manager is shared as it is, a created one follows the planner mapping and
// the switches, a failing creation leaves no task, and the base's run only raises.
#include <gtest/gtest.h>

#include "tarvelkin/tasks/base_task.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

TEST(BaseTask, PlannerTypeMapping) {
    const auto& mapping = BaseTask::planner_type_mapping();
    // Both sides are ordered vectors, so the order of the entries is checked as well as their
    // content.
    EXPECT_EQ(mapping.keys(), (std::vector<std::string>{"ompl", "interpolation", "both", "auto"}));
    EXPECT_EQ(mapping.values(), (std::vector<std::string>{"ompl_planner", "interpolation_planner", "both", "both"}));
}

// The options contradict the manager: another robot type, an unknown joint, an invalid planner
// type. Construction succeeds only if they are stored without being applied to it; the same
// planner type makes a created manager fail in the last test.
TEST(BaseTask, AGivenManagerIsSharedAsItIs) {
    auto manager = test_support::quilo_1_manager();
    const JointMap stranger = {{"no_such_joint", 1.0}};
    BaseTask task({.robot_type = "quilo-rc2",
                   .initial_joint_configuration = stranger,
                   .motion_manager = manager,
                   .joint_regions_to_lock = std::vector<std::string>{"HEAD"},
                   .init_planner = false,
                   .planner_type = "nonsense",
                   .frequency = 20.0});
    EXPECT_EQ(task.motion_manager.get(), manager.get());
    EXPECT_EQ(task.robot_type, "quilo-rc2");
    EXPECT_EQ(task.initial_joint_configuration, stranger);
    EXPECT_EQ(task.joint_regions_to_lock, std::vector<std::string>{"HEAD"});
    // 20 Hz gives a period of 1/20 = 0.05 s.
    EXPECT_DOUBLE_EQ(task.rate.period(), 0.05);
    // The manager was not touched: its planners and configuration are still there.
    EXPECT_TRUE(manager->interpolation_planner);
    EXPECT_EQ(manager->get_joint_pos_dict(), task.motion_manager->get_joint_pos_dict());
    BaseTask defaults({.motion_manager = manager});
    EXPECT_DOUBLE_EQ(defaults.rate.rate(), 50.0);
    EXPECT_TRUE(defaults.rate.limiting());
}

TEST(BaseTask, TheBaseRunOnlyRaises) {
    BaseTask task({.motion_manager = test_support::quilo_1_manager()});
    try {
        task.run();
        // FAIL records the failure and returns from the test, so it is reached only when run()
        // comes back without throwing.
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Subclasses must implement this method.");
    }
    EXPECT_THROW(task.run(1, std::string("named")), NotImplementedError);
}

TEST(BaseTask, CreatedManagersFollowThePlannerMappingAndTheSwitches) {
    struct Case {
        std::string planner_type;
        bool init_local_ik;
        bool expect_interpolation, expect_ompl;
    };
    // "auto" maps to "both", so it expects OMPL only in builds that have it. "ompl_planner" is a
    // value of the mapping, not a key, and is expected to be accepted as it stands.
    const std::vector<Case> cases = {
        {"interpolation", true, true, false},
        {"auto", true, true, TARVELKIN_WITH_OMPL != 0},
        {"ompl_planner", false, false, true},
    };
    for (const auto& c : cases) {
        // Without OMPL this skips only the "ompl_planner" row: the "auto" row then expects no OMPL
        // planner, so it still runs and checks that none was created.
        if (c.expect_ompl && !TARVELKIN_WITH_OMPL) continue;
        SCOPED_TRACE(c.planner_type);
        // Must exist before the task, since the messages checked below come from its construction.
        // A new capture for each case keeps an earlier case's messages from satisfying the check.
        LogCapture log;
        BaseTask task({.visualize = false, .init_local_ik = c.init_local_ik, .planner_type = c.planner_type});
        // Fatal, because the next line dereferences the pointer.
        ASSERT_TRUE(task.motion_manager);
        const auto& mm = *task.motion_manager;
        EXPECT_EQ(static_cast<bool>(mm.interpolation_planner), c.expect_interpolation);
        EXPECT_EQ(static_cast<bool>(mm.ompl_planner), c.expect_ompl);
        EXPECT_FALSE(mm.visualizer);
        EXPECT_FALSE(mm.global_ik_solver);
        EXPECT_FALSE(mm.trajectory_smoother);
        EXPECT_TRUE(mm.trajectory_generator);
        // The initial configuration and locking apply whatever the switches say.
        EXPECT_EQ(mm.pin_robot->nq(), 14);
        EXPECT_TRUE(log.contains("Creating MotionManager for robot: quilo-1"));
        EXPECT_TRUE(log.contains("MotionManager initialized successfully"));
    }
}

TEST(BaseTask, AGivenInitialConfigurationReachesACreatedManager) {
    BaseTask task({.initial_joint_configuration = JointMap{{"L_arm_j4", -1.0}}, .visualize = false, .init_planner = false});
    EXPECT_DOUBLE_EQ(task.motion_manager->get_joint_pos_dict().at("L_arm_j4"), -1.0);
}

TEST(BaseTask, AFailingManagerSetUpLeavesNoTask) {
    LogCapture log;
    try {
        BaseTask task({.visualize = false, .planner_type = "nonsense"});
        FAIL() << "constructed";
    } catch (const RuntimeError& e) {
        // rfind with position 0 can match only at the start, so a result of 0 means the message
        // begins with the prefix; the underlying cause follows it.
        EXPECT_EQ(std::string(e.what()).rfind("MotionManager setup failed: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(log.contains("Creating MotionManager for robot: quilo-1"));
    // The opening message without the closing one places the failure between the two, inside the
    // manager's set-up.
    EXPECT_FALSE(log.contains("MotionManager initialized successfully"));
}

}  // namespace
}  // namespace tarvelkin
