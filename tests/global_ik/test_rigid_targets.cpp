// Every global solver refuses a target whose rotation is not a rotation (a mirror, a scaling), naming
// the frame, before it samples, solves or logs anything.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::LogCapture;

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

void expect_refused(const std::string& name, const std::function<void()>& solve) {
    LogCapture log;
    try {
        solve();
        ADD_FAILURE() << name << ": no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Target pose for ee is not a rigid transform: ", 0), 0u) << name << ": " << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": wrong kind: " << e.what();
    }
    EXPECT_TRUE(log.lines().empty()) << name;
}

}  // namespace

TEST(RigidTargets, EveryGlobalSolverRefusesMirroredAndScaledRotations) {
    auto robot = test_support::arm_robot();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot->nq());
    auto pink_config = std::make_shared<GlobalPinkIKConfig>();
    pink_config->num_samples = 2;
    GlobalPinkIKSolver pink(robot, pink_config, zero);
    auto hybrid_config = std::make_shared<GlobalHybridIKConfig>();
    hybrid_config->num_samples = 2;
    hybrid_config->enable_parallel_optimization = false;
    GlobalHybridIKSolver hybrid(robot, hybrid_config, zero);
    GlobalCasadiJointIKSolver casadi(robot, std::make_shared<GlobalCasadiJointIKConfig>(), zero);
    const std::vector<std::pair<std::string, BaseIKSolver*>> solvers = {{"global pink", &pink}, {"hybrid", &hybrid}, {"casadi", &casadi}};
    for (const auto& [name, solver] : solvers) solver->add_target_frame("ee");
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
    // A rotation given as a matrix beside a position is checked as well.
    const Eigen::Matrix3d mirrored = Eigen::Vector3d(1, -1, 1).asDiagonal();
    for (const auto& [name, solver] : {solvers[0], solvers[1]})
        expect_refused("mirrored matrix " + name, [&] {
            solver->solve_ik({.target_positions_dict = ArrayMap{{"ee", NDArray{0.3, 0.1, 0.4}}},
                              .target_rotations_dict = ArrayMap{{"ee", NDArray(mirrored)}}});
        });
}
