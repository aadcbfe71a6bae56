// Gridpoints a time parametrisation needs from the start, read from the path's pieces rather than
// found by refining a grid.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra::detail {

// Points inside spline pieces where the timing turns on one joint: where it turns (q'_j = 0) under
// an acceleration bound a_j / |q''_j| below what the velocity limits allow there (x must stay
// near that bound at the turn and may rise steeply away from it, which one path acceleration
// cannot follow from both sides at once; a turn a quarter into an interval also stays inside a
// half after halving), and where the velocity envelope min_j v_j^2 / q'_j^2 is extreme because
// its joint's |q'_j| is (q''_j = 0); and the ladders graded towards near-stops (near_stop_points),
// whose spacing the refinement's halving estimate cannot find from a coarse grid (halving an
// interval far wider than the stop gains little, so the estimate reads small there). These are
// gridpoints from the start rather than something the refinement has to find.
// The ladders take at most `ladder_room` points in all. `velocity` and `acceleration`: per-joint
// magnitudes (+infinity: unlimited). Unsorted; some may coincide.
std::vector<double> stop_points(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                const Eigen::VectorXd& acceleration, double ladder_room);

}  // namespace tarvelkin::toppra::detail
