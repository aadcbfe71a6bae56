// Speed of the trajectory processors on quilo-1's 14 arm joints, for a planner-like path: dense
// waypoints (about 0.03 rad apart) through a few random configurations.
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/motion_collision.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

// The static is set up once, on the first call, and each later call only returns the reference.
// Every caller here calls it before its timed loop, so loading the robot is not measured, and the
// call inside the loop of BM_GaussianMotionCheck costs next to nothing.
const RobotPtr& arms() {
    static const RobotPtr robot = [] {
        ensure_started();
        logging::log().set_level(spdlog::level::warn);  // the Gaussian smoother logs every call
        return setup_robot(Quilo1MotionManagerConfig()).robot;
    }();
    return robot;
}

// Four corners joined by straight segments of 40 steps give 3 * 40 + 1 = 121 rows. The fixed seed
// gives each benchmark the same path. Corners are drawn from 30% to 70% of each joint's range, so
// the path, which only interpolates between them, stays off the limits; those must be finite, with
// one position per velocity index.
Eigen::MatrixXd planner_like_path(const RobotWrapper& robot) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(0.3, 0.7);
    const int corners = 4, steps = 40;
    Eigen::MatrixXd corner(corners, robot.nv());
    for (int r = 0; r < corners; ++r)
        for (int c = 0; c < robot.nv(); ++c)
            corner(r, c) = robot.model.lowerPositionLimit[c] +
                           unit(rng) * (robot.model.upperPositionLimit[c] - robot.model.lowerPositionLimit[c]);
    Eigen::MatrixXd path((corners - 1) * steps + 1, robot.nv());
    for (int r = 0; r + 1 < corners; ++r)
        for (int k = 0; k < steps; ++k)
            path.row(r * steps + k) = corner.row(r) + (corner.row(r + 1) - corner.row(r)) * (double(k) / steps);
    // The loops stop one step short of each segment's end, which the next segment writes as its
    // first row. The last corner has no next segment: the loops end at row 119 and this fills row
    // 120.
    path.bottomRows(1) = corner.bottomRows(1);
    return path;
}

// Processor is named by the caller and Config deduced from the pointer. The processor is built
// once, so an iteration times process_trajectory alone. The waypoints counter is the input's row
// count, not the result's.
template <typename Processor, typename Config>
void run(benchmark::State& state, std::shared_ptr<Config> config) {
    const Eigen::MatrixXd path = planner_like_path(*arms());
    Processor processor(arms(), config);
    for (auto _ : state) {
        TimedTrajectory result = processor.process_trajectory(path);
        benchmark::DoNotOptimize(result.positions.data());
    }
    state.counters["waypoints"] = static_cast<double>(path.rows());
}

void BM_ToppraTimeOptimal(benchmark::State& state) {
    auto config = std::make_shared<ToppraTrajectoryConfig>();
    config->verbose = false;
    run<TOPPRATrajectoryGenerator>(state, config);
}

// Differs from the time-optimal case only in the duration set on the config.
void BM_ToppraFixedDuration(benchmark::State& state) {
    auto config = std::make_shared<ToppraTrajectoryConfig>();
    config->verbose = false;
    config->duration = 10.0;
    run<TOPPRATrajectoryGenerator>(state, config);
}

void BM_RuckigSmoothing(benchmark::State& state) {
    run<RuckigTrajectorySmoothing>(state, std::make_shared<RuckigTrajectorySmoothingConfig>());
}

void BM_GaussianSmoothing(benchmark::State& state) {
    run<GaussianTrajectorySmoothing>(state, std::make_shared<GaussianTrajectorySmoothingConfig>());
}

// The share of the Gaussian smoothing spent showing its result free of self-collision: the rows
// of the smoothed path (the path with its rest rows) and the steps between them.
void BM_GaussianMotionCheck(benchmark::State& state) {
    const Eigen::MatrixXd path = planner_like_path(*arms());
    // Filtered before the loop, so that only the collision check is timed.
    const Eigen::MatrixXd rows = numeric::gaussian_filter1d(path, 25.0, 0);
    for (auto _ : state) benchmark::DoNotOptimize(first_motion_collision(*arms(), rows));
    state.counters["rows"] = static_cast<double>(rows.rows());
}

BENCHMARK(BM_ToppraTimeOptimal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToppraFixedDuration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuckigSmoothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GaussianSmoothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GaussianMotionCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
