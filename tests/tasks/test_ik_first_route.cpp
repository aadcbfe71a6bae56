// The IK-first route ("ompl" with global IK) of the pose tasks and the box task, from the default
// start where the arms hang straight: hand goals 7-9 cm away, which the local solver's single
// step ends centimetres short of, are planned to and reached; the plan's last configuration meets
// every goal pose by FK and no row collides or leaves the limits. A goal out of reach still fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/tasks.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

std::vector<std::string> robot_types() {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    if (is_internal_version()) types.push_back("quilo-rc2");
    return types;
}

std::shared_ptr<MotionManager> manager_for(const std::string& robot_type) {
    MotionManagerOptions options = test_support::quilo_1_task_options();
    options.robot_type = robot_type;
    return std::make_shared<MotionManager>(options);
}

void expect_arrives(MotionManager& manager, const Eigen::VectorXd& q, const FramePoseMap& goals) {
    EXPECT_LE(test_support::largest_position_error(manager, q, goals), kArrivalPositionTolerance);
    EXPECT_LE(test_support::largest_rotation_error(manager, q, goals), kArrivalRotationTolerance);
}

// How far the local solver's single step from the current configuration ends from the goals.
double local_step_miss(MotionManager& manager, const FramePoseMap& goals) {
    const IKResult step = manager.ik({.target_pose = pose_matrix_map(goals), .type = "auto"});
    return test_support::largest_position_error(manager, get_qpos_from_joint_dict(*manager.pin_robot, step.joint_positions),
                                                goals);
}

TEST(IKFirstRoute, BothPoseTasksReachGoalsBeyondTheLocalStepFromTheDefaultStart) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "built without the sampling-based planner";
    seed_random(5702);
    struct Case {
        const char* what;
        Eigen::Vector3d shift;  // of both hands, in base axes
        bool relative;          // by MoveToRelativePoseTask, else by MoveToPoseTask
    };
    const std::vector<Case> cases = {
        {"5 cm forward and 5 cm up", {0.05, 0.0, 0.05}, false},
        {"9 cm up", {0.0, 0.0, 0.09}, false},
        {"4 cm forward and 6 cm up, relative", {0.04, 0.0, 0.06}, true},
        {"7 cm forward and 3 cm up, relative", {0.07, 0.0, 0.03}, true},
    };
    for (const std::string& robot_type : robot_types()) {
        const auto manager = manager_for(robot_type);
        MoveToRelativePoseTask relative_task({.robot_type = robot_type, .visualize = false, .motion_manager = manager});
        MoveToPoseTask& pose_task = *relative_task.move_to_pose_task;
        const Eigen::VectorXd start = manager->get_joint_pos();
        for (const auto& c : cases) {
            SCOPED_TRACE(robot_type + ": " + c.what);
            manager->set_joint_pos(start);
            FramePoseMap goal = manager->fk(manager->target_frames, start, false);
            for (auto& [frame, pose] : goal) pose.translation += c.shift;
            // Beyond what the one differential step reaches, so the goal must come from elsewhere.
            EXPECT_GT(local_step_miss(*manager, goal), 0.02);

            LogCapture log;
            TaskTrajectory result;
            const MoveToPoseRunOptions options{.planner_type = "ompl", .visualize_result = false, .use_global_ik = true};
            if (c.relative) {
                RelativePoseMap changes;
                for (const std::string frame : {"L_ee", "R_ee"})
                    changes.insert_or_assign(frame, RelativePoseChange{{c.shift.x(), c.shift.y(), c.shift.z()}, {0.0, 0.0, 0.0}});
                result = relative_task.run(changes, options);
            } else {
                result = pose_task.run(goal, options);
            }
            ASSERT_GE(result.qs_sample.rows(), 2);
            EXPECT_LT((result.qs_sample.row(0).transpose() - start).cwiseAbs().maxCoeff(), 1e-6);
            expect_arrives(*manager, result.qs_sample.bottomRows(1).transpose(), goal);
            test_support::expect_rows_feasible(*manager, result.qs_sample);
            test_support::expect_within_limits(*manager, result);
            EXPECT_TRUE(log.contains("Solving the goal poses with the global IK solver"));
            EXPECT_TRUE(log.contains("OMPL planning successful! Generated "));
            EXPECT_EQ(manager->get_joint_pos(), start);
        }
    }
}

// Half a metre ahead of the hanging hands: neither solver reaches it, and both were asked.
TEST(IKFirstRoute, AGoalOutOfReachOfBothSolversFails) {
    seed_random(5703);
    const auto manager = manager_for("quilo-1");
    MoveToPoseTask task({.visualize = false, .motion_manager = manager});
    FramePoseMap goal = manager->fk(manager->target_frames, std::nullopt, false);
    for (auto& [frame, pose] : goal) pose.translation.x() += 0.5;
    LogCapture log;
    try {
        task.run(goal, {.planner_type = "ompl", .visualize_result = false});
        ADD_FAILURE() << "planned to a goal out of reach";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Motion planning failed: Global IK failed to find solution");
    }
    EXPECT_TRUE(log.contains("IK answer misses the goal pose of frame "));
    EXPECT_TRUE(log.contains("Global IK found no goal configuration: "));
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"Global IK failed to find solution",
                                                       "Global IK + OMPL planning failed: Global IK failed to find solution"}));
}

// The box held in front of the robot where bent elbows hold it, put down 10 cm to the right, with
// the default offsets and smoothing, every phase by the IK-first route: the first phase starts at
// the hanging arms, each later one where the one before ended, and each ends on its offset poses.
TEST(IKFirstRoute, TheBoxTaskMovesTheBoxWithTheSamplingBasedPlanner) {
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "built without the sampling-based planner";
    seed_random(5704);
    const auto manager = manager_for("quilo-1");
    MoveBoxTask task({.motion_manager = manager, .visualize = false});
    const Eigen::VectorXd start = manager->get_joint_pos();
    JointMap ready = manager->get_joint_pos_dict();
    ready.at("L_arm_j4") = ready.at("R_arm_j4") = -1.2;
    const FramePoseMap grasp = manager->fk({"R_ee", "L_ee"}, get_qpos_from_joint_dict(*manager->pin_robot, ready), false);
    FramePoseMap place = grasp;
    for (auto& [frame, pose] : place) pose.translation.y() -= 0.1;
    const MoveBoxRunOptions options{.planner_type = "ompl"};
    const MoveBoxSolution solution = task.run(grasp, place, options);
    const std::vector<std::pair<std::string, FramePoseMap>> targets = {
        {"pre_grasp", MoveBoxTask::_compute_offset_pose(grasp, options.pre_grasp_offset)},
        {"grasp", grasp},
        {"lift", MoveBoxTask::_compute_offset_pose(grasp, options.lift_offset)},
        {"pre_place", MoveBoxTask::_compute_offset_pose(place, options.pre_place_offset)},
        {"place", place},
        {"post_place", MoveBoxTask::_compute_offset_pose(place, options.post_place_offset)}};
    Eigen::VectorXd previous_end = start;
    for (const auto& [phase, goal] : targets) {
        SCOPED_TRACE(phase);
        const MoveBoxPhaseRecord* record = solution.find(phase);
        ASSERT_TRUE(record);
        const Eigen::MatrixXd& qs = record->qs_sample;
        ASSERT_GE(qs.rows(), 2);
        EXPECT_LT((qs.row(0).transpose() - previous_end).cwiseAbs().maxCoeff(), 1e-6);
        expect_arrives(*manager, qs.bottomRows(1).transpose(), goal);
        test_support::expect_rows_feasible(*manager, qs);
        previous_end = qs.bottomRows(1).transpose();
    }
    EXPECT_EQ(manager->get_joint_pos(), start);
}

}  // namespace
}  // namespace tarvelkin
