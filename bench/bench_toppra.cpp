// Time-optimal path parametrisation of 14-joint paths of 10, 100 and 1,000 waypoints, smooth
// and random walks (one seed, and 10-waypoint walks over several seeds), of paths held by the
// points a call may take (one joint at uneven knots, one joint far tighter than the others), of
// recorded quilo-1 plans (interpolation planner and RRT-Connect, tests/fixtures/toppra) and of the
// paths that used to fail or explode: twin joints equal up to rounding, a parabola through a stop,
// a 14-joint cusp. Counters: gridpoints of the result, and per waypoint interval; on the recorded
// plans also a call's time over that of one solve on its first grid (RRT-Connect plans, whose
// first grid is refined once, in a few stretches) and on its final grid (interpolation plans), and
// the cost of building that first grid on the RRT-Connect plans.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarvelkin/toppra/algorithm.hpp"
#include "tarvelkin/toppra/grid_timing.hpp"

namespace {

using namespace tarvelkin::toppra;

// A smooth random path with a fixed spacing between consecutive waypoints (as a planner's
// output has), so a path of more waypoints is proportionally longer.
Eigen::MatrixXd random_smooth_path(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amp(-0.4, 0.4), freq(0.03, 0.15), phase(0, 6.283);
    Eigen::MatrixXd w(n, 14);
    for (Eigen::Index j = 0; j < 14; ++j) {
        double a[3], f[3], p[3];
        for (int m = 0; m < 3; ++m) a[m] = amp(rng), f[m] = freq(rng), p[m] = phase(rng);
        for (Eigen::Index i = 0; i < n; ++i) {
            w(i, j) = 0;
            for (int m = 0; m < 3; ++m) w(i, j) += a[m] * std::sin(f[m] * static_cast<double>(i) + p[m]);
        }
    }
    return w;
}

// A random walk: every waypoint a small random step (up to `largest` per joint) from the last,
// so the path bends sharply at every waypoint (as a sampling-based planner's raw output does).
Eigen::MatrixXd random_walk_path(Eigen::Index n, unsigned seed, double largest = 0.05) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(-largest, largest);
    Eigen::MatrixXd w(n, 14);
    w.row(0).setZero();
    for (Eigen::Index i = 1; i < n; ++i) {
        for (Eigen::Index j = 0; j < 14; ++j) w(i, j) = w(i - 1, j) + step(rng);
    }
    return w;
}

ConstraintList quilo_like_limits() {
    Eigen::VectorXd v(14);
    v << 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0, 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0;
    return {JointVelocityConstraint(v), JointAccelerationConstraint(Eigen::VectorXd::Constant(14, 10.472))};
}

void time_path(benchmark::State& state, const ConstraintList& limits, const Eigen::VectorXd& ss,
               const Eigen::MatrixXd& waypoints) {
    double duration = 0;
    Eigen::Index grid = 0, initial_grid = 0;
    for (auto _ : state) {
        const TOPPRA algorithm(limits, SplineInterpolator(ss, waypoints));
        const auto traj = algorithm.compute_trajectory();
        if (!traj) {
            state.SkipWithError("no trajectory");
            break;
        }
        duration = traj->duration();
        grid = traj->gridpoints().size();
        initial_grid = algorithm.gridpoints().size();
        benchmark::DoNotOptimize(traj->path_velocities().data());
    }
    state.counters["initial_gridpoints"] = static_cast<double>(initial_grid);
    state.counters["gridpoints"] = static_cast<double>(grid);
    state.counters["per_interval"] = static_cast<double>(grid) / static_cast<double>(waypoints.rows() - 1);
    state.counters["duration_s"] = duration;
}

void time_optimal(benchmark::State& state, const Eigen::MatrixXd& waypoints) {
    time_path(state, quilo_like_limits(), Eigen::VectorXd::LinSpaced(waypoints.rows(), 0.0, 1.0), waypoints);
}

void BM_ToppraTimeOptimal(benchmark::State& state) { time_optimal(state, random_smooth_path(state.range(0), 1)); }
void BM_ToppraRandomWalk(benchmark::State& state) { time_optimal(state, random_walk_path(state.range(0), 1)); }
BENCHMARK(BM_ToppraRandomWalk)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
// Wider steps bend the path more sharply: its grid is ~1.5 times as fine as the walk's above.
void BM_ToppraRandomWalkWideSteps(benchmark::State& state) {
    time_optimal(state, random_walk_path(state.range(0), 1, 0.13));
}
BENCHMARK(BM_ToppraRandomWalkWideSteps)->Arg(1000)->Unit(benchmark::kMillisecond);
// The walk above is one seed, and walks of the same length differ in what their timing needs
// (measured over 100 seeds of 10 waypoints: 0.83-1.22 times seed 1's time a call): here one call
// per iteration, the seeds taken in turn, so the time is their mean.
void BM_ToppraRandomWalkSeeds(benchmark::State& state) {
    constexpr unsigned kSeeds = 32;
    const Eigen::Index n = state.range(0);
    std::vector<Eigen::MatrixXd> walks;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) walks.push_back(random_walk_path(n, seed));
    const ConstraintList limits = quilo_like_limits();
    const Eigen::VectorXd ss = Eigen::VectorXd::LinSpaced(n, 0.0, 1.0);
    std::size_t next = 0;
    double gridpoints = 0;
    for (auto _ : state) {
        const TOPPRA algorithm(limits, SplineInterpolator(ss, walks[next]));
        const auto traj = algorithm.compute_trajectory();
        if (!traj) {
            state.SkipWithError("no trajectory");
            break;
        }
        gridpoints += static_cast<double>(traj->gridpoints().size());
        benchmark::DoNotOptimize(traj->path_velocities().data());
        next = (next + 1) % walks.size();
    }
    state.counters["gridpoints"] = benchmark::Counter(gridpoints, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ToppraRandomWalkSeeds)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToppraTimeOptimal)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The whole job of the trajectory processor: parametrise, then sample at 100 Hz.
void BM_ToppraTimeOptimalSampled100Hz(benchmark::State& state) {
    const Eigen::Index n = state.range(0);
    const Eigen::MatrixXd waypoints = random_smooth_path(n, 1);
    const ConstraintList limits = quilo_like_limits();
    const Eigen::VectorXd ss = Eigen::VectorXd::LinSpaced(n, 0.0, 1.0);
    Eigen::MatrixXd q, qd, qdd;
    for (auto _ : state) {
        const TOPPRA algorithm(limits, SplineInterpolator(ss, waypoints));
        const auto traj = algorithm.compute_trajectory();
        if (!traj) {
            state.SkipWithError("no trajectory");
            break;
        }
        const auto samples = static_cast<Eigen::Index>(traj->duration() * 100.0);
        traj->eval(Eigen::VectorXd::LinSpaced(samples, 0.0, traj->duration()), q, qd, qdd);
        benchmark::DoNotOptimize(q.data());
    }
}
BENCHMARK(BM_ToppraTimeOptimalSampled100Hz)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Knots 0.2 + U[0, 1) apart from a seeded mt19937 (the same gaps with any library).
Eigen::VectorXd uneven_knots(Eigen::Index n, std::mt19937& rng) {
    Eigen::VectorXd knots(n);
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) knots[i] = s, s += 0.2 + static_cast<double>(rng() >> 8) / 16777216.0;
    return knots;
}

// One joint along t = 0 .. 1 at uneven knots: the spline swings between them and the joint nearly
// stops again and again, so the call ends on the grid read from the joint's closed form, held by
// the points a call may take.
void BM_ToppraOneJointUnevenKnots(benchmark::State& state) {
    const Eigen::Index n = state.range(0);
    std::mt19937 rng(8);
    const Eigen::MatrixXd t = Eigen::VectorXd::LinSpaced(n, 0.0, 1.0);
    time_path(state, {JointVelocityConstraint(Eigen::VectorXd::Constant(1, 2.0)),
                      JointAccelerationConstraint(Eigen::VectorXd::Constant(1, 5.0))},
              uneven_knots(n, rng), t);
}
BENCHMARK(BM_ToppraOneJointUnevenKnots)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// The smooth path of 14 joints at uneven knots with one joint's limits 100 (velocity) and 1,000
// (acceleration) times tighter than the others': it paces almost everywhere, and the call ends
// on the grid read from the joints' envelope.
void BM_ToppraOneTightJoint(benchmark::State& state) {
    const Eigen::Index n = state.range(0);
    std::mt19937 rng(4);
    Eigen::VectorXd v(14), a(14);
    v << 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0, 2.0, 2.0, 2.5, 2.5, 3.0, 3.0, 3.0;
    a.setConstant(10.472);
    v[3] *= 1e-2, a[3] *= 1e-3;
    const Eigen::VectorXd knots = uneven_knots(n, rng);
    time_path(state, {JointVelocityConstraint(v), JointAccelerationConstraint(a)}, knots,
              random_smooth_path(n, 4));
}
BENCHMARK(BM_ToppraOneTightJoint)->Arg(200)->Unit(benchmark::kMillisecond);

// A recorded plan: its waypoints and limits, from the fixtures the parametriser's tests use.
struct Plan {
    std::string name;
    Eigen::MatrixXd waypoints;
    Eigen::VectorXd velocity, acceleration;
};

Eigen::VectorXd read_numbers(std::istringstream& line, Eigen::Index count) {
    Eigen::VectorXd v(count);
    for (Eigen::Index i = 0; i < count; ++i) line >> v[i];
    return v;
}

std::vector<Plan> read_plans(const std::string& file) {
    std::ifstream in(std::string(TARVELKIN_REPO_ROOT) + "/tests/fixtures/toppra/" + file);
    std::vector<Plan> plans;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::istringstream line(lines[k]);
        std::string key;
        line >> key;
        if (key == "case") {
            plans.emplace_back();
            line >> plans.back().name;
        } else if (key == "velocity_limits") {
            plans.back().velocity = read_numbers(line, 14);
        } else if (key == "acceleration_limits") {
            plans.back().acceleration = read_numbers(line, 14);
        } else if (key == "waypoints") {
            Eigen::Index rows = 0, cols = 0;
            line >> rows >> cols;
            plans.back().waypoints.resize(rows, cols);
            for (Eigen::Index r = 0; r < rows; ++r) {
                std::istringstream row(lines[++k]);
                plans.back().waypoints.row(r) = read_numbers(row, cols).transpose();
            }
        }
    }
    return plans;
}

// Every recorded plan of a file in turn, one call per iteration: the time is their mean; the
// counters the median and largest result gridpoints per waypoint interval.
void time_plans(benchmark::State& state, const std::vector<Plan>& plans) {
    if (plans.empty()) {
        state.SkipWithError("no recorded plans");
        return;
    }
    std::vector<double> per_interval(plans.size(), 0.0);
    std::size_t next = 0;
    for (auto _ : state) {
        const Plan& plan = plans[next];
        const TOPPRA algorithm({JointVelocityConstraint(plan.velocity), JointAccelerationConstraint(plan.acceleration)},
                               SplineInterpolator(Eigen::VectorXd::LinSpaced(plan.waypoints.rows(), 0.0, 1.0),
                                                  plan.waypoints));
        const auto traj = algorithm.compute_trajectory();
        if (!traj) {
            state.SkipWithError("no trajectory");
            break;
        }
        per_interval[next] = static_cast<double>(traj->gridpoints().size()) / static_cast<double>(plan.waypoints.rows() - 1);
        next = (next + 1) % plans.size();
    }
    std::sort(per_interval.begin(), per_interval.end());
    state.counters["per_interval_median"] = per_interval[per_interval.size() / 2];
    state.counters["per_interval_max"] = per_interval.back();
}

void BM_ToppraRecordedInterpolationPlans(benchmark::State& state) {
    time_plans(state, read_plans("quilo1_interpolation.txt"));
}
BENCHMARK(BM_ToppraRecordedInterpolationPlans)->Unit(benchmark::kMillisecond);
void BM_ToppraRecordedRrtConnectPlans(benchmark::State& state) { time_plans(state, read_plans("quilo1_rrtconnect.txt")); }
BENCHMARK(BM_ToppraRecordedRrtConnectPlans)->Unit(benchmark::kMillisecond);

// The grid a call's first round solves (its proposed gridpoints with the stop points read from the
// path merged in), built for every recorded RRT-Connect plan in turn: the time is the mean per
// plan, to be read against one solve on that grid (a share of each call, made before any solve).
void BM_ToppraRecordedRrtConnectFirstRoundGrid(benchmark::State& state) {
    const std::vector<Plan> plans = read_plans("quilo1_rrtconnect.txt");
    if (plans.empty()) {
        state.SkipWithError("no recorded plans");
        return;
    }
    std::vector<SplineInterpolator> paths;
    std::vector<Eigen::VectorXd> proposed;
    for (const Plan& plan : plans) {
        paths.emplace_back(Eigen::VectorXd::LinSpaced(plan.waypoints.rows(), 0.0, 1.0), plan.waypoints);
        proposed.push_back(
            TOPPRA({JointVelocityConstraint(plan.velocity), JointAccelerationConstraint(plan.acceleration)}, paths.back())
                .gridpoints());
    }
    std::size_t next = 0;
    double points = 0;
    for (auto _ : state) {
        const Eigen::VectorXd grid =
            detail::first_round_grid(paths[next], plans[next].velocity, plans[next].acceleration, proposed[next]);
        points += static_cast<double>(grid.size());
        benchmark::DoNotOptimize(grid.data());
        next = (next + 1) % plans.size();
    }
    state.counters["gridpoints"] = benchmark::Counter(points, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ToppraRecordedRrtConnectFirstRoundGrid)->Unit(benchmark::kMicrosecond);

// One call against one solve on a single grid, the two timed in turn on the same plan so that a
// loaded machine slows both alike: `final_grid` false, the grid the call's first round solves (its
// proposed gridpoints with the stop points merged in); true, the grid it ends on. Counters: the
// median and largest ratio of a call's time to that solve's over the plans, and the median points
// per waypoint interval of both grids.
void time_call_against_solve(benchmark::State& state, const std::vector<Plan>& plans, bool final_grid,
                             const char* ratio_name) {
    if (plans.empty()) {
        state.SkipWithError("no recorded plans");
        return;
    }
    struct Prepared {
        Eigen::VectorXd ss, velocity, acceleration, grid;
        double call = 0, solve = 0;
    };
    std::vector<Prepared> prepared;
    std::vector<double> proposed_per_interval, final_per_interval;
    for (const Plan& plan : plans) {
        Prepared p{Eigen::VectorXd::LinSpaced(plan.waypoints.rows(), 0.0, 1.0), plan.velocity, plan.acceleration, {}};
        const SplineInterpolator path(p.ss, plan.waypoints);
        const TOPPRA algorithm({JointVelocityConstraint(p.velocity), JointAccelerationConstraint(p.acceleration)}, path);
        const auto traj = algorithm.compute_trajectory();
        if (!traj) {
            state.SkipWithError("no trajectory");
            return;
        }
        const Eigen::VectorXd first = detail::first_round_grid(path, p.velocity, p.acceleration, algorithm.gridpoints());
        p.grid = final_grid ? traj->gridpoints() : first;
        const double intervals = static_cast<double>(plan.waypoints.rows() - 1);
        proposed_per_interval.push_back(static_cast<double>(first.size()) / intervals);
        final_per_interval.push_back(static_cast<double>(traj->gridpoints().size()) / intervals);
        prepared.push_back(std::move(p));
    }
    using Clock = std::chrono::steady_clock;
    std::size_t next = 0;
    Eigen::VectorXd sd;
    for (auto _ : state) {
        Prepared& p = prepared[next];
        const Plan& plan = plans[next];
        const auto t0 = Clock::now();
        {
            const TOPPRA algorithm({JointVelocityConstraint(p.velocity), JointAccelerationConstraint(p.acceleration)},
                                   SplineInterpolator(p.ss, plan.waypoints));
            const auto traj = algorithm.compute_trajectory();
            benchmark::DoNotOptimize(traj->path_velocities().data());
        }
        const auto t1 = Clock::now();
        {
            const SplineInterpolator path(p.ss, plan.waypoints);
            detail::timing_on_grid(path, p.velocity, p.acceleration, p.grid, sd);
            benchmark::DoNotOptimize(sd.data());
        }
        const auto t2 = Clock::now();
        p.call += std::chrono::duration<double>(t1 - t0).count();
        p.solve += std::chrono::duration<double>(t2 - t1).count();
        next = (next + 1) % plans.size();
    }
    std::vector<double> ratios;
    for (const Prepared& p : prepared)
        if (p.solve > 0) ratios.push_back(p.call / p.solve);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters[ratio_name] = median(ratios);
    state.counters[std::string(ratio_name) + "_max"] = ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end());
    state.counters["proposed_per_interval"] = median(proposed_per_interval);
    state.counters["final_per_interval"] = median(final_per_interval);
}

void BM_ToppraRecordedRrtConnectCallOverProposedGridSolve(benchmark::State& state) {
    time_call_against_solve(state, read_plans("quilo1_rrtconnect.txt"), false, "call_over_proposed_grid_solve");
}
BENCHMARK(BM_ToppraRecordedRrtConnectCallOverProposedGridSolve)->Unit(benchmark::kMillisecond);
void BM_ToppraRecordedInterpolationCallOverFinalGridSolve(benchmark::State& state) {
    time_call_against_solve(state, read_plans("quilo1_interpolation.txt"), true, "call_over_final_grid_solve");
}
BENCHMARK(BM_ToppraRecordedInterpolationCallOverFinalGridSolve)->Unit(benchmark::kMillisecond);

ConstraintList arm_limits(Eigen::Index dof) {
    return {JointVelocityConstraint(Eigen::VectorXd::Constant(dof, 3.84)),
            JointAccelerationConstraint(Eigen::VectorXd::Constant(dof, 10.472))};
}

// Two joints equal up to rounding: j0 = 0.3 sin(3k/4), j1 = j0 - 1e-13, k = 0..4 (optimum ~0.652 s).
void BM_ToppraTwinJoints(benchmark::State& state) {
    Eigen::MatrixXd w(5, 2);
    for (int k = 0; k < 5; ++k) w(k, 0) = 0.3 * std::sin(3.0 * k / 4.0), w(k, 1) = w(k, 0) - 1e-13;
    time_path(state, arm_limits(2), Eigen::VectorXd::LinSpaced(5, 0.0, 1.0), w);
}
BENCHMARK(BM_ToppraTwinJoints)->Unit(benchmark::kMillisecond);

// One joint q = (s - 1/2)^2 at 11 waypoints: the joint stops and turns back at s = 1/2.
void BM_ToppraParabolaThroughAStop(benchmark::State& state) {
    Eigen::MatrixXd w(11, 1);
    for (int k = 0; k < 11; ++k) w(k, 0) = std::pow(k / 10.0 - 0.5, 2);
    time_path(state, arm_limits(1), Eigen::VectorXd::LinSpaced(11, 0.0, 1.0), w);
}
BENCHMARK(BM_ToppraParabolaThroughAStop)->Unit(benchmark::kMillisecond);

// Fourteen joints that all stop and turn back at s = 1/2 (a waypoint of 21).
void BM_ToppraFourteenJointCusp(benchmark::State& state) {
    Eigen::MatrixXd w(21, 14);
    for (int k = 0; k < 21; ++k) {
        const double t = k / 20.0 - 0.5;
        for (int j = 0; j < 14; ++j) w(k, j) = 0.1 * j + (j % 2 ? -1 : 1) * (0.5 + 0.1 * j) * t * t;
    }
    time_path(state, arm_limits(14), Eigen::VectorXd::LinSpaced(21, 0.0, 1.0), w);
}
BENCHMARK(BM_ToppraFourteenJointCusp)->Unit(benchmark::kMillisecond);

}  // namespace
