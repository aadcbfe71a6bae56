// Speed of the jerk-limited trajectory generator: one fresh calculation (never the reused
// trajectory) plus one sample, for 14 joints from random states inside the limits, from
// decelerating states and from states beyond the limits.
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

// Every joint decelerating, fast enough that releasing the acceleration would carry it past
// zero velocity, towards targets near where it stops: the durations such joints can take have
// gaps, so the common duration of the synchronised joints is hard to find.
std::vector<InputParameter> decelerating_inputs(std::size_t count) {
    std::mt19937_64 rng(4343);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<InputParameter> inputs;
    for (std::size_t c = 0; c < count; ++c) {
        InputParameter input = arm_limits();
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(kJoints); ++k) {
            const double vmax = input.max_velocity[k];
            const double amax = input.max_acceleration[k];
            const double jmax = input.max_jerk[k];
            const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
            double v, a;
            do {
                v = sign * vmax * unit(rng);
                a = -sign * amax * unit(rng);
            } while (std::abs(v + a * std::abs(a) / (2.0 * jmax)) > vmax);
            input.current_position[k] = 0.0;
            input.current_velocity[k] = v;
            input.current_acceleration[k] = a;
            // Within about the distance the joint covers in a few tenths of a second.
            input.target_position[k] = v * 0.3 * (2.0 * unit(rng) - 0.5);
        }
        inputs.push_back(input);
    }
    return inputs;
}

// Velocities up to twice their limit and accelerations up to their limit, either way.
std::vector<InputParameter> beyond_limit_inputs(std::size_t count) {
    std::mt19937_64 rng(4444);
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    std::vector<InputParameter> inputs;
    for (std::size_t c = 0; c < count; ++c) {
        InputParameter input = arm_limits();
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(kJoints); ++k) {
            const double vmax = input.max_velocity[k];
            const double sign = symmetric(rng) < 0.0 ? -1.0 : 1.0;
            input.current_position[k] = 2.0 * symmetric(rng);
            input.current_velocity[k] = sign * vmax * (1.05 + 0.95 * std::abs(symmetric(rng)));
            input.current_acceleration[k] = input.max_acceleration[k] * symmetric(rng);
            input.target_position[k] = 2.0 * symmetric(rng);
        }
        inputs.push_back(input);
    }
    return inputs;
}

void run_inputs(benchmark::State& state, const std::vector<InputParameter>& inputs) {
    TrajectoryGenerator generator(kJoints, 0.01);
    OutputParameter output(kJoints);
    std::size_t i = 0;
    for (auto _ : state) {
        // Consecutive inputs differ, so every update calculates afresh.
        const auto result = generator.update(inputs[i], output);
        if (result != tarvelkin::otg::Result::Working && result != tarvelkin::otg::Result::Finished) {
            state.SkipWithError("no trajectory");
            break;
        }
        benchmark::DoNotOptimize(output.new_position.data());
        i = (i + 1) % inputs.size();
    }
}

void BM_Update14JointsFromMovingState(benchmark::State& state) { run(state, false); }
void BM_Update14JointsFromRest(benchmark::State& state) { run(state, true); }
void BM_Update14JointsDecelerating(benchmark::State& state) { run_inputs(state, decelerating_inputs(1024)); }
void BM_Update14JointsBeyondTheLimits(benchmark::State& state) { run_inputs(state, beyond_limit_inputs(1024)); }

}  // namespace

BENCHMARK(BM_Update14JointsFromMovingState);
BENCHMARK(BM_Update14JointsFromRest);
BENCHMARK(BM_Update14JointsDecelerating);
BENCHMARK(BM_Update14JointsBeyondTheLimits);
