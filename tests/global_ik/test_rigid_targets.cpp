// Every global solver refuses a target whose rotation is not a rotation (a mirror, a scaling) or
// that holds a NaN, naming the frame, before it samples, solves or logs anything; a rotation that
// is one up to the rounding of a printout is solved, by the local solver too.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/global_ik/global_solvers_fixture.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::LogCapture;

using test_support::GlobalSolvers;

namespace {

// The reachable pose of "ee" at a collision-free configuration, its rotation spoiled.
Eigen::MatrixXd spoiled_ee_target(RobotWrapper& robot, double scale, bool mirror) {
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    Eigen::MatrixXd pose = test_support::pose_targets(robot, q, {"ee"}).at("ee");
    pose.topLeftCorner<3, 3>() *= scale;
    if (mirror) pose.col(1).head<3>() *= -1.0;
    return pose;
}

void expect_refused(const std::string& name, const std::function<void()>& solve,
                    const std::string& prefix = "Target pose for ee is not a rigid transform: ") {
    LogCapture log;
    try {
        solve();
        ADD_FAILURE() << name << ": no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << name << ": " << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": wrong kind: " << e.what();
    }
    EXPECT_TRUE(log.lines().empty()) << name;
}

}  // namespace

TEST(RigidTargets, EveryGlobalSolverRefusesMirroredAndScaledRotations) {
    auto robot = test_support::arm_robot();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot->nq());
    GlobalSolvers global(robot, 2);
    const auto solvers = global.all();
    GlobalClosedLoopIKSolver closed_loop(robot, "ee", "link3", {.start_qpos = zero});
    const Eigen::Matrix4d link3 = compute_fk(*robot, zero, {"link3"}, false).at("link3").toHomogeneousMatrix();

    struct Spoil {
        const char* label;
        double scale;
        bool mirror;
    };
    for (const auto& [label, scale, mirror] : std::vector<Spoil>{{"mirrored", 1.0, true}, {"scaled", 2.0, false}}) {
        const Eigen::MatrixXd target = spoiled_ee_target(*robot, scale, mirror);
        for (const auto& [name, solver] : solvers)
            expect_refused(std::string(label) + " " + name,
                           [&] { solver->solve_ik({.target_pose_dict = PoseMatrixMap{{"ee", target}}}); });
        expect_refused(std::string(label) + " closed loop", [&] { closed_loop.solve_CLIK(target, link3); });
    }
    // A NaN anywhere in the pose is refused the same way, naming the frame.
    Eigen::MatrixXd nan_target = spoiled_ee_target(*robot, 1.0, false);
    nan_target(1, 3) = std::nan("");
    for (const auto& [name, solver] : solvers)
        expect_refused("NaN " + name, [&] { solver->solve_ik({.target_pose_dict = PoseMatrixMap{{"ee", nan_target}}}); },
                       name == "casadi" ? "Target pose for frame 'ee' contains non-finite values" : "Target pose for ee has non-finite entries");
    expect_refused("NaN closed loop", [&] { closed_loop.solve_CLIK(nan_target, link3); }, "Target pose for ee has non-finite entries");
    // A rotation given as a matrix beside a position is checked as well.
    const Eigen::Matrix3d mirrored = Eigen::Vector3d(1, -1, 1).asDiagonal();
    for (const auto& [name, solver] : {solvers[0], solvers[1]})
        expect_refused("mirrored matrix " + name, [&] {
            solver->solve_ik({.target_positions_dict = ArrayMap{{"ee", NDArray{0.3, 0.1, 0.4}}},
                              .target_rotations_dict = ArrayMap{{"ee", NDArray(mirrored)}}});
        });
}

namespace {

// Position and rotation misses of `frame` at q against a target, its rotation taken as the
// nearest rotation (so the rounding itself is not counted as a miss).
std::pair<double, double> misses(RobotWrapper& robot, const Eigen::VectorXd& q, const std::string& frame,
                                 const Eigen::MatrixXd& target) {
    const kinematics::SE3 reached = compute_fk(robot, q, {frame}, false).at(frame);
    const kinematics::SE3 goal(rigid_target_pose(frame, target));
    const Eigen::AngleAxisd turn(Eigen::Matrix3d(goal.rotation.transpose() * reached.rotation));
    return {(reached.translation - goal.translation).norm(), std::abs(turn.angle())};
}

Eigen::MatrixXd rounded_to_5_decimals(const Eigen::MatrixXd& pose) {
    Eigen::MatrixXd rounded = (pose.array() * 1e5).round() / 1e5;
    rounded.row(3) << 0, 0, 0, 1;
    return rounded;
}

}  // namespace

// An FK pose printed with 5 decimals (|R^T R - I| of a few 1e-6) was refused as "not a rigid
// transform" by every solver. Now each solves it, re-checked by FK within 1 mm and 0.01 rad.
TEST(RigidTargets, AnFKPoseRoundedTo5DecimalsIsSolvedByLocalAndGlobalSolvers) {
    auto robot = test_support::arm_robot();
    Eigen::VectorXd goal(4);
    goal << 0.4, -0.3, 0.9, -0.2;
    const Eigen::MatrixXd ee = rounded_to_5_decimals(test_support::pose_targets(*robot, goal, {"ee"}).at("ee"));
    const Eigen::MatrixXd link3 = rounded_to_5_decimals(test_support::pose_targets(*robot, goal, {"link3"}).at("link3"));
    const Eigen::Matrix3d R = ee.topLeftCorner<3, 3>();
    ASSERT_GT((R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-6);

    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot->nq());
    GlobalSolvers global(robot, 4);
    LogCapture quiet;
    for (const auto& [name, solver] : global.all()) {
        const IKResult result = solver->solve_ik({.target_pose_dict = PoseMatrixMap{{"ee", ee}}});
        const auto [position, rotation] = misses(*robot, get_qpos_from_joint_dict(*robot, result.joint_positions), "ee", ee);
        EXPECT_LT(position, 1e-3) << name;
        EXPECT_LT(rotation, 1e-2) << name;
    }

    // The local solver, stepped from near the goal.
    auto local_config = std::make_shared<LocalPinkIKConfig>();
    LocalPinkIKSolver local(robot, local_config, zero);
    local.add_target_frame("ee");
    Eigen::VectorXd q = goal + Eigen::VectorXd::Constant(4, 0.05);
    for (int step = 0; step < 200; ++step) {
        local.set_joint_pos(q);
        q = get_qpos_from_joint_dict(*robot, local.solve_ik({.target_pose_dict = PoseMatrixMap{{"ee", ee}}}).joint_positions);
    }
    const auto [position, rotation] = misses(*robot, q, "ee", ee);
    EXPECT_LT(position, 1e-3) << "local";
    EXPECT_LT(rotation, 1e-2) << "local";

    // The closed-loop solver with both of its goals rounded.
    testing::internal::CaptureStdout();
    GlobalClosedLoopIKSolver closed_loop(robot, "ee", "link3", {.start_qpos = Eigen::Vector4d(0.3, -0.2, 0.8, -0.2)});
    const Eigen::VectorXd solved = closed_loop.solve_CLIK(ee, link3);
    testing::internal::GetCapturedStdout();
    for (const auto& [frame, target] : {std::pair{"ee", ee}, std::pair{"link3", link3}}) {
        const auto [p, r] = misses(*robot, solved, frame, target);
        EXPECT_LT(p, 1e-3) << frame;
        EXPECT_LT(r, 1e-2) << frame;
    }
}
