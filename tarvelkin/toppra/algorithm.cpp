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
// Bound on x = sdot^2 where no limit binds at all (nothing moves). Where limits bind, the bound
// is set from the path's own scale instead (see StageSolver::set_bounds): x grows as the
// inverse square of the path's length, so no fixed number fits every move.
constexpr double kBigX = 1e10;
// How far above the largest x the limits allow the bound on x is put, so that it never binds.
constexpr double kBoundMargin = 1e6;
// Beyond this the squares of the stage arithmetic could overflow.
constexpr double kLargestBound = 1e250;
// Relative excess over a limit between gridpoints that makes an interval be subdivided.
constexpr double kCheckTolerance = 1e-4;
constexpr int kMaxRefinementRounds = 8;
// An overshooting interval's neighbours are cut and guarded with it: the faster timing that
// the cut allows would otherwise push the overshoot into them, one round at a time.
constexpr std::size_t kGuardedNeighbours = 1;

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
//
// Between gridpoints s_i and s_{i+1} = s_i + h the spline is one cubic, so with tau = s - s_i
// q' = p1 + p2 tau + p3 tau^2 / 2, q'' = p2 + p3 tau, x = x_i + 2 u tau, and each joint's
// acceleration q' u + q'' x = A0 + A1 tau + A2 tau^2 is a quadratic with A2 = 5/2 p3 u. A stage
// bounds the velocity at both ends and the midpoint, and the acceleration at both ends. An
// interval that still overshoots in between is cut into pieces and "guarded": its pieces then
// bound |q'| by its largest value over the piece, and each end acceleration plus the largest
// bulge of the quadratic over the piece, |A2| h^2 / 4, which keeps the limits everywhere on it.
class StageSolver {
public:
    StageSolver(const SplineInterpolator& path, const Eigen::VectorXd& velocity_limits,
                const Eigen::VectorXd& acceleration_limits)
        : path_(path), vlim_(velocity_limits), alim_(acceleration_limits) {
        const std::size_t capacity = 12 * static_cast<std::size_t>(path.dof()) + 5;
        au_.resize(capacity);
        ax_.resize(capacity);
        b_.resize(capacity);
    }

    // The fastest x at every gridpoint; false if the passes find no timing.
    bool solve(const Eigen::VectorXd& grid, const std::vector<unsigned char>& guarded, Eigen::VectorXd& x) {
        guarded_ = &guarded;
        evaluate_path(grid);
        set_bounds(grid);
        for (;;) {
            if (!(backward(grid) && forward(grid, x))) return false;
            // The bounds were set from an estimate; should they come near binding, widen them.
            if (!estimated_bounds_ || x.maxCoeff() < 1e-3 * big_x_ || big_x_ >= kLargestBound) return true;
            big_x_ = std::min(big_x_ * kBoundMargin, kLargestBound);
            big_u_ = std::min(big_u_ * kBoundMargin, kLargestBound);
        }
    }

    // The largest relative excess over a limit on every interval (<= 0: limits kept).
    void excess(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, std::vector<double>& out) const;

private:
    void evaluate_path(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        const int dof = path_.dof();
        q_.resize(dof);
        qd_.resize(dof, g);
        qdd_.resize(dof, g);
        for (Eigen::Index i = 0; i < g; ++i) path_.eval_all(grid[i], q_, qd_.col(i), qdd_.col(i));
        xv_.resize(g);
        for (Eigen::Index i = 0; i < g; ++i) {
            xv_[i] = velocity_bound([&](int j) { return std::abs(qd_(j, i)); });
        }
        xv_inner_.resize(g - 1);
        for (Eigen::Index i = 0; i + 1 < g; ++i) {
            const double h = grid[i + 1] - grid[i];
            if ((*guarded_)[static_cast<std::size_t>(i)]) {
                xv_inner_[i] = velocity_bound([&](int j) {
                    const double p1 = qd_(j, i);
                    const double p2 = qdd_(j, i);
                    const double p3 = (qdd_(j, i + 1) - p2) / h;
                    double peak = std::max(std::abs(p1), std::abs(qd_(j, i + 1)));
                    if (p3 != 0.0) {
                        const double tv = -p2 / p3;
                        if (tv > 0.0 && tv < h) peak = std::max(peak, std::abs(p1 + 0.5 * p2 * tv));
                    }
                    return peak;
                });
            } else {
                xv_inner_[i] = velocity_bound([&](int j) {
                    return std::abs(qd_(j, i) + 0.5 * h * qdd_(j, i) + 0.125 * h * (qdd_(j, i + 1) - qdd_(j, i)));
                });
            }
        }
    }

    // The box of every stage's programme: x = sdot^2 up to far above what the limits allow
    // anywhere (each gridpoint's tightest joint, by its velocity limit, its acceleration limit
    // against q'' or against q' over the path's length), u = sddot up to what takes such an x
    // to zero within the shortest interval.
    void set_bounds(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        const double length = grid[g - 1] - grid[0];
        double largest = 0.0;
        double shortest_interval = length;
        for (Eigen::Index i = 0; i < g; ++i) {
            if (i + 1 < g) shortest_interval = std::min(shortest_interval, grid[i + 1] - grid[i]);
            double bound = xv_[i];
            for (int j = 0; j < path_.dof(); ++j) {
                const double a = alim_[j];
                if (!std::isfinite(a)) continue;
                if (qdd_(j, i) != 0.0) bound = std::min(bound, a / std::abs(qdd_(j, i)));
                if (qd_(j, i) != 0.0) bound = std::min(bound, 2.0 * length * a / std::abs(qd_(j, i)));
            }
            if (std::isfinite(bound)) largest = std::max(largest, bound);
        }
        estimated_bounds_ = largest > 0.0;
        big_x_ = estimated_bounds_ ? std::min(kBoundMargin * largest, kLargestBound) : kBigX;
        big_u_ = std::min(big_x_ / shortest_interval, kLargestBound);
    }

    // min_j (v_j / |q'_j|)^2 for the given |q'_j|; +inf where no joint is limited.
    template <class Speed>
    double velocity_bound(Speed&& speed) const {
        double bound = kInf;
        for (int j = 0; j < path_.dof(); ++j) {
            const double dq = speed(j);
            if (std::isfinite(vlim_[j]) && dq > 0.0) {
                const double r = vlim_[j] / dq;
                bound = std::min(bound, r * r);
            }
        }
        return bound;
    }

    void push(double au, double ax, double b) {
        au_[count_] = au;
        ax_[count_] = ax;
        b_[count_] = b;
        ++count_;
    }

    // |al u + be x| + bulge |u| <= a as halfplanes in (u, x).
    void push_acceleration(double al, double be, double bulge, double a) {
        if (al == 0.0 && be == 0.0 && bulge == 0.0) return;
        push(al, be, a);
        push(-al, -be, a);
        if (bulge != 0.0) {
            push(al + bulge, be, a);
            push(al - bulge, be, a);
            push(-al + bulge, -be, a);
            push(-al - bulge, -be, a);
        }
    }

    // Stage i in (u, x) = (u_i, x_i): x_{i+1} = x + 2 h u within [0, kmax_next], the velocity
    // and acceleration limits as described above the class.
    void build_stage(const Eigen::VectorXd& grid, Eigen::Index i, double kmax_next) {
        count_ = 0;
        const double h = grid[i + 1] - grid[i];
        const bool guarded = (*guarded_)[static_cast<std::size_t>(i)] != 0;
        push(2.0 * h, 1.0, kmax_next);
        push(-2.0 * h, -1.0, 0.0);
        if (xv_[i] < big_x_) push(0.0, 1.0, xv_[i]);
        if (xv_inner_[i] < big_x_) {
            if (guarded) {
                push(0.0, 1.0, xv_inner_[i]);
                push(2.0 * h, 1.0, xv_inner_[i]);
            } else {
                push(h, 1.0, xv_inner_[i]);
            }
        }
        for (int j = 0; j < path_.dof(); ++j) {
            const double a = alim_[j];
            if (!std::isfinite(a)) continue;
            const double bulge = guarded ? 0.625 * std::abs(qdd_(j, i + 1) - qdd_(j, i)) * h : 0.0;
            push_acceleration(qd_(j, i), qdd_(j, i), bulge, a);
            const double be1 = qdd_(j, i + 1);
            push_acceleration(qd_(j, i + 1) + 2.0 * h * be1, be1, bulge, a);
        }
    }

    bool backward(const Eigen::VectorXd& grid) {
        const Eigen::Index g = grid.size();
        kmax_.resize(g);
        kmax_[g - 1] = 0.0;  // at rest at the end
        const Lp2dBox box{-big_u_, big_u_, 0.0, big_x_};
        for (Eigen::Index i = g - 2; i >= 0; --i) {
            build_stage(grid, i, kmax_[i + 1]);
            const Lp2dSolution sol = solve_lp2d(0.0, 1.0, au_.data(), ax_.data(), b_.data(),
                                                static_cast<int>(count_), box, 1e-12);
            if (!sol.feasible) return false;
            // A hair inside the boundary, so that the forward pass, which starts its stages on
            // it, finds a non-empty choice of u despite rounding.
            kmax_[i] = std::max(0.0, sol.x * (1.0 - 1e-9));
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
            double lo = -big_u_;
            double hi = big_u_;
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
                // xi is the largest controllable x up to the rounding of the backward pass; near
                // a joint whose q' is almost zero that rounding is amplified in u, so judge the
                // compromise by how far it breaks the constraints themselves.
                u = 0.5 * (lo + hi);
                if (relative_violation(u, xi) > 1e-5) return false;
            }
            x[i + 1] = std::clamp(xi + 2.0 * (grid[i + 1] - grid[i]) * u, 0.0, kmax_[i + 1]);
        }
        return x.allFinite();
    }

    // Largest violation of the current stage's constraints at (u, x), relative to the size of
    // the terms involved.
    double relative_violation(double u, double x) const {
        double worst = 0.0;
        for (std::size_t k = 0; k < count_; ++k) {
            const double lhs = au_[k] * u + ax_[k] * x;
            const double size = std::abs(au_[k] * u) + std::abs(ax_[k] * x) + std::abs(b_[k]);
            if (lhs > b_[k] && size > 0.0) worst = std::max(worst, (lhs - b_[k]) / size);
        }
        return worst;
    }

    const SplineInterpolator& path_;
    const Eigen::VectorXd& vlim_;
    const Eigen::VectorXd& alim_;
    const std::vector<unsigned char>* guarded_ = nullptr;
    Eigen::VectorXd q_;
    Eigen::MatrixXd qd_, qdd_;  // dof x G
    Eigen::VectorXd xv_;        // velocity bound on x at each gridpoint
    Eigen::VectorXd xv_inner_;  // at each interval's midpoint, or over the whole of a guarded one
    Eigen::VectorXd kmax_;
    double big_x_ = kBigX;  // the box of the stages' programmes
    double big_u_ = kBigX;
    bool estimated_bounds_ = false;  // from the limits, rather than the fixed kBigX
    std::vector<double> au_, ax_, b_;
    std::size_t count_ = 0;
};

// Exact maxima over each interval: the acceleration is the quadratic above (ends and vertex),
// and the velocity squared q'^2 x has the derivative 2 q' (q' u + q'' x), so it peaks where
// the acceleration vanishes.
void StageSolver::excess(const Eigen::VectorXd& grid, const Eigen::VectorXd& x, std::vector<double>& out) const {
    const Eigen::Index g = grid.size();
    out.assign(static_cast<std::size_t>(g - 1), 0.0);
    for (Eigen::Index i = 0; i + 1 < g; ++i) {
        const double h = grid[i + 1] - grid[i];
        const double xi = x[i];
        const double u = (x[i + 1] - xi) / (2.0 * h);
        double worst = -kInf;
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
                if (a2 != 0.0) {
                    const double disc = a1 * a1 - 4.0 * a2 * a0;
                    if (disc >= 0.0) {
                        // Both roots, in the form that loses no digits.
                        const double qq = -0.5 * (a1 + std::copysign(std::sqrt(disc), a1));
                        const double r1 = qq / a2;
                        const double r2 = qq != 0.0 ? a0 / qq : 0.0;
                        if (r1 > 0.0 && r1 < h) peak2 = std::max(peak2, speed2(r1));
                        if (r2 > 0.0 && r2 < h) peak2 = std::max(peak2, speed2(r2));
                    }
                } else if (a1 != 0.0) {
                    const double r = -a0 / a1;
                    if (r > 0.0 && r < h) peak2 = std::max(peak2, speed2(r));
                }
                worst = std::max(worst, std::sqrt(peak2) / vlim_[j] - 1.0);
            }
        }
        out[static_cast<std::size_t>(i)] = worst;
    }
}

// Cuts every interval i into pieces[i] equal parts; the parts inherit `guarded`, or-ed with
// `guard`.
void subdivide(Eigen::VectorXd& grid, std::vector<unsigned char>& guarded, const std::vector<int>& pieces,
               const std::vector<unsigned char>& guard) {
    Eigen::Index total = 1;
    for (int p : pieces) total += p;
    Eigen::VectorXd out(total);
    std::vector<unsigned char> out_guarded;
    out_guarded.reserve(static_cast<std::size_t>(total - 1));
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
        const std::size_t ui = static_cast<std::size_t>(i);
        const int p = pieces[ui];
        const double h = grid[i + 1] - grid[i];
        for (int m = 0; m < p; ++m) {
            out[k++] = grid[i] + h * m / p;
            out_guarded.push_back(static_cast<unsigned char>(guarded[ui] | guard[ui]));
        }
    }
    out[k] = grid[grid.size() - 1];
    grid = std::move(out);
    guarded = std::move(out_guarded);
}

Eigen::VectorXd subdivide(const Eigen::VectorXd& grid, const std::vector<int>& pieces) {
    std::vector<unsigned char> none(pieces.size(), 0);
    Eigen::VectorXd out = grid;
    std::vector<unsigned char> flags = none;
    subdivide(out, flags, pieces, none);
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
    std::vector<unsigned char> guarded(static_cast<std::size_t>(grid.size() - 1), 0);
    Eigen::VectorXd x;
    std::vector<double> excess;
    std::vector<int> pieces;
    std::vector<unsigned char> guard;
    int round = 0;
    for (;; ++round) {
        if (!solver.solve(grid, guarded, x)) return false;
        solver.excess(grid, x, excess);
        if (*std::max_element(excess.begin(), excess.end()) <= kCheckTolerance) break;
        if (round == kMaxRefinementRounds) {
            // Guarded stages keep the limits everywhere by construction: guard them all.
            std::fill(guarded.begin(), guarded.end(), 1);
            if (!solver.solve(grid, guarded, x)) return false;
            break;
        }
        const std::size_t n = excess.size();
        pieces.assign(n, 1);
        guard.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (excess[i] <= kCheckTolerance) continue;
            // Halving also halves what guarding costs: its bounds are conservative by O(h).
            const std::size_t from = i >= kGuardedNeighbours ? i - kGuardedNeighbours : 0;
            const std::size_t to = std::min(n - 1, i + kGuardedNeighbours);
            for (std::size_t k = from; k <= to; ++k) {
                pieces[k] = 2;
                guard[k] = 1;
            }
        }
        subdivide(grid, guarded, pieces, guard);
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
