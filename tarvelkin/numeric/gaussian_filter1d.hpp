// One-dimensional Gaussian smoothing of sampled signals, e.g. the joint-position columns of a
// waypoint array filtered over time. Samples beyond either end take the value of the nearest
// end sample, so the filter keeps a constant signal constant without pinning the end values.
#pragma once

#include "tarvelkin/core/eigen.hpp"
namespace tarvelkin::numeric {

// The kernel reaches `truncate` standard deviations to each side: radius = int(truncate*sigma + 0.5).
inline constexpr double kGaussianDefaultTruncate = 4.0;

// Normalised kernel weights exp(-k^2 / (2 sigma^2)) / sum for k = -radius .. radius.
// Throws InvalidArgumentError if sigma is not a positive finite number or truncate is not
// a positive finite number.
Eigen::VectorXd gaussian_kernel1d(double sigma, double truncate = kGaussianDefaultTruncate);

// Filters every line of `input` along `axis` (0: down each column, i.e. over the rows, which
// is time for an N x dof waypoint array; 1: along each row) with the kernel above and
// nearest-edge extension. Returns a new array of the same shape; `input` is untouched.
// Throws InvalidArgumentError for a bad sigma or truncate, or an axis other than 0 or 1.
Eigen::MatrixXd gaussian_filter1d(const Eigen::Ref<const Eigen::MatrixXd>& input, double sigma,
                                  int axis = 0, double truncate = kGaussianDefaultTruncate);

}  // namespace tarvelkin::numeric
