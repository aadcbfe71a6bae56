// The set-up order behind its flags, and the joint state: reads, set_joint_pos with its checks,
// the neutral fill of partial maps, the frozen initial configuration and the push order.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::CallLog;
using test_support::message_of;
using test_support::RecordingViewer;

// Every step is switched off here, so a manager built from these options holds no robot,
// configuration or solver, and the tests run the set-up steps themselves. The flag table's "all
// off" row confirms that bare state.
MotionManagerOptions nothing_set_up() {
    return {.robot_type = "quilo-1", .init_robot = false, .init_global_ik = false, .init_local_ik = false,
            .init_planner = false, .init_trajectory_generator = false, .init_trajectory_smoother = false,
            .init_visualizer = false};
}

// One row of the flag table: the flags passed to setup() on a bare manager, the error text
// expected, and which parts must exist afterwards. Rows are filled by position, so a new or moved
// field shifts every row.
struct SetupCase {
    const char* label;
    SetupOptions flags;
    std::string error;  // empty: set-up succeeds
    // Presence is checked after a failed call too. A row with an error and robot true therefore
    // says that the robot stays loaded when a later step throws.
    bool robot, qpos, locked, local, interpolation, generator, smoother;
};

// Names each flag instead of relying on defaults, so a row turns on exactly what it lists. Unlike
// nothing_set_up(), this also switches off the two apply_ steps.
SetupOptions off() {
    return {.init_robot = false, .init_global_ik = false, .init_local_ik = false, .init_planner = false,
            .init_trajectory_generator = false, .init_trajectory_smoother = false, .init_visualizer = false,
            .apply_initial_joint_configuration = false, .apply_locked_joints = false};
}

// The base arrives by value and the change is made to that copy, so robot_steps can seed several
// rows without being altered by them.
SetupOptions with(SetupOptions base, const std::function<void(SetupOptions&)>& change) {
    change(base);
    return base;
}

TEST(MotionManagerSetup, FlagTable) {
    // These three steps build on each other: the model is loaded, the configuration is stored,
    // then joints are locked at it. The rows below leave out one or another to show what each
    // needs.
    const SetupOptions robot_steps = with(off(), [](SetupOptions& o) {
        o.init_robot = o.apply_initial_joint_configuration = o.apply_locked_joints = true;
    });
    // The flags show two kinds of gap. Applying a configuration or locks without the robot step is
    // skipped silently, while a solver, generator or smoother without its prerequisite throws.
    // Failure rows also fix how far set-up got: locking without a configuration leaves robot true
    // and locked false.
    const std::vector<SetupCase> cases = {
        {"all off", off(), "", false, false, false, false, false, false, false},
        {"initial configuration and locking without the robot step",
         with(off(), [](SetupOptions& o) { o.apply_initial_joint_configuration = o.apply_locked_joints = true; }), "",
         false, false, false, false, false, false, false},
        {"locking without an initial configuration",
         with(off(), [](SetupOptions& o) { o.init_robot = o.apply_locked_joints = true; }),
         "Current qpos is not initialized.", true, false, false, false, false, false, false},
        {"robot steps", robot_steps, "", true, true, true, false, false, false, false},
        {"global IK without robot", with(off(), [](SetupOptions& o) { o.init_global_ik = true; }),
         "Robot is not initialized.", false, false, false, false, false, false, false},
        {"local IK without robot", with(off(), [](SetupOptions& o) { o.init_local_ik = true; }),
         "Pinocchio robot is not initialized.", false, false, false, false, false, false, false},
        {"generator without robot", with(off(), [](SetupOptions& o) { o.init_trajectory_generator = true; }),
         "Pinocchio robot is not initialized.", false, false, false, false, false, false, false},
        {"smoother without robot", with(off(), [](SetupOptions& o) { o.init_trajectory_smoother = true; }),
         "Pinocchio robot is not initialized.", false, false, false, false, false, false, false},
        {"local IK without a configuration",
         with(off(), [](SetupOptions& o) { o.init_robot = o.init_local_ik = true; }),
         "Current qpos is not initialized.", true, false, false, false, false, false, false},
        {"everything but the global parts", with(robot_steps, [](SetupOptions& o) {
             // The global solver stays off and the planner is the interpolation one, which is why
             // this fullest row still satisfies the checks that global_ik_solver and ompl_planner
             // are empty.
             o.init_local_ik = o.init_planner = o.init_trajectory_generator = o.init_trajectory_smoother = true;
             o.planner_type = "interpolation_planner";
         }),
         "", true, true, true, true, true, true, true},
        {"interpolation planner without local solver stops the later steps", with(robot_steps, [](SetupOptions& o) {
             // Generator and smoother are requested here but expected to be absent: the planner
             // step throws first, so this row fixes the order planner, then generator and
             // smoother.
             o.init_planner = o.init_trajectory_generator = o.init_trajectory_smoother = true;
             o.planner_type = "interpolation_planner";
         }),
         "Cannot initialize interpolation planner: Local IK solver is not initialized. Set init_local_ik=True or use "
         "planner_type='ompl_planner' instead.",
         true, true, true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new manager for each row keeps parts built by an earlier row from satisfying a later
        // one.
        MotionManager manager(nothing_set_up());
        if (c.error.empty()) {
            // Comparing addresses shows that setup() returns the manager itself for chaining, not
            // a copy.
            EXPECT_EQ(&manager.setup(c.flags), &manager);
        } else {
            EXPECT_EQ(message_of<RuntimeError>([&] { manager.setup(c.flags); }), c.error);
        }
        EXPECT_EQ(static_cast<bool>(manager.pin_robot), c.robot);
        // The name index is tied to the same expectation as the robot, since name-based reads and
        // writes need both together.
        EXPECT_EQ(static_cast<bool>(manager._joint_name_to_q_idx_dict), c.robot);
        EXPECT_EQ(static_cast<bool>(manager.initial_joint_configuration), c.qpos);
        EXPECT_EQ(static_cast<bool>(manager.locked_joints_dict), c.locked);
        EXPECT_EQ(static_cast<bool>(manager.local_ik_solver), c.local);
        EXPECT_EQ(static_cast<bool>(manager.interpolation_planner), c.interpolation);
        EXPECT_EQ(static_cast<bool>(manager.trajectory_generator), c.generator);
        EXPECT_EQ(static_cast<bool>(manager.trajectory_smoother), c.smoother);
        EXPECT_FALSE(manager.global_ik_solver);
        EXPECT_FALSE(manager.ompl_planner);
        EXPECT_FALSE(manager.visualizer);
    }
}

// The flag table's accepted name is "interpolation_planner". The shorter word raises
// AssertionError, not the RuntimeError of a missing prerequisite, and leaves no planner behind.
TEST(MotionManagerSetup, PlannerTypeOutsideTheSetupNamesIsAnAssertion) {
    MotionManager manager(test_support::local_only_options());
    EXPECT_THROW(manager.initialize_planner("interpolation"), AssertionError);
    EXPECT_FALSE(manager.interpolation_planner);
}

// Loads the robot twice on one manager and compares collision pair counts. An SRDF that disables
// no pairs must leave more of them active than the default one, which proves that the given path
// was used.
TEST(MotionManagerSetup, InitializeRobotTakesTheGivenSrdf) {
    MotionManager manager(nothing_set_up());
    manager.initialize_robot();
    const std::size_t with_disabled_pairs = manager.pin_robot->collision_model.collisionPairs.size();
    const auto empty_srdf = std::filesystem::temp_directory_path() / "tarvelkin_mm_empty.srdf";
    {
        // The inner scope closes the stream, so the whole file is written before
        // initialize_robot() reads it.
        std::ofstream out(empty_srdf);
        out << "<?xml version=\"1.0\"?>\n<robot name=\"quilo\">\n</robot>\n";
    }
    manager.initialize_robot(empty_srdf);
    const std::size_t all_pairs = manager.pin_robot->collision_model.collisionPairs.size();
    std::filesystem::remove(empty_srdf);
    EXPECT_GT(all_pairs, with_disabled_pairs);
    // After the reload the index must have one name for each configuration value, because
    // name-based access looks up a single position per joint.
    EXPECT_EQ(manager._joint_name_to_q_idx_dict->size(), static_cast<std::size_t>(manager.pin_robot->nq()));
}

// The constructor puts "MotionManager setup failed: " before the step's own message. A direct
// setup() call, as in the flag table, reports the bare message.
TEST(MotionManagerSetup, InitialConfigurationNamingAnUnknownJointFailsSetup) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.initial_joint_configuration_dict = JointMap{{"elbow", 1.0}};
    EXPECT_EQ(message_of<RuntimeError>([&] { MotionManager manager(options); }),
              "MotionManager setup failed: Joint elbow not found in the robot model.");
}

// GoogleTest builds the fixture anew for each test, so joint changes do not carry over. The
// manager starts with its configuration stored and its joints locked, which leaves 14 active
// values.
class JointStateTest : public ::testing::Test {
protected:
    MotionManager manager{test_support::robot_only_options()};
};

TEST_F(JointStateTest, PartialMapsFillNeutralValuesNotCurrentOnes) {
    manager.set_joint_pos(JointMap{{"L_arm_j4", -1.0}, {"R_arm_j2", -0.3}});
    const Eigen::VectorXd neutral = kinematics::neutral(manager.pin_robot->model);
    const Eigen::VectorXd q = manager.get_joint_pos();
    const auto& index = *manager._joint_name_to_q_idx_dict;
    for (const auto& [name, i] : index) {
        // Only the two named joints keep their given values. Any other joint, L_arm_j1 with its
        // 0.064 start value included, must read as neutral rather than as it was before the call.
        const double expected = name == "L_arm_j4" ? -1.0 : name == "R_arm_j2" ? -0.3 : neutral(i);
        EXPECT_DOUBLE_EQ(q(i), expected) << name;
    }
    // An empty map is valid input and, by the same fill rule, moves every active joint to neutral.
    manager.set_joint_pos(JointMap{});
    EXPECT_TRUE(manager.get_joint_pos().isApprox(neutral) || manager.get_joint_pos() == neutral);
}

// A refused change must be all or nothing: each call throws InvalidArgumentError and leaves both
// the stored vector and the computed frame placements untouched.
TEST_F(JointStateTest, RejectedChangesLeaveEverythingAsItWas) {
    const Eigen::VectorXd before = manager.get_joint_pos();
    const auto data_before = manager.pin_robot->data.oMf;
    const Eigen::Index n = before.size();
    Eigen::VectorXd nan_q = before;
    // One bad entry among otherwise valid ones is enough for the whole vector to be refused.
    nan_q(3) = std::nan("");
    struct Case {
        const char* label;
        // The calls capture by reference and run later in the loop, so nan_q and n must stay alive
        // and unchanged until then.
        std::function<void()> call;
        std::string message;
    };
    // A locked joint is no longer part of the reduced model, so it is refused like an unknown
    // name. In the second row a valid joint precedes the bad one: had values been applied while
    // checking, L_arm_j1 would have moved to 0.2. The short vector has n - 1 = 13 values.
    const std::vector<Case> cases = {
        {"locked joint by name", [&] { manager.set_joint_pos(JointMap{{"L_th_j0", 0.1}}); },
         "Joint L_th_j0 not found in the robot model."},
        {"unknown joint", [&] { manager.set_joint_pos(JointMap{{"L_arm_j1", 0.2}, {"nope", 0.1}}); },
         "Joint nope not found in the robot model."},
        {"non-finite value by name", [&] { manager.set_joint_pos(JointMap{{"L_arm_j1", INFINITY}}); },
         "Joint L_arm_j1 has a non-finite position: inf"},
        {"short vector", [&] { manager.set_joint_pos(Eigen::VectorXd(Eigen::VectorXd::Zero(n - 1))); },
         "Configuration vector has 13 values, expected 14"},
        {"full-model vector", [&] { manager.set_joint_pos(Eigen::VectorXd(Eigen::VectorXd::Zero(34))); },
         "Configuration vector has 34 values, expected 14"},
        {"non-finite vector", [&] { manager.set_joint_pos(nan_q); }, "Configuration vector holds non-finite values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(message_of<InvalidArgumentError>(c.call), c.message);
        EXPECT_EQ(manager.get_joint_pos(), before);
        // Comparing placements as well as the vector would expose a refusal that came only after
        // the kinematics had been updated.
        for (std::size_t f = 0; f < data_before.size(); ++f)
            ASSERT_TRUE(manager.pin_robot->data.oMf[f].isApprox(data_before[f]));
    }
}

TEST_F(JointStateTest, ReadsAreCopiesAndTheInitialConfigurationStaysFrozen) {
    const JointMap initial = *manager.initial_joint_configuration;
    // Frozen before locking, so it holds the locked joints too.
    EXPECT_EQ(initial.size(), manager.get_joint_pos_dict().size() + manager.locked_joints_dict->size());
    EXPECT_DOUBLE_EQ(initial.at("L_arm_j1"), 0.064);

    // Both results are overwritten on the caller's side; the manager must still report 0.064 for
    // L_arm_j1.
    Eigen::VectorXd copy = manager.get_joint_pos();
    copy.setConstant(0.5);
    JointMap map_copy = manager.get_joint_pos_dict();
    map_copy.insert_or_assign("L_arm_j1", 0.9);
    EXPECT_DOUBLE_EQ(manager.get_joint_pos_dict().at("L_arm_j1"), 0.064);

    // Moving the robot leaves the frozen configuration alone; applying an initial configuration
    // replaces it. As the model is already reduced by then, the new map covers the active joints
    // only and has no locked ones.
    manager.set_joint_pos(JointMap{{"L_arm_j1", 0.3}});
    EXPECT_EQ(*manager.initial_joint_configuration, initial);
    manager.apply_initial_joint_configuration(JointMap{{"L_arm_j1", 0.2}});
    EXPECT_DOUBLE_EQ(manager.initial_joint_configuration->at("L_arm_j1"), 0.2);
    EXPECT_EQ(manager.initial_joint_configuration->size(), manager.get_joint_pos_dict().size());
}

TEST_F(JointStateTest, EveryChangeReachesKinematicsThenLocalSolverThenViewer) {
    // Solver and viewer write to one shared log, which makes the order between the two objects
    // visible.
    auto calls = std::make_shared<CallLog>();
    auto script = std::make_shared<test_support::RecordingSolverScript>();
    script->calls = calls;
    script->tag = "local";
    auto solver = std::make_shared<test_support::RecordingLocalIKSolver>(manager.pin_robot, manager.local_ik_config(),
                                                                          manager.get_joint_pos(), script);
    auto viewer = std::make_shared<RecordingViewer>(calls);
    manager.local_ik_solver = solver;
    manager.visualizer = viewer;
    // Clears whatever was logged while the recorders were created and attached, so the log holds
    // only what set_joint_pos() causes.
    calls->clear();

    Eigen::VectorXd q = manager.get_joint_pos();
    q(manager._joint_name_to_q_idx_dict->at("L_arm_j4")) = -0.8;
    manager.set_joint_pos(q);
    // The exact comparison also rules out repeats: one change notifies the solver once and then
    // the viewer once.
    EXPECT_EQ(*calls, (CallLog{"local.set_joint_pos", "viewer.set_joint_positions"}));
    EXPECT_EQ(solver->last_set, q);
    // The viewer gets the active joints, then the locked ones at their lock values.
    const JointMap all = manager.get_all_qpos_dict();
    EXPECT_EQ(viewer->last_joints, all);
    EXPECT_EQ(all.size(), 14u + manager.locked_joints_dict->size());
    EXPECT_EQ(all.keys().front(), "L_arm_j1");
    // The active joints fill positions 0 to 13, so position 14 is the first locked joint.
    EXPECT_EQ(all.keys()[14], manager.locked_joints_dict->keys().front());
    // Kinematic data follows the new configuration.
    const auto expected = compute_fk(*manager.pin_robot, q, {"L_ee"}, false).at("L_ee");
    // oMf is indexed by frame id, so the name is resolved in the same model that the data belongs
    // to.
    const int frame = manager.pin_robot->model.getFrameId("L_ee");
    EXPECT_TRUE(manager.pin_robot->data.oMf[static_cast<std::size_t>(frame)].isApprox(expected, 1e-12));
}

// Even an empty map needs a robot. apply_locked_joints() checks for the robot first and the
// configuration second, so the same call gives a different message once the robot is loaded.
TEST(JointStateErrors, ReadsAndWritesBeforeTheirPrerequisites) {
    MotionManager manager(nothing_set_up());
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.set_joint_pos(JointMap{}); }), "Pinocchio robot is not initialized.");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.get_joint_pos_dict(); }), "Current qpos is not initialized.");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.apply_locked_joints(); }), "Pinocchio robot is not initialized.");
    manager.initialize_robot();
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.get_all_qpos_dict(); }), "Current qpos is not initialized.");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.apply_locked_joints(); }), "Current qpos is not initialized.");
}

// Loading the robot again on a set-up manager brings back the full model while the stored vector
// is the reduced one: name-based reads and locking refuse it instead of reading past the vector.
TEST(JointStateErrors, AVectorOfAnEarlierModelIsNotReadByName) {
    // The SRDF is a copy of its own: other tests lock quilo-1's joints at the same time and write
    // their temporary file beside the package's SRDF, so only a directory of this test's own shows
    // whether this refusal wrote one.
    const test_support::ScratchDir dir("earlier_model");
    MotionManagerOptions options = test_support::robot_only_options();
    // Locking writes its temporary file beside the SRDF under the name
    // quilo_with_locked_joints.srdf, so the copy's name determines the path checked below.
    options.custom_srdf_path = dir.copy(test_support::quilo_1_srdf(), "quilo.srdf");
    MotionManager manager(options);
    ASSERT_EQ(manager.get_joint_pos().size(), 14);
    const JointMap locked_before = *manager.locked_joints_dict;
    // Only the model and its index are reloaded. The stored vector keeps its 14 values while the
    // model has 48, which is the mismatch under test.
    manager.initialize_robot();
    ASSERT_EQ(manager.pin_robot->nq(), 48);
    const std::string expected =
        "Current qpos has 14 values but the robot model has 48 joints; set the joint positions of the loaded model first.";
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.get_joint_pos_dict(); }), expected);
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.get_all_qpos_dict(); }), expected);
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.apply_locked_joints(); }), expected);
    // The refused locking must keep the earlier lock values too, not clear them before it fails.
    EXPECT_EQ(*manager.locked_joints_dict, locked_before);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quilo_with_locked_joints.srdf"));
    // Setting the loaded model's joints makes the state whole again; locking then runs as at set-up.
    manager.apply_initial_joint_configuration();
    // The order matters: the configuration must first match the 48-value model, and locking then
    // reduces both the model and the vector to 14.
    manager.apply_locked_joints();
    EXPECT_EQ(manager.get_joint_pos().size(), 14);
    EXPECT_EQ(manager.get_joint_pos_dict().size(), 14u);
}

// The flattening reads only the configuration, so no robot is needed. Regions are merged in order:
// the added one comes last and its 0.5 replaces the earlier L_arm_j1 value.
TEST(JointStateInitial, LaterRegionWinsForAJointNamedTwice) {
    MotionManager manager(nothing_set_up());
    manager.config->initial_joint_configuration.insert_or_assign("again", OrderedMap<std::string, double>{{"L_arm_j1", 0.5}});
    const JointMap flat = manager._collect_initial_joint_configuration();
    EXPECT_DOUBLE_EQ(flat.at("L_arm_j1"), 0.5);
    // The first key still comes from the first region, so a later override changes a value without
    // putting its own region in front.
    EXPECT_EQ(flat.keys().front(), manager.config->initial_joint_configuration.begin()->second.keys().front());
}

}  // namespace
}  // namespace tarvelkin
