/*
 * Finds how close a timed path comes to its joint limits, as the largest |value| / limit over many
 * samples. One route works from the grid and its path velocities, feeding each sample point to a
 * sampler that keeps running maxima; the other reads maxima straight from sampled joint velocities
 * and accelerations. Both return ratios starting at zero, where 1 means exactly at a limit.
 */
#include "tests/toppra/reference/dense_check.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarvelkin::toppra::reference {

namespace {

struct Sampler {
    const ReferenceSpline& path;
    const Eigen::VectorXd& grid;
    const Eigen::VectorXd& sd;
    const Limits& limits;
    std::vector<Real> dq, ddq;
    LimitRatios r;

    // s within grid interval i
    void at(Eigen::Index i, Real s) {
        const Real s0 = grid[i], s1 = grid[i + 1];
        const Real x0 = static_cast<Real>(sd[i]) * sd[i], x1 = static_cast<Real>(sd[i + 1]) * sd[i + 1];
        // With x = sdot^2, dx/ds = 2 sddot, so sd going from 1 to 2 over a length of 0.5 gives u =
        // (4 - 1) / 1 = 3.
        const Real u = (x1 - x0) / (2 * (s1 - s0));
        // Rounding could push x just below zero near a stop, and the square root below would then
        // give NaN.
        const Real x = std::max<Real>(0, x0 + 2 * u * (s - s0));
        path.eval(path.piece(s), s, nullptr, dq.data(), ddq.data());
        const Real v = std::sqrt(x);
        for (int j = 0; j < path.dof(); ++j) {
            const double vj = static_cast<double>(std::abs(dq[j] * v));
            const double aj = static_cast<double>(std::abs(dq[j] * u + ddq[j] * x));
            r.velocity = std::max(r.velocity, vj / limits.velocity[j]);
            r.acceleration = std::max(r.acceleration, aj / limits.acceleration[j]);
        }
    }
};

}  // namespace

LimitRatios dense_limit_ratios(const ReferenceSpline& path, const Eigen::VectorXd& grid,
                               const Eigen::VectorXd& path_velocities, const Limits& limits, int per_interval,
                               int uniform) {
    const Eigen::Index g = grid.size();
    if (g < 2 || path_velocities.size() != g) throw std::invalid_argument("dense check: grid sizes");
    Sampler sm{path, grid, path_velocities, limits, std::vector<Real>(path.dof()), std::vector<Real>(path.dof()), {}};
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        const Real s0 = grid[i], s1 = grid[i + 1];
        for (int k = 0; k < per_interval; ++k) sm.at(i, s0 + (s1 - s0) * k / (per_interval - 1));
    }
    Eigen::Index i = 0;
    for (int k = 0; k <= uniform; ++k) {
        // s does not decrease with k, so i only moves forward; the loop's bound keeps grid[i + 1]
        // valid at the path's end.
        const Real s = grid[0] + (static_cast<Real>(grid[g - 1]) - grid[0]) * k / uniform;
        while (i + 2 < g && grid[i + 1] <= s) ++i;
        sm.at(i, s);
    }
    return sm.r;
}

LimitRatios sampled_limit_ratios(const Eigen::MatrixXd& velocities, const Eigen::MatrixXd& accelerations,
                                 const Limits& limits) {
    LimitRatios r;
    for (Eigen::Index j = 0; j < velocities.cols(); ++j) {
        // maxCoeff needs at least one coefficient, so an empty matrix leaves its ratio at 0.
        if (velocities.rows() > 0)
            r.velocity = std::max(r.velocity, velocities.col(j).cwiseAbs().maxCoeff() / limits.velocity[j]);
        if (accelerations.rows() > 0)
            r.acceleration = std::max(r.acceleration, accelerations.col(j).cwiseAbs().maxCoeff() / limits.acceleration[j]);
    }
    return r;
}

}  // namespace tarvelkin::toppra::reference
