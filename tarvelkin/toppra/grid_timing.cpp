#include "tarvelkin/toppra/grid_timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tarvelkin/toppra/stage.hpp"
#include "tarvelkin/toppra/stop_points.hpp"

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The time the grid may still lose, relative to the duration, as estimated: the loss falls only as
// the spacing (first order), so every halving of it doubles the points; at 0.3 % a round that
// refines ends near half of it (kRefinementTarget), within the 0.2 % a timing may lose on average
// and well within the 0.5 % it may lose at most.
constexpr double kRelativeTolerance = 3e-3;
// The share of that tolerance a refinement aims at, so that a round that meets its estimate
// also meets the stop test without another round.
constexpr double kRefinementTarget = 0.5;
// The most pieces one round cuts an interval into: the estimate extrapolates from one halving,
// so beyond a few it is measured again on the finer grid rather than trusted.
constexpr int kMaxPiecesPerRound = 8;
// How far the saving a refinement measured may stray from the one the estimate expected, either way,
// for the estimate to count as borne out and the loss it leaves to be read off it: a factor of two,
// what one halving more or less of the spacing would change in a first-order loss. Further off, the
// grid is not yet where the loss falls as the spacing does, and the estimate is made afresh.
constexpr double kBorneOut = 2.0;
// Rounds of refinement at most. Each round meets the estimate where it holds; the bound only stops
// a grid whose estimate never settles (the timing of every round keeps every limit regardless).
constexpr int kMaxRounds = 12;
// The most gridpoints per spline piece the refinement may use, so that the cost stays linear in
// the waypoints: planner paths end far below it, and only a spline that nearly stops again and
// again (where the loss falls slowly) reaches it, keeping the best timing found within it (every
// limit held all the same).
constexpr Eigen::Index kMaxPointsPerKnotInterval = 1000;
// Whatever its length, a path may take this many points: the cap above keeps long paths linear in
// their waypoints, and a path of few pieces that nearly stops deeply needs more than a thousand a
// piece, at a cost of a few milliseconds.
constexpr Eigen::Index kMinPointBudget = 20000;

Eigen::Index point_budget(Eigen::Index knot_intervals) {
    return std::max(kMaxPointsPerKnotInterval * knot_intervals, kMinPointBudget);
}
// Two path parameters closer than this share of the path are one gridpoint: far above the rounding
// of s, far below any spacing the refinement uses.
constexpr double kPointResolution = 1e-12;
// Where no limit bounds x at all (a path that stands still, or moves only unlimited joints), any x
// is a valid timing: this one makes such stretches take ~1e-5 s per unit of path parameter while
// keeping 2 h u and the sampled products finite.
constexpr double kFreeX = 1e10;

double interval_time(double h, double x0, double x1) { return 2.0 * h / (std::sqrt(x0) + std::sqrt(x1)); }

// -d t / d x0 for the interval's time t(h, x0, x1): how much faster it is crossed per unit of x at
// its start (by symmetry, at its end with the arguments swapped).
double time_gain(double h, double x0, double x1) {
    if (!(x0 > 0.0)) return 0.0;
    const double r = std::sqrt(x0) + std::sqrt(x1);
    return h / (r * r * std::sqrt(x0));
}

// The grid and the path's derivatives at its points.
struct GridPath {
    Eigen::VectorXd s;
    Eigen::MatrixXd dq, ddq;  // dof x G
    // Where the path's q'' jumps at knots: q'' at each point as the interval that ends there has
    // it (empty otherwise, when that is ddq).
    Eigen::MatrixXd ddq_before;
    Eigen::Index size() const { return s.size(); }
    const double* ddq_end(Eigen::Index i) const { return (ddq_before.size() ? ddq_before : ddq).col(i).data(); }
};

GridPath grid_path(const SplineInterpolator& path, Eigen::VectorXd s) {
    GridPath g{std::move(s), Eigen::MatrixXd(path.dof(), 0), Eigen::MatrixXd(path.dof(), 0), {}};
    g.dq.resize(path.dof(), g.s.size());
    g.ddq.resize(path.dof(), g.s.size());
    path.eval_derivatives(g.s.data(), g.s.size(), g.dq.data(), g.ddq.data());
    if (path.has_curvature_jumps()) {
        g.ddq_before = g.ddq;
        Eigen::VectorXd dq(path.dof());
        const Eigen::VectorXd& knots = path.knots();
        for (Eigen::Index i = 1; i < g.size(); ++i) {
            const Eigen::Index k = path.piece_index(g.s[i]);
            if (k > 0 && knots[k] == g.s[i]) path.piece_end_derivatives(k - 1, dq.data(), g.ddq_before.col(i).data());
        }
    }
    return g;
}

// Both passes on one grid, with what the refinement's adjoints need.
struct Passes {
    std::vector<double> K, x;
    std::vector<double> psi;   // d K_i / d K_{i+1}
    std::vector<double> phi;   // d x_{i+1} / d x_i
    std::vector<char> capped;  // the forward step over interval i ended on K_{i+1}
    std::vector<char> falling;  // d x_{i+1} / d x_i < 0 there: a lower x_i would reach more
    double duration = 0.0;
};

class GridTiming {
public:
    GridTiming(const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration)
        : v2_(velocity.cwiseProduct(velocity)), acc_(acceleration) {}

    void set_grid(const GridPath* g) {
        g_ = g;
        x_cap_ = kFreeX;
        for (Eigen::Index i = 0; i < g->size(); ++i) x_cap_ = std::max(x_cap_, pointwise_bound(i));
    }
    Passes solve();
    // Estimated time saved by halving each interval.
    std::vector<double> halving_gains(const SplineInterpolator& path, const Passes& p);

private:
    // Largest x at gridpoint i over the joints' bounds on x alone (+infinity where none).
    double pointwise_bound(Eigen::Index i) const {
        double bound = kInf;
        for (Eigen::Index j = 0; j < v2_.size(); ++j) {
            const double d = g_->dq(j, i), c = g_->ddq(j, i);
            if (d != 0.0 && std::isfinite(v2_[j])) bound = std::min(bound, v2_[j] / (d * d));
            if (d == 0.0 && c != 0.0 && std::isfinite(acc_[j])) bound = std::min(bound, acc_[j] / std::abs(c));
        }
        return std::isfinite(bound) ? bound : 0.0;
    }
    void rows(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
              bool reversed = false) {
        stage_.clear();
        stage_.add_interval(h, dq0, ddq0, dq1, ddq1, v2_, acc_, reversed);
    }
    void interval_rows(Eigen::Index i) {
        rows(g_->s[i + 1] - g_->s[i], g_->dq.col(i).data(), g_->ddq.col(i).data(), g_->dq.col(i + 1).data(),
             g_->ddq_end(i + 1));
    }
    // The stage's rows with its ends swapped: (u, x0) -> (-u, x1), as x0 = x1 - 2 h u.
    void reversed_interval_rows(Eigen::Index i) {
        rows(g_->s[i + 1] - g_->s[i], g_->dq.col(i).data(), g_->ddq.col(i).data(), g_->dq.col(i + 1).data(),
             g_->ddq_end(i + 1), true);
    }
    // What the stage's own rows allow at the x where the search for its controllable bound
    // ended, with the row that sets the top of the range: the greedy step from that x needs no
    // scan of the rows (nor the rows). range.lo = +infinity: none.
    struct Held {
        double x;
        URange range;
        Row top;
        bool at(double from) const { return from == x && range.lo != kInf; }
    };
    // Largest x at the start of the stage (built) that reaches [0, K_next] at its end.
    StageMax controllable(double h, double k_next, Held* held = nullptr) {
        URange own;
        const StageMax m = stage_.max_x(x_cap_, 2.0 * h, k_next, held ? &own : nullptr);
        if (held) *held = {m.x, own, own.lo != kInf && own.hi_row >= 0 ? stage_.upper(own.hi_row) : Row{0, 0, 0}};
        return m;
    }
    // The greedy step from x over the stage (built, unless `held` is at x): x at its end, held to
    // K_next.
    struct Step {
        double x;
        bool capped;
        double phi;
    };
    Step forward(double h, double x, double k_next, const Held* held = nullptr) const;

    Eigen::VectorXd v2_, acc_;
    const GridPath* g_ = nullptr;
    double x_cap_ = kFreeX;
    Stage stage_, right_;
    std::vector<Held> held_;  // per interval, from the backward pass
};

GridTiming::Step GridTiming::forward(double h, double x, double k_next, const Held* held) const {
    const bool reuse = held && held->at(x);
    const URange r = reuse ? held->range : stage_.u_range(x);
    // At a bound that the stage programme met within rounding, the range of u may be empty by as
    // much: its middle is the u that programme accepted.
    const double u = r.lo <= r.hi ? r.hi : 0.5 * (r.lo + r.hi);
    const double to_bound = (k_next - x) / (2.0 * h);
    if (to_bound <= u) return {k_next, true, 0.0};
    const double next = x + 2.0 * h * u;
    if (!(next > 0.0)) return {0.0, false, -kInf};  // braked to rest: a lower start may reach more
    const Row p = reuse ? held->top : stage_.upper(r.hi_row);
    return {next, false, 1.0 - 2.0 * h * p.b / p.a};
}

Passes GridTiming::solve() {
    const Eigen::Index n = g_->size();
    Passes p;
    p.K.assign(static_cast<std::size_t>(n), 0.0);
    p.x.assign(static_cast<std::size_t>(n), 0.0);
    p.psi.assign(static_cast<std::size_t>(n - 1), 0.0);
    p.phi.assign(static_cast<std::size_t>(n - 1), 0.0);
    p.capped.assign(static_cast<std::size_t>(n - 1), 0);
    p.falling.assign(static_cast<std::size_t>(n - 1), 0);
    held_.resize(static_cast<std::size_t>(n - 1));
    for (Eigen::Index i = n - 2; i >= 0; --i) {
        const auto k = static_cast<std::size_t>(i);
        const double h = g_->s[i + 1] - g_->s[i];
        interval_rows(i);
        // Indices the rows of [0, K_{i+1}] at the stage's end take among the upper and lower rows.
        const int held_by_next = stage_.upper_count(), at_rest_next = stage_.lower_count();
        const StageMax m = controllable(h, p.K[k + 1], &held_[k]);
        p.K[k] = m.x;
        if (m.hi_row == held_by_next && m.lo_row >= 0 && m.lo_row < at_rest_next) {
            // Where the bound is the meeting of x_{i+1} = K_{i+1} with a limit row q.
            const Row q = stage_.lower(m.lo_row);
            const double d = q.a / (q.a - 2.0 * h * q.b);
            p.psi[k] = std::isfinite(d) ? std::max(d, 0.0) : 0.0;
        }
    }
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double h = g_->s[i + 1] - g_->s[i];
        // Where the forward pass rides on the controllable bound, the backward pass left the step.
        if (!held_[k].at(p.x[k])) interval_rows(i);
        const Step step = forward(h, p.x[k], p.K[k + 1], &held_[k]);
        p.x[k + 1] = step.x;
        p.capped[k] = step.capped;
        p.falling[k] = !step.capped && !(step.phi >= 0.0);
        p.phi[k] = std::isfinite(step.phi) ? std::max(step.phi, 0.0) : 0.0;
        p.duration += interval_time(h, p.x[k], p.x[k + 1]);
    }
    return p;
}

std::vector<double> GridTiming::halving_gains(const SplineInterpolator& path, const Passes& p) {
    const Eigen::Index n = g_->size(), dof = path.dof();
    Eigen::VectorXd mid(n - 1);
    for (Eigen::Index i = 0; i + 1 < n; ++i) mid[i] = 0.5 * (g_->s[i] + g_->s[i + 1]);
    Eigen::MatrixXd dqm(dof, n - 1), ddqm(dof, n - 1);
    path.eval_derivatives(mid.data(), n - 1, dqm.data(), ddqm.data());
    // Adjoints: lambda_i = -dT/dx_i over the intervals from i on, carried forward through free
    // steps; mu_i = -dT/dK_i, carried backward through bounds held by the next one.
    std::vector<double> lambda(static_cast<std::size_t>(n), 0.0), mu(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index i = n - 2; i >= 1; --i) {
        const auto k = static_cast<std::size_t>(i);
        const double h = g_->s[i + 1] - g_->s[i];
        lambda[k] = time_gain(h, p.x[k], p.x[k + 1]) + p.phi[k] * lambda[k + 1];
    }
    for (Eigen::Index i = 1; i + 1 < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double h_before = g_->s[i] - g_->s[i - 1];
        const double here = p.capped[k - 1] ? time_gain(h_before, p.x[k], p.x[k - 1]) + lambda[k] : 0.0;
        mu[k] = here + p.psi[k - 1] * mu[k - 1];
    }
    std::vector<double> gains(static_cast<std::size_t>(n - 1), 0.0);
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double h = g_->s[i + 1] - g_->s[i], hm = 0.5 * h;
        const double* d0 = g_->dq.col(i).data();
        const double* c0 = g_->ddq.col(i).data();
        const double* d1 = g_->dq.col(i + 1).data();
        const double* c1 = g_->ddq_end(i + 1);
        Held left, right;
        rows(hm, dqm.col(i).data(), ddqm.col(i).data(), d1, c1);
        const double k_mid = controllable(hm, p.K[k + 1], &right).x;
        std::swap(right_, stage_);
        rows(hm, d0, c0, dqm.col(i).data(), ddqm.col(i).data());
        const double k_start = controllable(hm, k_mid, &left).x;
        const double x_mid = forward(hm, p.x[k], k_mid, &left).x;
        std::swap(stage_, right_);
        const double x_end = forward(hm, x_mid, p.K[k + 1], &right).x;
        // The greedy step keeps the largest x at the stage's start; where a limit ties the two ends
        // (a joint that barely moves at the stage's end but curves hard: less x at the start lets the
        // path accelerate into the end), a lower start reaches more at the end, and halving the
        // stage leaves that as it is until the stage is short enough for the tie to go. What the
        // stage could reach from any start up to x_i counts as a gain of its own.
        // Only a step whose end falls as its start rises can reach more from lower (the end it
        // reaches is concave in its start).
        double reach = 0.0;
        if (p.falling[k]) {
            reversed_interval_rows(i);
            reach = std::min(p.K[k + 1], controllable(h, p.x[k]).x);
        }
        const double tau = std::max({0.0, x_end - p.x[k + 1], reach - p.x[k + 1]});
        const double sigma = std::max(0.0, k_start - p.K[k]);
        double gain = interval_time(h, p.x[k], p.x[k + 1]) - interval_time(hm, p.x[k], x_mid) -
                      interval_time(hm, x_mid, x_end);
        if (!std::isfinite(gain)) gain = 0.0;
        gain += lambda[k + 1] * tau + mu[k] * sigma;
        gains[k] = std::isfinite(gain) ? std::max(gain, 0.0) : 0.0;
    }
    return gains;
}

// Pieces per interval that bring the first-order loss estimate sum(E_i / m_i) down to `target` with
// the fewest pieces: m_i proportional to sqrt(E_i), with at most `room` new points in all (the
// target raised until they fit, and `limited` set). Empty when no interval needs cutting or there
// is no room.
std::vector<int> pieces_for(const std::vector<double>& loss, double target, Eigen::Index room, bool& limited) {
    double root_sum = 0.0;
    for (double e : loss) root_sum += std::sqrt(e);
    std::vector<int> pieces(loss.size(), 1);
    for (int attempt = 0; attempt < 64; ++attempt, target *= 2.0) {
        Eigen::Index added = 0;
        for (std::size_t i = 0; i < loss.size(); ++i) {
            const double m = std::ceil(std::sqrt(loss[i]) * root_sum / target);
            pieces[i] = static_cast<int>(std::clamp(m, 1.0, static_cast<double>(kMaxPiecesPerRound)));
            added += pieces[i] - 1;
        }
        if (added == 0) break;
        limited = attempt > 0;
        if (added <= room) return pieces;
    }
    return {};
}

// The grid with `extra` points merged in, each kept only where it is distinct from its neighbours.
Eigen::VectorXd merged(const Eigen::VectorXd& grid, std::vector<double> extra) {
    // Each point with whether it is the grid's own (the knots are among those).
    std::vector<std::pair<double, bool>> all;
    all.reserve(static_cast<std::size_t>(grid.size()) + extra.size());
    for (Eigen::Index i = 0; i < grid.size(); ++i) all.emplace_back(grid[i], true);
    for (double s : extra) all.emplace_back(s, false);
    std::sort(all.begin(), all.end());
    std::vector<double> kept;
    std::vector<char> own;
    const double span = grid[grid.size() - 1] - grid[0];
    for (const auto& [s, is_own] : all) {
        // Closer than rounding of the path parameter: the same point, the grid's own where one is
        // (a knot kept exactly, so that no interval reaches across it into another piece).
        if (kept.empty() || s - kept.back() > kPointResolution * span) {
            kept.push_back(s), own.push_back(is_own);
        } else if (is_own && !own.back()) {
            kept.back() = s, own.back() = 1;
        }
    }
    kept.back() = grid[grid.size() - 1];
    return Eigen::Map<Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

// Where the estimate missed part of the loss (where many neighbouring stages are held alike,
// halving one of them alone gains little): the saving the halved grid `q` measured over each
// interval of `s`, where it is the larger.
void take_measured_savings(const Eigen::VectorXd& s, const Passes& p, const Passes& q, std::vector<double>& loss) {
    for (Eigen::Index i = 0; i + 1 < s.size(); ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double h = 0.5 * (s[i + 1] - s[i]);
        const double saved = interval_time(2.0 * h, p.x[k], p.x[k + 1]) - interval_time(h, q.x[2 * k], q.x[2 * k + 1]) -
                             interval_time(h, q.x[2 * k + 1], q.x[2 * k + 2]);
        if (std::isfinite(saved)) loss[k] = std::max(loss[k], saved);
    }
}

}  // namespace

Eigen::VectorXd subdivide(const Eigen::VectorXd& grid, const std::vector<int>& pieces) {
    Eigen::Index total = 1;
    for (int m : pieces) total += m;
    Eigen::VectorXd out(total);
    Eigen::Index k = 0;
    for (Eigen::Index i = 0; i + 1 < grid.size(); ++i) {
        const int m = pieces[static_cast<std::size_t>(i)];
        const double h = grid[i + 1] - grid[i];
        out[k++] = grid[i];
        for (int j = 1; j < m; ++j) out[k++] = grid[i] + h * j / m;
    }
    out[k] = grid[grid.size() - 1];
    return out;
}

Eigen::VectorXd first_round_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                 const Eigen::VectorXd& acceleration, const Eigen::VectorXd& initial_grid) {
    // The near-stops' ladders take at most half of the refinement's budget, so that the rounds keep
    // at least the other half.
    const double ladder_room = 0.5 * static_cast<double>(point_budget(path.knot_count() - 1));
    return merged(initial_grid, stop_points(path, velocity, acceleration, ladder_room));
}

bool timing_on_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration,
                    const Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) {
    GridTiming timing(velocity, acceleration);
    const GridPath g = grid_path(path, grid);
    timing.set_grid(&g);
    const Passes p = timing.solve();
    if (!std::isfinite(p.duration)) return false;
    path_velocities.resize(grid.size());
    for (Eigen::Index i = 0; i < grid.size(); ++i) path_velocities[i] = std::sqrt(p.x[static_cast<std::size_t>(i)]);
    return true;
}

bool fastest_timing(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                    const Eigen::VectorXd& acceleration, const Eigen::VectorXd& initial_grid, Eigen::VectorXd& grid,
                    Eigen::VectorXd& path_velocities) {
    GridTiming timing(velocity, acceleration);
    GridPath g = grid_path(path, first_round_grid(path, velocity, acceleration, initial_grid));
    const Eigen::Index budget = point_budget(path.knot_count() - 1) + initial_grid.size();
    Passes p;
    bool last = false;
    int rests = 0;
    // What the last refinement expected: the loss before it and the loss it should leave.
    double loss_before = 0.0, loss_expected = 0.0, duration_before = 0.0;
    bool refined = false;
    for (int round = 0;; ++round) {
        timing.set_grid(&g);
        p = timing.solve();
        if (!std::isfinite(p.duration)) {
            // Two neighbouring gridpoints at rest: the greedy pass can end up there where the
            // largest x at a gridpoint can only be left by coming to rest at the next one (a
            // velocity bound that x must fall away from), and a point between them lets the path
            // move on. Where a limit of zero holds a moving joint, no cut helps: no timing.
            std::vector<int> pieces(static_cast<std::size_t>(g.size() - 1), 1);
            bool any = false;
            for (std::size_t k = 0; k + 1 < p.x.size(); ++k) {
                if (p.x[k] == 0.0 && p.x[k + 1] == 0.0) pieces[k] = 2, any = true;
            }
            if (!any || ++rests > kMaxRounds) return false;
            g = grid_path(path, subdivide(g.s, pieces));
            refined = false;
            continue;
        }
        if (last) break;
        const double tolerance = kRelativeTolerance * p.duration;
        if (refined && round < kMaxRounds) {
            // The refinement just made was to save loss_before - loss_expected; it saved what the
            // durations show. Where the estimate is off by a factor, it is off by that factor in
            // what remains too, so the loss left is loss_expected scaled by saved / expected.
            const double borne_out = (duration_before - p.duration) / (loss_before - loss_expected);
            if (borne_out >= 1.0 / kBorneOut && borne_out <= kBorneOut && loss_expected * borne_out <= tolerance) break;
        }
        std::vector<double> loss = timing.halving_gains(path, p);
        double gain = 0.0;
        for (double e : loss) gain += e;
        if (2.0 * gain <= tolerance || round == kMaxRounds) {
            // The estimate says the grid is fine enough: measured by halving every interval.
            GridPath halved = grid_path(path, subdivide(g.s, std::vector<int>(static_cast<std::size_t>(g.size() - 1), 2)));
            GridTiming check(velocity, acceleration);
            check.set_grid(&halved);
            Passes q = check.solve();
            const double measured = p.duration - q.duration;
            if (2.0 * measured <= tolerance || round == kMaxRounds) break;
            if (measured <= tolerance) {
                g = std::move(halved);
                p = std::move(q);
                break;
            }
            take_measured_savings(g.s, p, q, loss);
        }
        for (double& e : loss) e *= 2.0;  // first order: the loss is twice what halving saves
        const std::vector<int> pieces = pieces_for(loss, kRefinementTarget * tolerance, budget - g.size(), last);
        if (pieces.empty()) break;
        loss_before = 0.0, loss_expected = 0.0;
        for (std::size_t i = 0; i < loss.size(); ++i) loss_before += loss[i], loss_expected += loss[i] / pieces[i];
        duration_before = p.duration;
        refined = loss_before > loss_expected;
        g = grid_path(path, subdivide(g.s, pieces));
    }
    grid = g.s;
    path_velocities.resize(grid.size());
    for (Eigen::Index i = 0; i < grid.size(); ++i) path_velocities[i] = std::sqrt(p.x[static_cast<std::size_t>(i)]);
    return true;
}

}  // namespace tarvelkin::toppra::detail
