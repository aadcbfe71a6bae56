/*
 * Checks the rotation and rigid-motion math: exponential and logarithm maps, the Jacobians of the
 * logarithms, interpolation, roll-pitch-yaw conversion and the action on twists. Results are
 * compared with Eigen rotations, hand-computed poses and central differences, or sent through a
 * map and its inverse. Twists hold the linear part in the first three entries and the angular part
 * in the last three. Rotation angles stay below pi where a logarithm must return its exact input,
 * because beyond that a shorter rotation gives the same matrix.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tarvelkin/kinematics/se3.hpp"

namespace kin = tarvelkin::kinematics;
using std::numbers::pi;

namespace {

Eigen::Vector3d randomUnit(std::mt19937& rng) {
    std::normal_distribution<double> n;
    // Normalizing three independent normal samples gives a direction without a preferred axis. The
    // order in which the three arguments are drawn is unspecified in C++, so no test may count on
    // a particular axis for a given seed.
    return Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized();
}

// Angles where the closed forms need care: zero, the series thresholds, and a half turn.
const std::vector<double> kAngles = {0.0,  1e-12, 1e-8, 1e-5, 9.99e-4, 1.001e-3, 0.019, 0.021, 0.3,
                                     1.0,  2.0,   2.3,  2.5,  3.0,     pi - 1e-3, pi - 1e-6, pi - 1e-9};

Eigen::Matrix3d rotX(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }
Eigen::Matrix3d rotY(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).toRotationMatrix(); }
Eigen::Matrix3d rotZ(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

}  // namespace

TEST(SE3, SkewIsTheCrossProduct) {
    const Eigen::Vector3d a(0.3, -1.2, 2.0), b(-0.7, 0.4, 1.1);
    EXPECT_TRUE((kin::skew(a) * b).isApprox(a.cross(b), 1e-15));
    // The zero tolerance demands exact antisymmetry: each entry must be the exact negative of its
    // mirror.
    EXPECT_TRUE((kin::skew(a) + kin::skew(a).transpose()).isZero(0.0));
}

TEST(SE3, Exp3MatchesAngleAxisAndLog3InvertsIt) {
    std::mt19937 rng(7);
    for (double angle : kAngles) {
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::Vector3d axis = randomUnit(rng);
            const Eigen::Vector3d w = angle * axis;
            const Eigen::Matrix3d R = kin::exp3(w);
            EXPECT_TRUE(R.isApprox(Eigen::AngleAxisd(angle, axis).toRotationMatrix(), 1e-14)) << "angle " << angle;
            const Eigen::Vector3d back = kin::log3(R);
            // The tolerance has an absolute part, so that the angle 0 and the tiny angles can
            // pass, and a part that grows with the angle.
            EXPECT_LT((back - w).norm(), 1e-13 + 1e-13 * angle) << "angle " << angle;
        }
    }
}

TEST(SE3, Log3AtExactlyAHalfTurn) {
    // The axis is recovered up to its sign, which a half turn cannot tell.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const Eigen::Vector3d axis = randomUnit(rng);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(pi, axis).toRotationMatrix();
        const Eigen::Vector3d w = kin::log3(R);
        EXPECT_NEAR(w.norm(), pi, 1e-14);
        // Both axis and -axis describe the same half turn, so only the size of the dot product is
        // checked. Either choice must rebuild the same matrix in the next check.
        EXPECT_NEAR(std::abs(w.normalized().dot(axis)), 1.0, 1e-14);
        EXPECT_TRUE(kin::exp3(w).isApprox(R, 1e-14));
    }
    // Half turns about the coordinate axes, built exactly.
    for (const Eigen::Matrix3d& R : {Eigen::Matrix3d(Eigen::Vector3d(1, -1, -1).asDiagonal()),
                                     Eigen::Matrix3d(Eigen::Vector3d(-1, 1, -1).asDiagonal()),
                                     Eigen::Matrix3d(Eigen::Vector3d(-1, -1, 1).asDiagonal())}) {
        EXPECT_NEAR(kin::log3(R).norm(), pi, 1e-15);
        EXPECT_TRUE(kin::exp3(kin::log3(R)).isApprox(R, 1e-15));
    }
}

TEST(SE3, Exp6OfAKnownScrew) {
    // A quarter turn about z with unit linear velocity along x at the origin: the origin sweeps
    // (1/theta) * (sin, 1 - cos) = (2/pi, 2/pi).
    kin::Vector6d xi;
    xi << 1.0, 0.0, 0.0, 0.0, 0.0, pi / 2;
    const kin::SE3 M = kin::exp6(xi);
    EXPECT_TRUE(M.rotation.isApprox(rotZ(pi / 2), 1e-15));
    EXPECT_TRUE(M.translation.isApprox(Eigen::Vector3d(2 / pi, 2 / pi, 0.0), 1e-15));
    // No rotation: a plain translation.
    xi << 0.1, -0.2, 0.3, 0.0, 0.0, 0.0;
    EXPECT_TRUE(kin::exp6(xi).translation.isApprox(Eigen::Vector3d(0.1, -0.2, 0.3), 1e-15));
    // With a zero angular part the rotation must be exactly the identity, with no rounding left
    // over from the small-angle formulas.
    EXPECT_TRUE(kin::exp6(xi).rotation.isIdentity(0.0));
}

TEST(SE3, Log6AndExp6RoundTrip) {
    std::mt19937 rng(3);
    std::normal_distribution<double> n;
    for (double angle : kAngles) {
        for (int trial = 0; trial < 5; ++trial) {
            kin::Vector6d xi;
            xi.head<3>() = Eigen::Vector3d(n(rng), n(rng), n(rng));
            xi.tail<3>() = angle * randomUnit(rng);
            const kin::SE3 M = kin::exp6(xi);
            EXPECT_LT((kin::log6(M) - xi).norm(), 1e-12) << "angle " << angle;
            EXPECT_TRUE(kin::exp6(kin::log6(M)).isApprox(M, 1e-13)) << "angle " << angle;
        }
    }
}

TEST(SE3, Jlog3MatchesFiniteDifferences) {
    std::mt19937 rng(5);
    const double h = 1e-6;
    // The last angle stays 1e-3 below pi, far more than the step of 1e-6. A step across pi would
    // make the logarithm jump to the opposite axis and ruin the difference.
    for (double angle : {0.0, 1e-4, 0.5, 2.0, 3.0, pi - 1e-3}) {
        const Eigen::Vector3d w = angle * randomUnit(rng);
        const Eigen::Matrix3d R = kin::exp3(w);
        Eigen::Matrix3d fd;
        for (int i = 0; i < 3; ++i) {
            const Eigen::Vector3d e = Eigen::Vector3d::Unit(i) * h;
            // The small rotation is multiplied on the right, so the Jacobian describes changes in
            // the body's own frame. Column i is the central difference for a step along axis i.
            fd.col(i) = (kin::log3(R * kin::exp3(e)) - kin::log3(R * kin::exp3(-e))) / (2 * h);
        }
        EXPECT_LT((kin::Jlog3(w) - fd).norm(), 1e-7) << "angle " << angle;
    }
}

TEST(SE3, Jlog6MatchesFiniteDifferences) {
    std::mt19937 rng(9);
    std::normal_distribution<double> n;
    const double h = 1e-6;
    for (double angle : {0.0, 1e-4, 0.015, 0.025, 0.8, 2.0, 3.0, pi - 1e-2}) {
        for (int trial = 0; trial < 3; ++trial) {
            kin::Vector6d xi;
            xi.head<3>() = Eigen::Vector3d(n(rng), n(rng), n(rng));
            xi.tail<3>() = angle * randomUnit(rng);
            const kin::SE3 M = kin::exp6(xi);
            kin::Matrix6d fd;
            for (int i = 0; i < 6; ++i) {
                const kin::Vector6d e = kin::Vector6d::Unit(i) * h;
                fd.col(i) = (kin::log6(M * kin::exp6(e)) - kin::log6(M * kin::exp6(-e))) / (2 * h);
            }
            // Unlike Jlog3, which takes the rotation vector, this one takes the pose itself. The
            // linear parts are random, so the blocks coupling rotation and translation are tested
            // too.
            EXPECT_LT((kin::Jlog6(M) - fd).norm(), 1e-6) << "angle " << angle;
        }
    }
}

TEST(SE3, InterpolateFollowsTheScrew) {
    std::mt19937 rng(13);
    std::normal_distribution<double> n;
    const kin::SE3 a(kin::exp3(Eigen::Vector3d(0.2, -0.4, 1.0)), Eigen::Vector3d(0.5, 0.1, -0.3));
    kin::Vector6d xi;
    // The angular part has a norm of about 1.63, below pi, so the logarithm between a and b gives
    // back this very twist and interpolation must follow it.
    xi << n(rng), n(rng), n(rng), 0.9, -1.3, 0.4;
    const kin::SE3 b = a * kin::exp6(xi);
    EXPECT_TRUE(kin::interpolate(a, b, 0.0).isApprox(a, 1e-14));
    EXPECT_TRUE(kin::interpolate(a, b, 1.0).isApprox(b, 1e-13));
    // Values of t outside 0 to 1 are valid and continue the same screw motion beyond either end.
    for (double t : {0.25, 0.5, 1.5, -0.5}) {
        EXPECT_TRUE(kin::interpolate(a, b, t).isApprox(a * kin::exp6(t * xi), 1e-13)) << "t " << t;
    }
    // Pure translations interpolate linearly.
    const kin::SE3 p(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
    const kin::SE3 q(Eigen::Matrix3d::Identity(), Eigen::Vector3d(3, 2, -1));
    // A quarter of the way, x is 1 + 0.25 * 2 = 1.5, y stays 2, and z is 3 - 0.25 * 4 = 2.
    EXPECT_TRUE(kin::interpolate(p, q, 0.25).translation.isApprox(Eigen::Vector3d(1.5, 2, 2), 1e-15));
}

TEST(SE3, RpyIsFixedAxesXThenYThenZ) {
    EXPECT_TRUE(kin::rpyToMatrix(pi / 2, 0, 0).isApprox(rotX(pi / 2), 1e-15));
    EXPECT_TRUE(kin::rpyToMatrix(0, pi / 2, 0).isApprox(rotY(pi / 2), 1e-15));
    EXPECT_TRUE(kin::rpyToMatrix(0, 0, pi / 2).isApprox(rotZ(pi / 2), 1e-15));
    // A quarter roll then a quarter yaw sends y to z and x to y.
    Eigen::Matrix3d expected;
    // The columns are the images of x, y and z. The third follows from the roll taking z to -y,
    // which the yaw then takes to x.
    expected << 0, 0, 1,  //
        1, 0, 0,          //
        0, 1, 0;
    EXPECT_TRUE(kin::rpyToMatrix(pi / 2, 0, pi / 2).isApprox(expected, 1e-15));
    const Eigen::Vector3d rpy(0.3, -0.7, 2.1);
    EXPECT_TRUE(kin::rpyToMatrix(rpy).isApprox(rotZ(rpy(2)) * rotY(rpy(1)) * rotX(rpy(0)), 1e-15));
}

TEST(SE3, RpyRoundTrip) {
    std::mt19937 rng(17);
    // Pitch is drawn from half the range because a pitch beyond a right angle has a second triple
    // with the same matrix, and the round trip could not return the original.
    std::uniform_real_distribution<double> full(-pi, pi), half(-pi / 2, pi / 2);
    for (int trial = 0; trial < 200; ++trial) {
        const Eigen::Vector3d rpy(full(rng), half(rng), full(rng));
        EXPECT_LT((kin::matrixToRpy(kin::rpyToMatrix(rpy)) - rpy).norm(), 1e-12) << rpy.transpose();
    }
    // At pitch +-pi/2 roll and yaw are one rotation: any split must give the same matrix.
    for (double pitch : {pi / 2, -pi / 2}) {
        // At pitch pi/2 only roll minus yaw matters, here 1.5, and at -pi/2 only their sum, here
        // -0.7.
        const Eigen::Matrix3d R = kin::rpyToMatrix(0.4, pitch, -1.1);
        const Eigen::Vector3d rpy = kin::matrixToRpy(R);
        // The looser tolerance is needed because the sine is flat at a right angle: a pitch error
        // of 1e-7 changes it by only about 5e-15.
        EXPECT_NEAR(rpy(1), pitch, 1e-7);
        EXPECT_TRUE(kin::rpyToMatrix(rpy).isApprox(R, 1e-12));
    }
}

TEST(SE3, ActionMatrixMapsTwistsLikeConjugation) {
    const kin::SE3 M(kin::exp3(Eigen::Vector3d(0.3, 0.2, -0.5)), Eigen::Vector3d(0.4, -1.0, 0.7));
    kin::Vector6d xi;
    xi << 0.2, 0.1, -0.3, 0.5, -0.4, 0.6;
    const double t = 1e-3;
    // M exp(t xi) M^-1 = exp(t Ad(M) xi)
    const kin::SE3 lhs = M * kin::exp6(t * xi) * M.inverse();
    EXPECT_TRUE(lhs.isApprox(kin::exp6(t * (M.toActionMatrix() * xi)), 1e-12));
}
