// The rotation vector of the joint-space program and the squared rotation error built on it, near
// the identity above all: values to full precision for angles down to 1e-12, first and second
// derivatives along turns through the identity against their closed forms and against central
// differences (at angle 0 exactly, near it and at moderate angles and near a half turn), the
// program's own derivatives at and near a frame rotation of exactly the identity, and a solve for
// hands at the identity rotation that Ipopt now ends by its own convergence test.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/nlp/dual.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/global_ik/program_derivatives.hpp"

namespace tarvelkin {
namespace {

constexpr double kEps = 1e-6;  // the 1e-6 in the axis scale 1 / (2 (sin angle + 1e-6))

// Second order along one parameter.
using T2 = nlp::Dual<nlp::Dual<double, 1>, 1>;

T2 seeded(double t) {
    T2 x(t);
    x.v.d[0] = 1.0;
    x.d[0].v = 1.0;
    return x;
}

// The turn by t about the unit axis u, as I + sin t [u] + (1 - cos t) [u]^2, for any scalar.
template <typename S>
joint_ik::Matrix3<S> turn(const Eigen::Vector3d& u, const S& t) {
    using std::cos;
    using std::sin;
    Eigen::Matrix3d K;
    K << 0.0, -u(2), u(1), u(2), 0.0, -u(0), -u(1), u(0), 0.0;
    const Eigen::Matrix3d K2 = K * K;
    const S s = sin(t);
    const S c1 = 1.0 - cos(t);
    joint_ik::Matrix3<S> R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) R(i, j) = S(i == j ? 1.0 : 0.0) + s * K(i, j) + c1 * K2(i, j);
    return R;
}

// The rotation vector of the turn by t >= 0 about u and its first two derivatives in t, in closed
// form: r = u t sin t / (sin t + eps). At t = 0 the vector turns with the sense of the turn
// (r(-t) = -r(t), about t |t| / eps), so its second derivative there has the one-sided values
// +-2 u / eps; their mean, 0, is the value taken.
struct Closed {
    Eigen::Vector3d r, dr, ddr;
};
Closed closed_form(const Eigen::Vector3d& u, double t) {
    const double S = std::sin(t), C = std::cos(t), D = S + kEps;
    const double N = S * S + kEps * S + kEps * t * C;
    const double dN = 2.0 * S * C + 2.0 * kEps * C - kEps * t * S;
    if (t == 0.0) return {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
    return {u * (t * S / D), u * (N / (D * D)), u * ((dN * D - 2.0 * N * C) / (D * D * D))};
}

Eigen::Vector3d rotvec(const Eigen::Matrix3d& R) { return joint_ik::rotation_matrix_to_angle_axis<double>(R); }

TEST(RotationVectorNearTheIdentity, ValuesKeepFullPrecisionDownToTinyAngles) {
    // The arc-cosine of the trace knew these angles to about 1e-8 rad only: it read 0 for 1e-9 and
    // was off by parts in 1e8 at 1e-4.
    const Eigen::Vector3d u = Eigen::Vector3d(1.0, -2.0, 2.0) / 3.0;
    for (double t : {1e-12, 1e-9, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 0.1}) {
        SCOPED_TRACE(t);
        const Eigen::Vector3d expected = closed_form(u, t).r;
        for (const Eigen::Matrix3d& R : {turn<double>(u, t), Eigen::Matrix3d(Eigen::AngleAxisd(t, u).toRotationMatrix())}) {
            const Eigen::Vector3d r = rotvec(R);
            EXPECT_LE((r - expected).norm(), 1e-13 * expected.norm()) << r.transpose() << " against " << expected.transpose();
        }
    }
}

TEST(RotationVectorNearTheIdentity, DerivativesAlongTurnsMatchClosedFormsAndCentralDifferences) {
    const Eigen::Vector3d u = Eigen::Vector3d(2.0, 1.0, -2.0) / 3.0;
    const double pi = std::numbers::pi;
    for (double t : {0.0, 1e-12, 1e-9, 1e-7, 1e-5, 1e-4, 0.3, 1.5, pi - 1e-3}) {
        SCOPED_TRACE(t);
        const joint_ik::Vector3<T2> ad = joint_ik::rotation_matrix_to_angle_axis<T2>(turn<T2>(u, seeded(t)));
        Eigen::Vector3d r, dr, ddr;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(nlp::isfinite(ad(i)) && nlp::isfinite(ad(i).v) && nlp::isfinite(ad(i).d[0]));
            r(i) = ad(i).v.v;
            dr(i) = ad(i).v.d[0];
            ddr(i) = ad(i).d[0].d[0];
            EXPECT_EQ(ad(i).v.d[0], ad(i).d[0].v);  // both levels see the same first derivative
        }
        const Closed c = closed_form(u, t);
        auto gap = [](const Eigen::Vector3d& a, const Eigen::Vector3d& b, double scale) {
            return (a - b).norm() / (scale + b.norm());
        };
        EXPECT_LE(gap(r, c.r, 1e-300), 1e-12) << r.transpose();
        EXPECT_LE(gap(dr, c.dr, 1e-12), 1e-10) << dr.transpose() << " against " << c.dr.transpose();
        // The closed form of the second derivative cancels terms of order 1 (to 2e-7 at t = 0.3).
        EXPECT_LE(gap(ddr, c.ddr, 1.0), 1e-9) << ddr.transpose() << " against " << c.ddr.transpose();

        // Steps well inside the scale on which the vector changes (t itself, and pi - t).
        const double h = t > 0.0 ? 1e-4 * std::min(t, pi - t) : 1e-13;
        const Eigen::Vector3d fd = (rotvec(turn<double>(u, t + h)) - rotvec(turn<double>(u, t - h))) / (2.0 * h);
        auto first = [&](double s) {
            const joint_ik::Vector3<T2> v = joint_ik::rotation_matrix_to_angle_axis<T2>(turn<T2>(u, seeded(s)));
            return Eigen::Vector3d(v(0).v.d[0], v(1).v.d[0], v(2).v.d[0]);
        };
        const Eigen::Vector3d fd2 = (first(t + h) - first(t - h)) / (2.0 * h);
        // At 0 the central difference of the value is u sin h / (sin h + eps), 1e-7: the slope is
        // 0 to first order in h.
        EXPECT_LE((dr - fd).norm(), t > 0.0 ? 1e-6 * (1e-3 + dr.norm()) : 1.01 * h / kEps) << fd.transpose();
        EXPECT_LE((ddr - fd2).norm(), 1e-6 * (1e-3 + ddr.norm())) << fd2.transpose();
    }
}

TEST(RotationVectorNearTheIdentity, SquaredErrorHasFiniteExactDerivativesAtAngleZero) {
    // The error that the cost and the orientation rows carry, for a target at the identity (as the
    // benchmark's) and for one turned away, along turns through the identity: its derivatives are
    // those of the rotation vector by the chain rule; at angle 0 exactly its slope is 0, and so is
    // its second derivative (exactly so for the identity target, where the error grows as t^4).
    const Eigen::Vector3d u = Eigen::Vector3d(0.0, 0.6, 0.8);
    const Eigen::Vector3d targets[] = {Eigen::Vector3d::Zero(), rotvec(turn<double>(Eigen::Vector3d(1.0, 0.0, 0.0), 0.4))};
    for (const Eigen::Vector3d& target : targets)
        for (double t : {0.0, 1e-9, 1e-6, 1e-4, 0.5}) {
            SCOPED_TRACE(::testing::Message() << "target " << target.transpose() << ", t " << t);
            const T2 phi = joint_ik::squared_rotation_error<T2>(turn<T2>(u, seeded(t)), target);
            const Closed c = closed_form(u, t);
            const double slope = 2.0 * (c.r - target).dot(c.dr);
            const double curvature = 2.0 * (c.dr.squaredNorm() + (c.r - target).dot(c.ddr));
            ASSERT_TRUE(nlp::isfinite(phi) && nlp::isfinite(phi.v) && nlp::isfinite(phi.d[0]));
            EXPECT_NEAR(phi.v.v, (c.r - target).squaredNorm(), 1e-15);
            EXPECT_NEAR(phi.v.d[0], slope, 1e-10 * (1e-12 + std::abs(slope)));
            EXPECT_NEAR(phi.d[0].d[0], curvature, 1e-9 * (1e-12 + std::abs(curvature)));
            if (t == 0.0) {
                EXPECT_EQ(phi.v.d[0], 0.0);
                EXPECT_EQ(phi.d[0].d[0], 0.0);
            }
        }
}

// The program's structured derivatives where the arm fixture's ee frame is turned by tiny angles
// from the identity (exactly the identity at q = 0), against central differences with steps well
// inside that angle, for a target at the identity rotation and for one turned about the first
// joint's axis (there the rotation error's second derivatives near the identity are of order
// |r*| / eps).
TEST(RotationVectorNearTheIdentity, ProgramDerivativesMatchCentralDifferencesAtAndNearTheIdentity) {
    RobotPtr robot = test_support::arm_robot();
    auto config = std::make_shared<GlobalCasadiJointIKConfig>();
    config->avoid_self_collisions = false;
    const int n = robot->model.nq;
    const Eigen::VectorXd direction = Eigen::Vector4d(1.0, -2.0, 1.5, 0.5).head(n);
    GlobalCasadiJointIKSolver solver(robot, config, Eigen::VectorXd::Constant(n, 0.05));
    for (const double target_turn : {0.0, 0.4}) {
        PoseMatrixMap targets;
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topLeftCorner<3, 3>() = turn<double>(Eigen::Vector3d(0.0, 0.0, 1.0), target_turn);
        pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.55, 0.05, 0.35);
        targets.insert_or_assign("ee", Eigen::MatrixXd(pose));
        auto program = solver.build_program(targets);
        const int m = program->num_constraints();
        const Eigen::VectorXd lambda = Eigen::VectorXd::LinSpaced(m, 0.5, 1.5);
        for (const double scale : {0.0, 1e-9, 1e-6, 1e-4, 0.3}) {
            SCOPED_TRACE(::testing::Message() << "target turned " << target_turn << ", q = " << scale << " x direction");
            const Eigen::VectorXd x = scale * direction;
            const test_support::ProgramDerivatives stated = test_support::stated_derivatives(*program, x, 0.7, lambda);
            ASSERT_TRUE(stated.gradient.allFinite() && stated.jacobian.allFinite() && stated.hessian.allFinite());

            // Steps well inside the angle; at the identity itself, small enough that the kink of the
            // vector there (it grows as t |t| / eps) leaves the central differences of the values
            // near 0 (|r*| h / eps, 1e-6), with the values' rounding over the step (1e-5) to spare.
            const double h = scale > 0.0 ? 1e-3 * scale : 1e-12;
            const test_support::ProgramDerivatives fd = test_support::central_differences(*program, x, 0.7, lambda, h);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(stated.gradient(i), fd.gradient(i), 1e-4 * (1.0 + std::abs(fd.gradient(i)))) << "gradient " << i;
                EXPECT_LE((stated.jacobian.col(i) - fd.jacobian.col(i)).cwiseAbs().maxCoeff(),
                          1e-4 * (1.0 + fd.jacobian.col(i).cwiseAbs().maxCoeff()))
                    << "column " << i;
                // The position rows' curvature (2 / 1e-4) over the short steps costs four digits.
                EXPECT_LE((stated.hessian.col(i) - fd.hessian.col(i)).cwiseAbs().maxCoeff(),
                          1e-4 * (1.0 + fd.hessian.col(i).cwiseAbs().maxCoeff()))
                    << "H column " << i;
            }
        }
    }
}

// The benchmark's targets (both hands at the identity rotation) from where an earlier solve for
// them left quilo-1, its hands a few microradians from the identity. With the angle from the
// arc-cosine of the trace, known there to about 1e-8 rad, the cost carried rounding noise above
// the decreases Ipopt must confirm near the answer, and the run took all 10,000 iterations (here,
// all of its budget of 3,000); now Ipopt's own test ends it, and the answer meets both thresholds.
TEST(RotationVectorNearTheIdentity, ASolveForHandsAtTheIdentityEndsByIpoptsOwnTest) {
    const RobotSetup setup = test_support::quilo_1_torso_arms_setup();
    ASSERT_EQ(get_joint_names(*setup.robot).front(), "torso_j1");  // torso, left arm, right arm
    Eigen::VectorXd start(17);
    start << 0.64188290154325756, -0.60319912482325844, -0.34527235886085189, -0.35129507374836699, -0.18231592634183258,
        -0.16395369098719825, -2.0984095005975769, 0.19110785118370971, 0.44559457931949031, 0.25769478839846549,
        0.16187387442053119, 0.63912215505142245, 0.57046467174343829, -2.098409323692191, -0.63155210953652374,
        0.23139899445602646, 0.76603184039152461;
    auto config = std::make_shared<GlobalCasadiJointIKConfig>();
    config->max_iterations = 3000;
    GlobalCasadiJointIKSolver solver(setup.robot, config, start);
    PoseMatrixMap targets;
    for (const auto& [frame, y] : {std::pair{"L_ee", 0.25}, std::pair{"R_ee", -0.25}}) {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.4, y, 1.0);
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose));
    }
    const IKResult r = solver.solve_ik({.target_pose_dict = targets});
    ASSERT_TRUE(solver.last_run.has_value());
    EXPECT_EQ(solver.last_run->status, "Solve_Succeeded") << solver.last_run->iterations << " iterations";
    const auto reached = compute_fk(*setup.robot, get_qpos_from_joint_dict(*setup.robot, r.joint_positions), {"L_ee", "R_ee"}, false);
    for (const auto& [frame, pose] : targets) {
        const kinematics::SE3& at = reached.at(frame);
        EXPECT_LE((at.translation - pose.topRightCorner<3, 1>()).norm(), 1.0001e-4) << frame;
        EXPECT_LE(rotvec(at.rotation).norm(), 0.08 * 1.0001) << frame;
    }
}

}  // namespace
}  // namespace tarvelkin
