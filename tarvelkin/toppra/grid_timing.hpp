// The timing of a path on a grid, and the grid refined until the time it loses to the grid is
// within a stated tolerance of the fastest timing.
//
// On a grid (every spline knot among its points, so each interval lies on one cubic piece) the
// stages' limits are the Bernstein rows of stage.hpp, which hold over each whole interval. A
// backward pass finds at every gridpoint the largest x = sdot^2 from which the end can still be
// reached at rest (the controllable bound K_i; the controllable set is [0, K_i], as rest meets every
// limit); a greedy forward pass from rest then takes at every stage the largest path acceleration
// that keeps x within the next bound. Every x it takes is controllable, so it always comes to rest
// at the end. It is the fastest timing on the grid only where each stage's end rises with its start:
// it keeps the largest x at every gridpoint, and where a stage's end falls as its start rises (the
// row that holds the step has 2 h b > a: a joint that barely moves at the stage's start but curves
// hard, or an inner row of a velocity limit) a lower start would reach more at the stage's end.
// Taking the largest x there can leave the next stage only a braking step, down to rest, and one
// solve on a fixed grid many times slower than that grid allows. The refinement's estimate counts
// what a lower start would reach at such a stage (`falling` below), so the refined grid's timing is
// within the tolerance all the same.
//
// Refinement: a dual-weighted residual. For each interval, halving it alone would raise x at its
// end by tau_i (forward) and the controllable bound at its start by sigma_i (backward), and save
// some time inside it; tau_i and sigma_i are weighted by how the duration depends on x there
// (the adjoints of the two passes: a rise of x carries forward through the stages whose steps are
// not held by a controllable bound; a rise of a bound carries backward through the stages whose
// bound the next one holds, and changes the timing where the forward pass rides on it). The sum is
// the time halving every interval would save (where a lower start would let a stage reach more at
// its end than the greedy step does, as where a limit at the end ties both ends, that rise counts
// in tau_i too: halving alone leaves it as it is until the tie goes); the loss of a constant path
// acceleration per interval falls as h (first order), so twice that sum estimates the time the grid still loses.
// Halving an interval is judged on the rows of the joints that hold it or its neighbours (their
// controllable bounds and forward steps): another joint's rows, slack over the whole interval, only
// lower what the halves reach, so the estimate can only read high where one of them takes over.
// On a refined grid, two pieces cut side by side from one interval read as one: the second takes
// the first's gain (a step a tie holds is read on its own), which halves the estimate's cost where
// it is dearest, on the grid before the last.
// Each interval is cut into pieces in proportion to the square root of its share (which minimises
// the pieces for a given first-order loss), and the grid is solved again: where an interval was
// kept whole and the bound at its end is as it was, so is the bound at its start, and likewise a
// step from the same x to the same bound, so that only the stretches a cut reaches are solved
// anew (the result is the one a solve afresh gives). The refined grid then tells how good the
// estimate was: the refinement was to save the estimated loss less what the estimate expects it to
// leave, and the durations show what it saved. Scaled by the same factor, what it expects to
// leave is the loss left; refinement stops once that is within kRelativeTolerance of the duration,
// without another estimate, and so does a grid the estimate alone calls fine enough (within the
// tolerance after a refinement it bore out, within the share a refinement aims at before any: it
// may read low). Stops and turns of a joint need no gate of their own: the loss there reads in the
// estimate like any other.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra::detail {

// The fastest timing, starting from `initial_grid`: the refined grid and the path velocity sdot at
// each of its points. `velocity` and `acceleration`: per-joint magnitudes (+infinity: unlimited).
// False where the path cannot be timed (a joint that has to move may not).
bool fastest_timing(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                    const Eigen::VectorXd& acceleration, const Eigen::VectorXd& initial_grid, Eigen::VectorXd& grid,
                    Eigen::VectorXd& path_velocities);

// The grid the refinement's first round is solved on: `initial_grid` with the points where the
// timing turns on one joint merged in.
Eigen::VectorXd first_round_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                 const Eigen::VectorXd& acceleration, const Eigen::VectorXd& initial_grid);

// One solve on exactly `grid` (every spline knot among its points), without refinement: sdot at
// each point of the greedy timing (the fastest on that grid only where no stage's end falls as its
// start rises, see above). False where there is no timing on that grid. What one round of the
// refinement costs.
bool timing_on_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration,
                    const Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities);

// The grid with interval i cut into pieces[i] equal parts.
Eigen::VectorXd subdivide(const Eigen::VectorXd& grid, const std::vector<int>& pieces);

}  // namespace tarvelkin::toppra::detail
