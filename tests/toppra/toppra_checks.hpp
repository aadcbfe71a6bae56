// What the time-optimal parametriser's tests share: the limits sampled densely over a timing,
// seeded paths, and independent references to time them against.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/toppra/algorithm.hpp"

namespace tarvelkin::toppra {

// The share of its optimum a timing may lose to its grid.
inline constexpr double kWithinOptimum = 5e-3;
// Splines that nearly stop again and again (a line through unevenly spaced knots rings between
// them), held there by an acceleration limit: one path acceleration per interval lets the joint
// pass a near-stop of least speed m and width w at its speed V only on spacings near a m w^2 / V^2,
// some 2 V^2 / (a m w) points per stop, more than the points a call may take where many stops
// are deep, so these are timed up to 1 % slower than their optimum (0.55-0.84 % as measured;
// the limits still held everywhere).
inline constexpr double kNearStopsWithin = 1e-2;
// The line of 1,000 waypoints is deeper in that: 5.3 % as measured.
inline constexpr double kManyNearStopsWithin = 0.06;

Eigen::VectorXd uniform_knots(Eigen::Index n);

// At `knots` where given, else at uniform ones.
std::optional<ParametrizeConstAccel> time_optimal(const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vmax,
                                                  const Eigen::VectorXd& amax, const Eigen::VectorXd& knots = {});

// Times that cover the whole trajectory densely and every gridpoint interval from inside.
Eigen::VectorXd dense_times(const ParametrizeConstAccel& traj, int per_interval = 8);

// Largest ratio of |velocity| / limit and |acceleration| / limit over the samples.
struct Peaks {
    double velocity = 0;
    double acceleration = 0;
};
Peaks peak_ratios(const ParametrizeConstAccel& traj, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                  int per_interval = 8);

// Velocity limits of the 14 arm joints, as the robots' own are spread.
Eigen::VectorXd quilo_like_velocity_limits();

Eigen::VectorXd quilo_velocity_limits();

// A smooth random 14-joint path: each joint a sum of three sinusoids whose frequencies, drawn
// from [low, high], count cycles over the whole path or, `per_waypoint`, radians per waypoint
// interval (a planner's output, with a fixed spacing between waypoints, so that a path of more
// waypoints is longer).
struct Sines {
    double amplitude;
    double low, high;
    bool per_waypoint;
    double phase_span;
};
Eigen::MatrixXd sine_path(Eigen::Index n, unsigned seed, const Sines& sines);
Eigen::MatrixXd smooth_random_path(Eigen::Index n, unsigned seed);
Eigen::MatrixXd rough_random_path(Eigen::Index n, unsigned seed);

// A random walk: every waypoint a random step of up to `step` per joint from the last, so the
// path bends sharply at every waypoint (as a sampling-based planner's raw output does).
Eigen::MatrixXd random_walk_path(Eigen::Index n, unsigned seed, double step);
Eigen::VectorXd random_velocity_limits(unsigned seed);

// `n` waypoints evenly along the line t = 0 .. 1 (one column), at knots 0.2 + U[0, 1) apart from a
// seeded mt19937 (the same gaps with any library).
void uneven_line(int n, unsigned seed, Eigen::VectorXd& knots, Eigen::MatrixXd& t);

// Straight moves of any length and under limits of any scale: the joints' limits become limits
// on sdot and sddot along the line, sdot <= V = min v_i / |d_i|, sddot <= A = min a_i / |d_i|,
// and the fastest time over the unit parameter is 1/V + V/A when V^2 < A, else 2 sqrt(1/A).
double straight_line_optimum(const Eigen::VectorXd& delta, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax);

// The least duration of a one-joint path: between neighbouring extrema of q(s) (where q'
// changes sign, the joint at rest) the joint runs bang-bang over their distance d, cruising at v
// where d > v^2/a; the path's shape between them does not matter.
double one_joint_optimum(const SplineInterpolator& path, double v, double a);

// Textbook reachability analysis as an independent reference: the limits imposed at gridpoints
// only, on a fine uniform grid, no refinement. Its gridpoint-only limits let it be a hair
// faster than a timing that keeps the limits everywhere, its one path acceleration per
// interval a hair slower; on this many points both are far below the tolerance used.
double fine_grid_reference(const SplineInterpolator& path, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                           int g);

// A bound no timing of a path of several joints beats: each joint alone is fastest at
// x*_j = V_j^2 / q_j'^2, V_j rest to rest at its limits between its turnarounds (as in
// one_joint_optimum), and a joint's fastest timing is the greatest of its timings point by point,
// so no timing of the path is faster anywhere than the slowest of those. Its duration on `steps`
// even parts of the path.
double envelope_bound(const SplineInterpolator& path, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                      int steps);

// At most `over` above the optimum, at most `under` below it (the reference's own error), and
// within the limits everywhere.
void expect_near_optimum(const ParametrizeConstAccel& traj, double optimum, double over, double under,
                         const Eigen::VectorXd& v, const Eigen::VectorXd& amax, const std::string& label);

// Times the path and holds it within `over` of the fine-grid reference on `reference_grid`
// points (and not below it by more than the reference's own error), the limits kept everywhere.
void expect_near_reference(const Eigen::MatrixXd& w, const Eigen::VectorXd& v, const Eigen::VectorXd& amax,
                           int reference_grid, double over, unsigned seed, const Eigen::VectorXd& knots = {});

}  // namespace tarvelkin::toppra
