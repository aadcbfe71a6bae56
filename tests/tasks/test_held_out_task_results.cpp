// Held-out re-checks of the tasks' results on every robot model, with seeds no other test uses:
// each result is judged by forward kinematics against its goal, by the joint limits and by the
// collision check, and each trajectory by its samples taken densely: consecutive positions may
// differ by no more than the velocity limits allow over one sample period, consecutive
// velocities by no more than the acceleration limit allows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/tasks.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

// The tests add 0 to 3 to this for their own generators, and the escape test adds 4 for the
// library's, so no test's draws depend on which tests ran before it.
constexpr std::uint64_t kSeed = 9104202;

std::vector<std::string> robot_types() {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    // The loops over this list therefore run once, or three times when the internal models are
    // offered.
    if (is_internal_version()) types.insert(types.end(), {"quilo-rc1", "quilo-rc2"});
    return types;
}

std::shared_ptr<MotionManager> manager_for(const std::string& robot_type) {
    MotionManagerOptions options = test_support::quilo_1_task_options();
    options.robot_type = robot_type;
    return std::make_shared<MotionManager>(options);
}

// The bent arms of the task tests, each arm joint then moved by up to `spread` (inside the limits
// by 0.05 rad), drawn until every collision pair is at least 3 cm apart.
Eigen::VectorXd drawn_arms(MotionManager& manager, std::mt19937_64& rng, double spread) {
    // Starts from the joints the manager holds now, with only the elbows reset to -0.8. What is
    // drawn therefore depends on the last set_joint_pos, and callers set the start before drawing
    // a goal.
    const JointMap base = test_support::bent_arms(manager);
    const auto limits = get_joint_position_limits(*manager.pin_robot);
    std::uniform_real_distribution<double> offset(-spread, spread);
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Restarting from the base keeps the offsets of rejected attempts from adding up beyond
        // the spread.
        JointMap joints = base;
        for (auto& [name, value] : joints) {
            if (name.find("_arm_") == std::string::npos) continue;
            const auto [lower, upper] = limits.at(name);
            // With limits of -1.0 and 0.5 the value stays within -0.95 and 0.45. std::clamp needs
            // its lower bound not above its upper one, so an arm joint must have a range of at
            // least 0.1 rad.
            value = std::clamp(value + offset(rng), lower + 0.05, upper - 0.05);
        }
        const Eigen::VectorXd q = get_qpos_from_joint_dict(*manager.pin_robot, joints);
        if (!check_collisions_at_state(*manager.pin_robot, q, 0.03).is_collision_present) return q;
    }
    // FAIL would not compile here, as it returns without a value. ADD_FAILURE marks the test as
    // failed and lets it go on with the undisturbed bent arms, which have not been checked for
    // collisions.
    ADD_FAILURE() << "no collision-free arm configuration drawn";
    return get_qpos_from_joint_dict(*manager.pin_robot, base);
}

// The samples of a time-parametrised trajectory: evenly spaced from 0 to the duration at about the
// control period, and no faster between two samples than the limits allow.
void expect_dense_samples_within_limits(MotionManager& manager, const TaskTrajectory& trajectory, double control_frequency) {
    // A failed ASSERT leaves only this helper; the calling test records the failure and continues.
    ASSERT_TRUE(trajectory.ts_sample && trajectory.qds_sample && trajectory.duration);
    const Eigen::VectorXd& ts = *trajectory.ts_sample;
    const Eigen::MatrixXd& qs = trajectory.qs_sample;
    const Eigen::MatrixXd& qds = *trajectory.qds_sample;
    ASSERT_EQ(ts.size(), qs.rows());
    // Two samples are the least that give an interval; with one, the spacing below would divide by
    // zero.
    ASSERT_GE(ts.size(), 2);
    // floor(T f) samples from 0 to T, both included.
    EXPECT_EQ(ts.size(), static_cast<Eigen::Index>(*trajectory.duration * control_frequency));
    EXPECT_DOUBLE_EQ(ts(0), 0.0);
    EXPECT_DOUBLE_EQ(ts(ts.size() - 1), *trajectory.duration);
    const double spacing = *trajectory.duration / static_cast<double>(ts.size() - 1);
    const Eigen::VectorXd vmax = get_joint_velocity_limits(*manager.pin_robot);
    const double amax = manager.config->trajectory_config.joint_acc_limits;
    for (Eigen::Index i = 0; i + 1 < ts.size(); ++i) {
        const double dt = ts(i + 1) - ts(i);
        ASSERT_GT(dt, 0.0) << "sample " << i;
        EXPECT_NEAR(dt, spacing, 1e-9) << "sample " << i;
        for (Eigen::Index j = 0; j < qs.cols(); ++j) {
            // A joint limited to 2 rad/s may move 0.02 rad in 0.01 s. The relative term allows for
            // the parametrisation's tolerance, the absolute one for rounding where the bound is
            // close to zero.
            EXPECT_LE(std::abs(qs(i + 1, j) - qs(i, j)), vmax(j) * dt * (1 + 1e-5) + 1e-9) << "joint " << j << " sample " << i;
            EXPECT_LE(std::abs(qds(i + 1, j) - qds(i, j)), amax * dt * (1 + 1e-5) + 1e-9) << "joint " << j << " sample " << i;
        }
    }
    // The differences above bound the motion between samples; this checks the sampled velocities
    // and accelerations themselves, and rest at both ends.
    test_support::expect_within_limits(manager, trajectory);
}

// The goal map selects the frames to judge: the worst error among its entries must meet the
// tolerance, and a frame absent from it is not looked at.
void expect_arrives(MotionManager& manager, const Eigen::VectorXd& q, const FramePoseMap& goals) {
    EXPECT_LE(test_support::largest_position_error(manager, q, goals), kArrivalPositionTolerance);
    EXPECT_LE(test_support::largest_rotation_error(manager, q, goals), kArrivalRotationTolerance);
}

TEST(HeldOutTaskResults, MovesToConfigurationsEndAtTheirGoalsWithinTheLimits) {
    // One generator serves all robots in turn, so a change in the number of attempts for one robot
    // also changes the configurations drawn for the next.
    std::mt19937_64 rng(kSeed);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        const auto manager = manager_for(robot_type);
        manager->set_joint_pos(test_support::bent_arms(*manager));
        MoveToConfigurationTask task({.robot_type = robot_type, .visualize = false, .motion_manager = manager});
        for (int trial = 0; trial < 2; ++trial) {
            SCOPED_TRACE(trial);
            const Eigen::VectorXd start = drawn_arms(*manager, rng, 0.2);
            // The task takes its start from the manager, and the goal drawn next is scattered
            // around this configuration too. The elbows are the exception: both draws centre them
            // on -0.8, so with spreads of 0.2 and 0.3 they can end up to 0.5 rad apart.
            manager->set_joint_pos(start);
            const Eigen::VectorXd goal_q = drawn_arms(*manager, rng, 0.3);
            JointMap goal_map;
            const auto names = get_joint_names(*manager->pin_robot);
            for (std::size_t j = 0; j < names.size(); ++j) goal_map.insert_or_assign(names[j], goal_q(static_cast<Eigen::Index>(j)));

            // Sampling-based planning goes to the configuration itself.
            if (TARVELKIN_WITH_OMPL) {
                // No control frequency is passed, so the dense check below expects the default of
                // 100 Hz; the interpolation run passes 250 and is checked against that.
                const TaskTrajectory result = task.run(goal_map, {.planner_type = "ompl", .visualize_result = false});
                EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
                EXPECT_LT((result.qs_sample.bottomRows(1).transpose() - goal_q).cwiseAbs().maxCoeff(), 1e-6);
                test_support::expect_rows_feasible(*manager, result.qs_sample);
                expect_dense_samples_within_limits(*manager, result, 100.0);
            }
            // Interpolation planning goes to the goal's hand poses.
            const TaskTrajectory result =
                task.run(goal_map, {.control_frequency = 250.0, .planner_type = "interpolation", .visualize_result = false});
            EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
            // Different joint values can give the same hand poses, so the last row is compared
            // through forward kinematics and not with goal_q.
            expect_arrives(*manager, result.qs_sample.bottomRows(1).transpose(), manager->fk(manager->target_frames, goal_q, false));
            test_support::expect_rows_feasible(*manager, result.qs_sample);
            expect_dense_samples_within_limits(*manager, result, 250.0);
            // Exact equality: planning must leave the manager's state alone. The interpolation run
            // relies on this as well, since it has to begin at the same start after the OMPL run.
            EXPECT_EQ(manager->get_joint_pos(), start);
        }
    }
}

TEST(HeldOutTaskResults, AbsoluteAndRelativePoseMovesArriveByForwardKinematics) {
    std::mt19937_64 rng(kSeed + 1);
    // Up to 4 cm along each axis, so at most about 6.9 cm in total, and up to 0.15 rad, about 8.6
    // degrees, for each angle.
    std::uniform_real_distribution<double> shift(-0.04, 0.04), turn(-0.15, 0.15);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        const auto manager = manager_for(robot_type);
        manager->set_joint_pos(test_support::bent_arms(*manager));
        MoveToRelativePoseTask relative_task({.robot_type = robot_type, .visualize = false, .motion_manager = manager});
        // Refers to the task held by relative_task, so both kinds of move work on the same manager
        // and the reference is valid only as long as relative_task lives.
        MoveToPoseTask& pose_task = *relative_task.move_to_pose_task;

        // Absolute: the hand poses of a drawn configuration near the start.
        const Eigen::VectorXd start = drawn_arms(*manager, rng, 0.1);
        manager->set_joint_pos(start);
        const Eigen::VectorXd target_q = drawn_arms(*manager, rng, 0.12);
        const FramePoseMap goal = manager->fk(manager->target_frames, target_q, false);
        const TaskTrajectory absolute = pose_task.run(goal, {.visualize_result = false});
        EXPECT_LT((absolute.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
        expect_arrives(*manager, absolute.qs_sample.bottomRows(1).transpose(), goal);
        test_support::expect_rows_feasible(*manager, absolute.qs_sample);
        expect_dense_samples_within_limits(*manager, absolute, 100.0);
        EXPECT_EQ(manager->get_joint_pos(), start);

        // Relative: drawn shifts in base axes and turns about axes parallel to the base's.
        RelativePoseMap changes;
        FramePoseMap expected;
        // Taken at the start and not at the end of the absolute move, because that move only
        // returns a trajectory and leaves the manager where it was.
        const FramePoseMap now = manager->fk(manager->target_frames, start, false);
        for (const std::string frame : {"L_ee", "R_ee"}) {
            // Braced lists are evaluated from left to right, which fixes the draw that goes to
            // each axis; function arguments would have no such order.
            const std::vector<double> dp = {shift(rng), shift(rng), shift(rng)};
            const std::vector<double> drpy = {turn(rng), turn(rng), turn(rng)};
            changes.insert_or_assign(frame, RelativePoseChange{dp, drpy});
            const SE3& pose = now.at(frame);
            // Multiplying the turn from the left applies it about base-parallel axes; from the
            // right it would act about the hand's own axes. The shift is added separately, so the
            // hand turns in place and does not swing around the base origin.
            expected.insert_or_assign(frame, SE3(kinematics::rpyToMatrix(drpy[0], drpy[1], drpy[2]) * pose.rotation,
                                                 pose.translation + Eigen::Vector3d(dp[0], dp[1], dp[2])));
        }
        const TaskTrajectory relative = relative_task.run(changes, {.visualize_result = false});
        expect_arrives(*manager, relative.qs_sample.bottomRows(1).transpose(), expected);
        test_support::expect_rows_feasible(*manager, relative.qs_sample);
        expect_dense_samples_within_limits(*manager, relative, 100.0);
        EXPECT_EQ(manager->get_joint_pos(), start);
    }
}

// The jerk-limited smoother steps once per control cycle of its record: between two of its
// samples no joint moves faster, or changes its velocity faster, than its limits (the model's
// and the built-in ones, divided by the safety factor) allow.
TEST(HeldOutTaskResults, JerkLimitedPoseMovesStayWithinTheSmoothersLimits) {
    std::mt19937_64 rng(kSeed + 2);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        const auto manager = manager_for(robot_type);
        manager->set_joint_pos(test_support::bent_arms(*manager));
        MoveToPoseTask task({.robot_type = robot_type, .visualize = false, .motion_manager = manager});
        const Eigen::VectorXd start = drawn_arms(*manager, rng, 0.1);
        manager->set_joint_pos(start);
        // The goal is drawn only after the start has been set, since drawn_arms reads the
        // manager's joints.
        const FramePoseMap goal = manager->fk(manager->target_frames, drawn_arms(*manager, rng, 0.12), false);
        const TaskTrajectory result = task.run(goal, {.trajectory_method = "ruckig", .visualize_result = false});
        // This method returns no sample times, so the checks below take the time step from the
        // smoother's record.
        ASSERT_FALSE(result.ts_sample.has_value());
        ASSERT_TRUE(result.qds_sample && result.duration);
        const Eigen::MatrixXd& qs = result.qs_sample;
        const Eigen::MatrixXd& qds = *result.qds_sample;
        // One control period is counted per row: 250 rows last 2.5 s.
        EXPECT_DOUBLE_EQ(*result.duration, static_cast<double>(qs.rows()) / 100.0);
        ASSERT_GE(qs.rows(), 2);
        // The step and the safety factor come from a default-constructed record, so the bounds
        // below match the run only while the task smooths with these same defaults.
        const RuckigTrajectorySmoothingConfig record;
        const double dt = record.dt;
        const Eigen::VectorXd vmax = get_joint_velocity_limits(*manager->pin_robot);
        // Converted from degrees to radians, then reduced by the safety factor: a limit of 360
        // degrees/s² with a factor of 2 would give about 3.14 rad/s².
        const double amax = RuckigTrajectorySmoothing::kMaxAccelerationDeg * M_PI / 180.0 / record.safety_factor;
        for (Eigen::Index i = 0; i < qs.rows(); ++i) {
            for (Eigen::Index j = 0; j < qs.cols(); ++j) {
                // The smoother's velocity limits are at most the model's.
                EXPECT_LE(std::abs(qds(i, j)), vmax(j) + 1e-9) << "joint " << j << " sample " << i;
                // The first sample has no predecessor, so only its velocity is checked.
                if (i == 0) continue;
                EXPECT_LE(std::abs(qs(i, j) - qs(i - 1, j)), vmax(j) * dt + 1e-9) << "joint " << j << " sample " << i;
                EXPECT_LE(std::abs(qds(i, j) - qds(i - 1, j)), amax * dt * (1 + 1e-9) + 1e-9) << "joint " << j << " sample " << i;
            }
        }
        test_support::expect_rows_feasible(*manager, qs);
        EXPECT_EQ(manager->get_joint_pos(), start);
    }
}

TEST(HeldOutTaskResults, BoxPhasesEachEndAtTheirOffsetPosesAndChain) {
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        const auto manager = manager_for(robot_type);
        manager->set_joint_pos(test_support::bent_arms(*manager));
        MoveBoxTask task({.robot_type = robot_type, .motion_manager = manager, .visualize = false});
        const FramePoseMap grasp = manager->fk({"L_ee", "R_ee"}, std::nullopt, false);
        FramePoseMap place = grasp;
        // Only the translation changes, by 3 cm along x and 2 cm along z; the hands keep their
        // grasp orientation.
        for (auto& [frame, pose] : place) pose.translation += Eigen::Vector3d(0.03, 0.0, 0.02);
        const std::vector<double> side = {0.0, -0.04, 0.0}, up = {0.0, 0.0, 0.04};
        const MoveBoxSolution solution = task.run(grasp, place,
                                                  {.pre_grasp_offset = side,
                                                   .lift_offset = up,
                                                   .pre_place_offset = up,
                                                   .post_place_offset = side,
                                                   .trajectory_method = "toppra",
                                                   .visualize_result = false});
        // Listed in the order of execution, because the loop below compares each phase's first row
        // with the last row of the entry before it. The offset poses come from the task's own
        // function, so what is judged is that the phases reach them.
        const std::vector<std::pair<std::string, FramePoseMap>> targets = {
            {"pre_grasp", MoveBoxTask::_compute_offset_pose(grasp, side)}, {"grasp", grasp},
            {"lift", MoveBoxTask::_compute_offset_pose(grasp, up)},       {"pre_place", MoveBoxTask::_compute_offset_pose(place, up)},
            {"place", place},                                             {"post_place", MoveBoxTask::_compute_offset_pose(place, side)}};
        // Equal counts, together with the lookup of each name below, rule out additional phases.
        ASSERT_EQ(solution.keys().size(), targets.size());
        // Read after the run, so the first comparison also fails if the run has moved the manager
        // away from its start.
        Eigen::VectorXd previous_end = manager->get_joint_pos();
        for (const auto& [phase, goal] : targets) {
            SCOPED_TRACE(phase);
            const MoveBoxPhaseRecord& record = solution.at(phase);
            const Eigen::MatrixXd& qs = record.qs_sample;
            ASSERT_GE(qs.rows(), 1);
            EXPECT_LT((qs.row(0).transpose() - previous_end).cwiseAbs().maxCoeff(), 1e-6);
            expect_arrives(*manager, qs.bottomRows(1).transpose(), goal);
            test_support::expect_rows_feasible(*manager, qs);
            // The left hand's sideways offset is mirrored: both hands move apart.
            previous_end = qs.bottomRows(1).transpose();
        }
        // The sideways offset puts the pre-grasp poses away from the grasp, so this phase needs a
        // real motion and not a single row.
        EXPECT_GT(solution.at("pre_grasp").qs_sample.rows(), 1);
    }
}

TEST(HeldOutTaskResults, SelfCollisionEscapesEndFreeWithinTheLimits) {
    std::mt19937_64 rng(kSeed + 3);
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        MotionManagerOptions options = test_support::quilo_1_task_options();
        options.robot_type = robot_type;
        // The escape is expected to work without the solvers, planners and trajectory generator,
        // so they are not created.
        options.init_global_ik = false;
        options.init_local_ik = false;
        options.init_planner = false;
        options.init_trajectory_generator = false;
        const auto manager = std::make_shared<MotionManager>(options);
        RobotWrapper& robot = *manager->pin_robot;
        const auto names = get_joint_names(robot);
        const auto limits = get_joint_position_limits(robot);
        // A drawn arm configuration in self-collision, but within the limits.
        Eigen::VectorXd colliding = manager->get_joint_pos();
        bool found = false;
        // Stops at the first hit, which leaves the colliding configuration in the vector. All
        // joints are drawn over their whole range here, not only the arms near a base posture.
        for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
            for (std::size_t j = 0; j < names.size(); ++j) {
                const auto [lower, upper] = limits.at(names[j]);
                colliding(static_cast<Eigen::Index>(j)) = std::uniform_real_distribution<double>(lower, upper)(rng);
            }
            found = check_collisions_at_state(robot, colliding, 0.0).is_collision_present;
        }
        // Without a hit the vector holds the last collision-free draw, and the checks below would
        // have nothing to escape from.
        ASSERT_TRUE(found);
        manager->set_joint_pos(colliding);
        // The test's generator does not reach the library's random source, which is seeded
        // separately. Doing it inside the loop gives each robot the same starting state, whatever
        // the previous one consumed.
        seed_random(kSeed + 4);
        MoveOutOfSelfCollisionTask task({.robot_type = robot_type, .visualize = false, .motion_manager = manager, .num_samples = 300});
        const SelfCollisionEscapeResult result = task.run();
        EXPECT_TRUE(result.is_collision_present);
        // Fatal, since the configuration read next is meaningful only after a success.
        ASSERT_TRUE(result.success);
        EXPECT_EQ(result.collision_free_configuration.keys(), names);
        const Eigen::VectorXd escape = get_qpos_from_joint_dict(robot, result.collision_free_configuration);
        // Stricter than the 0.0 used to find the collision: an escape whose closest pair is 1 cm
        // apart does not collide but still fails here.
        EXPECT_FALSE(check_collisions_at_state(robot, escape, 0.02).is_collision_present);
        for (std::size_t j = 0; j < names.size(); ++j) {
            // No tolerance is granted, unlike in expect_rows_feasible: the escape must lie within
            // the limits exactly.
            EXPECT_GE(escape(static_cast<Eigen::Index>(j)), limits.at(names[j]).first) << names[j];
            EXPECT_LE(escape(static_cast<Eigen::Index>(j)), limits.at(names[j]).second) << names[j];
        }
        // Nothing adopted: the manager still stands in collision.
        EXPECT_EQ(manager->get_joint_pos(), colliding);
    }
}

}  // namespace
}  // namespace tarvelkin
