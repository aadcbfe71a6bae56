// The joint-space NLP solver's check of an answer against its pose thresholds, on a long planar arm
// whose first joint is the cheap one to move: an answer that Ipopt put back from its relaxed joint
// bound onto the true one is accepted, a real miss with a joint on its bound is refused, and
// thresholds below a micrometre are met as given (0, the target itself, as a micrometre); and on
// quilo-rc1, a converged answer that met a pose row only past its relaxed bound, where Ipopt's
// slack corrections had moved it, is accepted. Rotations are judged by their angle too: a half turn,
// whose rotation vector as the program measures it is the identity's, is never met by its twin.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

class LongPlanarArm : public ::testing::Test {
protected:
    void SetUp() override {
        robot = load_robot(std::string(TARVELKIN_TEST_FIXTURES) + "/global_ik/long_planar_arm.urdf", std::nullopt);
        start = Eigen::Vector3d(-0.4, 0.5, 0.3);  // the first joint on its lower bound
        config = std::make_shared<GlobalCasadiJointIKConfig>();
        // Only the position matters: no rotation term in the cost, and a rotation row that
        // never binds.
        config->rot_weight = 0.0;
        config->orientation_error_threshold = 3.0;
        solver = std::make_unique<GlobalCasadiJointIKSolver>(robot, config, start);
    }

    Eigen::Vector3d ee_at(const Eigen::VectorXd& q) { return compute_fk(*robot, q, {"ee"}, false).at("ee").translation; }

    PoseMatrixMap target_at(const Eigen::Vector3d& position) {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topRightCorner<3, 1>() = position;
        PoseMatrixMap targets;
        targets.insert_or_assign("ee", Eigen::MatrixXd(pose));
        return targets;
    }

    RobotPtr robot;
    Eigen::VectorXd start;
    std::shared_ptr<GlobalCasadiJointIKConfig> config;
    std::unique_ptr<GlobalCasadiJointIKSolver> solver;
};

// The largest position error that Ipopt's relaxation of the row (e^2 - t^2) / t <= 0 by 1e-8 admits.
double on_relaxed_row(double t) { return std::sqrt(t * t + 1e-8 * t); }

// The target lies where only the first joint past its bound (-0.45) reaches it the cheap way, so
// the answer holds that joint on the bound, which Ipopt had relaxed by 1e-8 and puts it back
// onto. The 2.3 m lever to the ee turns that 1e-8 into up to 2.3e-8 m of position error beyond the
// relaxed row: the fixed room the check allowed before (2e-8 on the row, 1e-9 m) refused this
// converged answer, 1.15e-8 m past the threshold.
TEST_F(LongPlanarArm, AConvergedAnswerPutBackOntoAJointBoundIsAccepted) {
    const PoseMatrixMap targets = target_at(ee_at(Eigen::Vector3d(-0.45, 0.5, 0.3)));
    test_support::LogCapture logs;
    const IKResult r = solver->solve_ik({.target_pose_dict = targets});
    ASSERT_TRUE(solver->last_run.has_value());
    EXPECT_EQ(solver->last_run->status, "Solve_Succeeded");
    EXPECT_TRUE(logs.errors().empty());
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
    EXPECT_EQ(q(0), -0.4) << "the answer is not on the bound: this test checks nothing special";
    const Eigen::Vector3d ee = ee_at(q);
    const double error = (ee - targets.at("ee").topRightCorner<3, 1>()).norm();
    const double lever = ee.head<2>().norm();  // from the first joint's axis, the z axis through the origin
    const double t = config->position_error_threshold;
    EXPECT_GT(error, on_relaxed_row(t)) << "within the relaxed row alone: this test checks nothing special";
    EXPECT_LE(error, on_relaxed_row(t) + lever * 1e-8);
    EXPECT_TRUE(r.within_limits);
}

// A target in the direction -0.6 that the arm, its first joint held on the bound -0.4 where it
// comes closest, misses by a micrometre more than the threshold: refused, whatever Ipopt reports,
// though the answer has a joint on its bound.
TEST_F(LongPlanarArm, ARealMissIsRefusedThoughAJointIsOnItsBound) {
    const double t = config->position_error_threshold;
    const double reach = 1.5 + t + 1e-6;  // from the elbow at angle -0.4, 1 m out
    const double c = std::cos(0.2);
    const double radius = c + std::sqrt(c * c - 1.0 + reach * reach);
    const Eigen::Vector3d target(radius * std::cos(-0.6), radius * std::sin(-0.6), 0.5);
    test_support::LogCapture logs;
    try {
        solver->solve_ik({.target_pose_dict = target_at(target)});
        FAIL() << "a miss was accepted";
    } catch (const NoIKSolutionError& e) {
        EXPECT_NE(std::string(e.what()).find("misses the position threshold 0.0001 m"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(solver->last_run.has_value() && solver->last_run->x.has_value());
    EXPECT_EQ((*solver->last_run->x)(0), -0.4);
    ASSERT_EQ(logs.errors().size(), 1u);
}

// A threshold below a micrometre is met as given: before, every threshold below 1e-6 was raised to
// 1e-6, so these answers came back a micrometre off their target as solutions. A threshold of 0
// (the target itself), which the pose row cannot be divided by, is met to a micrometre.
TEST_F(LongPlanarArm, PoseThresholdsBelowAMicrometreAreMetAsGiven) {
    const PoseMatrixMap targets = target_at(ee_at(Eigen::Vector3d(-0.3, 0.5, 0.3)));
    const struct {
        double threshold, met_as;
    } cases[] = {{1e-7, 1e-7}, {1e-9, 1e-9}, {0.0, 1e-6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        config->position_error_threshold = c.threshold;
        const IKResult r = solver->solve_ik({.target_pose_dict = targets});
        const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
        ASSERT_GT(q(0), -0.4) << "a joint on a bound would add to the room";
        const double error = (ee_at(q) - targets.at("ee").topRightCorner<3, 1>()).norm();
        EXPECT_LE(error, on_relaxed_row(c.met_as) * (1.0 + 1e-9));
    }
}

// Where an iterate presses a bound, Ipopt moves the bound on by its slack correction
// (mach_eps^(3/4), 1.8e-12): this converged answer, from the record's start to the hands' poses at
// another configuration, met its right hand's position row 3.9e-12 past the row's relaxed bound
// after 380 iterations, with no joint of that arm on a bound.
TEST(CasadiAnswerCheck, AConvergedAnswerOnABoundMovedBySlackCorrectionsIsAccepted) {
    const RobotSetup setup = setup_robot(QuiloRC1MotionManagerConfig());
    Eigen::VectorXd q(14);
    q << 0.23861726576516806, -0.14614846664450443, -0.23716267774303285, 0.079214338433640952, -0.380182417435314,
        0.37829334418108795, -0.23672577475015755, -0.10835824372341046, 0.23704005634466441, -0.076685480729423217,
        -0.22449181102592375, -0.39361127758091602, 0.34290275738122711, 0.15069601251123088;
    ASSERT_EQ(setup.robot->model.nq, 14);
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : compute_fk(*setup.robot, q, {"L_ee", "R_ee"}, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    GlobalCasadiJointIKSolver solver(setup.robot, std::make_shared<GlobalCasadiJointIKConfig>(), setup.qpos);
    const IKResult r = solver.solve_ik({.target_pose_dict = targets});
    ASSERT_TRUE(solver.last_run.has_value());
    EXPECT_EQ(solver.last_run->status, "Solve_Succeeded");
    const auto reached = compute_fk(*setup.robot, get_qpos_from_joint_dict(*setup.robot, r.joint_positions), {"R_ee"}, false);
    const double error = (reached.at("R_ee").translation - targets.at("R_ee").topRightCorner<3, 1>()).norm();
    EXPECT_GT(error, on_relaxed_row(1e-4)) << "within the relaxed row: this test checks nothing special";
    EXPECT_LE(error, std::sqrt(1e-8 + (1e-8 + 381 * 1.82e-12 + 1e-12) * 1e-4));
}

// The planar arm's hand turns about z by the sum of its joint angles: FK poses that are a turn by
// `angle`, from the default record (rotation term in the cost, 0.08 rad orientation threshold).
class PlanarArmTurn : public ::testing::Test {
protected:
    void SetUp() override {
        robot = load_robot(std::string(TARVELKIN_TEST_FIXTURES) + "/global_ik/long_planar_arm.urdf", std::nullopt);
        config = std::make_shared<GlobalCasadiJointIKConfig>();
    }

    PoseMatrixMap turned_by(double angle) {
        const SE3 pose = compute_fk(*robot, Eigen::Vector3d(0.0, 1.0, angle - 1.0), {"ee"}, false).at("ee");
        PoseMatrixMap targets;
        targets.insert_or_assign("ee", Eigen::MatrixXd(pose.toHomogeneousMatrix()));
        return targets;
    }

    // Position and orientation error of `q`'s hand from the target, by FK.
    std::pair<double, double> errors(const Eigen::VectorXd& q, const PoseMatrixMap& targets) {
        const SE3 reached = compute_fk(*robot, q, {"ee"}, false).at("ee");
        const Eigen::Matrix4d& target = targets.at("ee");
        const Eigen::Matrix3d turn = target.topLeftCorner<3, 3>().transpose() * reached.rotation;
        return {(reached.translation - target.topRightCorner<3, 1>()).norm(), Eigen::AngleAxisd(turn).angle()};
    }

    RobotPtr robot;
    std::shared_ptr<GlobalCasadiJointIKConfig> config;
};

// A half turn has the identity's rotation vector, so from this start Ipopt converges to a hand
// turned 0.08 rad, 3.06 rad off its target, that meets every row: refused, not reported as met.
TEST_F(PlanarArmTurn, AHalfTurnIsNotMetByAnAnswerThatOnlyItsRotationVectorMeets) {
    const PoseMatrixMap targets = turned_by(std::numbers::pi);
    GlobalCasadiJointIKSolver solver(robot, config, Eigen::Vector3d(-0.4, 0.5, 0.3));
    test_support::LogCapture logs;
    try {
        const IKResult r = solver.solve_ik({.target_pose_dict = targets});
        const auto [position, orientation] = errors(get_qpos_from_joint_dict(*robot, r.joint_positions), targets);
        EXPECT_LE(orientation, 0.08 * (1.0 + 1e-6)) << "a miss reported as met";
        EXPECT_LE(position, on_relaxed_row(1e-4) * (1.0 + 1e-9));
    } catch (const NoIKSolutionError& e) {
        EXPECT_NE(std::string(e.what()).find("or the orientation threshold 0.08"), std::string::npos) << e.what();
        ASSERT_TRUE(solver.last_run.has_value() && solver.last_run->x.has_value());
        EXPECT_EQ(solver.last_run->status, "Solve_Succeeded") << "no twin answer: this test checks nothing special";
        EXPECT_GT(errors(*solver.last_run->x, targets).second, 3.0) << "no twin answer: this test checks nothing special";
    }
}

// Turns close to a half turn, where the rotation vector is shortened most, stay met: each answer
// is within the thresholds by FK.
TEST_F(PlanarArmTurn, TurnsCloseToAHalfTurnAreMet) {
    for (const double angle : {std::numbers::pi - 0.05, std::numbers::pi - 1e-3, 2.0, 0.5}) {
        SCOPED_TRACE(angle);
        const PoseMatrixMap targets = turned_by(angle);
        GlobalCasadiJointIKSolver solver(robot, config, Eigen::Vector3d(0.1, 0.8, angle - 1.2));
        const IKResult r = solver.solve_ik({.target_pose_dict = targets});
        const auto [position, orientation] = errors(get_qpos_from_joint_dict(*robot, r.joint_positions), targets);
        EXPECT_LE(position, on_relaxed_row(1e-4) * (1.0 + 1e-9));
        EXPECT_LE(orientation, 0.08 * (1.0 + 1e-6));
    }
}

}  // namespace
}  // namespace tarvelkin
