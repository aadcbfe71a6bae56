// Construction: the robot type from ROBOT_NAME, the caller's overrides of the record, the robot-file
// checks, which failures are wrapped, the preset factory and the YAML reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tarvelkin/motion_manager/global_values.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;
using test_support::message_of;

// Only the steps before set-up run: no robot is loaded.
MotionManagerOptions no_setup(MotionManagerOptions options = {}) {
    // A type given by the caller is kept, which lets a test ask for an unsupported one such as
    // quilo-9.
    if (!options.robot_type) options.robot_type = "quilo-1";
    // The flags below are overwritten whatever the caller passed. A test that wants one step to
    // run must switch it on after this call.
    options.init_robot = false;
    options.init_global_ik = false;
    options.init_local_ik = false;
    options.init_planner = false;
    options.init_trajectory_generator = false;
    options.init_trajectory_smoother = false;
    options.init_visualizer = false;
    return options;
}

// ROBOT_NAME can be defined in the environment and in two tables of globals, all shared by the
// whole process. The fixture clears the three before and after each test, so no value leaks into
// another test; a value set before the run is removed, not restored.
class RobotNameTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        unsetenv("ROBOT_NAME");
        application_globals().erase("ROBOT_NAME");
        motion_manager_globals().erase("ROBOT_NAME");
    }
};

struct RobotNameCase {
    const char* label;
    // Unset and empty are different cases: no value leaves the variable undefined, while an empty
    // text defines it and so still wins over both globals.
    std::optional<std::string> env;
    // No value means the entry is absent. An entry holding std::monostate is present, and it stops
    // the search before the manager's own table.
    std::optional<GlobalValue> app;
    std::optional<GlobalValue> own;
    std::string type;
    std::string warning;  // empty: none
    std::string info;     // the last info line
};

// The environment is asked first, then the application's value, then the manager's. The text after
// the last dash picks the type, with case respected, so "a-rc2-b-rc1" gives quilo-rc1 while
// "unit-RC1" warns and falls back to quilo-1.
TEST_F(RobotNameTest, PrecedenceAndSuffixTable) {
    // Expected when no place defines a name and also when the application's entry holds nothing.
    // Neither case gives a warning.
    const std::string none_line = "No ROBOT_NAME found in environment or globals, defaulting to quilo-1";
    const std::vector<RobotNameCase> cases = {
        {"nothing defined", {}, {}, {}, "quilo-1", "", none_line},
        {"env rc1", "hx/qz0123456789-rc1", {}, {}, "quilo-rc1", "", "Determined robot type: quilo-rc1 from ROBOT_NAME: hx/qz0123456789-rc1"},
        {"env rc2", "hx/qzabcdef0123-rc2", {}, {}, "quilo-rc2", "", "Determined robot type: quilo-rc2 from ROBOT_NAME: hx/qzabcdef0123-rc2"},
        {"env 1", "unit-1", {}, {}, "quilo-1", "", "Determined robot type: quilo-1 from ROBOT_NAME: unit-1"},
        {"several dashes, last decides", "a-rc2-b-rc1", {}, {}, "quilo-rc1", "", "Determined robot type: quilo-rc1 from ROBOT_NAME: a-rc2-b-rc1"},
        {"capital suffix", "unit-RC1", {}, {}, "quilo-1", "Unknown robot name suffix 'RC1', defaulting to quilo-1",
         "Determined robot type: quilo-1 from ROBOT_NAME: unit-RC1"},
        {"empty suffix", "unit-", {}, {}, "quilo-1", "Unknown robot name suffix '', defaulting to quilo-1",
         "Determined robot type: quilo-1 from ROBOT_NAME: unit-"},
        {"no dash", "quilo", {}, {}, "quilo-1", "Robot name 'quilo' does not contain '-', defaulting to quilo-1",
         "Determined robot type: quilo-1 from ROBOT_NAME: quilo"},
        {"empty env", "", GlobalValue(std::string("x-rc2")), {}, "quilo-1", "Robot name '' does not contain '-', defaulting to quilo-1",
         "Determined robot type: quilo-1 from ROBOT_NAME: "},
        {"env beats both globals", "x-rc1", GlobalValue(std::string("x-rc2")), GlobalValue(std::string("x-rc2")), "quilo-rc1", "",
         "Determined robot type: quilo-rc1 from ROBOT_NAME: x-rc1"},
        {"application value", {}, GlobalValue(std::string("x-rc2")), GlobalValue(std::string("x-rc1")), "quilo-rc2", "",
         "Determined robot type: quilo-rc2 from ROBOT_NAME: x-rc2"},
        {"application value holding nothing hides the manager's", {}, GlobalValue(std::monostate{}),
         GlobalValue(std::string("x-rc1")), "quilo-1", "", none_line},
        {"manager's own value", {}, {}, GlobalValue(std::string("x-rc1")), "quilo-rc1", "",
         "Determined robot type: quilo-rc1 from ROBOT_NAME: x-rc1"},
        {"not text", {}, GlobalValue(42LL), {}, "quilo-1", "Robot name is not a string: int, defaulting to quilo-1",
         "Determined robot type: quilo-1 from ROBOT_NAME: 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The rows share the process-wide state, so a variable left by the row before would take
        // precedence over this row's globals.
        clear();
        if (c.env) setenv("ROBOT_NAME", c.env->c_str(), 1);
        if (c.app) application_globals().set("ROBOT_NAME", *c.app);
        if (c.own) motion_manager_globals().set("ROBOT_NAME", *c.own);
        // Created anew for each row, so the counts below cover this row's call alone.
        LogCapture capture;
        EXPECT_EQ(MotionManager::_determine_robot_type_from_global(), c.type);
        const auto warnings = capture.warnings();
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            // Comparing the whole list also proves that there was no second warning.
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        }
        const auto infos = capture.infos();
        // One info line is expected on every path, fallbacks included. The test must stop
        // otherwise, because infos[0] is read next.
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0], c.info);
    }
}

TEST_F(RobotNameTest, ConstructionWithoutRobotTypeUsesTheResolvedType) {
    setenv("ROBOT_NAME", "hx/qz0000000000-1", 1);
    MotionManager manager(no_setup({.robot_type = std::nullopt}));
    EXPECT_EQ(manager.robot_type, "quilo-1");
    EXPECT_NE(dynamic_cast<Quilo1MotionManagerConfig*>(manager.config.get()), nullptr);
}

TEST(MotionManagerConstruction, FailuresBeforeSetupReachTheCallerUnwrapped) {
    {
        LogCapture capture;
        // The configuration is created before set-up, so the error arrives with its own type and
        // without the "MotionManager setup failed" prefix.
        const std::string message = message_of<InvalidArgumentError>([] { MotionManager manager(no_setup({.robot_type = "quilo-9"})); });
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The text after quilo-1 is left open because the list of types may go on.
        EXPECT_EQ(message.rfind("Unsupported robot type: quilo-9. Must be one of: quilo-1", 0), 0u) << message;
        EXPECT_EQ(capture.errors(), std::vector<std::string>{"Failed to create config for robot type quilo-9: " + message});
    }
    {
        // The path is checked although the robot step is off, so a wrong path fails even when
        // nothing would load the file.
        const std::string missing = "/nonexistent/robot.urdf";
        EXPECT_EQ(message_of<FileNotFoundError>([&] { MotionManager manager(no_setup({.custom_urdf_path = missing})); }),
                  "File not found: " + missing);
    }
    {
        LogCapture capture;
        const std::string missing = "/nonexistent/robot.srdf";
        EXPECT_EQ(message_of<FileNotFoundError>([&] { MotionManager manager(no_setup({.custom_srdf_path = missing})); }),
                  "File not found: " + missing);
        // The path is logged before it is checked, so the line is present even though construction
        // failed.
        EXPECT_TRUE(capture.contains("Using custom SRDF path: " + missing));
    }
}

TEST(MotionManagerConstruction, SetupFailuresAreLoggedAndWrappedWithTheCause) {
    LogCapture capture;
    MotionManagerOptions options = no_setup();
    // Switched on after no_setup, which turns every step off. The visualizer is then the one step
    // that runs, so the failure can come only from its type.
    options.init_visualizer = true;
    options.visualizer_type = "bogus";
    // Written out instead of using message_of, because the nested cause has to be taken from the
    // exception object itself.
    try {
        MotionManager manager(options);
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "MotionManager setup failed: Invalid visualizer type: bogus");
        try {
            // Throws the attached cause if there is one and returns otherwise, so reaching the
            // next line means the cause was lost.
            std::rethrow_if_nested(e);
            FAIL() << "no cause attached";
        } catch (const InvalidArgumentError& cause) {
            EXPECT_STREQ(cause.what(), "Invalid visualizer type: bogus");
        }
    }
    EXPECT_TRUE(capture.contains("Using custom visualizer type: bogus"));
    // The log carries the cause's text once, under its own prefix rather than the one the caller
    // sees in the exception.
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"Failed to setup MotionManager: Invalid visualizer type: bogus"});
}

TEST(MotionManagerConstruction, LocalIKSolverTypeChoosesTheRecord) {
    {
        LogCapture capture;
        MotionManager manager(no_setup({.local_ik_solver_type = "pink"}));
        // Comparing addresses shows that "pink" uses the record inside this manager's config and
        // not a copy, so a change to that record is seen through both.
        EXPECT_EQ(manager.local_ik_config().get(), &manager.config->local_ik_config);
        EXPECT_FALSE(capture.contains("Using local IK solver"));
    }
    // Any other text, the registry's own name included, takes the registry's shared pink record.
    for (const char* type : {"local_pink", "bogus", "Pink", ""}) {
        SCOPED_TRACE(type);
        LogCapture capture;
        MotionManager manager(no_setup({.local_ik_solver_type = type}));
        // Equal pointers mean the very object the registry hands out, so the record is shared
        // beyond this manager.
        EXPECT_EQ(manager.local_ik_config(), get_ik_config("local_pink"));
        EXPECT_NE(manager.local_ik_config().get(), &manager.config->local_ik_config);
        EXPECT_TRUE(capture.contains("Using local IK solver: local_pink"));
        EXPECT_FALSE(capture.contains("Falling back to Pink IK solver"));
        EXPECT_TRUE(capture.warnings().empty());
    }
    {
        // The set-up builds a working pink solver from that record.
        MotionManagerOptions options = test_support::local_only_options();
        options.local_ik_solver_type = "local_pink";
        MotionManager manager(options);
        ASSERT_TRUE(manager.local_ik_solver);
        EXPECT_EQ(manager.local_ik_solver->solver_name, "local_pink");
    }
    {
        LogCapture capture;
        // The local IK step is off here, so choosing placo only selects its record and
        // construction succeeds.
        MotionManager manager(no_setup({.local_ik_solver_type = "placo"}));
        EXPECT_EQ(manager.local_ik_config(), get_ik_config("local_placo"));
        EXPECT_TRUE(capture.contains("Using local IK solver: local_placo"));
    }
    // The placeholder is registered, so the failure comes from constructing it during set-up.
    MotionManagerOptions options = test_support::local_only_options();
    // The same choice with the step switched on has to build the solver, and that failure is
    // wrapped like any other during set-up.
    options.local_ik_solver_type = "placo";
    EXPECT_EQ(message_of<RuntimeError>([&] { MotionManager manager(options); }),
              "MotionManager setup failed: placo is required for LocalPlacoIKSolver but is not installed");
}

TEST(MotionManagerConstruction, LockOverridesReplaceTheLockRecord) {
    struct Case {
        const char* label;
        // No value means the option was not given. An empty list was given, and it replaces the
        // default locking.
        std::optional<std::vector<std::string>> joints;
        std::optional<std::vector<std::string>> regions;
        std::vector<JointRegion> active;
        std::vector<std::string> locked;
        std::vector<std::string> warnings;
    };
    // Custom joints are stored in the BASE group, whatever part they belong to, and that group
    // becomes active even for an empty list. Regions follow in the order given, so head_j1 and
    // head_j2 with region "head" yield BASE, then HEAD.
    const std::vector<Case> cases = {
        {"empty joint list", std::vector<std::string>{}, {}, {JointRegion::BASE}, {}, {}},
        {"regions in any case",
         {},
         std::vector<std::string>{"left_arm", "ToRsO"},
         {JointRegion::LEFT_ARM, JointRegion::TORSO},
         {},
         {}},
        {"joints first, then regions",
         std::vector<std::string>{"head_j1", "head_j2"},
         std::vector<std::string>{"head"},
         {JointRegion::BASE, JointRegion::HEAD},
         {"head_j1", "head_j2"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture capture;
        // No robot is loaded, so this looks at the lock record alone and no joint name is checked
        // against a model.
        MotionManager manager(no_setup({.joints_to_lock = c.joints, .joint_regions_to_lock = c.regions}));
        EXPECT_EQ(manager.config->joints_to_lock.active_groups, c.active);
        EXPECT_EQ(capture.warnings(), c.warnings);
        if (c.joints) {
            EXPECT_EQ(manager.config->joints_to_lock.get_group(JointRegion::BASE)->joints, *c.joints);
            EXPECT_TRUE(capture.contains("Custom joints to lock: " + py::list(*c.joints)));
        }
        // Picks out the row that locks whole regions. Reading front() needs a non-empty list,
        // which holds for each row that gives regions.
        if (c.regions && c.regions->front() == "left_arm") {
            EXPECT_TRUE(capture.contains("Locking joint region: left_arm"));
            // The log repeats the name as the caller wrote it, although it was matched without
            // regard to case.
            EXPECT_TRUE(capture.contains("Locking joint region: ToRsO"));
            const auto locked = manager.config->joints_to_lock.get_joints_to_lock();
            EXPECT_EQ(locked.size(), 10u);  // seven arm joints and three torso joints
        }
    }
}

TEST(MotionManagerConstruction, FieldsBeforeSetupComeFromTheRecord) {
    // The file must exist, since the path is checked even though no robot is loaded from it.
    MotionManager manager(no_setup({.custom_srdf_path = test_support::quilo_1_srdf()}));
    EXPECT_EQ(manager.visualizer_type, "viser");
    EXPECT_EQ(manager.target_frames, (std::vector<std::string>{"L_ee", "R_ee"}));
    EXPECT_TRUE(manager.posture_task);
    EXPECT_EQ(manager.srdf_path, std::filesystem::path(test_support::quilo_1_srdf()));
    // These three stay empty until the robot step has run, so code that uses them has to allow for
    // a manager built without it.
    EXPECT_FALSE(manager.pin_robot);
    EXPECT_FALSE(manager.initial_joint_configuration);
    EXPECT_FALSE(manager.locked_joints_dict);
    // Without that step there is no configuration to return, and the getter throws instead of
    // giving an empty vector.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.get_joint_pos(); }), "Current qpos is not initialized.");
}

TEST(MotionManagerConstruction, ValidateFilePathAcceptsAnyExistingEntry) {
    // The repository root is a directory and still passes, so the check is for existence and not
    // for a regular file.
    EXPECT_EQ(MotionManager::_validate_file_path(TARVELKIN_REPO_ROOT), std::filesystem::path(TARVELKIN_REPO_ROOT));
    EXPECT_EQ(message_of<FileNotFoundError>([] { MotionManager::_validate_file_path("/no/such/file"); }),
              "File not found: /no/such/file");
}

TEST(CreateMotionManager, PresetsAndFurtherOptions) {
    // The presets switch everything off and the second argument is applied over them. The local
    // solver is therefore built although enable_ik is false, while the global one is not.
    auto manager = create_motion_manager({.robot_type = "quilo-1", .enable_ik = false, .enable_planning = false,
                                          .enable_trajectory = false},
                                         {.init_local_ik = true});
    EXPECT_TRUE(manager->pin_robot);
    EXPECT_TRUE(manager->local_ik_solver);
    EXPECT_FALSE(manager->global_ik_solver);
    EXPECT_FALSE(manager->interpolation_planner);
    EXPECT_FALSE(manager->trajectory_generator);
    EXPECT_FALSE(manager->visualizer);
    EXPECT_EQ(manager->get_joint_pos().size(), 14);  // robot step with locking ran
    // The robot type belongs to the first argument, so naming it among the further options is
    // refused, even when the first argument leaves it out.
    EXPECT_THROW(create_motion_manager({}, {.robot_type = "quilo-1"}), TypeError);
}

// Construction failures name the value at fault and what was expected.
TEST(ConstructionMessages, NameTheValueAndWhatWasExpected) {
    MotionManagerOptions bogus_planner = test_support::robot_only_options();
    // Enabled on top of the robot step, so set-up reaches the choice of planner and its error
    // comes back wrapped.
    bogus_planner.init_planner = true;
    bogus_planner.planner_type = "bogus";
    EXPECT_EQ(message_of<RuntimeError>([&] { MotionManager manager(bogus_planner); }),
              "MotionManager setup failed: Unsupported planner type: 'bogus'. Must be one of: "
              "['interpolation_planner', 'ompl_planner', 'both']");

    MotionManagerOptions unknown_joint = test_support::robot_only_options();
    // Unlike an unknown region, an unknown joint name ends construction. It is found only in the
    // robot step, where the model's joints are known.
    unknown_joint.joints_to_lock = std::vector<std::string>{"nope"};
    const std::string message = message_of<RuntimeError>([&] { MotionManager manager(unknown_joint); });
    EXPECT_EQ(message.rfind("MotionManager setup failed: Cannot lock joint 'nope': it is not an active joint of the robot "
                            "(active joints: ['B_wheel_j1', ",
                            0),
              0u)
        << message;
    // The prefix above ends at the first joint, so this looks for one further along to show that
    // the message goes on with the list.
    EXPECT_NE(message.find("'L_arm_j7'"), std::string::npos) << message;
}

// A region name that names no region is skipped with a warning and construction goes on: the
// lock record then holds the custom joints and the regions that were named correctly.
TEST(ConstructionMessages, UnknownRegionNamesAreSkippedWithAWarning) {
    // This follows the unknown name in each warning, and its order is the order in which the
    // message lists the regions.
    const std::string available = ". Available regions: ['HEAD', 'LEFT_ARM', 'RIGHT_ARM', 'LEFT_HAND', 'RIGHT_HAND', 'TORSO', 'BASE']";
    struct Case {
        std::optional<std::vector<std::string>> joints;
        std::vector<std::string> regions;
        std::vector<std::string> unknown;  // warned about, in order
        std::vector<JointRegion> active;
        Eigen::Index active_joints;        // of quilo-1's 48
    };
    // The last number is 48 less the joints locked: one for head_j1 gives 47, the three of the
    // torso give 45, and torso plus the seven of the left arm give 38. Where no name is known, the
    // given list still replaces the default locking, so all 48 stay active.
    const std::vector<Case> cases = {
        {std::nullopt, {"nope"}, {"nope"}, {}, 48},
        {std::vector<std::string>{"head_j1"}, {"nope", "nix"}, {"nope", "nix"}, {JointRegion::BASE}, 47},
        {std::nullopt, {"TORSO", "waist"}, {"waist"}, {JointRegion::TORSO}, 45},
        {std::nullopt, {"elbow", "left_arm", "torso"}, {"elbow"}, {JointRegion::LEFT_ARM, JointRegion::TORSO}, 38},
        {std::nullopt, {""}, {""}, {}, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(py::list(c.regions));
        MotionManagerOptions options = test_support::robot_only_options();
        options.joints_to_lock = c.joints;
        options.joint_regions_to_lock = c.regions;
        LogCapture capture;
        MotionManager manager(options);
        std::vector<std::string> expected;
        for (const auto& name : c.unknown) expected.push_back("Unknown joint region: " + name + available);
        // The whole list is compared, so each unknown name warns once, in the order given, and
        // known names do not warn.
        EXPECT_EQ(capture.warnings(), expected);
        EXPECT_EQ(manager.config->joints_to_lock.active_groups, c.active);
        EXPECT_EQ(manager.get_joint_pos().size(), c.active_joints);
        // A skipped region must not also be reported as locked.
        for (const auto& name : c.unknown) EXPECT_FALSE(capture.contains("Locking joint region: " + name));
    }
    // An empty list is no name at all: nothing is locked, as asked.
    MotionManagerOptions options = test_support::robot_only_options();
    options.joint_regions_to_lock = std::vector<std::string>{};
    MotionManager manager(options);
    EXPECT_EQ(manager.get_joint_pos().size(), 48);
}

TEST(LoadConfig, ReadsMapsListsAndTypedScalarsInFileOrder) {
    const auto path = std::filesystem::temp_directory_path() / "tarvelkin_mm_load_config.yaml";
    {
        // The stream lives in its own block so that it is closed, and its text written out, before
        // load_config opens the file.
        std::ofstream out(path);
        out << "robot: quilo-1\nrate: 100\ngain: 0.5\nenabled: true\nnothing: ~\nquoted: \"42\"\n"
               "frames: [L_ee, R_ee]\nnested:\n  b: 1\n  a: 2\n";
    }
    const ConfigDocument doc = MotionManager::load_config(path);
    ASSERT_EQ(doc.kind, ConfigDocument::Kind::Map);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.entries) keys.push_back(key);
    // The keys come back as written and not sorted, so "robot" stands before "rate" and "gain".
    EXPECT_EQ(keys, (std::vector<std::string>{"robot", "rate", "gain", "enabled", "nothing", "quoted", "frames", "nested"}));
    EXPECT_EQ(doc.at("robot").string_value, "quilo-1");
    EXPECT_EQ(doc.at("rate").kind, ConfigDocument::Kind::Int);
    EXPECT_EQ(doc.at("rate").int_value, 100);
    EXPECT_DOUBLE_EQ(doc.at("gain").as_double(), 0.5);
    EXPECT_TRUE(doc.at("enabled").bool_value);
    EXPECT_TRUE(doc.at("nothing").is_null());
    // The quotes decide the kind: 42 in quotes stays text, while the bare 100 above is an integer.
    EXPECT_EQ(doc.at("quoted").kind, ConfigDocument::Kind::String);
    ASSERT_EQ(doc.at("frames").items.size(), 2u);
    EXPECT_EQ(doc.at("frames").items[1].string_value, "R_ee");
    // Nested maps keep the file's order as well, so "b" comes before "a".
    EXPECT_EQ(doc.at("nested").entries.front().first, "b");
    EXPECT_THROW(doc.at("missing"), KeyError);

    {
        // Opening the path again discards the earlier content. The bracket that is never closed
        // makes the text invalid YAML.
        std::ofstream out(path);
        out << "a: [1, 2\nb: }\n";
    }
    EXPECT_THROW(MotionManager::load_config(path), InvalidArgumentError);
    // Removed before the last check, so the path that was readable a moment ago now has to be
    // reported as missing.
    std::filesystem::remove(path);
    EXPECT_EQ(message_of<FileNotFoundError>([&] { MotionManager::load_config(path); }), "File not found: " + path.string());
}

}  // namespace
}  // namespace tarvelkin
