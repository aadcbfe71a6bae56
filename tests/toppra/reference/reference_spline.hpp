// The geometric path of the reference solution, built apart from the library: a cubic spline
// through the waypoints with not-a-knot ends (two waypoints: a line, three: one parabola), solved
// and evaluated in long double, so that the reference does not inherit the library's own rounding.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::toppra::reference {

using Real = long double;

class ReferenceSpline {
public:
    // `knots`: N >= 2 strictly increasing; `waypoints`: N x dof. Throws std::invalid_argument otherwise.
    ReferenceSpline(const Eigen::VectorXd& knots, const Eigen::MatrixXd& waypoints);

    int dof() const { return dof_; }
    int knot_count() const { return static_cast<int>(s_.size()); }
    Real knot(int k) const { return s_[static_cast<std::size_t>(k)]; }
    // The piece that evaluates s (k with knot k <= s < knot k+1, clamped to the range).
    int piece(Real s) const;
    // q (may be null), q' and q'' of every joint at s on piece k.
    void eval(int k, Real s, Real* q, Real* dq, Real* ddq) const;

private:
    int dof_ = 0;
    std::vector<Real> s_;
    std::vector<Real> y_;  // N x dof, row-major
    std::vector<Real> m_;  // second derivatives at the knots, N x dof
};

}  // namespace tarvelkin::toppra::reference
