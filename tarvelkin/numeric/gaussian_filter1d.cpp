/*
 * Smooths a matrix by convolving each row or column with a normalised Gaussian kernel. The public
 * filter builds the weights once, then hands over each line as a pointer and a stride, so one
 * inner routine serves both directions. That routine first copies the line into a padded scratch
 * buffer, which keeps the weighted sum free of edge tests.
 */
#include "tarvelkin/numeric/gaussian_filter1d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::numeric {
namespace {

void check_positive_finite(double value, const char* name) {
    // NaN needs the explicit finiteness test, since value <= 0.0 is false for it.
    if (!std::isfinite(value) || value <= 0.0) {
        throw InvalidArgumentError(std::string("gaussian_filter1d: ") + name +
                                   " must be a positive finite number, got " + py::repr(value));
    }
}

Eigen::Index kernel_radius(double sigma, double truncate) {
    // Two finite arguments can still overflow to infinity here. The negated comparison rejects
    // that before the cast, which is defined only for values the index type can hold.
    const double radius = truncate * sigma + 0.5;
    // A kernel wider than any array we could hold is a caller error, not something to allocate.
    if (!(radius < 1e8)) {
        throw InvalidArgumentError("gaussian_filter1d: kernel radius too large (sigma " +
                                   py::repr(sigma) + ", truncate " + py::repr(truncate) + ")");
    }
    // Truncation after the added 0.5 rounds to nearest: with truncate 4, sigma 1.5 gives 6.5 and
    // radius 6, while sigma 0.1 gives 0.9 and radius 0, a single weight.
    return static_cast<Eigen::Index>(radius);
}

// One line of `length` samples (`in_stride` apart) filtered into `out` (`out_stride` apart).
// `padded` is scratch holding the line with its nearest-edge extension of `radius` samples.
void filter_line(const double* in, Eigen::Index in_stride, double* out, Eigen::Index out_stride,
                 Eigen::Index length, const Eigen::VectorXd& weights, std::vector<double>& padded) {
    const Eigen::Index radius = (weights.size() - 1) / 2;
    padded.resize(static_cast<std::size_t>(length + 2 * radius));
    const double first = in[0];
    const double last = in[(length - 1) * in_stride];
    // Samples 1 2 3 with radius 2 become 1 1 1 2 3 3 3; the radius may exceed the length.
    for (Eigen::Index k = 0; k < radius; ++k) padded[static_cast<std::size_t>(k)] = first;
    for (Eigen::Index i = 0; i < length; ++i) padded[static_cast<std::size_t>(radius + i)] = in[i * in_stride];
    for (Eigen::Index k = 0; k < radius; ++k) {
        padded[static_cast<std::size_t>(radius + length + k)] = last;
    }
    const double* w = weights.data();
    const Eigen::Index taps = weights.size();
    for (Eigen::Index i = 0; i < length; ++i) {
        // The window is centred on padded[radius + i], which is sample i, and for the last i it
        // ends exactly at the buffer's end.
        const double* window = padded.data() + i;
        double sum = 0.0;
        for (Eigen::Index k = 0; k < taps; ++k) sum += w[k] * window[k];
        out[i * out_stride] = sum;
    }
}

}  // namespace

Eigen::VectorXd gaussian_kernel1d(double sigma, double truncate) {
    check_positive_finite(sigma, "sigma");
    check_positive_finite(truncate, "truncate");
    const Eigen::Index radius = kernel_radius(sigma, truncate);
    Eigen::VectorXd weights(2 * radius + 1);
    const double inv_two_var = 1.0 / (2.0 * sigma * sigma);
    for (Eigen::Index k = -radius; k <= radius; ++k) {
        weights[k + radius] = std::exp(-static_cast<double>(k * k) * inv_two_var);
    }
    weights /= weights.sum();
    return weights;
}

Eigen::MatrixXd gaussian_filter1d(const Eigen::Ref<const Eigen::MatrixXd>& input, double sigma,
                                  int axis, double truncate) {
    if (axis != 0 && axis != 1) {
        throw InvalidArgumentError("gaussian_filter1d: axis must be 0 or 1, got " +
                                   std::to_string(axis));
    }
    // Built before the empty-input return, so a bad sigma or truncate throws for an empty matrix
    // too.
    const Eigen::VectorXd weights = gaussian_kernel1d(sigma, truncate);
    Eigen::MatrixXd output(input.rows(), input.cols());
    if (input.size() == 0) return output;

    std::vector<double> padded;
    const Eigen::Index lines = axis == 0 ? input.cols() : input.rows();
    const Eigen::Index length = axis == 0 ? input.rows() : input.cols();
    // Column-major storage: along axis 0 a line is contiguous, along axis 1 its samples are
    // one column apart.
    for (Eigen::Index line = 0; line < lines; ++line) {
        const double* in = axis == 0 ? &input.coeffRef(0, line) : &input.coeffRef(line, 0);
        double* out = axis == 0 ? &output.coeffRef(0, line) : &output.coeffRef(line, 0);
        // The input may view a block of a larger matrix, so the step between columns is its outer
        // stride, not its row count.
        const Eigen::Index in_stride = axis == 0 ? input.innerStride() : input.outerStride();
        const Eigen::Index out_stride = axis == 0 ? 1 : output.outerStride();
        filter_line(in, in_stride, out, out_stride, length, weights, padded);
    }
    return output;
}

}  // namespace tarvelkin::numeric
