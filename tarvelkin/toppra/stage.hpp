// One stage of the time parametrisation: the grid interval [s0, s0 + h], which lies on one cubic
// piece of the path, under one constant path acceleration u, so that x = sdot^2 runs linearly from
// x0 to x0 + 2 h u. Along it each joint's
//   velocity^2      q'(s)^2 x(s)               (degree 5 in s)
//   acceleration    q'(s) u + q''(s) x(s)      (degree 2 in s)
// are polynomials whose coefficients are linear in (u, x0). A polynomial lies within the convex
// hull of its Bernstein coefficients, so bounding those coefficients bounds the polynomial over the
// whole interval: the rows built here keep every limit between gridpoints, not only at them, and
// the bound tightens as h^2 when the grid is refined (the coefficients approach the values).
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::toppra::detail {

// One limit row a u + b x <= c in the stage's (u, x0).
struct Row {
    double a;
    double b;
    double c;
};

// Appends the rows of the interval of length h whose ends have the derivatives dq0, ddq0 and
// dq1, ddq1 (dof values each) under the squared velocity limits `v2` and the acceleration limits
// `acc` (+infinity: unlimited, no row). Joints that do not move on the interval add no rows.
void append_interval_rows(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                          const Eigen::VectorXd& v2, const Eigen::VectorXd& acc, std::vector<Row>& rows);

// The range of u the rows allow at a given x, with the rows that set its ends (-1: unbounded).
struct URange {
    double lo;
    double hi;
    int lo_row;
    int hi_row;
};
URange u_range(const Row* rows, int count, double x);

// The largest x in [0, x_cap] at which some u meets every row. The rows must admit (u, x) = (0, 0)
// (true of every stage: a path at rest meets every limit), so there always is one; near-parallel
// or duplicate rows (joints that move alike up to rounding) cannot make it fail, as the search
// never intersects two rows bounding u from the same side. `hi_row`/`lo_row`: the rows active at
// the answer (-1 where x_cap or a bound on x alone holds it).
struct StageMax {
    double x;
    int lo_row;
    int hi_row;
};
StageMax max_x(const Row* rows, int count, double x_cap);

}  // namespace tarvelkin::toppra::detail
