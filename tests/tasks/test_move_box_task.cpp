// The box task: offset poses (left hand mirrored in y), the six phases in order, each starting
// where the previous one ended and reaching its target poses on quilo-1, and a failing phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tarvelkin/tasks/move_box_task.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// Most tests here run the box task on a manager that records the start and goal of each pose plan,
// then compare those recordings and the returned phase records with offset poses computed
// separately. The order of this list matters: a phase's index also selects its entry in a test's
// targets and, once the recordings are cleared, in the manager's starts and goals. The fixture
// shares one manager and one task across its tests, so recordings pile up and a test has to clear
// them or compare against an earlier count. Tests that need a planned failure or the hanging arms
// build their own manager.
const std::vector<std::string> kPhases = {"pre_grasp", "grasp", "lift", "pre_place", "place", "post_place"};

// The two hands get different rotations, so a result that swapped or dropped one would not compare
// equal. R_ee goes in first, an order that shows up again in the error message expected for a
// surplus frame.
FramePoseMap hands(const Eigen::Vector3d& right, const Eigen::Vector3d& left) {
    FramePoseMap poses;
    poses.insert_or_assign("R_ee", SE3(kinematics::rpyToMatrix(0.1, 0.2, 0.3), right));
    poses.insert_or_assign("L_ee", SE3(kinematics::rpyToMatrix(-0.1, 0.2, -0.3), left));
    return poses;
}

TEST(BoxOffsets, ShiftInTheBaseFrameWithTheLeftHandMirrored) {
    const FramePoseMap grasp = hands({0.4, -0.2, 0.9}, {0.4, 0.2, 0.9});
    const FramePoseMap copy = grasp;
    struct Case {
        std::vector<double> offset;
        Eigen::Vector3d right_shift, left_shift;
    };
    // The offset is written for the right hand, and the left hand takes it with y negated. With
    // {0.0, 0.05, 0.1} the right hand goes from y = -0.2 to -0.15 and the left from 0.2 to 0.15,
    // so they close in while both rise by 0.1. A negative y spreads them; x and z are shared.
    const std::vector<Case> cases = {
        {{0.0, -0.1, 0.0}, {0, -0.1, 0}, {0, 0.1, 0}},
        {{0.0, 0.0, 0.1}, {0, 0, 0.1}, {0, 0, 0.1}},
        {{0.0, 0.05, 0.1}, {0, 0.05, 0.1}, {0, -0.05, 0.1}},
        {{0.02, 0.0, -0.03}, {0.02, 0, -0.03}, {0.02, 0, -0.03}},
    };
    for (const auto& c : cases) {
        const FramePoseMap shifted = MoveBoxTask::_compute_offset_pose(grasp, c.offset);
        EXPECT_EQ(shifted.keys(), grasp.keys());
        EXPECT_TRUE(shifted.at("R_ee").translation.isApprox(grasp.at("R_ee").translation + c.right_shift));
        EXPECT_TRUE(shifted.at("L_ee").translation.isApprox(grasp.at("L_ee").translation + c.left_shift));
        // Rotations are compared exactly, not approximately, because an offset may change only the
        // translation.
        for (const auto& frame : {"R_ee", "L_ee"}) EXPECT_EQ(shifted.at(frame).rotation, grasp.at(frame).rotation);
    }
    // A tolerance of zero accepts only identical poses, which proves that computing the offsets
    // left the input map untouched.
    EXPECT_TRUE(grasp.at("L_ee").isApprox(copy.at("L_ee"), 0.0) && grasp.at("R_ee").isApprox(copy.at("R_ee"), 0.0));
}

TEST(BoxOffsets, WrongFramesOrOffsetLengthsAreAssertionErrors) {
    FramePoseMap only_right, extra = hands({0, 0, 0}, {0, 0, 0});
    only_right.insert_or_assign("R_ee", SE3());
    extra.insert_or_assign("head", SE3());
    // This map has the right number of frames but spells one in lower case, so a check that only
    // counted the entries would let it through.
    FramePoseMap renamed;
    renamed.insert_or_assign("R_ee", SE3());
    renamed.insert_or_assign("l_ee", SE3());
    for (const auto& poses : {only_right, extra, renamed, FramePoseMap{}})
        EXPECT_THROW(MoveBoxTask::_compute_offset_pose(poses, {0, 0, 0}), AssertionError);
    // One value too few and one too many: the length must be exactly 3, and a longer offset is not
    // cut down to fit.
    for (const auto& offset : {std::vector<double>{0, 0}, std::vector<double>{0, 0, 0, 0}})
        EXPECT_THROW(MoveBoxTask::_compute_offset_pose(hands({0, 0, 0}, {0, 0, 0}), offset), AssertionError);
    // The messages name what was given and what is expected.
    try {
        MoveBoxTask::_compute_offset_pose(hands({0, 0, 0}, {0, 0, 0}), {0.1, 0.2});
        ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
        EXPECT_EQ(std::string(e.what()), "An offset must hold 3 values (x, y, z), got 2: [0.1, 0.2]");
    }
    try {
        MoveBoxTask::_compute_offset_pose(extra, {0, 0, 0});
        ADD_FAILURE() << "no error";
    } catch (const AssertionError& e) {
        // The expected frames are listed left hand first, while the given ones appear in the order
        // they were inserted: the two from hands(), then the added head.
        EXPECT_EQ(std::string(e.what()), "Box poses must be given for exactly the frames ['L_ee', 'R_ee'], got ['R_ee', 'L_ee', 'head']");
    }
}

// A manager whose interpolation planner records every pose plan and fails the n-th one.
class WatchedPlanManager : public MotionManager {
public:
    // Calls are numbered from one. The default of -1 never matches, since the count compared with
    // it is taken after a goal was added and is at least 1.
    explicit WatchedPlanManager(int failing_call = -1)
        : MotionManager(test_support::quilo_1_task_options()), failing_call(failing_call) {}

    int failing_call;
    // Both lists grow by one entry per pose plan, so the same index in starts and goals belongs to
    // the same call. Clearing goals also restarts the count that failing_call is compared with.
    std::vector<JointMap> starts;
    std::vector<FramePoseMap> goals;

protected:
    // The planner keeps a plain reference to the manager it reports to, so it must not be used
    // after that manager is gone.
    class Planner : public InterpolationPlanner {
    public:
        Planner(WatchedPlanManager& owner, RobotPtr robot, std::shared_ptr<InterpolationPlannerConfig> config,
                std::shared_ptr<BaseIKSolver> solver, std::vector<std::string> frames)
            : InterpolationPlanner(std::move(robot), std::move(config), std::move(solver), std::move(frames)), owner(owner) {}
        PlannerResult plan_to_pose(const JointMap& start, const FramePoseMap& goal) override {
            owner.starts.push_back(start);
            owner.goals.push_back(goal);
            // The check comes after the recording, so the failing call is itself in the lists.
            // With failing_call = 3 the third goal is stored, the size becomes 3 and the throw
            // replaces the real plan; other calls go on to the base planner.
            if (static_cast<int>(owner.goals.size()) == owner.failing_call) throw RuntimeError("no way up");
            return InterpolationPlanner::plan_to_pose(start, goal);
        }
        WatchedPlanManager& owner;
    };
    // C++ does not dispatch to this override while the MotionManager constructor is running, so a
    // planner built there would record nothing. Recording depends on the planner being made again
    // later, which the box task's pose task does. A null config falls back to the manager's own
    // interpolation settings.
    std::shared_ptr<InterpolationPlanner> make_interpolation_planner(std::shared_ptr<InterpolationPlannerConfig> planner_config) override {
        if (!planner_config) planner_config = std::make_shared<InterpolationPlannerConfig>(config->interpolation_planner_config);
        return std::make_shared<Planner>(*this, pin_robot, planner_config, local_ik_solver, target_frames);
    }
};

class MoveBox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager = std::make_shared<WatchedPlanManager>();
        // This joint state holds for the whole suite: grasp_and_place() derives its poses from it
        // and the runs start from it. A test that moved the manager would change the poses of the
        // tests after it.
        manager->set_joint_pos(test_support::bent_arms(*manager));
        task = std::make_unique<MoveBoxTask>(MoveBoxTaskOptions{.motion_manager = manager, .visualize = false});
    }
    static void TearDownTestSuite() {
        // Both members are static and would otherwise live until the process exits; the task is
        // released first because it was built on the manager.
        task.reset();
        manager.reset();
    }
    // The hands where they are now, the box put down 10 cm to the right.
    static std::pair<FramePoseMap, FramePoseMap> grasp_and_place() {
        // Taking the grasp from forward kinematics of the current joints means the grasp poses are
        // met by a known configuration, the one the manager is already in. Only the place poses,
        // at y lower by 0.1, and the offset poses need new ones.
        const auto now = manager->fk({"R_ee", "L_ee"}, manager->get_joint_pos(), false);
        FramePoseMap grasp, place;
        for (const auto& [frame, pose] : now) {
            grasp.insert_or_assign(frame, SE3(pose.rotation, pose.translation));
            place.insert_or_assign(frame, SE3(pose.rotation, pose.translation + Eigen::Vector3d(0.0, -0.1, 0.0)));
        }
        return {grasp, place};
    }
    static inline std::shared_ptr<WatchedPlanManager> manager;
    static inline std::unique_ptr<MoveBoxTask> task;
};

TEST_F(MoveBox, SixPhasesChainedEachPlannedToItsOffsetPosesWithinTheLimits) {
  for (const std::string method : {"toppra", "ruckig", "gaussian"}) {
    SCOPED_TRACE(method);
    const auto [grasp, place] = grasp_and_place();
    const JointMap start = manager->get_joint_pos_dict();
    // Cleared for each method, so that entry p of both lists is phase p of this run and not of an
    // earlier method or test.
    manager->starts.clear();
    manager->goals.clear();
    LogCapture log;
    // Every phase ends at its offset poses, re-checked by forward kinematics.
    const MoveBoxRunOptions options{.pre_grasp_offset = {0.0, -0.05, 0.0},
                                    .lift_offset = {0.0, 0.0, 0.05},
                                    .pre_place_offset = {0.0, 0.0, 0.05},
                                    .post_place_offset = {0.0, -0.05, 0.0},
                                    .trajectory_method = method};
    const MoveBoxSolution solution = task->run(grasp, place, options);
    ASSERT_EQ(solution.keys(), kPhases);
    const std::vector<FramePoseMap> targets = {
        MoveBoxTask::_compute_offset_pose(grasp, options.pre_grasp_offset), grasp,
        MoveBoxTask::_compute_offset_pose(grasp, options.lift_offset), MoveBoxTask::_compute_offset_pose(place, options.pre_place_offset),
        place, MoveBoxTask::_compute_offset_pose(place, options.post_place_offset)};
    ASSERT_EQ(manager->goals.size(), kPhases.size());
    // Carries the expected start from phase to phase: the manager's joints for the first one, then
    // the last row of each trajectory.
    JointMap phase_start = start;
    for (std::size_t p = 0; p < kPhases.size(); ++p) {
        SCOPED_TRACE(kPhases[p]);
        const auto& record = solution.at(kPhases[p]);
        EXPECT_GE(record.compute_time, 0.0);
        // Only toppra is held to returning a duration and sample times, and the limit check below
        // is likewise made for it alone. The other two methods are checked for order, chaining and
        // arrival.
        if (method == "toppra") { ASSERT_TRUE(record.duration && record.ts_sample); }
        // The planner got this phase's offset poses, from where the phase before ended.
        ASSERT_EQ(manager->goals[p].keys(), targets[p].keys());
        for (const auto& [frame, pose] : targets[p]) EXPECT_TRUE(manager->goals[p].at(frame).isApprox(pose, 1e-12)) << frame;
        // The comparison is exact: the next plan must start from the very values in the last
        // sampled row, not from the phase's goal or from a configuration solved again.
        EXPECT_EQ(manager->starts[p], phase_start);
        const Eigen::VectorXd end = record.qs_sample.bottomRows(1).transpose();
        EXPECT_LE(test_support::largest_position_error(*manager, end, targets[p]), 1e-3);
        if (method == "toppra")
            test_support::expect_within_limits(*manager, TaskTrajectory{.ts_sample = record.ts_sample,
                                                                    .qs_sample = record.qs_sample,
                                                                    .qds_sample = record.qds_sample,
                                                                    .qdds_sample = record.qdds_sample,
                                                                    .duration = record.duration});
        // Turns the last row back into a map by joint name, relying on column j of the samples
        // belonging to names[j].
        JointMap next;
        const auto names = get_joint_names(*manager->pin_robot);
        for (std::size_t j = 0; j < names.size(); ++j) next.insert_or_assign(names[j], end(static_cast<Eigen::Index>(j)));
        phase_start = next;
    }
    // A run only plans. The manager's joints must be the same afterwards, which also lets the next
    // method start from the same state.
    EXPECT_EQ(manager->get_joint_pos_dict(), start);
    const auto infos = log.infos();
    std::vector<std::string> executing;
    // Finding the text at position 0 makes this a prefix test, so a line that merely mentions the
    // word further on is not collected.
    for (const auto& line : infos)
        if (line.rfind("Executing ", 0) == 0) executing.push_back(line);
    EXPECT_EQ(executing, (std::vector<std::string>{"Executing pre_grasp: Move to pre-grasp position",
                                                   "Executing grasp: Move to grasp position", "Executing lift: Lift object",
                                                   "Executing pre_place: Move to pre-place position",
                                                   "Executing place: Place object", "Executing post_place: Retract from object"}));
    EXPECT_EQ(infos.back(), "Pick-and-place motion sequence completed successfully!");
  }
}

// Runs without any options, so a changed default offset, smoothing method or sample rate shows up
// here. The targets spell the offsets out as numbers instead of reading them from the options,
// which would hide such a change.
TEST_F(MoveBox, DefaultsGaussianPhasesToTheDefaultOffsetPoses) {
    const auto [grasp, place] = grasp_and_place();
    manager->goals.clear();
    LogCapture log;
    const MoveBoxSolution solution = task->run(grasp, place);
    ASSERT_EQ(solution.keys(), kPhases);
    // Hands apart by 10 cm before grasping and after placing, up by 10 cm for the lift and the approach.
    const std::vector<FramePoseMap> targets = {
        MoveBoxTask::_compute_offset_pose(grasp, {0.0, -0.1, 0.0}), grasp, MoveBoxTask::_compute_offset_pose(grasp, {0, 0, 0.1}),
        MoveBoxTask::_compute_offset_pose(place, {0, 0, 0.1}), place, MoveBoxTask::_compute_offset_pose(place, {0.0, -0.1, 0.0})};
    ASSERT_EQ(manager->goals.size(), targets.size());
    for (std::size_t p = 0; p < targets.size(); ++p)
        for (const auto& [frame, pose] : targets[p]) EXPECT_TRUE(manager->goals[p].at(frame).isApprox(pose, 1e-12)) << frame;
    for (const auto& [phase, record] : solution) {
        SCOPED_TRACE(phase);
        // The default smoothing fills in velocities and a duration but leaves sample times and
        // accelerations empty, so callers must test those fields before using them.
        EXPECT_FALSE(record.ts_sample || record.qdds_sample);
        EXPECT_TRUE(record.qds_sample);
        ASSERT_TRUE(record.duration);
        // The duration is the row count over 100, not the number of intervals: 250 rows give 2.50
        // s, where 249 intervals would give 2.49 s.
        EXPECT_DOUBLE_EQ(*record.duration, static_cast<double>(record.qs_sample.rows()) / 100.0);
        // The smoothed phase ends at its offset poses.
        const std::size_t p = static_cast<std::size_t>(std::find(kPhases.begin(), kPhases.end(), phase) - kPhases.begin());
        // A phase name missing from the list would give index 6, one past the last target; the
        // assertion stops the test before that index is used.
        ASSERT_LT(p, targets.size());
        EXPECT_LE(test_support::largest_position_error(*manager, record.qs_sample.bottomRows(1).transpose(), targets[p]), 1e-3);
        EXPECT_TRUE(log.contains(fmt::format("Trajectory duration: {:.2f}s, {} waypoints", *record.duration,
                                             record.qs_sample.rows())));
    }
}

TEST_F(MoveBox, WithoutSmoothingEachPhaseHoldsItsWaypoints) {
    const auto [grasp, place] = grasp_and_place();
    LogCapture log;
    const auto solution = task->run(grasp, place, {.generate_trajectory = false});
    for (const auto& [phase, record] : solution) {
        EXPECT_GE(record.qs_sample.rows(), 1) << phase;
        // With generation off a record holds only joint rows, so all timing and derivative fields
        // must be empty. Even a single row is accepted as a phase.
        EXPECT_FALSE(record.ts_sample || record.qds_sample || record.qdds_sample || record.duration) << phase;
    }
    EXPECT_FALSE(log.contains("Trajectory duration: "));
}

TEST_F(MoveBox, BadMapsEndTheRunBeforeAnyPhase) {
    auto [grasp, place] = grasp_and_place();
    grasp.erase("L_ee");
    LogCapture log;
    EXPECT_THROW(task->run(grasp, place), AssertionError);
    // The local grasp map has lost its left hand by now, so a fresh one is fetched to leave the
    // two-value lift offset as the only fault. Lift is the third phase, yet nothing may execute,
    // so the offsets have to be checked before the first phase.
    EXPECT_THROW(task->run(grasp_and_place().first, place, {.lift_offset = {0.0, 0.1}}), AssertionError);
    EXPECT_FALSE(log.contains("Executing "));
    EXPECT_TRUE(log.contains("Starting pick-and-place motion sequence"));
}

// A NaN or infinite offset would reach the planner as an unreachable target; it is refused, named
// with its value, before any phase is planned.
TEST_F(MoveBox, NonFiniteOffsetsAreNamedBeforeAnyPhase) {
    const auto [grasp, place] = grasp_and_place();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // A pointer to member lets each table row choose which offset of the options to spoil,
        // while the others keep their valid defaults.
        std::vector<double> MoveBoxRunOptions::*offset;
        std::vector<double> value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&MoveBoxRunOptions::lift_offset, {0.0, 0.0, nan}, "lift_offset [0.0, 0.0, nan] has a non-finite value: nan"},
        {&MoveBoxRunOptions::lift_offset, {inf, 0.0, 0.1}, "lift_offset [inf, 0.0, 0.1] has a non-finite value: inf"},
        {&MoveBoxRunOptions::lift_offset, {0.0, -inf, 0.1}, "lift_offset [0.0, -inf, 0.1] has a non-finite value: -inf"},
        {&MoveBoxRunOptions::pre_grasp_offset, {0.0, nan, 0.0}, "pre_grasp_offset [0.0, nan, 0.0] has a non-finite value: nan"},
        {&MoveBoxRunOptions::pre_place_offset, {0.0, 0.0, inf}, "pre_place_offset [0.0, 0.0, inf] has a non-finite value: inf"},
        {&MoveBoxRunOptions::post_place_offset, {nan, 0.0, 0.0}, "post_place_offset [nan, 0.0, 0.0] has a non-finite value: nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        MoveBoxRunOptions options{.generate_trajectory = false};
        options.*c.offset = c.value;
        // Earlier tests may have left goals on the shared manager, so the test compares the count
        // before and after the run instead of expecting zero.
        const std::size_t planned = manager->goals.size();
        LogCapture log;
        try {
            task->run(grasp, place, options);
            ADD_FAILURE() << "ran";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_FALSE(log.contains("Executing "));
        EXPECT_EQ(manager->goals.size(), planned);
    }
}

TEST(MoveBoxFailure, AFailingPhaseEndsTheRunWithItsCause) {
    // The box task's pose task rebuilds the interpolation planner, so calls count from there.
    auto manager = std::make_shared<WatchedPlanManager>(3);
    // From bent elbows the phases before the failing one are reachable (from the stretched arms
    // the pre-grasp offset is not, and that phase would fail first).
    manager->set_joint_pos(test_support::bent_arms(*manager));
    MoveBoxTask task({.motion_manager = manager, .visualize = false});
    const auto now = manager->fk({"R_ee", "L_ee"}, manager->get_joint_pos(), false);
    LogCapture log;
    try {
        // The same poses serve as grasp and place, which is enough because the run ends at the
        // lift: pre_grasp is plan 1, grasp is plan 2 and lift is plan 3, the one set to fail.
        task.run(now, now, {.generate_trajectory = false});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Move box task failed at lift phase: Motion planning failed: no way up");
        try {
            // This returns normally when the exception carries no cause, and the FAIL after it
            // then reports the loss. The outer message adds the phase name; the nested one must
            // still be the planning error as it was before that.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const RuntimeError& cause) {
            EXPECT_STREQ(cause.what(), "Motion planning failed: no way up");
        }
    }
    EXPECT_TRUE(log.contains("Failed to execute lift phase: Motion planning failed: no way up"));
    EXPECT_TRUE(log.contains("Completed grasp phase in "));
    EXPECT_FALSE(log.contains("Executing pre_place"));
}

}  // namespace
}  // namespace tarvelkin

namespace tarvelkin {
namespace {

// From quilo-1's default start (arms hanging straight), a box in front of the robot at the height
// where bent elbows hold it: every phase arrives at its offset poses. A box held where the hanging
// hands are cannot be approached: 10 cm outward from a stretched arm is out of reach (global IK
// finds no configuration from 5 cm on), so the pre-grasp phase fails and says so.
TEST(MoveBoxFromTheDefaultStart, ABoxInFrontIsMovedAndOneAtTheHangingHandsIsRefused) {
    auto manager = test_support::quilo_1_manager();
    MoveBoxTask task({.motion_manager = manager, .visualize = false});
    const JointMap start = manager->get_joint_pos_dict();
    // The bent elbows serve only to compute reachable hand poses. They are never set on the
    // manager, so the run still starts from the hanging arms.
    JointMap ready = start;
    ready.at("L_arm_j4") = ready.at("R_arm_j4") = -1.2;
    const FramePoseMap grasp = manager->fk({"R_ee", "L_ee"}, get_qpos_from_joint_dict(*manager->pin_robot, ready), false);
    FramePoseMap place = grasp;
    for (auto& [frame, pose] : place) pose.translation.y() -= 0.1;
    const MoveBoxSolution solution = task.run(grasp, place);
    const std::vector<FramePoseMap> targets = {
        MoveBoxTask::_compute_offset_pose(grasp, {0.0, -0.1, 0.0}), grasp, MoveBoxTask::_compute_offset_pose(grasp, {0, 0, 0.1}),
        MoveBoxTask::_compute_offset_pose(place, {0, 0, 0.1}), place, MoveBoxTask::_compute_offset_pose(place, {0.0, -0.1, 0.0})};
    ASSERT_EQ(solution.keys(), kPhases);
    // The first row must be the manager's real starting joints, not the ready configuration the
    // box poses were derived from.
    EXPECT_LT((solution.at("pre_grasp").qs_sample.row(0).transpose() - get_qpos_from_joint_dict(*manager->pin_robot, start))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12);
    for (std::size_t p = 0; p < kPhases.size(); ++p) {
        const Eigen::VectorXd end = solution.at(kPhases[p]).qs_sample.bottomRows(1).transpose();
        // Arrival is measured by forward kinematics on the last row of each phase: within 1 mm in
        // position, and on the next line within 0.01 in rotation.
        EXPECT_LE(test_support::largest_position_error(*manager, end, targets[p]), 1e-3) << kPhases[p];
        EXPECT_LE(test_support::largest_rotation_error(*manager, end, targets[p]), 1e-2) << kPhases[p];
    }

    const FramePoseMap hanging = manager->fk({"R_ee", "L_ee"}, manager->get_joint_pos(), false);
    try {
        task.run(hanging, hanging, {.generate_trajectory = false});
        ADD_FAILURE() << "approached a box beyond reach";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Move box task failed at pre_grasp phase: Motion planning failed: No waypoints generated");
    }
}

}  // namespace
}  // namespace tarvelkin
