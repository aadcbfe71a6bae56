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

// `count` inputs with the arm limits, each joint's state and target set by `joint` (random
// engine, input, joint index).
template <class Joint>
std::vector<InputParameter> make_inputs(std::size_t count, unsigned seed, Joint joint) {
    std::mt19937_64 rng(seed);
    std::vector<InputParameter> inputs;
    for (std::size_t c = 0; c < count; ++c) {
        InputParameter input = arm_limits();
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(kJoints); ++k) joint(rng, input, k);
        inputs.push_back(input);
    }
    return inputs;
}

// Random starts moving within the limits (able to stay there) and random targets.
std::vector<InputParameter> random_inputs(std::size_t count, bool at_rest) {
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    return make_inputs(count, 4242, [&](std::mt19937_64& rng, InputParameter& input, Eigen::Index k) {
        input.current_position[k] = 2.0 * symmetric(rng);
        input.target_position[k] = 2.0 * symmetric(rng);
        if (at_rest) return;
        double v, a;
        do {
            v = input.max_velocity[k] * symmetric(rng);
            a = input.max_acceleration[k] * symmetric(rng);
        } while (std::abs(v + a * std::abs(a) / (2.0 * input.max_jerk[k])) > input.max_velocity[k]);
        input.current_velocity[k] = v;
        input.current_acceleration[k] = a;
    });
}

// Every joint decelerating towards targets near where it stops, some of them fast enough that
// releasing the acceleration would carry them past zero velocity: the durations such joints
// can take have gaps, which the synchronised joints must get round.
std::vector<InputParameter> decelerating_inputs(std::size_t count) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    return make_inputs(count, 4343, [&](std::mt19937_64& rng, InputParameter& input, Eigen::Index k) {
        const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
        double v, a;
        do {
            v = sign * input.max_velocity[k] * unit(rng);
            a = -sign * input.max_acceleration[k] * unit(rng);
        } while (std::abs(v + a * std::abs(a) / (2.0 * input.max_jerk[k])) > input.max_velocity[k]);
        input.current_position[k] = 0.0;
        input.current_velocity[k] = v;
        input.current_acceleration[k] = a;
        // Within about the distance the joint covers in a few tenths of a second.
        input.target_position[k] = v * 0.3 * (2.0 * unit(rng) - 0.5);
    });
}

// Velocities up to twice their limit and accelerations up to their limit, either way.
std::vector<InputParameter> beyond_limit_inputs(std::size_t count) {
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    return make_inputs(count, 4444, [&](std::mt19937_64& rng, InputParameter& input, Eigen::Index k) {
        const double sign = symmetric(rng) < 0.0 ? -1.0 : 1.0;
        input.current_position[k] = 2.0 * symmetric(rng);
        input.current_velocity[k] = sign * input.max_velocity[k] * (1.05 + 0.95 * std::abs(symmetric(rng)));
        input.current_acceleration[k] = input.max_acceleration[k] * symmetric(rng);
        input.target_position[k] = 2.0 * symmetric(rng);
    });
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

void run(benchmark::State& state, bool at_rest) { run_inputs(state, random_inputs(1024, at_rest)); }

void BM_Update14JointsFromMovingState(benchmark::State& state) { run(state, false); }
void BM_Update14JointsFromRest(benchmark::State& state) { run(state, true); }
void BM_Update14JointsDecelerating(benchmark::State& state) { run_inputs(state, decelerating_inputs(1024)); }
void BM_Update14JointsBeyondTheLimits(benchmark::State& state) { run_inputs(state, beyond_limit_inputs(1024)); }

}  // namespace

BENCHMARK(BM_Update14JointsFromMovingState);
BENCHMARK(BM_Update14JointsFromRest);
BENCHMARK(BM_Update14JointsDecelerating);
BENCHMARK(BM_Update14JointsBeyondTheLimits);
