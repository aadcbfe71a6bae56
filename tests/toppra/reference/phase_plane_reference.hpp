// An independent yardstick for time-optimal path parametrisation: the phase-plane optimum of a
// spline path under per-joint velocity and acceleration magnitudes, rest to rest.
//
// The path is cut into equal steps per knot interval; x = sdot^2 lives on the gridpoints and the
// path acceleration u is constant on each step, so x_{i+1} = x_i + 2 h u. Every joint's limits are
// imposed exactly at both ends of every step. For a fixed x_i the admissible u form an interval
// whose ends are a minimum (resp. maximum) of lines in x_i, so the largest x_i from which the
// next step's controllable set is reachable is the least root of their pairwise differences: the
// backward pass needs no LP and cannot lose feasibility on near-parallel rows (twin joints). A
// greedy forward pass from rest then gives a timing on the grid, the fastest on it wherever no
// step's end falls as its start rises (a joint about to turn, within 2 h of it). The grid duration
// converges like 1/m in the steps m per knot interval (measured in the self-test on closed forms:
// the differences halve with m), so two grids (2m and 4m) extrapolate it to the continuous
// optimum (Richardson); a third (m) tells how well.
#pragma once

#include <vector>

#include "tests/toppra/reference/reference_spline.hpp"

namespace tarvelkin::toppra::reference {

struct Limits {
    Eigen::VectorXd velocity;      // per joint, > 0, +inf: unlimited
    Eigen::VectorXd acceleration;  // likewise
};

struct GridSolution {
    bool feasible = false;   // a finite timing from rest to rest exists on this grid
    Real duration = 0;
    int repairs = 0;         // forward steps whose admissible interval came out (by rounding) empty
    std::vector<Real> s;     // the gridpoints
    std::vector<Real> x;     // sdot^2 at each
};

// The fastest timing on the given grid (increasing, first and last the path's ends).
GridSolution solve_on_grid(const ReferenceSpline& path, const std::vector<Real>& grid, const Limits& limits);

// `steps` equal steps in every knot interval.
std::vector<Real> subdivided_grid(const ReferenceSpline& path, int steps);
// Every step of `grid` cut into `parts` equal steps.
std::vector<Real> split_grid(const std::vector<Real>& grid, int parts);

struct ReferenceOptimum {
    bool exists = false;
    double duration = 0;     // extrapolated
    double coarse = 0;       // on 2m steps per knot interval
    double fine = 0;         // on 4m
    int steps = 0;           // m
    int gridpoints = 0;      // of the fine grid
    int repairs = 0;         // of the fine grid's forward pass (0 on a sound solve)
    // How far the extrapolation from (m, 2m) lies from the one from (2m, 4m), relative: an
    // estimate of the error left, small once the grids are in the asymptotic range.
    double uncertainty = 0;
};

// A path of one joint gets its closed form (one_joint_optimum). Otherwise: m steps per knot
// interval (at least 2) chosen so that the m-grid has at least `min_steps` steps, and 2m, 4m;
// m doubles while the uncertainty exceeds `tolerance` (a hundredth of the 0.2 % a parametriser is
// held to on average, so the reference's own error does not blur its verdict), up to grids of a
// few million points. The order of convergence used for the extrapolation is `order` (the
// constant-u discretisation converges like h^order; see the self-test for its measurement).
// One joint moving rest to rest between its turnarounds (where q' changes sign), each distance d
// in 2 sqrt(d / a), or d / v + v / a once it reaches v: the exact optimum of a one-joint path,
// whose turnarounds cost a fine grid many steps where the path nearly stops without reversing.
Real one_joint_optimum(const ReferenceSpline& path, Real v, Real a);

ReferenceOptimum reference_optimum(const Eigen::VectorXd& knots, const Eigen::MatrixXd& waypoints,
                                   const Limits& limits, int min_steps = 2000, double order = 1.0,
                                   double tolerance = 2e-5);

}  // namespace tarvelkin::toppra::reference
