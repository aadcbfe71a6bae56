// Text of numeric arrays in log messages, in the familiar numpy layout: "[ 0.064  0.    -1.5  ]".
// Start-up sets 4 fraction digits and no scientific notation, so 1e-05 prints as "0.".
#pragma once

#include <string>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin {

struct ArrayPrintOptions {
    int precision = 8;
    bool suppress_small = false;  // fixed-point only, never scientific notation
    int line_width = 75;
};

// The process-wide options (set once by start-up; read by every format_array call).
ArrayPrintOptions& array_print_options();

// One-dimensional text of a vector.
std::string format_array(const Eigen::Ref<const Eigen::VectorXd>& values);
// Two-dimensional text of a matrix: "[[a b]\n [c d]]".
std::string format_matrix(const Eigen::Ref<const Eigen::MatrixXd>& values);

}  // namespace tarvelkin
