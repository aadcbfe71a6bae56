#include "tarvelkin/toppra/algorithm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/toppra/lp2d.hpp"

namespace tarvelkin::toppra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Bounds on x = sdot^2 and u = sddot where no limit binds (a joint that does not move): large
// enough never to slow a real motion, small enough to keep the arithmetic well scaled.
constexpr double kBigX = 1e10;
constexpr double kBigU = 1e10;
// Relative excess over a limit between gridpoints that makes an interval be subdivided.
constexpr double kCheckTolerance = 1e-4;
constexpr int kMaxRefinementRounds = 8;
constexpr int kMaxSubdivision = 32;

std::atomic<int> g_log_threshold{spdlog::level::info};

bool module_logs(spdlog::level::level_enum level) { return level >= g_log_threshold.load(); }

// Per-joint tightest limits over a constraint list.
void combine_limits(const ConstraintList& constraints, int dof, Eigen::VectorXd& velocity,
                    Eigen::VectorXd& acceleration) {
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
                Eigen::VectorXd& target =
                    std::is_same_v<T, JointVelocityConstraint> ? velocity : acceleration;
                target = target.cwiseMin(constraint.limits());
            },
            c);
    }
}

// The passes over one grid. Buffers live as long as the solver, so a pass allocates nothing.
class StageSolver {
public:
    StageSolver(const SplineInterpolator& path, const Eigen::VectorXd& velocity_limits,
                const Eigen::VectorXd& acceleration_limits)
        : path_(path), vlim_(velocity_limits), alim_(acceleration_limits) {
        const std::size_t capacity = 4 * static_cast<std::size_t>(path.dof()) + 3;
        au_.resize(capacity);
        ax_.resize(capacity);
        b_.resize(capacity);
    }

    // The fastest x at every gridpoint; false if the passes find no timing.
    bool solve(const Eigen::VectorXd& grid, Eigen::VectorXd& x) {
        evaluate_path(grid);
        return backward(grid) && forward(grid, x);
    }

    // For every interval, how many pieces it should be cut into (1: it keeps the limits
    // between its gridpoints). Returns whether any interval needs cutting.
    bool subdivisions(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, std::vector<int>& pieces) const;

private:
    void evaluate_path(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        const int dof = path_.dof();
        q_.resize(dof);
        qd_.resize(dof, g);
        qdd_.resize(dof, g);
        xv_.resize(g);
        for (Eigen::Index i = 0; i < g; ++i) {
            path_.eval_all(grid[i], q_, qd_.col(i), qdd_.col(i));
            double bound = kBigX;
            for (int j = 0; j < dof; ++j) {
                const double dq = std::abs(qd_(j, i));
                if (std::isfinite(vlim_[j]) && dq > 0.0) {
                    const double r = vlim_[j] / dq;
                    bound = std::min(bound, r * r);
                }
            }
            xv_[i] = bound;
        }
    }

    void push(double au, double ax, double b) {
        au_[count_] = au;
        ax_[count_] = ax;
        b_[count_] = b;
        ++count_;
    }

    // Stage i in (u, x) = (u_i, x_i): the velocity bound at s_i, x_{i+1} within [0, kmax_next],
    // and the acceleration limits at s_i and, with the same u, at s_{i+1}.
    void build_stage(const Eigen::VectorXd& grid, Eigen::Index i, double kmax_next) {
        count_ = 0;
        const double two_ds = 2.0 * (grid[i + 1] - grid[i]);
        if (xv_[i] < kBigX) push(0.0, 1.0, xv_[i]);
        push(two_ds, 1.0, kmax_next);
        push(-two_ds, -1.0, 0.0);
        for (int j = 0; j < path_.dof(); ++j) {
            const double a = alim_[j];
            if (!std::isfinite(a)) continue;
            const double al0 = qd_(j, i);
            const double be0 = qdd_(j, i);
            if (al0 != 0.0 || be0 != 0.0) {
                push(al0, be0, a);
                push(-al0, -be0, a);
            }
            const double be1 = qdd_(j, i + 1);
            const double al1 = qd_(j, i + 1) + two_ds * be1;
            if (al1 != 0.0 || be1 != 0.0) {
                push(al1, be1, a);
                push(-al1, -be1, a);
            }
        }
    }

    bool backward(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        kmax_.resize(g);
        kmax_[g - 1] = 0.0;  // at rest at the end
        const Lp2dBox box{-kBigU, kBigU, 0.0, kBigX};
        for (Eigen::Index i = g - 2; i >= 0; --i) {
            build_stage(grid, i, kmax_[i + 1]);
            const Lp2dSolution sol = solve_lp2d(0.0, 1.0, au_.data(), ax_.data(), b_.data(),
                                                static_cast<int>(count_), box);
            if (!sol.feasible) return false;
            kmax_[i] = std::max(0.0, sol.x);
        }
        return true;
    }

    bool forward(const Eigen::VectorXd& grid, Eigen::VectorXd& x) {
        const Eigen::Index g = grid.size();
        x.resize(g);
        x[0] = 0.0;  // from rest
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            build_stage(grid, i, kmax_[i + 1]);
            const double xi = x[i];
            double lo = -kBigU;
            double hi = kBigU;
            for (std::size_t k = 0; k < count_; ++k) {
                const double au = au_[k];
                if (std::abs(au) <= 1e-13 * std::abs(ax_[k])) continue;  // a bound on x alone
                const double bound = (b_[k] - ax_[k] * xi) / au;
                if (au > 0.0) {
                    hi = std::min(hi, bound);
                } else {
                    lo = std::max(lo, bound);
                }
            }
            double u = hi;
            if (lo > hi) {
                // xi lies in the controllable set up to rounding; anything more is a failure.
                if (lo - hi > 1e-7 * (1.0 + std::abs(lo) + std::abs(hi))) return false;
                u = 0.5 * (lo + hi);
            }
            x[i + 1] = std::clamp(xi + 2.0 * (grid[i + 1] - grid[i]) * u, 0.0, kmax_[i + 1]);
        }
        return x.allFinite();
    }

    const SplineInterpolator& path_;
    const Eigen::VectorXd& vlim_;
    const Eigen::VectorXd& alim_;
    Eigen::VectorXd q_;
    Eigen::MatrixXd qd_, qdd_;  // dof x G
    Eigen::VectorXd xv_, kmax_;
    std::vector<double> au_, ax_, b_;
    std::size_t count_ = 0;
};

// Between gridpoints s_i and s_{i+1} = s_i + h the spline is one cubic, so with tau = s - s_i
// q' = p1 + p2 tau + p3 tau^2 / 2, q'' = p2 + p3 tau, x = x_i + 2 u tau, and each joint's
// acceleration q' u + q'' x = A0 + A1 tau + A2 tau^2 is a quadratic; its velocity squared
// q'^2 x has the derivative 2 q' (q' u + q'' x), so it peaks where the acceleration vanishes.
// Both maxima over the interval are therefore exact.
bool StageSolver::subdivisions(const Eigen::VectorXd& grid, const Eigen::VectorXd& x,
                               std::vector<int>& pieces) const {
    const Eigen::Index g = grid.size();
    pieces.assign(static_cast<std::size_t>(g - 1), 1);
    bool any = false;
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        const double h = grid[i + 1] - grid[i];
        const double xi = x[i];
        const double u = (x[i + 1] - xi) / (2.0 * h);
        double worst = 0.0;  // largest relative excess over a limit
        for (int j = 0; j < path_.dof(); ++j) {
            const double p1 = qd_(j, i);
            const double p2 = qdd_(j, i);
            const double p3 = (qdd_(j, i + 1) - p2) / h;
            const double a0 = u * p1 + p2 * xi;
            const double a1 = 3.0 * u * p2 + p3 * xi;
            const double a2 = 2.5 * u * p3;
            auto accel = [&](double tau) { return a0 + tau * (a1 + tau * a2); };
            auto speed2 = [&](double tau) {
                const double dq = p1 + tau * (p2 + 0.5 * p3 * tau);
                return dq * dq * std::max(0.0, xi + 2.0 * u * tau);
            };
            if (std::isfinite(alim_[j]) && alim_[j] > 0.0) {
                double peak = std::max(std::abs(accel(0.0)), std::abs(accel(h)));
                if (a2 != 0.0) {
                    const double tv = -a1 / (2.0 * a2);
                    if (tv > 0.0 && tv < h) peak = std::max(peak, std::abs(accel(tv)));
                }
                worst = std::max(worst, peak / alim_[j] - 1.0);
            }
            if (std::isfinite(vlim_[j]) && vlim_[j] > 0.0) {
                double peak2 = std::max(speed2(0.0), speed2(h));
                // Roots of the acceleration inside the interval.
                double roots[2];
                int nroots = 0;
                if (std::abs(a2) > 0.0) {
                    const double disc = a1 * a1 - 4.0 * a2 * a0;
                    if (disc >= 0.0) {
                        const double sq = std::sqrt(disc);
                        // Numerically stable pair of roots.
                        const double qq = -0.5 * (a1 + std::copysign(sq, a1));
                        if (qq != 0.0) {
                            roots[nroots++] = qq / a2;
                            roots[nroots++] = a0 / qq;
                        } else {
                            roots[nroots++] = 0.0;
                        }
                    }
                } else if (a1 != 0.0) {
                    roots[nroots++] = -a0 / a1;
                }
                for (int r = 0; r < nroots; ++r) {
                    if (roots[r] > 0.0 && roots[r] < h) peak2 = std::max(peak2, speed2(roots[r]));
                }
                worst = std::max(worst, std::sqrt(peak2) / vlim_[j] - 1.0);
            }
        }
        if (worst > kCheckTolerance) {
            // The excess shrinks with the square of the interval length.
            const double k = std::ceil(std::sqrt(4.0 * worst / kCheckTolerance));
            pieces[static_cast<std::size_t>(i)] = static_cast<int>(std::clamp(k, 2.0, double(kMaxSubdivision)));
            any = true;
        }
    }
    return any;
}

Eigen::VectorXd subdivide(const Eigen::VectorXd& grid, const std::vector<int>& pieces) {
    Eigen::Index total = 1;
    for (int p : pieces) total += p;
    Eigen::VectorXd out(total);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
        const int p = pieces[static_cast<std::size_t>(i)];
        const double h = grid[i + 1] - grid[i];
        for (int m = 0; m < p; ++m) out[k++] = grid[i] + h * m / p;
    }
    out[k] = grid[grid.size() - 1];
    return out;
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
    const int min_pieces = static_cast<int>((min_points - 1 + (n - 2)) / (n - 1));
    std::vector<int> pieces(static_cast<std::size_t>(n - 1));
    Eigen::VectorXd curvature_here = path.eval(knots[0], 2).cwiseAbs();
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const Eigen::VectorXd curvature_next = path.eval(knots[k + 1], 2).cwiseAbs();
        // q'' is linear on a piece, so its largest magnitude sits at an end.
        const double curvature = std::max(curvature_here.maxCoeff(), curvature_next.maxCoeff());
        const double h = knots[k + 1] - knots[k];
        const double needed = std::ceil(h * std::sqrt(curvature / (8.0 * max_error)));
        pieces[static_cast<std::size_t>(k)] =
            std::max(min_pieces, static_cast<int>(std::min(needed, 1e7)));
        curvature_here = curvature_next;
    }
    return subdivide(knots, pieces);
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
        throw InvalidArgumentError("setup_logging: unknown level " + py::quote(level));
    }
    g_log_threshold.store(value);
}

TOPPRA::TOPPRA(ConstraintList constraints, SplineInterpolator path, Parametrizer /*parametrizer*/)
    : path_(std::make_shared<const SplineInterpolator>(std::move(path))),
      constraints_(std::move(constraints)) {
    combine_limits(constraints_, path_->dof(), velocity_limits_, acceleration_limits_);
    gridpoints_ = propose_gridpoints(*path_);
}

bool TOPPRA::solve_fastest(Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) const {
    StageSolver solver(*path_, velocity_limits_, acceleration_limits_);
    grid = gridpoints_;
    Eigen::VectorXd x;
    std::vector<int> pieces;
    int round = 0;
    for (;; ++round) {
        if (!solver.solve(grid, x)) return false;
        if (round == kMaxRefinementRounds || !solver.subdivisions(grid, x, pieces)) break;
        grid = subdivide(grid, pieces);
    }
    path_velocities = x.cwiseSqrt();
    if (module_logs(spdlog::level::debug)) {
        logging::log().debug("TOPPRA: {} gridpoints after {} refinement rounds", grid.size(), round);
    }
    return path_velocities.allFinite();
}

std::optional<ParametrizeConstAccel> TOPPRA::compute_trajectory() const {
    Eigen::VectorXd grid, sd;
    if (!solve_fastest(grid, sd)) return std::nullopt;
    try {
        ParametrizeConstAccel result(path_, grid, sd);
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
    std::optional<ParametrizeConstAccel> fastest = TOPPRA::compute_trajectory();
    if (!fastest || !desired_duration_ || !(*desired_duration_ > fastest->duration())) return fastest;
    const double scale = fastest->duration() / *desired_duration_;
    return ParametrizeConstAccel(path_ptr(), fastest->gridpoints(), fastest->path_velocities() * scale);
}

}  // namespace tarvelkin::toppra
