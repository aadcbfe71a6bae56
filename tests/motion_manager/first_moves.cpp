// A user's first moves: small lifts and back moves of either hand or both from quilo-1's initial
// configuration, where both arms hang straight (an elbow singularity, at which the first-order IK
// step cannot shorten the arm), and the same moves from bent elbows. Every move reaches its goal,
// re-checked by FK at the plan's last row.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "tarvelkin/plan/base_planner.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

// Runs a table of small relative hand translations through the interpolation planner and checks
// each resulting path. The table pairs one translation per hand with a label, and
// expect_moves_arrive plans each entry from the same starting configuration, so no move builds on
// an earlier one. It then checks the end pose of both hands, the joint limits, the joint change
// between waypoints and collisions along the path. The tests at the end differ only in whether the
// manager starts with straight or bent arms.
struct Move {
    std::string what;
    Eigen::Vector3d left, right;  // translation of each hand in the base frame
};

// Gives 27 moves: six lift heights and three back distances, each for the left hand, the right
// hand and both.
std::vector<Move> first_moves() {
    std::vector<Move> moves;
    const Eigen::Vector3d still = Eigen::Vector3d::Zero();
    for (const double cm : {1.0, 2.0, 3.0, 4.0, 6.0, 8.0}) {
        const Eigen::Vector3d up(0.0, 0.0, cm / 100.0);
        const std::string size = std::to_string(static_cast<int>(cm)) + " cm";
        moves.push_back({"left hand up " + size, up, still});
        moves.push_back({"right hand up " + size, still, up});
        moves.push_back({"both hands up " + size, up, up});
    }
    for (const double cm : {2.0, 3.0, 4.0}) {
        // Back is negative x, and the lift stays at 2 cm: 3 cm back gives (-0.03, 0, 0.02).
        const Eigen::Vector3d up_and_back(-cm / 100.0, 0.0, 0.02);
        const std::string size = std::to_string(static_cast<int>(cm)) + " cm back";
        moves.push_back({"left hand 2 cm up, " + size, up_and_back, still});
        moves.push_back({"right hand 2 cm up, " + size, still, up_and_back});
        moves.push_back({"both hands 2 cm up, " + size, up_and_back, up_and_back});
    }
    return moves;
}

void expect_moves_arrive(bool bent_arms) {
    MotionManager manager(test_support::interpolation_options(bent_arms));
    const Eigen::VectorXd q_start = manager.get_joint_pos();
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"}, q_start, false);
    // Largest change per joint between neighbouring waypoints: a velocity limit of 2.0 allows
    // 0.04.
    const Eigen::VectorXd max_step = get_joint_velocity_limits(*manager.pin_robot) * 0.02;
    for (const Move& move : first_moves()) {
        const std::string what = std::string(bent_arms ? "bent elbows, " : "straight arms, ") + move.what;
        // Both hands get a target in every plan. For a hand that should stay still, it is a zero
        // offset from its present pose.
        const PlannerResult path = manager.plan(
            {.goal_pos = ArrayMap{{"L_ee", NDArray{move.left.x(), move.left.y(), move.left.z()}},
                                  {"R_ee", NDArray{move.right.x(), move.right.y(), move.right.z()}}},
             .planner_type = "interpolation",
             .relative = true});
        // Planning must not move the manager, since q_start and start are reused for all later
        // moves.
        EXPECT_EQ(manager.get_joint_pos(), q_start) << what;
        if (path.empty()) {
            ADD_FAILURE() << what << " was refused";
            continue;
        }
        const Eigen::VectorXd end = get_qpos_from_joint_dict(*manager.pin_robot, path.back());
        const FramePoseMap reached = manager.fk({"L_ee", "R_ee"}, end, false);
        // The hand with a zero delta is checked too, so a plan that drags the idle hand along
        // fails.
        for (const auto& [frame, delta] : {std::pair{"L_ee", move.left}, std::pair{"R_ee", move.right}}) {
            const SE3& from = start.at(frame);
            EXPECT_LE((reached.at(frame).translation - (from.translation + delta)).norm(), kArrivalPositionTolerance)
                << what << ": " << frame;
            // The moves only translate, so each hand must end with the rotation it started with.
            EXPECT_LE(Eigen::AngleAxisd(reached.at(frame).rotation.transpose() * from.rotation).angle(),
                      kArrivalRotationTolerance)
                << what << ": " << frame;
        }
        EXPECT_TRUE(is_joints_within_limits(*manager.pin_robot, path.back())) << what;
        for (std::size_t i = 1; i < path.size(); ++i) {
            const Eigen::VectorXd d =
                get_qpos_from_joint_dict(*manager.pin_robot, path[i]) - get_qpos_from_joint_dict(*manager.pin_robot, path[i - 1]);
            // The 1e-9 absorbs rounding. A failed ASSERT leaves this function, so the remaining
            // moves are not tried.
            ASSERT_TRUE((d.cwiseAbs().array() <= max_step.array() + 1e-9).all()) << what << ", waypoint " << i;
            ASSERT_FALSE(check_collisions_at_state(*manager.pin_robot, get_qpos_from_joint_dict(*manager.pin_robot, path[i]),
                                                   0.0, true)
                             .is_collision_present)
                << what << ", waypoint " << i;
        }
    }
}

TEST(FirstMoves, SmallLiftsAndBackMovesArriveFromTheStraightArmsOfTheInitialConfiguration) {
    expect_moves_arrive(/*bent_arms=*/false);
}

TEST(FirstMoves, TheSameMovesArriveFromBentElbows) { expect_moves_arrive(/*bent_arms=*/true); }

}  // namespace
}  // namespace tarvelkin
