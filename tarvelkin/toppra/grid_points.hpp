// Gridpoints gathered from several sources merged into one grid.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra::detail {

// `grid` (every spline knot among its points) with the `extra` points (any order, some
// may coincide) merged in, each kept only where it is distinct from its neighbours: farther than
// the rounding of s, and where a pair stands alone amid a far coarser grid, farther than the
// timing's result can tell apart (grid_points.cpp). Where a point of the grid's own and an extra
// one are one, the grid's own is kept, so that every knot stays. `velocity` and `acceleration`:
// per-joint magnitudes (+infinity: unlimited).
Eigen::VectorXd merged_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                            const Eigen::VectorXd& acceleration, const Eigen::VectorXd& grid, std::vector<double> extra);

}  // namespace tarvelkin::toppra::detail
