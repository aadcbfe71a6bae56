// A held-out measurement of the components' Cartesian moves on quilo-1: drawn arm translations of
// 1-20 cm and rotations of 0.05-0.5 rad from the initial and from drawn bent-elbow configurations,
// and torso shifts and pitches. Every move either arrives within 1 mm / 0.01 rad, re-checked by
// FK, or reports failure; a failure whose goal a global IK solver cannot reach is not counted
// against the arrival rate. It takes several seconds, so it runs only when asked:
//   TARVELKIN_HELD_OUT_MOVES=1 build/tests/test_motion_manager --gtest_filter='HeldOutMoves.*'
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

// Seeds used by no other test.
constexpr std::uint64_t kMoveSeed = 918273;
// With the initial configuration this makes 10 starts of 32 moves each, or 320 arm moves.
constexpr int kBentStarts = 9;
constexpr int kTranslationsPerStart = 20;
constexpr int kRotationsPerStart = 12;
constexpr int kTorsoMoves = 30;

// Turns about the fixed x axis first, then y, then z. rpy_of reads its matrix entries by this
// order, so the two must change together.
Eigen::Matrix3d rpy_matrix(const Eigen::Vector3d& rpy) {
    return (Eigen::AngleAxisd(rpy.z(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy.y(), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(rpy.x(), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// Roll-pitch-yaw angles of a rotation (the inverse of rpy_matrix away from pitch ±pi/2).
Eigen::Vector3d rpy_of(const Eigen::Matrix3d& r) {
    // In Rz * Ry * Rx the bottom row is (-sin p, cos p sin r, cos p cos r), which gives pitch and
    // roll directly. At pitch ±pi/2 the cosine vanishes and roll and yaw can no longer be told
    // apart.
    return {std::atan2(r(2, 1), r(2, 2)), std::asin(-r(2, 0)), std::atan2(r(1, 0), r(0, 0))};
}

// Angle of the rotation that takes a to b, from 0 to pi whichever way it turns, so it can be
// compared with a tolerance directly.
double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) { return Eigen::AngleAxisd(a.transpose() * b).angle(); }

// Three independent normal draws have no preferred direction, so the normalized vector is uniform
// over the sphere. Normalizing a point drawn from a cube would favour its corners.
Eigen::Vector3d random_direction(std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
    return v.normalized();
}

// Keeps no state besides rng, so the order of the calls decides which moves are drawn. Adding or
// removing a draw changes all later ones.
double uniform(std::mt19937_64& rng, double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); }

// A move that throws counts in reported, and then also either in unreachable or in
// reachable_failures. A silent miss is a move that returned normally but ended away from its goal.
struct Tally {
    int arrived = 0, reported = 0, silent = 0, unreachable = 0;
    std::vector<std::string> reachable_failures, unreachable_moves;
};

// Bent elbows, the arms a little out and turned: drawn per start, kept when the local solver can
// stand there (every pair at least its 2 cm margin apart).
JointMap bent_configuration(std::mt19937_64& rng) {
    JointMap q;
    // Joints 1 and 2 change sign with the side, so the arms mirror each other: joint 2 lies
    // between -0.5 and -0.1 on the left and between 0.1 and 0.5 on the right. Joint 4 has the same
    // negative range on both sides, and the other ranges are symmetric about zero.
    for (const int side : {1, -1}) {
        const std::string p = side > 0 ? "L_arm_j" : "R_arm_j";
        q.insert_or_assign(p + "1", side * uniform(rng, 0.0, 0.7));
        q.insert_or_assign(p + "2", -side * uniform(rng, 0.1, 0.5));
        q.insert_or_assign(p + "3", uniform(rng, -0.4, 0.4));
        q.insert_or_assign(p + "4", uniform(rng, -1.9, -0.7));
        q.insert_or_assign(p + "5", uniform(rng, -0.4, 0.4));
        q.insert_or_assign(p + "6", uniform(rng, -0.4, 0.4));
        q.insert_or_assign(p + "7", uniform(rng, -0.4, 0.4));
    }
    return q;
}

// Whether some configuration within the limits and free of self-collision puts `frame` at `goal`
// with the other end effector where it is (global IK, re-checked by FK).
bool goal_reachable(MotionManager& checker, const Eigen::VectorXd& start, const std::string& frame, const SE3& goal) {
    // The checker is shared by all arm moves, so it must first be put at the start of the move
    // being judged.
    checker.set_joint_pos(start);
    PoseMatrixMap targets;
    for (const auto& [name, pose] : checker.fk({"L_ee", "R_ee"}, start, false))
        targets.insert_or_assign(name, Eigen::MatrixXd((name == frame ? goal : pose).toHomogeneousMatrix()));
    // Two solvers of different kinds, so that one solver's miss does not make a goal unreachable.
    for (const char* type : {"hybrid", "pink"}) {
        // An exception counts as a miss of this solver only, and the loop goes on to the next
        // type.
        try {
            const IKResult result = checker.global_ik({.target_pose = targets, .type = type});
            if (!result.within_limits || result.in_collision) continue;
            const auto poses = checker.fk({frame}, get_qpos_from_joint_dict(*checker.pin_robot, result.joint_positions), false);
            if ((poses.at(frame).translation - goal.translation).norm() <= kArrivalPositionTolerance &&
                angle_between(poses.at(frame).rotation, goal.rotation) <= kArrivalRotationTolerance)
                return true;
        } catch (const std::exception&) {
        }
    }
    // Means that neither solver found a configuration, which is not a proof that none exists.
    return false;
}

// The same for the torso's frame: Gauss-Newton on the torso joints within their limits, free of
// self-collision, from where the move started.
bool torso_goal_reachable(MotionManager& manager, const Eigen::VectorXd& start, const SE3& goal) {
    RobotWrapper& robot = *manager.pin_robot;
    const std::vector<int> frames{robot.model.getFrameId("head_l1")};
    const PoseRefinementResult refined = refine_pose(
        robot.model, robot.data, start, frames, {goal}, robot.model.lowerPositionLimit, robot.model.upperPositionLimit,
        [&](const Eigen::VectorXd& q) { return !check_collisions_at_state(robot, q, 0.0, true).is_collision_present; }, 200);
    // The verdict comes from FK at the refined configuration, not from what the refinement reports
    // about itself.
    const SE3 reached = manager.fk({"head_l1"}, refined.q, false).at("head_l1");
    return (reached.translation - goal.translation).norm() <= kArrivalPositionTolerance &&
           angle_between(reached.rotation, goal.rotation) <= kArrivalRotationTolerance;
}

TEST(HeldOutMoves, ReachableMovesArriveAndEveryMoveArrivesOrReportsFailure) {
    // Only the presence of the variable counts, so setting it to 0 also runs the measurement.
    if (!std::getenv("TARVELKIN_HELD_OUT_MOVES")) GTEST_SKIP() << "set TARVELKIN_HELD_OUT_MOVES=1 to run the measurement";
    seed_random(kMoveSeed);
    std::mt19937_64 rng(kMoveSeed);
    MotionManagerOptions checker_options = test_support::local_only_options();
    checker_options.init_global_ik = true;
    MotionManager checker(checker_options);

    Tally arm;
    // The empty entry at index 0 stands for the initial configuration; the drawn bent ones follow
    // at 1 to 9.
    std::vector<std::optional<JointMap>> starts{std::nullopt};
    while (static_cast<int>(starts.size()) < 1 + kBentStarts) {
        MotionManagerOptions options = test_support::local_only_options();
        options.initial_joint_configuration_dict = bent_configuration(rng);
        try {
            // Built only to see whether the constructor accepts the configuration. A rejected draw
            // is not counted, and the loop draws again until nine are kept.
            MotionManager probe(options);
        } catch (const InvalidArgumentError&) {
            continue;  // a pair within the local solver's margin
        }
        starts.push_back(options.initial_joint_configuration_dict);
    }
    for (std::size_t s = 0; s < starts.size(); ++s) {
        for (int m = 0; m < kTranslationsPerStart + kRotationsPerStart; ++m) {
            MotionManagerOptions options = test_support::local_only_options();
            if (starts[s]) options.initial_joint_configuration_dict = starts[s];
            // A new manager per move, so each one begins exactly at its start whatever the
            // previous move did.
            MotionManager manager(options);
            const bool left = uniform(rng, 0.0, 1.0) < 0.5;
            const std::string frame = left ? "L_ee" : "R_ee";
            const bool translate = m < kTranslationsPerStart;
            // Line of travel for a translation, axis for a rotation. A translation's length is
            // 0.01 * 20^u m with u uniform in 0 to 1: u = 0.5 gives about 4.5 cm, so about half
            // the translations are shorter than that.
            const Eigen::Vector3d direction = random_direction(rng);
            // Log-uniform, so short and long moves are drawn alike.
            const double size = translate ? 0.01 * std::pow(20.0, uniform(rng, 0.0, 1.0)) : uniform(rng, 0.05, 0.5);
            const Eigen::VectorXd start = manager.get_joint_pos();
            const SE3 before = manager.fk({frame}, std::nullopt, false).at(frame);
            SE3 goal = before;
            Eigen::Vector3d delta;
            if (translate) {
                delta = size * direction;
                goal.translation += delta;
            } else {
                // The turn is applied on the left, about the axes of the base frame, so
                // before.rotation cancels in the next line and delta holds the roll, pitch and yaw
                // of the turn alone. At 0.5 rad or less its pitch stays far from ±pi/2, where
                // rpy_of breaks down.
                goal.rotation = Eigen::AngleAxisd(size, direction).toRotationMatrix() * before.rotation;
                delta = rpy_of(goal.rotation * before.rotation.transpose());
            }
            const std::string what = std::string(starts[s] ? "bent " + std::to_string(s) : "initial") + ", " + frame +
                                     (translate ? " move " : " rotate ") + std::to_string(size) + " along (" +
                                     std::to_string(direction.x()) + ", " + std::to_string(direction.y()) + ", " +
                                     std::to_string(direction.z()) + ")";
            bool failed = false;
            std::string failure;
            try {
                test_support::LogCapture log;
                // The auto parameter lets one lambda serve both arms, whatever types left_arm()
                // and right_arm() return.
                auto part = [&](auto component) {
                    return translate ? component.move_ee_xyz(delta) : component.move_ee_rpy(delta);
                };
                if (left) part(manager.left_arm());
                else part(manager.right_arm());
            } catch (const RuntimeError& e) {
                // Only a RuntimeError counts as a reported failure. An exception of an unrelated
                // type leaves the loop and fails the test.
                failed = true;
                failure = e.what();
            }
            if (failed) {
                ++arm.reported;
                // An exact comparison: a move that reports failure must leave the joints as they
                // were.
                EXPECT_EQ(manager.get_joint_pos(), start) << what;
                if (goal_reachable(checker, start, frame, goal)) arm.reachable_failures.push_back(what + ": " + failure);
                else {
                    ++arm.unreachable;
                    arm.unreachable_moves.push_back(what);
                }
                continue;
            }
            const SE3 after = manager.fk({frame}, std::nullopt, false).at(frame);
            const double position_error = (after.translation - goal.translation).norm();
            const double rotation_error = angle_between(after.rotation, goal.rotation);
            // The move returned without throwing, so it has claimed success. Missing either
            // tolerance makes it a silent miss, which fails the test whatever the arrival rate.
            if (position_error <= kArrivalPositionTolerance && rotation_error <= kArrivalRotationTolerance) {
                ++arm.arrived;
            } else {
                ++arm.silent;
                ADD_FAILURE() << what << " reported success " << position_error << " m and " << rotation_error
                              << " rad from its goal";
            }
        }
    }

    Tally torso;
    MotionManagerOptions torso_options = test_support::local_only_options();
    torso_options.joint_regions_to_lock = std::vector<std::string>{"HEAD", "LEFT_HAND", "RIGHT_HAND", "BASE"};
    for (int m = 0; m < kTorsoMoves; ++m) {
        MotionManager manager(torso_options);
        const Eigen::VectorXd start = manager.get_joint_pos();
        // Even moves shift and odd ones pitch, 15 of each.
        const bool pitch = m % 2 == 1;
        const SE3 before = manager.fk({"head_l1"}, std::nullopt, false).at("head_l1");
        SE3 goal = before;
        const double angle = uniform(rng, 0.0, 2.0 * M_PI);
        // A pitch needs a random sign, while a shift gets its direction from angle, which covers
        // the full circle.
        const double size = pitch ? uniform(rng, 0.05, 0.2) * (uniform(rng, 0.0, 1.0) < 0.5 ? -1.0 : 1.0) : uniform(rng, 0.01, 0.05);
        // The second component is the z shift, not y: a size of 0.03 at angle pi/2 moves the frame
        // 3 cm along z.
        const Eigen::Vector2d shift(size * std::cos(angle), size * std::sin(angle));
        // Applied on the right, so the pitch turns about the frame's own y axis, unlike the arm
        // rotations above.
        if (pitch) goal.rotation = before.rotation * rpy_matrix({0.0, size, 0.0});
        else goal.translation += Eigen::Vector3d(shift.x(), 0.0, shift.y());
        const std::string what = pitch ? "torso pitch " + std::to_string(size)
                                       : "torso shift (" + std::to_string(shift.x()) + ", " + std::to_string(shift.y()) + ")";
        try {
            test_support::LogCapture log;
            if (pitch) manager.torso().move_ee_pitch(size);
            else manager.torso().move_ee_xz(shift);
        } catch (const RuntimeError& e) {
            ++torso.reported;
            EXPECT_EQ(manager.get_joint_pos(), start) << what;
            // Judged on the manager that made the move, with the saved start passed in as the
            // point to refine from.
            if (torso_goal_reachable(manager, start, goal)) torso.reachable_failures.push_back(what + ": " + e.what());
            else ++torso.unreachable;
            continue;
        }
        const SE3 after = manager.fk({"head_l1"}, std::nullopt, false).at("head_l1");
        if ((after.translation - goal.translation).norm() <= kArrivalPositionTolerance &&
            angle_between(after.rotation, goal.rotation) <= kArrivalRotationTolerance) {
            ++torso.arrived;
        } else {
            ++torso.silent;
            ADD_FAILURE() << what << " reported success away from its goal";
        }
    }

    // Unreachable goals and silent misses are left out: 300 arrivals and 8 reachable failures give
    // 308.
    const int reachable = arm.arrived + static_cast<int>(arm.reachable_failures.size());
    std::cout << "arm moves: " << arm.arrived << " arrived, " << arm.reported << " reported failure (" << arm.unreachable
              << " with an unreachable goal), " << arm.silent << " silent misses; " << arm.arrived << " of " << reachable
              << " reachable moves arrive\n";
    // Listed even when the rate below is met, so single failures stay visible.
    for (const auto& f : arm.reachable_failures) std::cout << "  reachable, failed: " << f << "\n";
    for (const auto& f : arm.unreachable_moves) std::cout << "  unreachable goal: " << f << "\n";
    const int torso_reachable = torso.arrived + static_cast<int>(torso.reachable_failures.size());
    std::cout << "torso moves: " << torso.arrived << " arrived, " << torso.reported << " reported failure ("
              << torso.unreachable << " with an unreachable goal), " << torso.silent << " silent misses; " << torso.arrived
              << " of " << torso_reachable << " reachable moves arrive\n";
    for (const auto& f : torso.reachable_failures) std::cout << "  reachable, failed: " << f << "\n";
    EXPECT_EQ(arm.silent + torso.silent, 0);
    // One rate over arms and torso together, in which the 320 arm moves far outweigh the 30 torso
    // moves. With 335 reachable moves, 0.95 * 335 = 318.25, so at least 319 must arrive.
    EXPECT_GE(arm.arrived + torso.arrived, 0.95 * (reachable + torso_reachable));
}

}  // namespace
}  // namespace tarvelkin
