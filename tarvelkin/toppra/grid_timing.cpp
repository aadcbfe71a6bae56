#include "tarvelkin/toppra/grid_timing.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tarvelkin/toppra/grid_points.hpp"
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

// The grid, with the path whose derivatives the passes read at its points as they go: kept for
// every point, they would be by far the largest arrays of a solve, and the time a call takes
// mostly that of writing them to fresh memory.
struct GridPath {
    const SplineInterpolator* path = nullptr;
    Eigen::VectorXd s;
    mutable Eigen::VectorXd scratch;  // at_end's q' of the piece before
    Eigen::Index size() const { return s.size(); }
    // q' and q'' at point i (at a knot, as the piece that starts there has them).
    void at(Eigen::Index i, double* dq, double* ddq) const { path->eval_derivatives(s[i], dq, ddq); }
    // The same as the interval that ends at point i has them: where the path's q'' jumps at a
    // knot, q'' from the piece before. False there, where they differ from at(i).
    bool at_end(Eigen::Index i, double* dq, double* ddq) const {
        path->eval_derivatives(s[i], dq, ddq);
        if (!path->has_curvature_jumps()) return true;
        const Eigen::Index k = path->piece_index(s[i]);
        if (k == 0 || path->knots()[k] != s[i]) return true;
        scratch.resize(path->dof());
        path->piece_end_derivatives(k - 1, scratch.data(), ddq);
        return false;
    }
    // Whether at_end(i) gives what at(i) does, without evaluating either.
    bool ends_as_starts(Eigen::Index i) const {
        if (!path->has_curvature_jumps()) return true;
        const Eigen::Index k = path->piece_index(s[i]);
        return k == 0 || path->knots()[k] != s[i];
    }
};

// The joints a mask names, in order, for at most 64 joints.
template <class F>
void for_each_joint(std::uint64_t joints, F&& f) {
    for (; joints != 0; joints &= joints - 1) f(std::countr_zero(joints));
}

// Both passes on one grid, with what the refinement's adjoints need.
struct Passes {
    std::vector<double> K, x;
    std::vector<double> psi;   // d K_i / d K_{i+1}
    std::vector<double> phi;   // d x_{i+1} / d x_i
    std::vector<char> capped;  // the forward step over interval i ended on K_{i+1}
    std::vector<char> falling;  // d x_{i+1} / d x_i < 0 there: a lower x_i would reach more
    // Per interval, the joints whose rows held its controllable bound, and its forward step (bit j:
    // joint j; all bits where there are more joints than bits).
    std::vector<std::uint64_t> bound_joints, step_joints;
    std::uint64_t joints(std::size_t k) const { return bound_joints[k] | step_joints[k]; }
    // Per interval, the bottom of the range of u where its forward step started (or a bound above
    // it), and whether the row that set the top there set the top of the bound's range too.
    std::vector<double> step_lo;
    std::vector<char> step_held_top;
    double duration = 0.0;
};

class GridTiming {
public:
    GridTiming(const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration)
        : v2_(velocity.cwiseProduct(velocity)),
          acc_(acceleration),
          d0_(velocity.size()),
          c0_(velocity.size()),
          d1_(velocity.size()),
          c1_(velocity.size()),
          dq_(velocity.size()),
          ddq_(velocity.size()) {}

    // `cut`, where not null: how the grid set before was cut into g. Its points keep their bounds
    // on x, whose largest that grid's x_cap already takes in (where it was read), so only the new
    // points are read.
    void set_grid(const GridPath* g, const std::vector<int>* cut = nullptr) {
        g_ = g;
        start_held_ = end_held_ = -1;
        x_cap_read_ = false;
        cut_.clear();
        if (cut && x_cap_known_) cut_ = *cut;
        x_cap_known_ = false;
    }
    // Both passes on the grid set.
    void solve(Passes& p);
    // The same after `pieces` cut the grid the passes `old` were solved on into the grid set: the
    // intervals where nothing changed keep what they had. `old_x_cap`: the x_cap those passes read
    // (NaN: none read it).
    void resolve(const std::vector<int>& pieces, double old_x_cap, Passes& old, Passes& p);
    // The x_cap the searches on the grid set have read so far (NaN: none has).
    double x_cap_read() const { return x_cap_read_ ? x_cap_ : std::numeric_limits<double>::quiet_NaN(); }
    // Estimated time saved by halving each interval. `cut`, where not null: how the grid before was
    // cut into this one.
    std::vector<double> halving_gains(const Passes& p, const std::vector<int>* cut);

private:
    // Largest x at gridpoint i over the joints' bounds on x alone (+infinity where none).
    double pointwise_bound(Eigen::Index i) {
        g_->at(i, dq_.data(), ddq_.data());
        double bound = kInf;
        for (Eigen::Index j = 0; j < v2_.size(); ++j) {
            const double d = dq_[j], c = ddq_[j];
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
    // The largest of the bounds on x alone over the gridpoints, which caps the searches' x where no
    // row without u bounds it. Read only where a search needs it: nearly every stage has such a
    // row below kFreeX, where the cap (never below kFreeX) cannot matter.
    double x_cap() {
        if (x_cap_known_) return x_cap_;
        if (cut_.empty()) {
            x_cap_ = kFreeX;
            for (Eigen::Index i = 0; i < g_->size(); ++i) x_cap_ = std::max(x_cap_, pointwise_bound(i));
        } else {
            Eigen::Index at = 0;
            for (const int m : cut_) {
                for (int j = 1; j < m; ++j) x_cap_ = std::max(x_cap_, pointwise_bound(at + j));
                at += m;
            }
        }
        x_cap_known_ = true;
        return x_cap_;
    }
    // The derivatives at interval i's ends into d0_, c0_ and d1_, c1_; true where the end's are
    // those the interval after it starts with. Neighbouring intervals share a point: the passes,
    // taking them in turn either way, evaluate it once.
    bool interval_ends(Eigen::Index i) {
        if (start_held_ == i && end_held_ == i + 1) return end_same_;
        if (end_held_ == i && end_same_) {
            d0_.swap(d1_), c0_.swap(c1_);
        } else if (start_held_ == i + 1 && g_->ends_as_starts(i + 1)) {
            d0_.swap(d1_), c0_.swap(c1_);
            end_held_ = i + 1, end_same_ = true;
            g_->at(i, d0_.data(), c0_.data());
            start_held_ = i;
            return true;
        } else {
            g_->at(i, d0_.data(), c0_.data());
        }
        start_held_ = i;
        end_same_ = g_->at_end(i + 1, d1_.data(), c1_.data());
        end_held_ = i + 1;
        return end_same_;
    }
    void interval_rows(Eigen::Index i) {
        interval_ends(i);
        rows(g_->s[i + 1] - g_->s[i], d0_.data(), c0_.data(), d1_.data(), c1_.data());
    }
    // What the stage's own rows allow at the x where the search for its controllable bound
    // ended, with the row that sets the top of the range: the greedy step from that x needs no
    // scan of the rows (nor the rows). range.lo = +infinity: none.
    struct Held {
        double x;
        URange range;
        Row top;
        int top_joint;
        bool at(double from) const { return from == x && range.lo != kInf; }
    };
    // Largest x at the start of the stage (built) that reaches [0, K_next] at its end.
    StageMax controllable(double h, double k_next, Held* held = nullptr) {
        URange own;
        // Until the cap is read, kFreeX (which it never falls below) answers every search that does
        // not start from it.
        StageMax m = stage_.max_x(x_cap_known_ ? x_cap_ : kFreeX, 2.0 * h, k_next, held ? &own : nullptr);
        if (m.from_cap) {
            if (!x_cap_known_) m = stage_.max_x(x_cap(), 2.0 * h, k_next, held ? &own : nullptr);
            x_cap_read_ = true;
        }
        if (held) {
            const bool top = own.lo != kInf && own.hi_row >= 0;
            *held = {m.x, own, top ? stage_.upper(own.hi_row) : Row{0, 0, 0},
                     top ? stage_.upper_joint(own.hi_row) : -1};
        }
        return m;
    }
    // The greedy step from x over the stage (built, unless `held` is at x): x at its end, held to
    // K_next.
    struct Step {
        double x;
        bool capped;
        double phi;
        int joint;  // whose row held the step (-1: capped, or none)
        double lo = -kInf;      // the bottom of the range of u at its start
        bool held_top = false;  // the row that sets its top sets the top of `held`'s range too
    };
    Step forward(double h, double x, double k_next, const Held* held = nullptr) const;
    // The greedy step from x with the range [lo, hi] of u there, `top` the row that sets hi.
    static Step step_with(double h, double x, double k_next, double lo, double hi, const Row& top, int joint);
    void size_passes(Passes& p) const;
    // The backward pass's stage over interval i, and the forward pass's.
    void bound_at(Eigen::Index i, Passes& p);
    void step_at(Eigen::Index i, Passes& p);
    // A forward step over interval i (of length h) into the passes.
    void record_step(Eigen::Index i, double h, const Step& step, Passes& p) const;
    // The forward step over interval i, unchanged since a grid where its step started from
    // x_before with the range's bottom lo_before and (held_top_before) the top row of
    // `held_before`, the bound's range then, without its rows where they are not needed; false
    // where they are.
    bool step_between(Eigen::Index i, double lo_before, bool held_top_before, double x_before, const Held& held_before,
                      Passes& p);

    // The bit of a joint in Passes::active: every bit where the joints outnumber them.
    std::uint64_t bit(int joint) const {
        if (v2_.size() > 64) return ~std::uint64_t{0};
        return joint >= 0 ? std::uint64_t{1} << joint : 0;
    }
    // The rows of the interval of length h between the ends (dq0, ddq0) and (dq1, ddq1) for the
    // joints `joints` names alone.
    void rows_of(std::uint64_t joints, double h, const double* dq0, const double* ddq0, const double* dq1,
                 const double* ddq1, bool reversed = false);

    Eigen::VectorXd v2_, acc_;
    Eigen::VectorXd d0_, c0_, d1_, c1_;  // q', q'' at the ends of the interval at hand
    std::vector<double> gathered_;  // rows_of's ends and limits, joint by joint
    std::vector<int> names_;
    const GridPath* g_ = nullptr;
    Eigen::VectorXd dq_, ddq_;           // pointwise_bound's
    // Which points the ends hold: d0_, c0_ at(start_held_), d1_, c1_ at_end(end_held_), that
    // at(end_held_) too where end_same_ (-1: none).
    Eigen::Index start_held_ = -1, end_held_ = -1;
    bool end_same_ = false;
    double x_cap_ = kFreeX;
    bool x_cap_known_ = false;  // x_cap_ is the grid's
    bool x_cap_read_ = false;   // a search on the grid has read it
    std::vector<int> cut_;      // how the grid before, whose x_cap_ is kept, was cut into this one
    Stage stage_, right_;
    std::vector<Held> held_;  // per interval, from the backward pass
    std::vector<Held> old_held_;  // those of the grid before, while resolve() reads them
    std::vector<Eigen::Index> starts_;
    std::vector<char> reads_before_;  // halving_gains': the interval reads the gain of the one before
};

GridTiming::Step GridTiming::step_with(double h, double x, double k_next, double lo, double hi, const Row& top,
                                       int joint) {
    // At a bound that the stage programme met within rounding, the range of u may be empty by as
    // much: its middle is the u that programme accepted.
    const double u = lo <= hi ? hi : 0.5 * (lo + hi);
    const double to_bound = (k_next - x) / (2.0 * h);
    if (to_bound <= u) return {k_next, true, 0.0, -1};
    const double next = x + 2.0 * h * u;
    if (!(next > 0.0)) return {0.0, false, -kInf, joint};  // braked to rest: a lower start may reach more
    return {next, false, 1.0 - 2.0 * h * top.b / top.a, joint};
}

bool same_row(const Row& p, const Row& q) { return p.a == q.a && p.b == q.b && p.c == q.c; }

GridTiming::Step GridTiming::forward(double h, double x, double k_next, const Held* held) const {
    const bool reuse = held && held->at(x);
    const URange r = reuse ? held->range : stage_.u_range(x);
    const bool has_top = reuse || r.hi_row >= 0;
    const Row top = reuse ? held->top : has_top ? stage_.upper(r.hi_row) : Row{0, 0, 0};
    const int joint = reuse ? held->top_joint : has_top ? stage_.upper_joint(r.hi_row) : -1;
    Step step = step_with(h, x, k_next, r.lo, r.hi, top, joint);
    step.lo = r.lo;
    step.held_top = held && held->range.lo != kInf && has_top && same_row(top, held->top);
    return step;
}

// Sized only: the passes write every entry before any is read, except the ends' K and x (rest).
void GridTiming::size_passes(Passes& p) const {
    const auto n = static_cast<std::size_t>(g_->size());
    p.K.resize(n);
    p.x.resize(n);
    p.psi.resize(n - 1);
    p.phi.resize(n - 1);
    p.capped.resize(n - 1);
    p.falling.resize(n - 1);
    p.bound_joints.resize(n - 1);
    p.step_joints.resize(n - 1);
    p.step_lo.resize(n - 1);
    p.step_held_top.resize(n - 1);
    p.K[n - 1] = 0.0;
    p.x[0] = 0.0;
    p.duration = 0.0;
}

void GridTiming::bound_at(Eigen::Index i, Passes& p) {
    const auto k = static_cast<std::size_t>(i);
    const double h = g_->s[i + 1] - g_->s[i];
    interval_rows(i);
    // Indices the rows of [0, K_{i+1}] at the stage's end take among the upper and lower rows.
    const int held_by_next = stage_.upper_count(), at_rest_next = stage_.lower_count();
    const StageMax m = controllable(h, p.K[k + 1], &held_[k]);
    p.K[k] = m.x;
    std::uint64_t joints = 0;
    if (m.hi_row >= 0 && m.hi_row < held_by_next) joints |= bit(stage_.upper_joint(m.hi_row));
    if (m.lo_row >= 0 && m.lo_row < at_rest_next) joints |= bit(stage_.lower_joint(m.lo_row));
    if (m.hi_row < 0 && m.lo_row < 0) joints |= bit(stage_.x_bound_joint());
    p.bound_joints[k] = joints;
    p.psi[k] = 0.0;
    if (m.hi_row == held_by_next && m.lo_row >= 0 && m.lo_row < at_rest_next) {
        // Where the bound is the meeting of x_{i+1} = K_{i+1} with a limit row q.
        const Row q = stage_.lower(m.lo_row);
        const double d = q.a / (q.a - 2.0 * h * q.b);
        p.psi[k] = std::isfinite(d) ? std::max(d, 0.0) : 0.0;
    }
}

void GridTiming::step_at(Eigen::Index i, Passes& p) {
    const auto k = static_cast<std::size_t>(i);
    const double h = g_->s[i + 1] - g_->s[i];
    // Where the forward pass rides on the controllable bound, the backward pass left the step.
    if (!held_[k].at(p.x[k])) interval_rows(i);
    record_step(i, h, forward(h, p.x[k], p.K[k + 1], &held_[k]), p);
}

void GridTiming::record_step(Eigen::Index i, double h, const Step& step, Passes& p) const {
    const auto k = static_cast<std::size_t>(i);
    p.x[k + 1] = step.x;
    p.capped[k] = step.capped;
    p.step_joints[k] = bit(step.joint);
    p.falling[k] = !step.capped && !(step.phi >= 0.0);
    p.phi[k] = std::isfinite(step.phi) ? std::max(step.phi, 0.0) : 0.0;
    p.step_lo[k] = step.lo;
    p.step_held_top[k] = step.held_top;
    p.duration += interval_time(h, p.x[k], p.x[k + 1]);
}

bool GridTiming::step_between(Eigen::Index i, double lo_before, bool held_top_before, double x_before,
                              const Held& held_before, Passes& p) {
    const auto k = static_cast<std::size_t>(i);
    const Held& now = held_[k];
    const double x = p.x[k];
    // The top of u's range, the least of the rows' lines, is concave in x: where one line sets it
    // at the x the step started from before and at the bound now, it is that line in between, and
    // the bottom, convex, lies below the larger of its two ends there. Then the step needs no rows.
    if (!held_top_before || now.range.lo == kInf || !same_row(held_before.top, now.top)) return false;
    if (!(x >= x_before && x <= now.x)) return false;
    const double hi = now.top.c - now.top.b * x;  // as the scan of the rows computes it (a = 1)
    const double lo = std::max(lo_before, now.range.lo);
    if (!(lo < hi)) return false;
    const double h = g_->s[i + 1] - g_->s[i];
    Step step = step_with(h, x, p.K[k + 1], lo, hi, now.top, now.top_joint);
    step.lo = lo, step.held_top = true;
    record_step(i, h, step, p);
    return true;
}

void GridTiming::solve(Passes& p) {
    const Eigen::Index n = g_->size();
    size_passes(p);
    held_.resize(static_cast<std::size_t>(n - 1));
    for (Eigen::Index i = n - 2; i >= 0; --i) bound_at(i, p);
    for (Eigen::Index i = 0; i + 1 < n; ++i) step_at(i, p);
}

void GridTiming::resolve(const std::vector<int>& pieces, double old_x_cap, Passes& old, Passes& p) {
    // A search that read the cap may answer otherwise where it has grown.
    if (!std::isnan(old_x_cap) && old_x_cap != x_cap()) return solve(p);
    const Eigen::Index n = g_->size();
    const auto intervals = static_cast<Eigen::Index>(pieces.size());
    std::swap(held_, old_held_);
    size_passes(p);
    held_.resize(static_cast<std::size_t>(n - 1));
    // Where each old interval starts on the new grid.
    std::vector<Eigen::Index>& start = starts_;
    start.resize(pieces.size() + 1);
    start[0] = 0;
    for (Eigen::Index k = 0; k < intervals; ++k) start[k + 1] = start[k] + pieces[k];
    // An interval kept whole whose bound at its end is as it was has the bound at its start as it
    // was: the stage and the search are the same.
    for (Eigen::Index k = intervals - 1; k >= 0; --k) {
        const auto o = static_cast<std::size_t>(k), at = static_cast<std::size_t>(start[k]);
        if (pieces[o] == 1 && p.K[at + 1] == old.K[o + 1]) {
            p.K[at] = old.K[o], p.psi[at] = old.psi[o], p.bound_joints[at] = old.bound_joints[o];
            held_[at] = old_held_[o];
            continue;
        }
        for (Eigen::Index i = start[k + 1] - 1; i >= start[k]; --i) bound_at(i, p);
    }
    // Likewise a step from the same x over the same stage to the same bound.
    for (Eigen::Index k = 0; k < intervals; ++k) {
        const auto o = static_cast<std::size_t>(k), at = static_cast<std::size_t>(start[k]);
        if (pieces[o] == 1 && p.x[at] == old.x[o] && p.K[at + 1] == old.K[o + 1]) {
            p.x[at + 1] = old.x[o + 1], p.capped[at] = old.capped[o], p.falling[at] = old.falling[o];
            p.phi[at] = old.phi[o], p.step_joints[at] = old.step_joints[o];
            p.step_lo[at] = old.step_lo[o], p.step_held_top[at] = old.step_held_top[o];
            p.duration += interval_time(g_->s[start[k] + 1] - g_->s[start[k]], p.x[at], p.x[at + 1]);
            continue;
        }
        if (pieces[o] == 1 &&
            step_between(start[k], old.step_lo[o], old.step_held_top[o], old.x[o], old_held_[o], p)) {
            continue;
        }
        for (Eigen::Index i = start[k]; i < start[k + 1]; ++i) step_at(i, p);
    }
}

void GridTiming::rows_of(std::uint64_t joints, double h, const double* dq0, const double* ddq0, const double* dq1,
                         const double* ddq1, bool reversed) {
    const auto dof = static_cast<int>(v2_.size());
    if (dof > 64 || joints == ~std::uint64_t{0}) return rows(h, dq0, ddq0, dq1, ddq1, reversed);
    gathered_.resize(static_cast<std::size_t>(6 * dof));
    names_.resize(static_cast<std::size_t>(dof));
    double* at = gathered_.data();
    int count = 0;
    // Only the joints named are visited: the estimate names two or three of fourteen.
    for_each_joint(joints & (dof == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << dof) - 1), [&](int j) {
        const double values[6] = {dq0[j], ddq0[j], dq1[j], ddq1[j], v2_[j], acc_[j]};
        for (int q = 0; q < 6; ++q) at[q * dof + count] = values[q];
        names_[static_cast<std::size_t>(count++)] = j;
    });
    stage_.clear();
    stage_.add_interval(h, at, at + dof, at + 2 * dof, at + 3 * dof, at + 4 * dof, at + 5 * dof, count, names_.data(),
                        reversed);
}

std::vector<double> GridTiming::halving_gains(const Passes& p, const std::vector<int>* cut) {
    const Eigen::Index n = g_->size(), dof = v2_.size();
    Eigen::VectorXd dqm(dof), ddqm(dof);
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
    // Two pieces cut side by side from one interval of the grid before lie on one cubic, are as
    // wide, and are held alike: halving either saves about what halving the other does, so the
    // second of each such pair reads the first's gain. A step a tie holds (falling) is read on its
    // own, as a lower start there may reach more than the greedy step does.
    std::vector<char>& reads_before = reads_before_;
    reads_before.assign(cut ? static_cast<std::size_t>(n - 1) : 0, 0);
    if (cut) {
        std::size_t at = 0;
        for (const int m : *cut) {
            for (std::size_t j = at; j + 1 < at + static_cast<std::size_t>(m); j += 2) {
                reads_before[j + 1] = !p.falling[j] && !p.falling[j + 1];
            }
            at += static_cast<std::size_t>(m);
        }
    }
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (cut && reads_before[k]) continue;
        const double h = g_->s[i + 1] - g_->s[i], hm = 0.5 * h;
        interval_ends(i);
        const double *d0 = d0_.data(), *c0 = c0_.data(), *d1 = d1_.data(), *c1 = c1_.data();
        std::uint64_t joints = p.joints(k) | (i > 0 ? p.joints(k - 1) : 0) | (i + 2 < n ? p.joints(k + 1) : 0);
        if (joints == 0 || dof > 64) joints = ~std::uint64_t{0};
        // q' and q'' at the middle from the ends: on the interval's cubic q' is quadratic and q''
        // linear.
        const auto middle = [&](Eigen::Index j) {
            dqm[j] = 0.5 * (d0[j] + d1[j]) - 0.125 * h * (c1[j] - c0[j]);
            ddqm[j] = 0.5 * (c0[j] + c1[j]);
        };
        if (dof > 64) {
            for (Eigen::Index j = 0; j < dof; ++j) middle(j);
        } else {
            for_each_joint(joints & (dof == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << dof) - 1), middle);
        }
        Held left, right;
        rows_of(joints, hm, dqm.data(), ddqm.data(), d1, c1);
        const double k_mid = controllable(hm, p.K[k + 1], &right).x;
        std::swap(right_, stage_);
        rows_of(joints, hm, d0, c0, dqm.data(), ddqm.data());
        // The rise of the bound at the start counts only where the timing rides on it.
        const bool bound_counts = mu[k] > 0.0;
        const double k_start = bound_counts ? controllable(hm, k_mid, &left).x : p.K[k];
        const double x_mid = forward(hm, p.x[k], k_mid, bound_counts ? &left : nullptr).x;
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
            // The reversed stage has no row without u: searched up to K_{i+1}, where the reach is
            // cut off anyway, it needs no x_cap (its x reaching [0, x_i] at the start is an
            // interval from 0, so the largest below the cap is the smaller of the two).
            rows_of(joints, h, d0, c0, d1, c1, true);
            reach = std::min(p.K[k + 1], stage_.max_x(p.K[k + 1], 2.0 * h, p.x[k], nullptr).x);
        }
        const double tau = std::max({0.0, x_end - p.x[k + 1], reach - p.x[k + 1]});
        const double sigma = std::max(0.0, k_start - p.K[k]);
        double gain = interval_time(h, p.x[k], p.x[k + 1]) - interval_time(hm, p.x[k], x_mid) -
                      interval_time(hm, x_mid, x_end);
        if (!std::isfinite(gain)) gain = 0.0;
        gain += lambda[k + 1] * tau + mu[k] * sigma;
        gains[k] = std::isfinite(gain) ? std::max(gain, 0.0) : 0.0;
    }
    for (std::size_t k = 0; k < reads_before.size(); ++k) {
        if (reads_before[k]) gains[k] = gains[k - 1];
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
    return merged_grid(path, velocity, acceleration, initial_grid, stop_points(path, velocity, acceleration, ladder_room));
}

bool timing_on_grid(const SplineInterpolator& path, const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration,
                    const Eigen::VectorXd& grid, Eigen::VectorXd& path_velocities) {
    GridTiming timing(velocity, acceleration);
    const GridPath g{&path, grid, {}};
    timing.set_grid(&g);
    Passes p;
    timing.solve(p);
    if (!std::isfinite(p.duration)) return false;
    path_velocities.resize(grid.size());
    for (Eigen::Index i = 0; i < grid.size(); ++i) path_velocities[i] = std::sqrt(p.x[static_cast<std::size_t>(i)]);
    return true;
}

bool fastest_timing(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                    const Eigen::VectorXd& acceleration, const Eigen::VectorXd& initial_grid, Eigen::VectorXd& grid,
                    Eigen::VectorXd& path_velocities) {
    GridTiming timing(velocity, acceleration);
    GridPath g{&path, first_round_grid(path, velocity, acceleration, initial_grid), {}};
    const Eigen::Index budget = point_budget(path.knot_count() - 1) + initial_grid.size();
    // The passes on the grid, and on the grid before the last refinement with how it was cut
    // (none: solved afresh).
    Passes p, before;
    std::vector<int> cut;
    double x_cap_before = 0.0;
    bool last = false;
    int rests = 0;
    // What the last refinement expected: the loss before it and the loss it should leave.
    double loss_before = 0.0, loss_expected = 0.0, duration_before = 0.0;
    bool refined = false;
    for (int round = 0;; ++round) {
        timing.set_grid(&g, cut.empty() ? nullptr : &cut);
        if (cut.empty()) {
            timing.solve(p);
        } else {
            timing.resolve(cut, x_cap_before, before, p);
        }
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
            g.s = subdivide(g.s, pieces);
            cut.clear();
            refined = false;
            continue;
        }
        if (last) break;
        const double tolerance = kRelativeTolerance * p.duration;
        // The loss left as the refinement just made reads it (none: no reading).
        double left = -1.0;
        if (refined && round < kMaxRounds) {
            // The refinement just made was to save loss_before - loss_expected; it saved what the
            // durations show. Where the estimate is off by a factor, it is off by that factor in
            // what remains too, so the loss left is loss_expected scaled by saved / expected.
            const double borne_out = (duration_before - p.duration) / (loss_before - loss_expected);
            if (borne_out >= 1.0 / kBorneOut && borne_out <= kBorneOut) left = loss_expected * borne_out;
            if (left >= 0.0 && left <= tolerance) break;
        }
        std::vector<double> loss = timing.halving_gains(p, cut.empty() ? nullptr : &cut);
        double gain = 0.0;
        for (double e : loss) gain += e;
        // The estimate says the grid is fine enough, unless the refinement just made, borne out,
        // says it still loses more: of two readings of the loss the larger holds (the estimate
        // reads low where halving one of many stages held alike gains little). An estimate that
        // no refinement has borne out may read low by as much again (planner paths whose first
        // grid it called fine lost up to 0.46 % against 0.3 % read), so alone it must read within
        // the share a refinement aims at.
        const double fine = left >= 0.0 ? tolerance : kRefinementTarget * tolerance;
        if ((2.0 * gain <= fine && !(left > tolerance)) || round == kMaxRounds) break;
        for (double& e : loss) e *= 2.0;  // first order: the loss is twice what halving saves
        std::vector<int> pieces = pieces_for(loss, kRefinementTarget * tolerance, budget - g.size(), last);
        if (pieces.empty()) break;
        loss_before = 0.0, loss_expected = 0.0;
        for (std::size_t i = 0; i < loss.size(); ++i) loss_before += loss[i], loss_expected += loss[i] / pieces[i];
        duration_before = p.duration;
        refined = loss_before > loss_expected;
        std::swap(before, p);
        x_cap_before = timing.x_cap_read();
        g.s = subdivide(g.s, pieces);
        cut = std::move(pieces);
    }
    grid = g.s;
    path_velocities.resize(grid.size());
    for (Eigen::Index i = 0; i < grid.size(); ++i) path_velocities[i] = std::sqrt(p.x[static_cast<std::size_t>(i)]);
    return true;
}

}  // namespace tarvelkin::toppra::detail
