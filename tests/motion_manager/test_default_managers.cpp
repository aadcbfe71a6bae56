// Managers built with the default set-up on the real components: every part present, the solvers
// of the registry, and for every robot type a manager with its viewer that comes up and goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tarvelkin/motion_manager/builtin_viewer.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;
using test_support::translation_of;

// Builds managers under different set-up flags and checks which parts exist, which configuration
// record each solver points at, what is logged and what a failed set-up leaves behind.
// Constructing a manager runs the set-up at once, while two tests switch every part off and then
// call setup() themselves. Solver checks compare class names and object identity, and one global
// solve is verified through forward kinematics. The viewer tests share a fixture that clears the
// display variables before a manager starts a viewer.
TEST(DefaultManager, EveryPartButTheViewerOnTheRegistrysSolvers) {
    LogCapture capture;
    MotionManager manager(MotionManagerOptions{.robot_type = "quilo-1", .init_visualizer = false});
    ASSERT_TRUE(manager.global_ik_solver);
    ASSERT_TRUE(manager.local_ik_solver);
    EXPECT_NE(solver_class_name(*manager.global_ik_solver).find("GlobalHybridIKSolver"), std::string::npos);
    EXPECT_EQ(solver_class_name(*manager.local_ik_solver), "tarvelkin::LocalPinkIKSolver");
    EXPECT_EQ(manager.global_ik_solver->kind(), solver_kind("global_hybrid"));
    EXPECT_EQ(manager.local_ik_solver->kind(), solver_kind("local_pink"));
    // Smart pointers compare by address, so this asks for the registry's own record, not an equal
    // copy. The local solver differs: its record must be the field inside this manager's config,
    // so an edit to that field is an edit to the solver's record.
    EXPECT_EQ(manager.global_ik_solver->config, get_ik_config("global_hybrid"));
    EXPECT_EQ(manager.local_ik_solver->config.get(), &manager.config->local_ik_config);
    EXPECT_EQ(manager.local_ik_solver->get_target_frames().keys(), (std::vector<std::string>{"L_ee", "R_ee"}));
    EXPECT_EQ(manager.global_ik_solver->get_target_frames().keys(), (std::vector<std::string>{"L_ee", "R_ee"}));
    EXPECT_TRUE(manager.interpolation_planner);
    EXPECT_EQ(static_cast<bool>(manager.ompl_planner), OMPL_AVAILABLE());
    // Without OMPL the sampling planner's absence is only a warning.
    EXPECT_EQ(capture.contains("Failed to initialize OMPL planner: OMPL is not available. Please install OMPL to use the OMPLPlanner."),
              !OMPL_AVAILABLE());
    // The sampling planner must hold a solver object of its own, not the manager's.
    if (manager.ompl_planner) { EXPECT_NE(manager.ompl_planner->global_ik_solver, manager.global_ik_solver); }
    EXPECT_TRUE(manager.trajectory_generator);
    EXPECT_TRUE(manager.trajectory_smoother);
    EXPECT_FALSE(manager.visualizer);

    std::vector<std::string> local_lines;
    // The match is case-sensitive, so two patterns are needed: the closing line starts with a
    // capital "Local" and is found by rfind at position 0, a starts-with test. Comparing the whole
    // vector afterwards also fixes the order and rejects a repeated line.
    for (const auto& line : capture.infos())
        if (line.find("the local IK solver") != std::string::npos || line.rfind("Local IK solver ", 0) == 0)
            local_lines.push_back(line);
    EXPECT_EQ(local_lines, (std::vector<std::string>{"Adding posture task to the local IK solver local_pink",
                                                     "Adding target frames to the local IK solver local_pink",
                                                     "Local IK solver local_pink initialized successfully"}));

    // A second manager's global solver holds the same shared record.
    MotionManager second(MotionManagerOptions{.robot_type = "quilo-1", .init_planner = false, .init_visualizer = false});
    EXPECT_EQ(second.global_ik_solver->config, manager.global_ik_solver->config);

    // The global solver answers a reachable goal, and FK confirms it.
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    PoseMatrixMap goal;
    for (const auto& [frame, pose] : start) goal.insert_or_assign(frame, pose.toHomogeneousMatrix());
    // Element (2, 3) is the z translation, so the left hand goes up 5 cm while the right hand's
    // goal stays at its start pose.
    goal.at("L_ee")(2, 3) += 0.05;
    const IKResult result = manager.global_ik({.target_pose = goal});
    EXPECT_FALSE(result.in_collision);
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*manager.pin_robot, result.joint_positions);
    const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, q, false);
    // A solver that returned the start configuration would miss the left goal by 0.05 m, ten times
    // this 5 mm bound, so passing means that the answer really moves the hand.
    EXPECT_LT((reached.at("L_ee").translation - translation_of(goal.at("L_ee"))).norm(), 0.005);
    EXPECT_LT((reached.at("R_ee").translation - translation_of(goal.at("R_ee"))).norm(), 0.005);
}

TEST(DefaultManager, CreateMotionManagerLeavesTheViewerOff) {
    auto manager = create_motion_manager({.robot_type = "quilo-1"}, {.init_planner = false});
    EXPECT_TRUE(manager->global_ik_solver);
    EXPECT_TRUE(manager->local_ik_solver);
    EXPECT_TRUE(manager->trajectory_generator);
    EXPECT_FALSE(manager->interpolation_planner);
    EXPECT_FALSE(manager->visualizer);
}

TEST(DefaultManager, SamplingPlannersGlobalSolverByShortType) {
    MotionManager manager(test_support::local_only_options());
    struct Case {
        std::string type;
        std::string class_part;
    };
    // A name such as "rrtconnect", which is no short type of a solver, gives the hybrid solver
    // instead of an error.
    for (const auto& c : std::vector<Case>{{"hybrid", "GlobalHybridIKSolver"}, {"pink", "GlobalPinkIKSolver"},
                                           {"", "GlobalHybridIKSolver"}, {"HYBRID", "GlobalHybridIKSolver"},
                                           {"rrtconnect", "GlobalHybridIKSolver"}}) {
        SCOPED_TRACE(c.type);
        const auto solver = manager._create_global_ik_solver_for_ompl(c.type);
        EXPECT_NE(solver_class_name(*solver).find(c.class_part), std::string::npos) << solver_class_name(*solver);
        EXPECT_EQ(solver->get_target_frames().keys(), manager.target_frames);
        // The solver built for the planner goes to the caller; the manager's own field must stay
        // empty.
        EXPECT_FALSE(manager.global_ik_solver);
    }
    if (is_solver_available("global_casadi_joint")) {
        EXPECT_NE(solver_class_name(*manager._create_global_ik_solver_for_ompl("casadi")).find("Casadi"), std::string::npos);
    }
    // Each global kind's short type builds a solver of that kind (one built from other arguments
    // than the common ones is refused).
    for (const SolverKind kind : solver_kinds()) {
        if (kind->local || !is_solver_available(kind->registry_name)) continue;
        SCOPED_TRACE(kind->registry_name);
        try {
            EXPECT_EQ(manager._create_global_ik_solver_for_ompl(kind->planner_short_type)->kind(), kind);
        } catch (const TypeError& e) {
            // A refusal passes only when its text begins with the class name of the kind asked
            // for, so a TypeError about something else still fails.
            EXPECT_EQ(std::string(e.what()).rfind(kind->class_name, 0), 0u) << e.what();
        }
    }
    // Only the record's solver name chooses the global solver; its record comes from the registry.
    manager.config->global_ik_config.solver_name = "global_pink";
    // Assigning the name builds nothing by itself; this step reads it and fills the field that was
    // empty until now.
    manager.initialize_global_ik_solver();
    EXPECT_NE(solver_class_name(*manager.global_ik_solver).find("GlobalPinkIKSolver"), std::string::npos);
    EXPECT_EQ(manager.global_ik_solver->config, get_ik_config("global_pink"));
    // The closed-loop solver is built from other arguments than the common ones.
    EXPECT_THROW(manager._create_global_ik_solver_for_ompl("closed_loop"), TypeError);
    // Has to come last, since the builds above need the robot. "hybrid" succeeded earlier, so the
    // error can be put down to the missing robot.
    manager.pin_robot.reset();
    EXPECT_EQ(test_support::message_of<RuntimeError>([&] { manager._create_global_ik_solver_for_ompl("hybrid"); }),
              "Robot is not initialized");
}

// The constructor's flags are not carried over: with everything switched off there, setup() called
// without arguments still builds the robot, solvers and planner from its own defaults. Those
// defaults leave the viewer off, unlike the constructor's.
TEST(DefaultManager, DirectSetupDefaultsBuildEverythingButTheViewer) {
    MotionManager manager(MotionManagerOptions{.robot_type = "quilo-1", .init_robot = false, .init_global_ik = false,
                                               .init_local_ik = false, .init_planner = false,
                                               .init_trajectory_generator = false, .init_trajectory_smoother = false,
                                               .init_visualizer = false});
    manager.setup();
    EXPECT_TRUE(manager.global_ik_solver && manager.local_ik_solver && manager.interpolation_planner &&
                manager.trajectory_generator && manager.trajectory_smoother);
    EXPECT_EQ(manager.get_joint_pos().size(), 14);
    EXPECT_FALSE(manager.visualizer);
}

// The parameter is the robot type. One test below uses this fixture through TEST_F, where no
// parameter is set and GetParam() must not be called.
class ViewerManagerTest : public ::testing::TestWithParam<std::string> {
protected:
    // gtest runs this before the test body, hence before a manager can start its viewer. unsetenv
    // acts on the whole process and nothing puts the variables back, so later tests in the same
    // run see them missing too.
    void SetUp() override {
        // No browser is opened from a test.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

TEST_P(ViewerManagerTest, DefaultConstructionComesUpAndShutsDown) {
    if (GetParam() != "quilo-1" && !is_internal_version()) GTEST_SKIP() << "model not offered";
    // Declared outside the block to outlive the manager. The closing brace destroys manager and
    // viewer, and the last line is reached once that shutdown has returned.
    std::string url;
    {
        auto manager = std::make_unique<MotionManager>(MotionManagerOptions{.robot_type = GetParam()});
        ASSERT_TRUE(manager->visualizer);
        auto* viewer = dynamic_cast<BuiltinViewer*>(manager->visualizer.get());
        ASSERT_NE(viewer, nullptr);
        url = viewer->robot_visualizer().url();
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        // The viewer shows every joint: its sliders hold the locked joints' values too.
        const auto all = manager->get_all_qpos_dict();
        const auto& names = viewer->robot_visualizer().joint_names();
        // A copy taken before the move, with entry i belonging to names[i]; the sizes must agree
        // before the loop indexes both.
        const auto sliders = viewer->robot_visualizer().slider_values();
        ASSERT_EQ(names.size(), sliders.size());
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_NEAR(sliders[i], all.at(names[i]), 1e-9) << names[i];

        // A move shows on the viewer: the moved joint at its new value, every other one where it was.
        ASSERT_NE(std::find(names.begin(), names.end(), "L_arm_j4"), names.end());
        JointMap moved = manager->get_joint_pos_dict();
        moved.insert_or_assign("L_arm_j4", -0.5);
        manager->set_joint_pos(moved);
        const auto after = viewer->robot_visualizer().slider_values();
        ASSERT_EQ(after.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The map was read before the move, so it still gives the old value for the other
            // joints, locked ones included.
            const double expected = names[i] == "L_arm_j4" ? -0.5 : all.at(names[i]);
            EXPECT_NEAR(after[i], expected, 1e-9) << names[i];
        }

        // Three waypoints, one per row. The manager is destroyed soon after this plan is handed
        // over, so the shutdown is also exercised with a plan loaded.
        const Eigen::MatrixXd plan = Eigen::MatrixXd::Zero(3, manager->pin_robot->nq());
        manager->visualize_motion_plan(plan, 0.5);
        EXPECT_TRUE(viewer->robot_visualizer().playback_state().has_plan);
    }
    SUCCEED() << "shut down " << url;
}

// setup() runs the viewer step alone, so there is no robot and no configuration. The viewer is
// created and its success logged, then the missing configuration makes the call throw, and the new
// viewer stays in the manager. The message lacks the "MotionManager setup failed" prefix that a
// failing constructor adds.
TEST_F(ViewerManagerTest, ViewerStepWithoutAConfigurationKeepsTheNewViewer) {
    MotionManager manager(MotionManagerOptions{.robot_type = "quilo-1", .init_robot = false, .init_global_ik = false,
                                               .init_local_ik = false, .init_planner = false,
                                               .init_trajectory_generator = false, .init_trajectory_smoother = false,
                                               .init_visualizer = false});
    LogCapture capture;
    EXPECT_EQ(test_support::message_of<RuntimeError>([&] {
                  manager.setup({.init_robot = false, .init_global_ik = false, .init_local_ik = false, .init_planner = false,
                                 .init_trajectory_generator = false, .init_trajectory_smoother = false,
                                 .init_visualizer = true});
              }),
              "Current qpos is not initialized.");
    EXPECT_TRUE(manager.visualizer);
    EXPECT_TRUE(capture.contains("Visualizer initialized successfully"));
}

// The failure arrives as three nested exceptions: the constructor's RuntimeError, inside it a
// MissingComponentError, and inside that the underlying MissingComponentError. The test counts on
// the Sapien package not being installed.
TEST(SeparateViewer, MissingPackageNamesItsInstallHint) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.init_visualizer = true;
    options.visualizer_type = "sapien";
    try {
        MotionManager manager(options);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("MotionManager setup failed: Could not import RobotVisualizer. This feature requires the Sapien "
                             "visualization package. Please install it with: ",
                             0),
                  0u)
            << text;
        // std::rethrow_if_nested returns quietly when nothing is nested, so reaching FAIL means
        // that the cause was lost.
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const MissingComponentError& cause) {
            try {
                std::rethrow_if_nested(cause);
                FAIL() << "no underlying error";
            } catch (const MissingComponentError&) {
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RobotTypes, ViewerManagerTest, ::testing::Values("quilo-1", "quilo-rc1", "quilo-rc2"),
                         [](const auto& info) {
                             // gtest allows letters, digits and underscores in these name
                             // suffixes, so "quilo-rc1" becomes "quilo_rc1".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace tarvelkin
