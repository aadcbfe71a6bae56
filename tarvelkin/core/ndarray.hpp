// A small dense array of doubles that remembers its shape, for arguments whose shape carries meaning
// (a rotation of 3 values is roll-pitch-yaw, of 4 a quaternion, of 3 x 3 a matrix) and for messages
// that name the shape a caller gave ("(1, 3)").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

class NDArray {
public:
    NDArray() = default;
    // One-dimensional: shape (n,).
    NDArray(std::initializer_list<double> values) : values_(values), shape_{values_.size()} {}
    explicit NDArray(std::vector<double> values) : values_(std::move(values)), shape_{values_.size()} {}
    // InvalidArgumentError unless the shape holds exactly the values given (a shape () holds one):
    // every reader indexes the values by the shape.
    NDArray(std::vector<double> values, std::vector<std::size_t> shape) : values_(std::move(values)), shape_(std::move(shape)) {
        std::size_t count = 1;
        std::string text = "(";
        for (std::size_t i = 0; i < shape_.size(); ++i) {
            count *= shape_[i];
            text += (i ? ", " : "") + std::to_string(shape_[i]);
        }
        if (count != values_.size())
            throw InvalidArgumentError("An array of shape " + text + (shape_.size() == 1 ? ",)" : ")") + " needs " +
                                       std::to_string(count) + (count == 1 ? " value" : " values") + ", got " +
                                       std::to_string(values_.size()));
    }

    // Eigen column vectors (compile-time one column) are one-dimensional; every other Eigen
    // matrix keeps its two dimensions, so a 1 x 3 row stays (1, 3).
    template <typename Derived>
    NDArray(const Eigen::MatrixBase<Derived>& m) {  // NOLINT(google-explicit-constructor)
        if constexpr (Derived::ColsAtCompileTime == 1) {
            shape_ = {static_cast<std::size_t>(m.rows())};
        } else {
            shape_ = {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())};
        }
        values_.reserve(static_cast<std::size_t>(m.size()));
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c) values_.push_back(m(r, c));
    }

    // Row-major elements.
    const std::vector<double>& flat() const { return values_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t size() const { return values_.size(); }
    std::size_t ndim() const { return shape_.size(); }
    double operator[](std::size_t i) const { return values_[i]; }

    bool has_shape(std::initializer_list<std::size_t> dims) const { return shape_ == std::vector<std::size_t>(dims); }

private:
    std::vector<double> values_;
    std::vector<std::size_t> shape_{0};
};

}  // namespace tarvelkin
