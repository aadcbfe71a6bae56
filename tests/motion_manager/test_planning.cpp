// Planning: the planners' set-up under "both", the goal forms, planners built for one call from the
// caller's records and rebuilt from the previous records afterwards, and goal conversion.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <map>

#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::CallLog;
using test_support::LogCapture;
using test_support::message_of;
using test_support::RecordingSolverScript;
using test_support::ScopedSolverEntry;

// Planners that record which of them planned, and with which record.
struct PlannerScript {
    // Shared by every planner built from this script. The order of entries is what the tests
    // compare, so builds and plans go into the same list.
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    // Keyed by the address of the record, not by its contents. Two records with equal fields still
    // get different labels, and a copy of a labelled record shows up as "?".
    std::map<const BasePlannerConfig*, std::string> labels;
    // Written only by the interpolation planner's plan_to_pose. It stays empty after a
    // plan_to_configuration or a sampling plan, so a test must check it before dereferencing it.
    std::optional<FramePoseMap> last_goal_poses;
    // Looks the record up by its pointer and answers "?" for an unregistered or null one, so a
    // planner built from an unexpected record fails the log comparison instead of crashing.
    std::string label(const std::shared_ptr<BasePlannerConfig>& config) const {
        auto it = labels.find(config.get());
        return it == labels.end() ? "?" : it->second;
    }
};

// Stands in for the real interpolation planner: it keeps the base class's set-up but replaces both
// plan operations by a log entry and a one-waypoint path holding the start. Results therefore say
// nothing about planning quality, only about which planner was asked and for what.
class RecordingInterpolationPlanner : public InterpolationPlanner {
public:
    // The record is moved into the base class, so later labels are read from the inherited config
    // member. The script is held by reference and belongs to the manager, so the planner must not
    // plan after that manager is gone.
    RecordingInterpolationPlanner(MotionManager& m, std::shared_ptr<InterpolationPlannerConfig> config, PlannerScript& s)
        : InterpolationPlanner(m.pin_robot, std::move(config), m.local_ik_solver, m.target_frames), script(s) {}
    PlannerResult plan_to_pose(const JointMap& start, const FramePoseMap& goal) override {
        script.calls->push_back("interp " + script.label(config) + " plan_to_pose");
        script.last_goal_poses = goal;
        return {start};
    }
    PlannerResult plan_to_configuration(const JointMap& start, const JointMap&) override {
        script.calls->push_back("interp " + script.label(config) + " plan_to_configuration");
        return {start};
    }
    PlannerScript& script;
};

// Sampling counterpart of the recording interpolation planner. It logs with the prefix "ompl" and
// does not store the goal, so the goal map is checked only for plans that go through
// interpolation.
class RecordingOMPLPlanner : public OMPLPlanner {
public:
    // Takes the global IK solver as a ready object. The caller has built it before this
    // constructor runs, so solver constructions are counted in the solver's own script and not in
    // this log.
    RecordingOMPLPlanner(MotionManager& m, std::shared_ptr<OMPLPlannerConfig> config, std::shared_ptr<BaseIKSolver> solver,
                         PlannerScript& s)
        : OMPLPlanner(m.pin_robot, std::move(config), std::move(solver), m.target_frames), script(s) {}
    PlannerResult plan_to_pose(const JointMap& start, const FramePoseMap&) override {
        script.calls->push_back("ompl " + script.label(config) + " plan_to_pose");
        return {start};
    }
    PlannerResult plan_to_configuration(const JointMap& start, const JointMap&) override {
        script.calls->push_back("ompl " + script.label(config) + " plan_to_configuration");
        return {start};
    }
    PlannerScript& script;
};

// A real MotionManager whose two planner factories are replaced, so the manager's own choice and
// swap logic runs while building is scripted. The overrides take effect only once this class is
// constructed: a virtual call made inside the base constructor would reach the base factories,
// which is why the fixture calls initialize_planner afterwards.
class ScriptedManager : public MotionManager {
public:
    using MotionManager::MotionManager;
    PlannerScript script;
    std::optional<std::string> fail_interpolation_with;  // label of a record whose planner fails to build
    // Makes the sampling factory throw the error of an absent library, even in a build that has
    // OMPL.
    bool ompl_missing = false;

protected:
    std::shared_ptr<InterpolationPlanner> make_interpolation_planner(std::shared_ptr<InterpolationPlannerConfig> config) override {
        // Logged before the possible throw, so a failed build also leaves its "make" entry. The
        // label has to be read here, ahead of the std::move below that empties the pointer.
        script.calls->push_back("make interp " + script.label(config));
        // Only the record with the matching label fails. With "custom" set, the caller's planner
        // cannot be built while the rebuild from "record" still succeeds.
        if (fail_interpolation_with && *fail_interpolation_with == script.label(config))
            throw RuntimeError("interpolation planner failed on purpose");
        return std::make_shared<RecordingInterpolationPlanner>(*this, std::move(config), script);
    }
    std::shared_ptr<OMPLPlanner> make_ompl_planner(std::shared_ptr<OMPLPlannerConfig> config,
                                                   std::shared_ptr<BaseIKSolver> solver) override {
        // As with interpolation, the attempt is logged first, so "make ompl ..." means tried and
        // not necessarily built.
        script.calls->push_back("make ompl " + script.label(config));
        if (ompl_missing) throw MissingComponentError("OMPL is not available. Please install OMPL to use the OMPLPlanner.");
        return std::make_shared<RecordingOMPLPlanner>(*this, std::move(config), std::move(solver), script);
    }
};

// Sets up a scripted manager without planners, a recording global solver and one custom record of
// each kind. Members are destroyed in reverse order of declaration, so the manager goes before the
// solver entry and the script behind it; keep that order when adding members.
class PlanningTest : public ::testing::Test {
protected:
    PlanningTest() {
        hybrid->tag = "hybrid";
        // Installed before the manager exists, so that a sampling planner's global solver resolves
        // to the recording one and its constructions can be counted.
        entry = ScopedSolverEntry::install<test_support::RecordingHybridIKSolver>("global_hybrid", hybrid);
        manager = std::make_unique<ScriptedManager>(test_support::local_only_options());
        // These are the addresses of the manager's own records. Both carry the same label because
        // the log prefix, "interp" or "ompl", already tells them apart.
        label(&manager->config->interpolation_planner_config, "record");
        label(&manager->config->ompl_planner_config, "record");
        label(custom_interpolation.get(), "custom");
        label(custom_ompl.get(), "custom");
    }
    void label(const BasePlannerConfig* config, const std::string& name) { manager->script.labels[config] = name; }
    CallLog& calls() { return *manager->script.calls; }
    // The target frames' poses at the current configuration, a goal that is reachable by
    // construction and names exactly the frames the planners were given.
    FramePoseMap goal() { return manager->fk(manager->target_frames, std::nullopt, false); }

    std::shared_ptr<RecordingSolverScript> hybrid = std::make_shared<RecordingSolverScript>();
    std::unique_ptr<ScopedSolverEntry> entry;
    std::unique_ptr<ScriptedManager> manager;
    std::shared_ptr<InterpolationPlannerConfig> custom_interpolation = std::make_shared<InterpolationPlannerConfig>();
    std::shared_ptr<OMPLPlannerConfig> custom_ompl = std::make_shared<OMPLPlannerConfig>();
};

TEST_F(PlanningTest, BothAbsorbsAMissingSamplingPlannerAndAFailedInterpolationPlanner) {
    // Skipped without OMPL because the sampling planner is expected to be built in the second
    // block; the missing library is simulated in the first one.
    if (!OMPL_AVAILABLE()) GTEST_SKIP() << "built without OMPL";
    {
        // Each block has its own capture, so the exact comparison of warnings covers that block's
        // messages alone.
        LogCapture capture;
        manager->ompl_missing = true;
        manager->initialize_planner("both");
        EXPECT_TRUE(manager->interpolation_planner);
        EXPECT_FALSE(manager->ompl_planner);
        EXPECT_EQ(capture.infos().back(), "Interpolation motion planner initialized successfully");
        EXPECT_EQ(capture.warnings(), std::vector<std::string>{
                                          "Failed to initialize OMPL planner: OMPL is not available. Please install OMPL to use the OMPLPlanner."});
        // With a single planner type nothing is absorbed, and the other field is left alone.
        const auto interpolation = manager->interpolation_planner;
        // Asking for the sampling planner by name lets the factory's error through. The pointer
        // comparison after it shows that the existing interpolation planner was neither dropped
        // nor rebuilt.
        EXPECT_THROW(manager->initialize_planner("ompl_planner"), MissingComponentError);
        EXPECT_EQ(manager->interpolation_planner, interpolation);
    }
    {
        LogCapture capture;
        manager->ompl_missing = false;
        // "record" is the label of the manager's own record, the one initialize_planner builds
        // from, so this failure hits the regular set-up.
        manager->fail_interpolation_with = "record";
        manager->initialize_planner("both");
        // The first block left this field empty, so a planner here must come from the call just
        // made.
        EXPECT_TRUE(manager->ompl_planner);
        EXPECT_EQ(capture.warnings(), std::vector<std::string>{
                                          "Failed to initialize interpolation planner: interpolation planner failed on purpose"});
        EXPECT_THROW(manager->initialize_planner("interpolation_planner"), RuntimeError);
    }
    {
        // No local solver and no sampling planner: only the OMPL warning, then the failure.
        LogCapture capture;
        // The interpolation failure from the previous block is still armed. Had the manager
        // reached that factory, a second warning would appear; its absence shows that
        // interpolation is passed over when there is no local solver.
        manager->local_ik_solver.reset();
        manager->ompl_missing = true;
        EXPECT_EQ(message_of<RuntimeError>([&] { manager->initialize_planner("both"); }),
                  "Failed to initialize any motion planner. Please ensure dependencies are installed or specify a specific "
                  "planner type.");
        EXPECT_EQ(capture.warnings().size(), 1u);
        EXPECT_FALSE(capture.contains("interpolation planner"));
        // The global IK solver of the sampling planner failing by name is not absorbed.
        manager->config->ompl_planner_config.global_ik_type = "casadi";
        // The check makes sense only where that solver is not registered. The sampling factory is
        // still set to throw MissingComponentError, which "both" absorbs, so the
        // InvalidArgumentError must arise while the solver is being made, before the factory is
        // called.
        if (!is_solver_available("global_casadi_joint")) {
            EXPECT_THROW(manager->initialize_planner("both"), InvalidArgumentError);
        }
    }
}

TEST_F(PlanningTest, DecisionTableOfPlannersBuiltForOneCall) {
    if (!OMPL_AVAILABLE()) GTEST_SKIP() << "built without OMPL";
    // One row: the planner type asked for, whether the caller passes a custom record of each kind,
    // and the exact log that a single plan call must leave.
    struct Case {
        std::string type;
        bool interpolation, ompl;
        CallLog expected;
    };
    // A custom record for a planner the type does not name is ignored, as in the second and fourth
    // rows. With "auto" every record passed is built and later restored, yet interpolation does
    // the planning: in the seventh row a custom sampling planner is built and put back without
    // being used.
    const std::vector<Case> cases = {
        {"interpolation", true, true, {"make interp custom", "interp custom plan_to_pose", "make interp record"}},
        {"interpolation", false, true, {"interp record plan_to_pose"}},
        {"ompl", true, true, {"make ompl custom", "ompl custom plan_to_pose", "make ompl record"}},
        {"ompl", true, false, {"ompl record plan_to_pose"}},
        {"auto", true, true,
         {"make interp custom", "make ompl custom", "interp custom plan_to_pose", "make interp record", "make ompl record"}},
        {"auto", true, false, {"make interp custom", "interp custom plan_to_pose", "make interp record"}},
        {"auto", false, true, {"make ompl custom", "interp record plan_to_pose", "make ompl record"}},
        {"auto", false, false, {"interp record plan_to_pose"}},
    };
    // A goal map, and the same goal checked where it entered: both take the same course.
    for (const bool checked : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.type + (c.interpolation ? " +interpolation" : "") + (c.ompl ? " +ompl" : "") +
                         (checked ? ", checked goals" : ""));
            // Starts each case with planners built from the manager's own records, so a case does
            // not depend on what the one before it left behind.
            manager->initialize_planner("both");
            // These copies also keep the old planners alive. Without them a rebuilt planner could
            // be allocated at the freed address and the pointer comparison below would miss the
            // rebuild.
            const auto interpolation_before = manager->interpolation_planner;
            const auto ompl_before = manager->ompl_planner;
            // Drops the entries that initialize_planner has just written, so the log holds only
            // what plan does. The solver log is cleared for the same reason.
            calls().clear();
            hybrid->calls->clear();
            manager->script.last_goal_poses.reset();
            const FramePoseMap goal_poses = goal();
            // Holds no goal yet, because the checked form passes the goal as a separate argument
            // and the other form adds it to a copy.
            const PlanOptions options{.planner_type = c.type,
                                      .interpolation_config = c.interpolation ? custom_interpolation : nullptr,
                                      .ompl_config = c.ompl ? custom_ompl : nullptr};
            if (checked) {
                manager->plan(PoseGoals::checked(goal_poses), options);
            } else {
                PlanOptions with_goal = options;
                with_goal.goal_pose = goal_poses;
                manager->plan(with_goal);
            }
            EXPECT_EQ(calls(), c.expected);
            // The interpolation planner's pose operation is handed the goal map itself.
            if (manager->script.last_goal_poses) {
                // Equal sizes are required before the loop, since it advances a second iterator
                // over goal_poses without testing for its end.
                ASSERT_EQ(manager->script.last_goal_poses->size(), goal_poses.size());
                auto given = goal_poses.begin();
                for (const auto& [frame, pose] : *manager->script.last_goal_poses) {
                    EXPECT_EQ(frame, given->first);
                    // A tolerance of zero asks for the same numbers, so a goal that had been
                    // converted and rounded on its way would fail.
                    EXPECT_TRUE(pose.isApprox(given->second, 0.0)) << frame;
                    ++given;
                }
            }
            // The expected rebuild is read from the row's own log. For the first row this gives
            // true for interpolation and false for sampling, so the sampling planner must still be
            // the very same object.
            const bool interpolation_rebuilt = std::count(c.expected.begin(), c.expected.end(), "make interp record") > 0;
            const bool ompl_rebuilt = std::count(c.expected.begin(), c.expected.end(), "make ompl record") > 0;
            EXPECT_EQ(manager->interpolation_planner != interpolation_before, interpolation_rebuilt);
            EXPECT_EQ(manager->ompl_planner != ompl_before, ompl_rebuilt);
            // Compares addresses: after the call both planners must refer to the manager's own
            // records, not to the caller's and not to copies. Later changes to the manager's
            // records depend on this link.
            EXPECT_EQ(manager->interpolation_planner->config.get(), &manager->config->interpolation_planner_config);
            EXPECT_EQ(manager->ompl_planner->config.get(), &manager->config->ompl_planner_config);
            // Every sampling planner built here has a global solver of its own.
            const auto solvers_built = std::count(hybrid->calls->begin(), hybrid->calls->end(), "hybrid.construct");
            // A swap constructs two solvers, one for the custom planner and one for the rebuilt
            // planner. In the third row, "make ompl custom" and "make ompl record" account for one
            // each; rows without a sampling swap construct none.
            EXPECT_EQ(solvers_built, ompl_rebuilt ? 2 : 0);
        }
    }
    calls().clear();
    EXPECT_EQ(message_of<RuntimeError>([&] {
                  // The name is matched with its case, so a capital letter makes it unknown. The
                  // custom record is passed on purpose: the empty log shows that the name is
                  // refused before that record leads to a build.
                  manager->plan({.goal_pose = goal(), .planner_type = "Interpolation", .interpolation_config = custom_interpolation});
              }),
              "Unknown planner type: Interpolation. Use 'interpolation', 'ompl', or 'auto'");
    EXPECT_TRUE(calls().empty());
}

TEST_F(PlanningTest, PlannersAreRebuiltAfterAFailure) {
    if (!OMPL_AVAILABLE()) GTEST_SKIP() << "built without OMPL";
    manager->initialize_planner("both");
    // From here on the log is cleared before each call that is compared in full.
    calls().clear();
    // The custom planner cannot be built: the previous record's planner is rebuilt all the same.
    manager->fail_interpolation_with = "custom";
    EXPECT_EQ(message_of<RuntimeError>([&] {
                  manager->plan({.goal_pose = goal(), .planner_type = "interpolation", .interpolation_config = custom_interpolation});
              }),
              "interpolation planner failed on purpose");
    // No plan entry stands between the two builds: the error left plan after the restore, and the
    // caller still sees the original message.
    EXPECT_EQ(calls(), (CallLog{"make interp custom", "make interp record"}));
    EXPECT_EQ(manager->interpolation_planner->config.get(), &manager->config->interpolation_planner_config);

    // No goal: the failure comes after the swaps, and the rebuild runs.
    calls().clear();
    // With only a sampling record and the default planner type, the swap touches the sampling
    // planner alone, so the log has no interpolation entries.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager->plan({.ompl_config = custom_ompl}); }),
              "Must provide either goal_config or goal_poses");
    EXPECT_EQ(calls(), (CallLog{"make ompl custom", "make ompl record"}));

    calls().clear();
    EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                  // The joint map is empty but present, and that is enough to count as a goal. The
                  // conflict is decided by which options are set, not by their contents.
                  manager->plan({.goal_config = JointMap{}, .goal_pose = goal(), .ompl_config = custom_ompl});
              }),
              "Provide either goal_config OR goal_poses, not both");
    EXPECT_EQ(calls(), (CallLog{"make ompl custom", "make ompl record"}));

    // A pose goal beside a position goal is refused before any planner is touched.
    calls().clear();
    EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                  // Unlike the two goal errors above, this one comes before the swap, so there is
                  // nothing to rebuild even though a custom record is passed.
                  manager->plan({.goal_pose = goal(), .goal_pos = ArrayMap{{"L_ee", NDArray{0.4, 0.2, 0.9}}},
                                 .interpolation_config = custom_interpolation});
              }),
              "Cannot specify both goal_pose and goal_pos/target_rot");
    EXPECT_TRUE(calls().empty());
}

TEST_F(PlanningTest, ConfigurationGoalsAndTheManagersState) {
    // Needs no skip without OMPL: the calls below are all served by the interpolation planner,
    // which "both" still provides when sampling is missing.
    manager->initialize_planner("both");
    // Compared exactly further down. A configuration that was moved and then recomputed could
    // differ in the last digits.
    const Eigen::VectorXd before = manager->get_joint_pos();
    JointMap goal_config = manager->get_joint_pos_dict();
    goal_config.insert_or_assign("L_arm_j4", -1.0);
    calls().clear();
    manager->plan({.goal_config = goal_config});
    EXPECT_EQ(calls(), CallLog{"interp record plan_to_configuration"});

    // With "interpolation" the goal becomes the target frames' poses at the goal, computed without
    // moving the manager.
    calls().clear();
    // The viewer is attached only for the pose-goal plan, so its empty log shows that working out
    // the goal poses draws nothing.
    auto viewer = std::make_shared<test_support::RecordingViewer>();
    manager->visualizer = viewer;
    manager->plan({.goal_config = goal_config, .planner_type = "interpolation"});
    EXPECT_EQ(calls(), CallLog{"interp record plan_to_pose"});
    // Computed by the free function on the robot model, independently of the manager, so the
    // expected poses neither use nor disturb the manager's state.
    const FramePoseMap expected =
        compute_fk(*manager->pin_robot, get_qpos_from_joint_dict(*manager->pin_robot, goal_config), manager->target_frames, false);
    // The first plan went to plan_to_configuration, which stores no poses, so a value here comes
    // from the second plan.
    ASSERT_TRUE(manager->script.last_goal_poses);
    for (const auto& frame : manager->target_frames)
        EXPECT_TRUE(manager->script.last_goal_poses->at(frame).isApprox(expected.at(frame), 1e-12));
    EXPECT_EQ(manager->get_joint_pos(), before);
    EXPECT_TRUE(viewer->calls->empty());
    EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                  // A joint unknown to the model must fail during the conversion to poses, and the
                  // manager's configuration has to survive that error as well.
                  manager->plan({.goal_config = JointMap{{"L_th_j0", 0.1}}, .planner_type = "interpolation"});
              }),
              "Joint L_th_j0 not found in the robot model.");
    EXPECT_EQ(manager->get_joint_pos(), before);
}

TEST_F(PlanningTest, PlannerSelectionByName) {
    if (!OMPL_AVAILABLE()) GTEST_SKIP() << "built without OMPL";
    // The fixture's manager starts without planners. Each selector reports its own lack, and
    // "auto" complains only because neither planner exists.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager->_get_planner("auto"); }), "No planner initialized");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager->_get_planner("interpolation"); }), "Interpolation planner not initialized");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager->_get_planner("ompl"); }), "OMPL planner not initialized");
    // The set-up names differ from the selection names: "ompl_planner" here, "ompl" for
    // _get_planner. With sampling alone present, "auto" falls back to it.
    manager->initialize_planner("ompl_planner");
    EXPECT_EQ(&manager->_get_planner("auto"), manager->ompl_planner.get());
    // Once both exist, "auto" prefers interpolation, although it was added second. The sampling
    // planner stays selectable because setting up one type leaves the other field in place.
    manager->initialize_planner("interpolation_planner");
    EXPECT_EQ(&manager->_get_planner("auto"), manager->interpolation_planner.get());
    EXPECT_EQ(&manager->_get_planner("ompl"), manager->ompl_planner.get());
    EXPECT_EQ(message_of<RuntimeError>([&] { manager->_get_planner("rrt"); }),
              "Unknown planner type: rrt. Use 'interpolation', 'ompl', or 'auto'");
}

// Rotation by an angle in radians about z. The conversion tests turn about this axis only, so {0,
// 0, 1.57} is expected to equal rz(1.57).
Eigen::Matrix3d rz(double angle) { return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

TEST(GoalConversion, PositionsAndRotationsBecomePoses) {
    MotionManager manager(test_support::robot_only_options());
    // Poses at the current configuration. They supply whatever half of a goal is left out, and
    // they are the base for relative goals.
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"}, std::nullopt, false);
    const ArrayMap left_pos{{"L_ee", NDArray{0.4, 0.2, 0.9}}};
    const ArrayMap right_rot{{"R_ee", NDArray{0.0, 0.0, 1.57}}};

    // A whole map left out means "keep the current value": the position is replaced and the
    // rotation comes from the start pose. The call after it does the reverse.
    auto only_pos = manager._convert_pos_orient_to_poses(left_pos, std::nullopt);
    EXPECT_TRUE(only_pos.at("L_ee").isApprox(SE3(start.at("L_ee").rotation, Eigen::Vector3d(0.4, 0.2, 0.9)), 1e-12));
    auto only_rot = manager._convert_pos_orient_to_poses(std::nullopt, right_rot);
    EXPECT_TRUE(only_rot.at("R_ee").isApprox(SE3(rz(1.57), start.at("R_ee").translation), 1e-12));

    // Both maps naming every frame: the start configuration is not consulted (this one would fail).
    const ArrayMap left_rot{{"L_ee", NDArray{0.0, 0.0, 0.5}}};
    auto both = manager._convert_pos_orient_to_poses(left_pos, left_rot, JointMap{{"nope", 0.0}});
    EXPECT_TRUE(both.at("L_ee").isApprox(SE3(rz(0.5), Eigen::Vector3d(0.4, 0.2, 0.9)), 1e-12));
    // The counterpart of the previous call: with no rotations given, the start configuration is
    // needed, and its unknown joint now raises the error.
    EXPECT_THROW(manager._convert_pos_orient_to_poses(left_pos, std::nullopt, JointMap{{"nope", 0.0}}), AssertionError);

    // Both maps are present but name different frames, so each frame lacks one half. A present map
    // with a gap is an error and is not filled from the current pose. Either message is accepted
    // because it depends on which frame is visited first.
    const std::string message = message_of<InvalidArgumentError>([&] { manager._convert_pos_orient_to_poses(left_pos, right_rot); });
    EXPECT_TRUE(message == "Orientation not specified for frame L_ee and cannot get current pose" ||
                message == "Position not specified for frame R_ee and cannot get current pose")
        << message;
    // An empty map counts as present, so the missing position is an error here, whereas
    // std::nullopt in its place succeeded above.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager._convert_pos_orient_to_poses(ArrayMap{}, right_rot); }),
              "Position not specified for frame R_ee and cannot get current pose");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager._convert_pos_orient_to_poses(ArrayMap{}, ArrayMap{}); }),
              "No target frames specified");

    auto relative = manager._convert_pos_orient_to_poses(ArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.05}}},
                                                         ArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.1}}}, std::nullopt, true);
    // The two halves combine differently. The offset is added along the reference axes, so z grows
    // by 0.05 whatever the hand's orientation, while the rotation is multiplied on the right and
    // so turns about the hand's own axes.
    EXPECT_TRUE(relative.at("L_ee").isApprox(
        SE3(start.at("L_ee").rotation * rz(0.1), start.at("L_ee").translation + Eigen::Vector3d(0, 0, 0.05)), 1e-12));

    // Start poses from the given joint map; the manager's configuration does not move.
    const Eigen::VectorXd before = manager.get_joint_pos();
    JointMap other = manager.get_joint_pos_dict();
    other.insert_or_assign("L_arm_j1", 0.5);
    // The rotation is given outright, so only the translation can reveal which configuration was
    // used. That is why the check below compares the translation alone.
    auto from_other = manager._convert_pos_orient_to_poses(std::nullopt, ArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.0}}}, other);
    const SE3 expected = compute_fk(*manager.pin_robot, get_qpos_from_joint_dict(*manager.pin_robot, other), {"L_ee"}, false).at("L_ee");
    EXPECT_TRUE(from_other.at("L_ee").translation.isApprox(expected.translation, 1e-12));
    EXPECT_EQ(manager.get_joint_pos(), before);
}

TEST(ManagerPlanning, InterpolatedMovesReachTheGoalWithinOneMillimetreOrFail) {
    // One relative move of the left hand, with the arm posture it starts from and whether a full
    // path is expected.
    struct Case {
        const char* what;
        bool bent_arms;
        Eigen::Vector3d delta;
        bool reachable;
    };
    // From the stretched, hanging arms a horizontal move takes the wrist farther from the shoulder
    // than the arm is long; from bent elbows the same moves are well inside the workspace.
    const Case cases[] = {
        {"bent elbows, 10 cm in x", true, {0.1, 0.0, 0.0}, true},
        {"bent elbows, 10 cm up", true, {0.0, 0.0, 0.1}, true},
        {"bent elbows, 5 cm in y", true, {0.0, 0.05, 0.0}, true},
        {"stretched arm, 10 cm up", false, {0.0, 0.0, 0.1}, true},
        {"stretched arm, 10 cm in x", false, {0.1, 0.0, 0.0}, false},
    };
    for (const auto& c : cases) {
        // A new manager for each case, so neither the local solver's state nor the posture carries
        // over.
        MotionManager manager(test_support::interpolation_options(c.bent_arms));
        const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
        const Eigen::VectorXd q_start = manager.get_joint_pos();
        test_support::LogCapture log;
        // Offsets relative to the start: the left hand moves by delta and the zero offset asks the
        // right hand to stay. No rotations are given, so both hands are to keep their orientation.
        const PlannerResult path = manager.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{c.delta.x(), c.delta.y(), c.delta.z()}},
                                                                      {"R_ee", NDArray{0.0, 0.0, 0.0}}},
                                                 .planner_type = "interpolation",
                                                 .relative = true});
        EXPECT_EQ(manager.get_joint_pos(), q_start) << c.what;
        if (!c.reachable) {
            // A move that falls short gives an empty path and a message naming the frame. The
            // caller gets no partial path that ends somewhere else.
            EXPECT_TRUE(path.empty()) << c.what;
            EXPECT_TRUE(log.contains("Interpolation plan does not reach the goal pose of frame L_ee: ")) << c.what;
            continue;
        }
        // Stops the test on a short path, because front() and back() below need at least one
        // waypoint.
        ASSERT_GE(path.size(), 4u) << c.what;
        // The first answer is the step toward the start poses themselves.
        EXPECT_LT((get_qpos_from_joint_dict(*manager.pin_robot, path.front()) - q_start).cwiseAbs().maxCoeff(), 1e-9) << c.what;
        const FramePoseMap end = manager.fk({"L_ee", "R_ee"}, get_qpos_from_joint_dict(*manager.pin_robot, path.back()), false);
        // The goal is rebuilt from the poses taken before planning, so the check does not rely on
        // the planner's own idea of where it arrived.
        const Eigen::Vector3d goal = start.at("L_ee").translation + c.delta;
        EXPECT_LE((end.at("L_ee").translation - goal).norm(), 1e-3) << c.what;
        // The product is the rotation left between end and start. Its angle must be at most 0.01
        // rad, about 0.57 degrees.
        EXPECT_LE(Eigen::AngleAxisd(end.at("L_ee").rotation.transpose() * start.at("L_ee").rotation).angle(), 1e-2) << c.what;
        EXPECT_LE((end.at("R_ee").translation - start.at("R_ee").translation).norm(), 1e-3) << c.what;
        // Consecutive waypoints stay within one velocity-bounded step of the local solver.
        const Eigen::VectorXd step = get_joint_velocity_limits(*manager.pin_robot) * 0.02;
        // Starts at 1 because each waypoint is compared with its predecessor. The 1e-9 below
        // allows for rounding when a joint moves at exactly its limit.
        for (std::size_t i = 1; i < path.size(); ++i) {
            const Eigen::VectorXd d = get_qpos_from_joint_dict(*manager.pin_robot, path[i]) -
                                      get_qpos_from_joint_dict(*manager.pin_robot, path[i - 1]);
            ASSERT_TRUE((d.cwiseAbs().array() <= step.array() + 1e-9).all()) << c.what << " waypoint " << i;
        }
    }
}

// The planner types a manager can be asked for in this build: without OMPL there is no sampling
// planner to ask.
std::vector<std::string> buildable_planner_types() {
    if (OMPL_AVAILABLE()) return {"interpolation", "ompl", "auto"};
    return {"interpolation", "auto"};
}

TEST(ManagerPlanning, ConfigurationGoalsOutsideTheLimitsOrInCollisionAreRefusedByEveryPlanner) {
    MotionManagerOptions options = test_support::local_only_options();
    // This manager is a plain MotionManager, so the refusals below come from the real planners and
    // not from the recording ones.
    options.init_planner = true;
    options.init_global_ik = true;
    MotionManager manager(options);
    const JointMap start = manager.get_joint_pos_dict();
    JointMap outside = start;
    outside.insert_or_assign("L_arm_j1", 1e3);
    // Both elbows folded across the chest: the forearms meet.
    JointMap colliding = start;
    for (const auto& [name, value] : JointMap{{"L_arm_j1", 1.5}, {"L_arm_j2", -0.3}, {"L_arm_j4", -2.2}, {"R_arm_j1", 1.5},
                                              {"R_arm_j2", 0.3}, {"R_arm_j4", -2.2}, {"L_arm_j3", -1.2}, {"R_arm_j3", 1.2}})
        colliding.insert_or_assign(name, value);
    const Eigen::VectorXd colliding_q = get_qpos_from_joint_dict(*manager.pin_robot, colliding);
    // Confirms first that the posture does collide. If the robot model changed and the arms no
    // longer met, the refusal checks would be testing nothing.
    ASSERT_TRUE(check_collisions_at_state(*manager.pin_robot, colliding_q, 0.0, true).is_collision_present);
    for (const std::string& type : buildable_planner_types()) {
        {
            // Separate captures keep the two refusals apart, so the message for the joint limits
            // cannot satisfy the check for the collision, or the reverse.
            test_support::LogCapture log;
            EXPECT_TRUE(manager.plan({.goal_config = outside, .start_config = start, .planner_type = type}).empty()) << type;
            EXPECT_TRUE(log.contains("Goal configuration is outside the joint limits: joint L_arm_j1 = 1000.0 is not in [-2.0, 3.0]"))
                << type;
        }
        {
            test_support::LogCapture log;
            EXPECT_TRUE(manager.plan({.goal_config = colliding, .start_config = start, .planner_type = type}).empty()) << type;
            EXPECT_TRUE(log.contains("Goal configuration is in self-collision (pair ")) << type;
        }
    }
}

TEST(ManagerPlanning, EveryReturnedConfigurationPlanEndsAtItsGoal) {
    MotionManagerOptions options = test_support::interpolation_options(true);
    options.planner_type = "both";
    options.init_global_ik = true;
    MotionManager manager(options);
    const JointMap start = manager.get_joint_pos_dict();
    JointMap goal = start;
    // Offsets from the start values, so the goal differs from the bent posture in two joints, one
    // on each arm.
    goal.insert_or_assign("L_arm_j4", start.at("L_arm_j4") + 0.3);
    goal.insert_or_assign("R_arm_j1", start.at("R_arm_j1") - 0.2);
    const Eigen::VectorXd goal_q = get_qpos_from_joint_dict(*manager.pin_robot, goal);
    const FramePoseMap goal_poses = manager.fk({"L_ee", "R_ee"}, goal_q, false);
    for (const std::string& type : buildable_planner_types()) {
        const PlannerResult path = manager.plan({.goal_config = goal, .start_config = start, .planner_type = type});
        // An empty path would make back() undefined, so the test ends here and reports the planner
        // type.
        ASSERT_FALSE(path.empty()) << type;
        const Eigen::VectorXd end = get_qpos_from_joint_dict(*manager.pin_robot, path.back());
        // The sampling planner ends at the configuration; the interpolation planner at the frame
        // poses the configuration gives (the arms' redundancy follows the local solver).
        if (type == "ompl") { EXPECT_LT((end - goal_q).cwiseAbs().maxCoeff(), 1e-9) << type; }
        // Comparing frame poses suits all the types, including "auto", because it does not ask how
        // the arms reach them.
        const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, end, false);
        for (const auto& frame : {"L_ee", "R_ee"}) {
            EXPECT_LE((reached.at(frame).translation - goal_poses.at(frame).translation).norm(), 1e-3) << type << " " << frame;
            EXPECT_LE(Eigen::AngleAxisd(reached.at(frame).rotation.transpose() * goal_poses.at(frame).rotation).angle(), 1e-2)
                << type << " " << frame;
        }
    }
}

// A plan from a start of the caller's own: the interpolation planner leaves the local IK solver at
// that start, and the next ik would step from there instead of from the current configuration.
TEST(ManagerPlanning, APlanFromAnotherStartLeavesTheLocalSolverAtTheCurrentConfiguration) {
    MotionManagerOptions options = test_support::interpolation_options(true);
    options.planner_type = "both";
    options.init_global_ik = true;
    MotionManager manager(options);
    // Reaches the solver's own configuration, which is separate from the manager's. The pointer
    // does not own the solver, so it holds only while the manager keeps this same object.
    const auto* local = dynamic_cast<const LocalPinkIKSolver*>(manager.local_ik_solver.get());
    ASSERT_NE(local, nullptr);
    const Eigen::VectorXd current = manager.get_joint_pos();
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : manager.fk({"L_ee", "R_ee"}, std::nullopt, false)) {
        Eigen::MatrixXd target = pose.toHomogeneousMatrix();
        // Row 2, column 3 of the homogeneous matrix is the z translation, so each hand's target
        // lies 2 cm above its current position.
        target(2, 3) += 0.02;
        targets.insert_or_assign(frame, target);
    }
    // The reference answer, taken before any plan has run. The local solver steps from its own
    // configuration, so a repeat gives the same joints only if that configuration is back where it
    // was.
    const IKResult before = manager.ik({.target_pose = targets});

    JointMap start = manager.get_joint_pos_dict();
    // Moves the elbows away from the current posture, so a solver left at this start would be
    // noticed.
    start.insert_or_assign("L_arm_j4", -0.8);
    start.insert_or_assign("R_arm_j4", -0.8);
    JointMap goal = start;
    goal.insert_or_assign("L_arm_j1", start.at("L_arm_j1") + 0.3);
    const FramePoseMap goal_poses = manager.fk({"L_ee", "R_ee"}, get_qpos_from_joint_dict(*manager.pin_robot, goal), false);
    // Several entry points, each with the caller's own start. The lambdas capture by reference, so
    // the maps above must outlive the loop and stay unchanged in it.
    const std::vector<std::pair<std::string, std::function<PlannerResult()>>> calls = {
        {"plan, interpolation", [&] { return manager.plan({.goal_config = goal, .start_config = start, .planner_type = "interpolation"}); }},
        {"plan, auto", [&] { return manager.plan({.goal_config = goal, .start_config = start}); }},
        {"plan_to_pose", [&] { return manager.plan_to_pose(start, goal_poses, "interpolation"); }},
        {"plan_to_configuration", [&] { return manager.plan_to_configuration(start, goal, "interpolation"); }},
        {"plan_motion", [&] { return manager.plan_motion(start, std::nullopt, goal_poses, "interpolation"); }},
    };
    for (const auto& [what, call] : calls) {
        // The plan has to succeed, since a plan refused early might not have moved the local
        // solver and the checks after it would prove little.
        ASSERT_FALSE(call().empty()) << what;
        EXPECT_EQ(manager.get_joint_pos(), current) << what;
        // The manager's configuration can be right while the solver's is not, so both are
        // compared. Checking after each call ties a leftover state to the call that caused it.
        EXPECT_EQ(local->configuration->q(), current) << what;
        const IKResult after = manager.ik({.target_pose = targets});
        for (const auto& [joint, value] : before.joint_positions)
            EXPECT_DOUBLE_EQ(after.joint_positions.at(joint), value) << what << " " << joint;
    }
}

}  // namespace
}  // namespace tarvelkin
