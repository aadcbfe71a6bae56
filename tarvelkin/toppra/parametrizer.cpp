/*
 * Turns a path's gridpoints and the path velocity at each into a trajectory in time, with constant
 * path acceleration on each interval. The constructor checks the inputs and sums the interval
 * durations into times_, four intervals at a time where AVX2 is present. path_state searches those
 * times for the interval holding t and integrates from its start. eval carries the resulting
 * position, velocity and acceleration along the path over to the joints by the chain rule, and
 * operator() returns one of its three results.
 */
#include "tarvelkin/toppra/parametrizer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/core/errors.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvelkin::toppra {

// Inline: the constructor takes it for every interval.
inline double ParametrizeConstAccel::interval_time(Eigen::Index i) const {
    // Distance over mean velocity: 0.5 covered while going from 1 to 3 takes 2 * 0.5 / 4 = 0.25.
    // One end may be at rest, but not both.
    return 2.0 * (gridpoints_[i + 1] - gridpoints_[i]) / (sd_[i] + sd_[i + 1]);
}

#if defined(__x86_64__)
namespace {

// Clearing the sign bit leaves the magnitude, and the ordered comparison is false for NaN, so
// infinities and NaN both fail.
[[gnu::target("avx2")]] inline __m256d finite4(__m256d v, __m256d sign, __m256d inf) {
    return _mm256_cmp_pd(_mm256_andnot_pd(sign, v), inf, _CMP_LT_OQ);
}

// The constructor's pass over whole blocks of four intervals from the first: each interval's
// time (not yet summed) in times[i + 1], and the checks the pass makes, as it makes them, folded
// into `finite`, `ordered` and `moving` (every interval's path velocity positive and its time
// finite). Returns the intervals taken.
[[gnu::target("avx2")]] Eigen::Index interval_times4(const double* s, const double* sd, Eigen::Index intervals,
                                                     double* times, bool& finite, bool& ordered, bool& moving) {
    const __m256d two = _mm256_set1_pd(2.0), zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(INFINITY);
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d all_finite = _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), all_ordered = all_finite;
    __m256d all_moving = all_finite;
    Eigen::Index i = 0;
    for (; i + 4 <= intervals; i += 4) {
        // The loads overlap by one element, so a block reads five gridpoints; the loop bound keeps
        // the fifth within the array.
        const __m256d s0 = _mm256_loadu_pd(s + i), s1 = _mm256_loadu_pd(s + i + 1);
        const __m256d v0 = _mm256_loadu_pd(sd + i), v1 = _mm256_loadu_pd(sd + i + 1);
        const __m256d speed = _mm256_add_pd(v0, v1);
        const __m256d dt = _mm256_div_pd(_mm256_mul_pd(two, _mm256_sub_pd(s1, s0)), speed);
        // Only right ends are tested for finiteness and, below, only left ends for sign; the
        // caller tests the first gridpoint and the last velocity itself.
        all_finite = _mm256_and_pd(all_finite, _mm256_and_pd(finite4(s1, sign, inf), finite4(v1, sign, inf)));
        all_ordered = _mm256_and_pd(all_ordered, _mm256_and_pd(_mm256_cmp_pd(v0, zero, _CMP_GE_OQ),
                                                              _mm256_cmp_pd(s1, s0, _CMP_GT_OQ)));
        all_moving = _mm256_and_pd(all_moving, _mm256_and_pd(_mm256_cmp_pd(speed, zero, _CMP_GT_OQ), finite4(dt, sign, inf)));
        _mm256_storeu_pd(times + i + 1, dt);
    }
    // The caller's earlier verdicts are kept here, while `moving` is overwritten. With fewer than
    // four intervals the masks are still all ones and nothing is reported.
    finite = finite & (_mm256_movemask_pd(all_finite) == 0xf);
    ordered = ordered & (_mm256_movemask_pd(all_ordered) == 0xf);
    moving = _mm256_movemask_pd(all_moving) == 0xf;
    return i;
}

}  // namespace
#endif

ParametrizeConstAccel::ParametrizeConstAccel(std::shared_ptr<const SplineInterpolator> path,
                                             Eigen::VectorXd gridpoints, Eigen::VectorXd path_velocities)
    : path_(std::move(path)) {
    if (!path_) throw InvalidArgumentError("ParametrizeConstAccel: no path");
    const Eigen::Index g = gridpoints.size();
    if (g < 2 || path_velocities.size() != g) {
        throw InvalidArgumentError(
            "ParametrizeConstAccel: need at least 2 gridpoints and one path velocity per gridpoint");
    }
    gridpoints_ = std::move(gridpoints);
    sd_ = std::move(path_velocities);
    // One pass sets the times and finds whether the inputs hold; the errors are then raised in
    // the order the checks are stated in: finiteness, then the ordering of every gridpoint, then
    // an interval whose path velocity vanishes.
    times_.resize(g);
    times_[0] = 0.0;
    bool finite = std::isfinite(gridpoints_[0]) & std::isfinite(sd_[0]);
    bool ordered = sd_[g - 1] >= 0.0;
    Eigen::Index first_stalled = -1;
    Eigen::Index first = 0;  // the first interval the pass below takes
#if defined(__x86_64__)
    if (cpuHasAvx2()) {
        bool moving = true;
        first = interval_times4(gridpoints_.data(), sd_.data(), g - 1, times_.data(), finite, ordered, moving);
        // Runs before the summing below, while times_[i + 1] still holds a single duration; the
        // ascending scan yields the lowest stalled interval.
        for (Eigen::Index i = 0; !moving && i < first; ++i) {
            if (!(sd_[i] + sd_[i + 1] > 0.0) || !std::isfinite(times_[i + 1])) {
                first_stalled = i;
                break;
            }
        }
        // Summed one by one from the left, as the scalar pass does, so rounding is the same:
        // durations 0.5, 0.25, 0.25 become 0.5, 0.75, 1.0.
        for (Eigen::Index i = 0; i < first; ++i) times_[i + 1] += times_[i];
    }
#endif
    // Takes the up to three intervals left after the blocks, or all of them without AVX2;
    // times_[first] is already a sum here.
    for (Eigen::Index i = first; i + 1 < g; ++i) {
        finite = finite & std::isfinite(gridpoints_[i + 1]) & std::isfinite(sd_[i + 1]);
        ordered = ordered & (sd_[i] >= 0.0) & (gridpoints_[i + 1] > gridpoints_[i]);
        const double dt = interval_time(i);
        // A positive velocity sum can still be so small that the division overflows, so the
        // duration is tested as well.
        if ((!(sd_[i] + sd_[i + 1] > 0.0) || !std::isfinite(dt)) && first_stalled < 0) first_stalled = i;
        times_[i + 1] = times_[i] + dt;
    }
    if (!finite) {
        throw InvalidArgumentError("ParametrizeConstAccel: gridpoints and path velocities must be finite");
    }
    // The flag says only that some check failed; this rescan finds the first failure, velocity
    // before spacing at the same index.
    if (!ordered) {
        for (Eigen::Index i = 0; i < g; ++i) {
            if (sd_[i] < 0.0) {
                throw InvalidArgumentError("ParametrizeConstAccel: path velocities must be >= 0");
            }
            if (i + 1 < g && !(gridpoints_[i + 1] > gridpoints_[i])) {
                throw InvalidArgumentError("ParametrizeConstAccel: gridpoints must be strictly increasing");
            }
        }
    }
    if (first_stalled >= 0) {
        throw InvalidArgumentError(
            "ParametrizeConstAccel: the path velocity is zero on the interval starting at "
            "gridpoint " + std::to_string(first_stalled));
    }
}

double ParametrizeConstAccel::path_acceleration(Eigen::Index i) const {
    // (sd1^2 - sd0^2) / (2 ds) written so that sd0 + sdd dt is sd1 to rounding.
    return (sd_[i + 1] - sd_[i]) / interval_time(i);
}

ParametrizeConstAccel::PathState ParametrizeConstAccel::path_state(double t) const {
    const Eigen::Index g = gridpoints_.size();
    // Outside the time range position and velocity hold their end values, but the acceleration is
    // still the end interval's, not zero.
    if (t <= 0.0) return {gridpoints_[0], sd_[0], path_acceleration(0)};
    if (t >= times_[g - 1]) return {gridpoints_[g - 1], sd_[g - 1], path_acceleration(g - 2)};
    const double* begin = times_.data();
    // The last time not above t starts the interval. With times 0, 0.5, 0.75, t = 0.5 gives index
    // 2 - 1 = 1, so a boundary takes the acceleration of the interval after it.
    Eigen::Index i = static_cast<Eigen::Index>(std::upper_bound(begin, begin + g, t) - begin) - 1;
    i = std::clamp<Eigen::Index>(i, 0, g - 2);
    const double tau = t - times_[i];
    const double sdd = path_acceleration(i);
    const double s = gridpoints_[i] + tau * (sd_[i] + 0.5 * sdd * tau);
    // Rounding near an interval's end could carry s past its gridpoint or make the velocity
    // slightly negative; the clamps prevent both.
    return {std::clamp(s, gridpoints_[i], gridpoints_[i + 1]), std::max(0.0, sd_[i] + sdd * tau), sdd};
}

void ParametrizeConstAccel::eval(const Eigen::Ref<const Eigen::VectorXd>& ts, Eigen::MatrixXd& positions,
                                 Eigen::MatrixXd& velocities, Eigen::MatrixXd& accelerations) const {
    if (!ts.allFinite()) throw InvalidArgumentError("ParametrizeConstAccel: times must be finite");
    const Eigen::Index n = ts.size();
    const int dof = path_->dof();
    positions.resize(n, dof);
    velocities.resize(n, dof);
    accelerations.resize(n, dof);
    Eigen::VectorXd dq(dof), ddq(dof);
    for (Eigen::Index k = 0; k < n; ++k) {
        const PathState st = path_state(ts[k]);
        path_->eval_all(st.s, positions.row(k).transpose(), dq, ddq);
        velocities.row(k) = (dq * st.sd).transpose();
        // The second derivative of q(s(t)): with dq = 2, ddq = 3, sd = 2 and sdd = 8 it is 2 * 8 +
        // 3 * 4 = 28.
        accelerations.row(k) = (dq * st.sdd + ddq * (st.sd * st.sd)).transpose();
    }
}

Eigen::MatrixXd ParametrizeConstAccel::operator()(const Eigen::Ref<const Eigen::VectorXd>& ts, int order) const {
    if (order < 0 || order > 2) {
        throw InvalidArgumentError("ParametrizeConstAccel: derivative order must be 0, 1 or 2, got " +
                                   std::to_string(order));
    }
    // All three are computed whatever the order, so a caller needing several does less work
    // through eval.
    Eigen::MatrixXd q, qd, qdd;
    eval(ts, q, qd, qdd);
    switch (order) {
        case 0: return q;
        case 1: return qd;
        default: return qdd;
    }
}

}  // namespace tarvelkin::toppra
