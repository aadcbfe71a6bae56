#include "tarvelkin/toppra/grid_points.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two path parameters closer than this share of the path are one gridpoint: far above the rounding
// of s, far below any spacing the refinement uses.
constexpr double kPointResolution = 1e-12;
// How far past a limit, relative to it, the result's own evaluation may read on account of the
// rounding of its path velocities alone (see merge_reach): a tenth of the 1e-9 to which a limit is
// to hold at every time, a hundred times the stage rows' own tolerance.
constexpr double kEvaluationTolerance = 1e-10;
// How much coarser than a pair of points the grid must be on both sides for the pair to count as
// one point found twice (merged()).
constexpr double kIsolated = 16.0;

// How close another gridpoint may come to s before the two must be one. The result recovers the
// path acceleration of an interval of length h from the path velocities at its ends,
// u = (sdot_1^2 - sdot_0^2) / (2 h), and each x = sdot^2 there is known only to about a rounding of
// itself (the forward step's sum, the square root, the square), so u only to about 2 eps x / h, and
// joint j's acceleration q'_j u + q''_j x to |q'_j| times that, however exactly the passes kept the
// rows. Over an interval shorter than 2 eps |q'_j| x / (kEvaluationTolerance a_j) the evaluation may
// then read that joint past its limit by more than kEvaluationTolerance of it (seen: a stop point
// 2e-12 past a knot read an acceleration 1.2e-5 over its limit at that gridpoint's time). x there is
// at most the velocity bound min_k v_k^2 / q'_k^2, which the rows hold at every gridpoint; where no
// velocity limit bounds it the plain resolution alone applies (zero).
double merge_reach(const SplineInterpolator& path, const Eigen::VectorXd& v2, const Eigen::VectorXd& acceleration,
                   double s, double* dq, double* ddq) {
    path.eval_derivatives(s, dq, ddq);
    double x = kInf;
    for (Eigen::Index k = 0; k < v2.size(); ++k) {
        if (dq[k] != 0.0 && std::isfinite(v2[k])) x = std::min(x, v2[k] / (dq[k] * dq[k]));
    }
    if (!std::isfinite(x)) return 0.0;
    double pace = 0.0;  // max_j |q'_j| / a_j
    for (Eigen::Index j = 0; j < v2.size(); ++j) {
        if (acceleration[j] > 0.0) pace = std::max(pace, std::abs(dq[j]) / acceleration[j]);
    }
    const double reach = 2.0 * std::numeric_limits<double>::epsilon() * pace * x / kEvaluationTolerance;
    return std::isfinite(reach) ? reach : 0.0;
}

}  // namespace

Eigen::VectorXd merged_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                            const Eigen::VectorXd& acceleration, const Eigen::VectorXd& grid, std::vector<double> extra) {
    // Each point with whether it is the grid's own (the knots are among those), in order, an extra
    // point before a grid's own of the same value. A grid in order (as grids are) needs only the
    // few extra points sorted and the two merged.
    std::vector<std::pair<double, bool>> all;
    all.reserve(static_cast<std::size_t>(grid.size()) + extra.size());
    const double* own_points = grid.data();
    if (std::is_sorted(own_points, own_points + grid.size())) {
        std::sort(extra.begin(), extra.end());
        std::size_t e = 0;
        for (Eigen::Index i = 0; i < grid.size(); ++i) {
            for (; e < extra.size() && !(grid[i] < extra[e]); ++e) all.emplace_back(extra[e], false);
            all.emplace_back(grid[i], true);
        }
        for (; e < extra.size(); ++e) all.emplace_back(extra[e], false);
    } else {
        for (Eigen::Index i = 0; i < grid.size(); ++i) all.emplace_back(grid[i], true);
        for (double s : extra) all.emplace_back(s, false);
        std::sort(all.begin(), all.end());
    }
    const Eigen::VectorXd v2 = velocity.cwiseProduct(velocity);
    std::vector<double> dq(static_cast<std::size_t>(path.dof())), ddq(dq.size());
    std::vector<double> kept;
    std::vector<char> own;
    const double span = grid[grid.size() - 1] - grid[0];
    for (std::size_t k = 0; k < all.size(); ++k) {
        const auto [s, is_own] = all[k];
        bool same = !kept.empty() && s - kept.back() <= kPointResolution * span;
        // Two of the grid's own points are one only within the rounding of s. Beyond it, a pair
        // that the grid on either side is kIsolated times as coarse as is one point found twice or
        // beside a knot (a joint's extreme of |q'| along a straight stretch lands on a knot up to
        // rounding), which gives the timing nothing: it is one within merge_reach. The points of a
        // ladder towards a near-stop are spaced alike and stay.
        if (!kept.empty() && !same && !(is_own && own.back())) {
            const double from = kept.back();
            const double gap = s - from;
            const double before = kept.size() > 1 ? from - kept[kept.size() - 2] : kInf;
            if (kIsolated * gap <= before) {
                const double reach = merge_reach(path, v2, acceleration, s, dq.data(), ddq.data());
                const double after = k + 1 < all.size() ? all[k + 1].first - s : kInf;
                same = gap <= reach && kIsolated * gap <= after;
                // Where the joints of an arm that moved along a line in joint space turn together,
                // each joint's root of q' lands on that one s up to its own rounding: a cluster of
                // several points a few 1e-12 apart, none of them alone. Such a cluster, within
                // merge_reach and with the grid kIsolated times as coarse on both sides of it as it
                // is wide, is one point too.
                const double limit = from + std::min(reach, before / kIsolated);
                if (!same && s <= limit) {
                    std::size_t j = k + 1;
                    double last = s;
                    for (; j < all.size() && all[j].first <= limit; ++j) last = all[j].first;
                    const double next = j < all.size() ? all[j].first : kInf;
                    same = kIsolated * (last - from) <= next - last;
                }
            }
        }
        // The same point: the grid's own where one is (a knot kept exactly, so that no interval
        // reaches across it into another piece).
        if (!same) {
            kept.push_back(s), own.push_back(is_own);
        } else if (is_own && !own.back()) {
            kept.back() = s, own.back() = 1;
        }
    }
    kept.back() = grid[grid.size() - 1];
    return Eigen::Map<Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

}  // namespace tarvelkin::toppra::detail
