// The segment distance's derivatives in its 12 inputs: on each branch against nested forward mode,
// and against central differences where no switch is near; and its slopes along every input, both
// ways, against one-sided differences where switches meet: parallel segments on the denominator
// floor (apart, overlapping, collinear, reversed, and turned so that rounding leaves the line
// parameters just off their clamps), clamps met exactly at segment ends, and the floor met exactly.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

#include "tarvelkin/global_ik/segment_distance.hpp"
#include "tarvelkin/nlp/dual.hpp"

namespace tarvelkin {
namespace {

using Points = Eigen::Matrix<double, 12, 1>;
using SD2 = nlp::Dual<nlp::Dual<double, 12>, 12>;

double distance_of(const Points& x) {
    return joint_ik::segment_distance<double>(x.segment<3>(0), x.segment<3>(3), x.segment<3>(6), x.segment<3>(9));
}

// Gradient and Hessian of the same function by nested forward mode.
void forward_mode_distance(const Points& x, Points& g, Eigen::Matrix<double, 12, 12>& H) {
    joint_ik::Vector3<SD2> p[4];
    for (int k = 0; k < 12; ++k) {
        SD2 xi(x(k));
        xi.v.d[static_cast<std::size_t>(k)] = 1.0;
        xi.d[static_cast<std::size_t>(k)].v = 1.0;
        p[k / 3](k % 3) = xi;
    }
    const SD2 f = joint_ik::segment_distance<SD2>(p[0], p[1], p[2], p[3]);
    for (int k = 0; k < 12; ++k) {
        g(k) = f.v.d[static_cast<std::size_t>(k)];
        for (int l = 0; l < 12; ++l) H(k, l) = f.d[static_cast<std::size_t>(k)].d[static_cast<std::size_t>(l)];
    }
}

TEST(SegmentDistanceDerivatives, EveryBranchAgreesWithForwardModeAndSmoothOnesWithCentralDifferences) {
    struct Case {
        const char* name;
        Eigen::Vector3d p1, p2, q1, q2;
        bool smooth;  // no branch within reach of the difference step
    } cases[] = {
        {"both closest points inside", {-1, 0, 0}, {1, 0.2, 0.1}, {0.1, -1, 1}, {0.2, 1, 1.3}, true},
        {"first parameter clamped at 1", {-2, 0, 0}, {-1, 0.1, 0.1}, {0, -1, 1}, {0.1, 1, 1.2}, true},
        {"second parameter clamped at 0", {-1, 0, 0}, {1, 0.2, 0.1}, {0.1, 1, 1}, {0.2, 2, 1.3}, true},
        {"both clamped", {-2, 0, 0}, {-1, 0.1, 0.1}, {0.1, 1, 1}, {0.2, 2, 1.3}, true},
        {"short segments: the denominator floor", {0, 0, 0}, {1e-3, 0, 0}, {0.3, 1, 0.5}, {0.3, 1, 0.501}, true},
        {"parallel: the floor and a tie of the line parameters", {0, 0, 0}, {0, 0, 1}, {0.2, 0, 0}, {0.2, 0, 1}, false},
        {"nearly parallel", {0, 0, 0}, {0, 1e-6, 1}, {0.2, 0, 0}, {0.2, 0, 1}, false},
        {"touching", {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, false},
    };
    for (const Case& c : cases) {
        Points x;
        x << c.p1, c.p2, c.q1, c.q2;
        const joint_ik::SegmentDistanceDerivatives d = joint_ik::segment_distance_derivatives(c.p1, c.p2, c.q1, c.q2, true);
        const joint_ik::SegmentDistanceDerivatives first = joint_ik::segment_distance_derivatives(c.p1, c.p2, c.q1, c.q2, false);
        EXPECT_EQ(d.value, distance_of(x)) << c.name;
        EXPECT_EQ(first.gradient, d.gradient) << c.name;
        Points g;
        Eigen::Matrix<double, 12, 12> H;
        forward_mode_distance(x, g, H);
        EXPECT_LE((d.gradient - g).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + g.cwiseAbs().maxCoeff())) << c.name;
        EXPECT_LE((d.hessian - H).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + H.cwiseAbs().maxCoeff())) << c.name;
        EXPECT_TRUE(d.hessian.isApprox(d.hessian.transpose(), 1e-12) || d.hessian.isZero(0.0)) << c.name;
        if (!c.smooth) continue;
        const double h = 1e-6;
        for (int k = 0; k < 12; ++k) {
            Points xp = x, xm = x;
            xp(k) += h;
            xm(k) -= h;
            EXPECT_NEAR(d.gradient(k), (distance_of(xp) - distance_of(xm)) / (2 * h), 1e-7) << c.name << " " << k;
            const auto dp = joint_ik::segment_distance_derivatives(xp.segment<3>(0), xp.segment<3>(3), xp.segment<3>(6),
                                                                   xp.segment<3>(9), false);
            const auto dm = joint_ik::segment_distance_derivatives(xm.segment<3>(0), xm.segment<3>(3), xm.segment<3>(6),
                                                                   xm.segment<3>(9), false);
            const Points fd = (dp.gradient - dm.gradient) / (2 * h);
            EXPECT_LE((d.hessian.col(k) - fd).cwiseAbs().maxCoeff(), 1e-5 * (1.0 + fd.cwiseAbs().maxCoeff()))
                << c.name << " column " << k;
        }
    }
}


// The slopes along motions of the 12 inputs: +M (columns 0 to 11) and -M (columns 12 to 23).
Eigen::Matrix<double, 1, 24> slopes_both_ways(const Points& x, const Eigen::Matrix<double, 12, 12>& M) {
    Eigen::Matrix<double, 12, 24> motion;
    motion << M, -M;
    Eigen::Matrix<double, 1, 24> slopes;
    joint_ik::segment_distance_slopes(x.segment<3>(0), x.segment<3>(3), x.segment<3>(6), x.segment<3>(9),
                                      motion.middleRows<3>(0), motion.middleRows<3>(3), motion.middleRows<3>(6),
                                      motion.middleRows<3>(9), slopes);
    return slopes;
}

const Eigen::Matrix<double, 12, 12> kInputs = Eigen::Matrix<double, 12, 12>::Identity();

TEST(SegmentDistanceSlopes, AwayFromSwitchesTheyAreTheGradient) {
    Points x;
    x << -1, 0, 0, 1, 0.2, 0.1, 0.1, -1, 1, 0.2, 1, 1.3;
    const joint_ik::SegmentDistanceDerivatives d =
        joint_ik::segment_distance_derivatives(x.segment<3>(0), x.segment<3>(3), x.segment<3>(6), x.segment<3>(9), false);
    const Eigen::Matrix<double, 1, 24> slopes = slopes_both_ways(x, kInputs);
    EXPECT_EQ(slopes.head<12>(), d.gradient.transpose());
    EXPECT_EQ(slopes.tail<12>(), -d.gradient.transpose());
}

TEST(SegmentDistanceSlopes, AtSwitchesEachDirectionTakesTheSideItMovesTo) {
    using V = Eigen::Vector3d;
    struct Case {
        const char* name;
        V p1, p2, q1, q2;
    } cases[] = {
        {"parallel, overlapping", {0, 0, 0}, {0.25, 0, 0}, {0, 0.25, 0}, {0.25, 0.25, 0}},
        {"parallel, apart", {0, 0, 0}, {0.25, 0, 0}, {0.5, 0.25, 0}, {0.75, 0.25, 0}},
        {"parallel, reversed", {0, 0, 0}, {0.25, 0, 0}, {0.25, 0.125, 0.125}, {0, 0.125, 0.125}},
        {"parallel, unequal lengths", {0, 0, 0}, {0.25, 0, 0}, {0.125, 0.25, 0}, {0.625, 0.25, 0}},
        {"collinear, overlapping", {0, 0, 0}, {0.375, 0, 0}, {0.125, 0, 0}, {0.5, 0, 0}},
        {"collinear, apart", {0, 0, 0}, {0.25, 0, 0}, {0.375, 0, 0}, {0.625, 0, 0}},
        {"first parameter exactly at 1", {0, 0, 0}, {0.25, 0, 0}, {0.25, -0.125, 0.125}, {0.25, 0.125, 0.125}},
        {"first at 0, second exactly at 1", {0, 0, 0}, {0.25, 0, 0}, {0, -0.25, 0.125}, {0, 0, 0.125}},
        {"both exactly at 0", {0, 0, 0}, {0.25, 0, 0}, {0, 0, 0.125}, {0, 0.25, 0.125}},
        {"denominator on its floor", {0, 0, 0}, {0.1, 0, 0}, {0.05, 0.3, 0.2}, {0.05, 0.301, 0.2}},
    };
    // On the floor a line parameter moves by about 1e6 per metre of motion at this size (0.25 m),
    // so the differences step 1e-11 to stay on one branch; their error is then below 1e-4.
    const double h = 1e-11;
    // The same segments turned and moved off the axes: parallel segments then come out of
    // rounding with D near 1e-18 and line parameters about 1e-10 to either side of a clamp, as
    // the straight arms of a robot do. The distance does not change under the turn, so neither may
    // the slopes along the turned directions.
    const Eigen::Matrix3d turn = (Eigen::AngleAxisd(0.7, V(1, 2, 3).normalized()) * Eigen::AngleAxisd(-1.3, V::UnitX()))
                                     .toRotationMatrix();
    const V shift(0.31, -0.27, 1.13);
    Eigen::Matrix<double, 12, 12> turned_inputs = Eigen::Matrix<double, 12, 12>::Zero();
    for (int e = 0; e < 4; ++e) turned_inputs.block<3, 3>(3 * e, 3 * e) = turn;
    for (const Case& c : cases) {
        Points x, xt;
        x << c.p1, c.p2, c.q1, c.q2;
        xt << turn * c.p1 + shift, turn * c.p2 + shift, turn * c.q1 + shift, turn * c.q2 + shift;
        const Eigen::Matrix<double, 1, 24> slopes = slopes_both_ways(x, kInputs);
        const Eigen::Matrix<double, 1, 24> turned = slopes_both_ways(xt, turned_inputs);
        const double f0 = distance_of(x);
        for (int k = 0; k < 24; ++k) {
            const char* way = k < 12 ? " forward" : " backward";
            Points xs = x;
            xs(k % 12) += (k < 12 ? h : -h);
            const double one_sided = (distance_of(xs) - f0) / h;
            EXPECT_NEAR(slopes(k), one_sided, 1e-4 * (1.0 + std::abs(one_sided))) << c.name << ": input " << k % 12 << way;
            EXPECT_NEAR(turned(k), slopes(k), 1e-8 * (1.0 + std::abs(slopes(k)))) << c.name << " turned: input " << k % 12 << way;
        }
    }
}

}  // namespace
}  // namespace tarvelkin
