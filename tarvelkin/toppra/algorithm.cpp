/*
 * Turns a list of joint limits and a spline path into a timed trajectory. Construction reduces the
 * constraints to one velocity and one acceleration vector and places the starting gridpoints;
 * nothing is solved until compute_trajectory, which is const and solves afresh on each call. The
 * timing itself comes from detail::fastest_timing, and an empty optional reports that there is
 * none. TOPPRAsd runs that same solve first and only then stretches the result to its desired
 * duration.
 */
#include "tarvelkin/toppra/algorithm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/toppra/grid_timing.hpp"

namespace tarvelkin::toppra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Atomic because setup_logging may change it while another thread is solving.
std::atomic<int> g_log_threshold{spdlog::level::info};

bool module_logs(spdlog::level::level_enum level) { return level >= g_log_threshold.load(); }

// Per-joint tightest limits over a constraint list.
void combine_limits(const ConstraintList& constraints, int dof, Eigen::VectorXd& velocity,
                    Eigen::VectorXd& acceleration) {
    // Infinity is the neutral start for cwiseMin: a joint, or a whole kind of limit, that no
    // constraint mentions stays unlimited.
    velocity = Eigen::VectorXd::Constant(dof, kInf);
    acceleration = Eigen::VectorXd::Constant(dof, kInf);
    for (const Constraint& c : constraints) {
        std::visit(
            [&](const auto& constraint) {
                if (constraint.dof() != dof) {
                    throw InvalidArgumentError("TOPPRA: a constraint covers " +
                                               std::to_string(constraint.dof()) +
                                               " joints, the path has " + std::to_string(dof));
                }
                using T = std::decay_t<decltype(constraint)>;
                // The two-way choice relies on the variant holding exactly these two kinds;
                // whatever is not a velocity constraint tightens the acceleration limits.
                Eigen::VectorXd& target =
                    std::is_same_v<T, JointVelocityConstraint> ? velocity : acceleration;
                target = target.cwiseMin(constraint.limits());
            },
            c);
    }
}

}  // namespace

Eigen::VectorXd propose_gridpoints(const SplineInterpolator& path, double max_error, int min_points) {
    if (!std::isfinite(max_error) || max_error <= 0.0) {
        throw InvalidArgumentError("propose_gridpoints: max_error must be a positive finite number, got " +
                                   py::repr(max_error));
    }
    if (min_points < 2) {
        throw InvalidArgumentError("propose_gridpoints: min_points must be at least 2, got " +
                                   std::to_string(min_points));
    }
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size();
    // Ceiling division of the min_points - 1 intervals over the n - 1 knot intervals. With 100
    // points and 5 knots it gives (99 + 3) / 4 = 25 pieces each, so 101 points.
    const int min_pieces = static_cast<int>((min_points - 1 + (n - 2)) / (n - 1));
    std::vector<int> pieces(static_cast<std::size_t>(n - 1));
    // q'' at every knot in one pass over the pieces (as eval(knot, 2) has it).
    Eigen::MatrixXd dq(path.dof(), n), ddq(path.dof(), n);
    path.eval_derivatives(knots.data(), n, dq.data(), ddq.data());
    Eigen::VectorXd dq_end(path.dof()), ddq_end(path.dof());
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        // q'' is linear on a piece, so its largest magnitude sits at an end (the piece's own end
        // where q'' jumps at the knot).
        double end = ddq.col(k + 1).cwiseAbs().maxCoeff();
        if (path.has_curvature_jumps()) {
            path.piece_end_derivatives(k, dq_end.data(), ddq_end.data());
            end = ddq_end.cwiseAbs().maxCoeff();
        }
        const double curvature = std::max(ddq.col(k).cwiseAbs().maxCoeff(), end);
        const double h = knots[k + 1] - knots[k];
        // Solves (h / m)^2 / 8 * curvature <= max_error for the piece count m. For h = 1,
        // curvature 2 and max_error 1e-3 the root is 15.8, so 16 pieces.
        const double needed = std::ceil(h * std::sqrt(curvature / (8.0 * max_error)));
        // The cap is applied while the value is still a double, since converting one beyond int's
        // range is undefined. A straight piece has needed = 0 and takes min_pieces.
        pieces[static_cast<std::size_t>(k)] =
            std::max(min_pieces, static_cast<int>(std::min(needed, 1e7)));
    }
    return detail::subdivide(knots, pieces);
}

void setup_logging(const std::string& level) {
    spdlog::level::level_enum value;
    if (level == "DEBUG") {
        value = spdlog::level::debug;
    } else if (level == "INFO") {
        value = spdlog::level::info;
    } else if (level == "WARNING") {
        value = spdlog::level::warn;
    } else if (level == "ERROR") {
        value = spdlog::level::err;
    } else if (level == "CRITICAL") {
        value = spdlog::level::critical;
    } else {
        // Thrown before the store, so an unknown level leaves the threshold as it was.
        throw InvalidArgumentError("setup_logging: unknown level " + py::quote(level));
    }
    g_log_threshold.store(value);
}

TOPPRA::TOPPRA(ConstraintList constraints, SplineInterpolator path, Parametrizer /*parametrizer*/)
    : path_(std::make_shared<const SplineInterpolator>(std::move(path))),
      constraints_(std::move(constraints)) {
    // Must follow path_, whose dof it checks each constraint against; a mismatch throws out of the
    // constructor.
    combine_limits(constraints_, path_->dof(), velocity_limits_, acceleration_limits_);
    gridpoints_ = propose_gridpoints(*path_);
}

// On false both outputs are left untouched, as fastest_timing writes them only once it has a
// timing.
bool TOPPRA::solve_fastest(Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) const {
    const bool timed = detail::fastest_timing(*path_, velocity_limits_, acceleration_limits_, gridpoints_, grid,
                                              path_velocities);
    if (timed && module_logs(spdlog::level::debug)) {
        logging::log().debug("TOPPRA: {} gridpoints", grid.size());
    }
    return timed;
}

std::optional<ParametrizeConstAccel> TOPPRA::compute_trajectory() const {
    Eigen::VectorXd grid, sd;
    if (!solve_fastest(grid, sd)) return std::nullopt;
    try {
        ParametrizeConstAccel result(path_, std::move(grid), std::move(sd));
        if (!std::isfinite(result.duration())) return std::nullopt;
        return result;
    } catch (const InvalidArgumentError&) {
        return std::nullopt;  // the path velocity vanishes inside the path: no timing reaches the end
    }
}

void TOPPRAsd::set_desired_duration(double duration) {
    if (!std::isfinite(duration)) {
        throw InvalidArgumentError("TOPPRAsd: desired duration must be finite, got " + py::repr(duration));
    }
    desired_duration_ = duration;
}

std::optional<ParametrizeConstAccel> TOPPRAsd::compute_trajectory() const {
    // The qualified call runs the base solve; an unqualified one would dispatch back to this
    // override and recurse without end.
    std::optional<ParametrizeConstAccel> fastest = TOPPRA::compute_trajectory();
    // Durations of zero or below pass the setter and end here too, giving the fastest timing.
    if (!fastest || !desired_duration_ || !(*desired_duration_ > fastest->duration())) return fastest;
    // Below 1 by the test above. A 2 s timing asked to last 4 s gets 0.5: half the velocities, a
    // quarter of the accelerations, on the same gridpoints.
    const double scale = fastest->duration() / *desired_duration_;
    return ParametrizeConstAccel(path_ptr(), fastest->gridpoints(), fastest->path_velocities() * scale);
}

}  // namespace tarvelkin::toppra

