// Speed of the jerk-limited trajectory generator: one fresh calculation (never the reused
// trajectory) plus one sample, for 14 joints from random states inside the limits.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarvelkin/otg/trajectory_generator.hpp"

namespace {

using tarvelkin::otg::InputParameter;
using tarvelkin::otg::OutputParameter;
using tarvelkin::otg::TrajectoryGenerator;

constexpr std::size_t kJoints = 14;

// The two-arm limits of the jerk-limited smoother (safety factor 2).
InputParameter arm_limits() {
    InputParameter input(kJoints);
    const double deg = std::numbers::pi / 180.0;
    for (std::size_t i = 0; i < kJoints; ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        input.max_velocity[k] = ((i % 7) < 2 ? 180.0 : 220.0) * deg / 2.0;
        input.max_acceleration[k] = 600.0 * deg / 2.0;
        input.max_jerk[k] = 6000.0 * deg / 2.0;
    }
    return input;
}

// Random starts moving within the limits (able to stay there) and random targets.
std::vector<InputParameter> random_inputs(std::size_t count, bool at_rest) {
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    std::vector<InputParameter> inputs;
    for (std::size_t c = 0; c < count; ++c) {
        InputParameter input = arm_limits();
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(kJoints); ++k) {
            const double vmax = input.max_velocity[k];
            const double amax = input.max_acceleration[k];
            const double jmax = input.max_jerk[k];
            input.current_position[k] = 2.0 * symmetric(rng);
            input.target_position[k] = 2.0 * symmetric(rng);
            if (at_rest) continue;
            double v, a;
            do {
                v = vmax * symmetric(rng);
                a = amax * symmetric(rng);
            } while (std::abs(v + a * std::abs(a) / (2.0 * jmax)) > vmax);
            input.current_velocity[k] = v;
            input.current_acceleration[k] = a;
        }
        inputs.push_back(input);
    }
    return inputs;
}

void run(benchmark::State& state, bool at_rest) {
    const std::vector<InputParameter> inputs = random_inputs(1024, at_rest);
    TrajectoryGenerator generator(kJoints, 0.01);
    OutputParameter output(kJoints);
    std::size_t i = 0;
    for (auto _ : state) {
        // Consecutive inputs differ, so every update calculates afresh.
        const auto result = generator.update(inputs[i], output);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(output.new_position.data());
        i = (i + 1) % inputs.size();
    }
}

void BM_Update14JointsFromMovingState(benchmark::State& state) { run(state, false); }
void BM_Update14JointsFromRest(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_Update14JointsFromMovingState);
BENCHMARK(BM_Update14JointsFromRest);
