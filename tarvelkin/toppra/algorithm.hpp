// Time-optimal path parametrisation by reachability analysis. Along a geometric path q(s),
// s in [s_start, s_end], the timing is described by x = sdot^2 at gridpoints s_0 < ... < s_{G-1}
// and a constant path acceleration u = sddot on each interval, so x_{i+1} = x_i + 2 (s_{i+1} - s_i) u_i.
// The grid holds every spline knot, so each interval lies on one cubic piece; there each joint's
// velocity^2 and acceleration are polynomials in s whose coefficients are linear in (u_i, x_i),
// and bounding their Bernstein coefficients keeps the limits over the whole interval, not only at
// gridpoints (stage.hpp). A backward pass computes, stage by stage, the largest x from which the
// end can still be reached at rest (the controllable sets); a greedy forward pass from rest then
// takes the largest x the next stage allows from the x it has reached. That is the fastest timing
// on the grid where every stage's end rises with its start, not where it falls (grid_timing.hpp):
// one solve on a fixed grid may then be far slower than that grid allows. The grid is refined
// where a dual-weighted estimate of the time it loses says, which counts those stages too, until
// that loss is within a stated tolerance of the duration (grid_timing.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/toppra/constraints.hpp"
#include "tarvelkin/toppra/parametrizer.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra {

// How the result is timed between gridpoints; only constant path acceleration is offered.
enum class Parametrizer { ConstAccel };

inline constexpr double kDefaultGridMaxError = 1e-3;
inline constexpr int kDefaultGridMinPoints = 100;

// Gridpoints over the path: every knot of the spline, each knot interval split evenly until the
// second-order interpolation error estimate (h^2 / 8) max|q''| is at most `max_error`, and
// further until there are at least `min_points` points. Throws InvalidArgumentError for a
// non-positive or non-finite `max_error` or `min_points` < 2.
Eigen::VectorXd propose_gridpoints(const SplineInterpolator& path, double max_error = kDefaultGridMaxError,
                                   int min_points = kDefaultGridMinPoints);

// Process-wide threshold for this module's own log lines: "DEBUG", "INFO", "WARNING", "ERROR" or
// "CRITICAL". Throws InvalidArgumentError for any other text.
void setup_logging(const std::string& level);

class TOPPRA {
public:
    // Every constraint must cover the path's dof joints (InvalidArgumentError otherwise).
    // Several constraints of one kind combine to the tightest limit per joint.
    TOPPRA(ConstraintList constraints, SplineInterpolator path,
           Parametrizer parametrizer = Parametrizer::ConstAccel);
    virtual ~TOPPRA() = default;

    // The fastest timing that starts and ends at rest (sdot = 0) and keeps every limit at every
    // instant, not only at gridpoints (up to rounding), within the refinement's tolerance of the
    // optimum. Empty when no such timing exists (a limit of zero on a joint that has to move).
    virtual std::optional<ParametrizeConstAccel> compute_trajectory() const;

    const SplineInterpolator& path() const { return *path_; }
    const ConstraintList& constraints() const { return constraints_; }
    // The gridpoints the passes start from (the result's grid may be finer, see above).
    const Eigen::VectorXd& gridpoints() const { return gridpoints_; }

protected:
    // The grid the fastest timing was found on and its path velocities (sdot) there; false if
    // there is no timing.
    bool solve_fastest(Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) const;
    std::shared_ptr<const SplineInterpolator> path_ptr() const { return path_; }

private:
    std::shared_ptr<const SplineInterpolator> path_;
    ConstraintList constraints_;
    Eigen::VectorXd velocity_limits_;      // tightest per joint, +inf where unlimited
    Eigen::VectorXd acceleration_limits_;  // likewise
    Eigen::VectorXd gridpoints_;
};

// The same limits, but with a desired duration: a duration longer than the fastest one is met
// exactly by slowing the fastest timing down uniformly (sdot scaled by T_fastest / T_desired,
// which scales velocities by that factor and accelerations by its square, so every limit stays
// kept). A desired duration at or below the fastest one, or none set, gives the fastest timing.
class TOPPRAsd : public TOPPRA {
public:
    using TOPPRA::TOPPRA;

    // Throws InvalidArgumentError for a non-finite duration.
    void set_desired_duration(double duration);
    std::optional<double> desired_duration() const { return desired_duration_; }

    std::optional<ParametrizeConstAccel> compute_trajectory() const override;

private:
    std::optional<double> desired_duration_;
};

}  // namespace tarvelkin::toppra
