#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"

namespace tarvelkin::numeric {
namespace {

double g(int k, double sigma) { return std::exp(-0.5 * k * k / (sigma * sigma)); }

TEST(GaussianKernel, RadiusIsFourSigmaRoundedAndWeightsAreNormalised) {
    struct Case {
        double sigma;
        Eigen::Index radius;
    };
    for (const Case& c : {Case{1.0, 4}, Case{0.1, 0}, Case{0.12, 0}, Case{0.125, 1}, Case{2.5, 10},
                          Case{25.0, 100}}) {
        const Eigen::VectorXd w = gaussian_kernel1d(c.sigma);
        ASSERT_EQ(w.size(), 2 * c.radius + 1) << "sigma " << c.sigma;
        EXPECT_NEAR(w.sum(), 1.0, 1e-15);
        for (Eigen::Index k = 0; k <= c.radius; ++k) {
            EXPECT_DOUBLE_EQ(w[c.radius + k], w[c.radius - k]);
            EXPECT_NEAR(w[c.radius + k] / w[c.radius], g(static_cast<int>(k), c.sigma), 1e-15);
        }
    }
    EXPECT_EQ(gaussian_kernel1d(1.0, 2.0).size(), 5);  // int(2 * 1 + 0.5) = 2
}

// A step of 5 samples with sigma 1: the kernel reaches 4 samples to each side, and every
// sample beyond the ends repeats the end value, so output[i] is the kernel mass that lands on
// the ones: sum of w_k over the k with clamp(i + k) >= 2.
TEST(GaussianFilter1d, StepWithNearestEdgesMatchesHandComputedValues) {
    Eigen::VectorXd step(5);
    step << 0, 0, 1, 1, 1;
    const double z = g(0, 1) + 2 * (g(1, 1) + g(2, 1) + g(3, 1) + g(4, 1));
    auto mass_from = [&](int kmin) {  // sum of w_k for k = kmin .. 4
        double sum = 0;
        for (int k = kmin; k <= 4; ++k) sum += g(k, 1) / z;
        return sum;
    };
    const Eigen::VectorXd out = gaussian_filter1d(step, 1.0);
    ASSERT_EQ(out.size(), 5);
    EXPECT_NEAR(out[0], mass_from(2), 1e-15);
    EXPECT_NEAR(out[1], mass_from(1), 1e-15);
    EXPECT_NEAR(out[2], mass_from(0), 1e-15);
    EXPECT_NEAR(out[3], mass_from(-1), 1e-15);
    EXPECT_NEAR(out[4], mass_from(-2), 1e-15);
    // Spelled out: out[0] = (g2 + g3 + g4) / z = 0.14678 / 2.50663
    EXPECT_NEAR(out[0], (std::exp(-2.0) + std::exp(-4.5) + std::exp(-8.0)) / z, 1e-15);
    EXPECT_NEAR(out[0], 0.058557, 1e-6);
    EXPECT_NEAR(out[2], 0.5 + 0.5 / z, 1e-15);
}

// Reference with explicit clamped indices, for kernels wider than the signal and fractional sigma.
TEST(GaussianFilter1d, MatchesClampedSumForEachColumnIndependently) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (double sigma : {0.5, 2.5, 10.0}) {
        Eigen::MatrixXd in(6, 3);
        for (Eigen::Index i = 0; i < in.size(); ++i) in.data()[i] = dist(rng);
        const Eigen::MatrixXd out = gaussian_filter1d(in, sigma);
        const Eigen::VectorXd w = gaussian_kernel1d(sigma);
        const Eigen::Index r = (w.size() - 1) / 2;
        for (Eigen::Index c = 0; c < in.cols(); ++c) {
            for (Eigen::Index i = 0; i < in.rows(); ++i) {
                double expected = 0;
                for (Eigen::Index k = -r; k <= r; ++k) {
                    expected += w[k + r] * in(std::clamp<Eigen::Index>(i + k, 0, in.rows() - 1), c);
                }
                EXPECT_NEAR(out(i, c), expected, 1e-14) << "sigma " << sigma;
            }
        }
        // Along axis 1 the same filter runs over each row.
        const Eigen::MatrixXd transposed = gaussian_filter1d(in.transpose(), sigma, 1);
        EXPECT_LT((transposed - out.transpose()).cwiseAbs().maxCoeff(), 1e-15);
    }
}

TEST(GaussianFilter1d, KeepsConstantsMirrorsSymmetricallyAndDoesNotPinEnds) {
    const Eigen::MatrixXd constant = Eigen::MatrixXd::Constant(40, 2, 0.731);
    EXPECT_LT((gaussian_filter1d(constant, 5.0) - constant).cwiseAbs().maxCoeff(), 1e-15);

    Eigen::VectorXd signal(9);
    signal << 0.3, -1.2, 2.0, 0.1, 0.0, 4.0, -0.5, 0.7, 1.1;
    const Eigen::VectorXd forward = gaussian_filter1d(signal, 1.7);
    const Eigen::VectorXd backward = gaussian_filter1d(signal.reverse(), 1.7);
    EXPECT_LT((backward.reverse() - forward).cwiseAbs().maxCoeff(), 1e-15);

    const Eigen::VectorXd ramp = Eigen::VectorXd::LinSpaced(50, 0.0, 1.0);
    const Eigen::VectorXd smooth = gaussian_filter1d(ramp, 5.0);
    EXPECT_GT(smooth[0], ramp[0] + 1e-3);
    EXPECT_LT(smooth[49], ramp[49] - 1e-3);
    // Far from the ends a linear signal passes unchanged.
    EXPECT_NEAR(smooth[25], ramp[25], 1e-14);

    // A kernel of radius 0 is the identity.
    EXPECT_EQ(gaussian_filter1d(signal, 0.1), signal);
}

TEST(GaussianFilter1d, RejectsBadParameters) {
    const Eigen::VectorXd signal = Eigen::VectorXd::Ones(4);
    for (double sigma : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(gaussian_filter1d(signal, sigma), InvalidArgumentError) << sigma;
    }
    EXPECT_THROW(gaussian_filter1d(signal, 1.0, 2), InvalidArgumentError);
    EXPECT_THROW(gaussian_filter1d(signal, 1.0, 0, 0.0), InvalidArgumentError);
    EXPECT_EQ(gaussian_filter1d(Eigen::MatrixXd(0, 3), 1.0).rows(), 0);
}

}  // namespace
}  // namespace tarvelkin::numeric
