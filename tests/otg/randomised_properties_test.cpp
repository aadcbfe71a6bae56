// Seeded randomised properties of the trajectory generator: limits, arrival, synchronisation
// and consistent replanning. TARVELKIN_OTG_CASES raises the number of cases for longer runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otg_test_support.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"

namespace tarvelkin::otg {
namespace {

using testing::JointCase;

// Draws random joint sets from a seeded engine, runs a generator on each and hands the trajectory
// to check_trajectory. The last test also samples the trajectory at a random time, replans from
// that state with a second generator and compares the arrival times. All draws of a test come from
// one engine in sequence, so an added or reordered draw can change every later case. A failing
// case prints its joints as initialisers, and each loop stops once ten failures are counted.
int case_count() {
    if (const char* text = std::getenv("TARVELKIN_OTG_CASES")) {
        // atoi gives 0 for text that does not start with a number, so such text falls back to the
        // default, as zero and negative counts do.
        const int value = std::atoi(text);
        if (value > 0) return value;
    }
    return 3000;
}

// Draws the exponent uniformly, so every decade is equally likely: between 1e-3 and 1e3, a value
// below 1e-2 comes up one time in six. Both bounds must be positive.
double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::pow(10.0, std::uniform_real_distribution<double>(std::log10(lo), std::log10(hi))(rng));
}

// The low and high pairs bound logarithmic draws and must be positive; position is the half-width
// of a uniform range about zero, so 3.0 covers -3 to 3.
struct Ranges {
    double velocity_low, velocity_high;
    double acceleration_low, acceleration_high;
    double jerk_low, jerk_high;
    double position;
};

// Robot-like joints, and limits over six or seven orders of magnitude with positions in tens.
constexpr Ranges kJointRanges{0.05, 5.0, 0.2, 30.0, 1.0, 500.0, 3.0};
constexpr Ranges kWideRanges{1e-3, 1e3, 1e-3, 1e3, 1e-3, 1e4, 30.0};

// Starts at rest, moving inside the limits, or beyond them; targets far, near, or where the
// joint already is.
JointCase random_joint(std::mt19937_64& rng, const Ranges& ranges) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    JointCase joint{};
    joint.velocity_limit = log_uniform(rng, ranges.velocity_low, ranges.velocity_high);
    joint.acceleration_limit = log_uniform(rng, ranges.acceleration_low, ranges.acceleration_high);
    joint.jerk_limit = log_uniform(rng, ranges.jerk_low, ranges.jerk_high);
    joint.position = ranges.position * symmetric(rng);
    const double kind = unit(rng);
    if (kind < 0.25) {
        joint.velocity = joint.acceleration = 0.0;
    } else if (kind < 0.8) {
        // Both draws already respect their own limits; what is rejected is a state whose velocity
        // would pass its limit while the acceleration ramps down. With limits 1, 2 and 1, v = 0.5
        // and a = 1.5 lead to 0.5 + 2.25 / 2 = 1.625. States near zero pass, so a redraw
        // eventually succeeds.
        do {
            joint.velocity = joint.velocity_limit * symmetric(rng);
            joint.acceleration = joint.acceleration_limit * symmetric(rng);
        } while (!testing::settled(joint.velocity, joint.acceleration, joint.velocity_limit, joint.acceleration_limit,
                                   joint.jerk_limit, 0.0));
    } else {
        joint.velocity = 2.0 * joint.velocity_limit * symmetric(rng);
        joint.acceleration = 2.0 * joint.acceleration_limit * symmetric(rng);
    }
    const double target_kind = unit(rng);
    if (target_kind < 0.1) {
        joint.target = joint.position;
    } else if (target_kind < 0.35) {
        // At most the distance covered in 0.05 s at the velocity limit: 0.1 for a limit of 2.
        joint.target = joint.position + 0.05 * symmetric(rng) * joint.velocity_limit;
    } else {
        joint.target = ranges.position * symmetric(rng);
    }
    return joint;
}

std::vector<JointCase> random_case(std::mt19937_64& rng, const Ranges& ranges = kJointRanges) {
    const int dofs = std::uniform_int_distribution<int>(1, 14)(rng);
    std::vector<JointCase> joints;
    for (int i = 0; i < dofs; ++i) joints.push_back(random_joint(rng, ranges));
    return joints;
}

// Finished counts as success because a motion shorter than one cycle is already over at the first
// update.
bool succeeded(Result result) { return result == Result::Working || result == Result::Finished; }

std::string label(const char* what, int c) {
    std::string text(what);
    text += std::to_string(c);
    return text;
}

void check_random_cases(std::uint64_t seed, const Ranges& ranges, int cases) {
    std::mt19937_64 rng(seed);
    int failures = 0;
    for (int c = 0; c < cases && failures < 10; ++c) {
        const auto joints = random_case(rng, ranges);
        const InputParameter input = testing::make_input(joints);
        OutputParameter output(joints.size());
        TrajectoryGenerator generator(joints.size(), 0.01);
        const Result result = generator.update(input, output);
        int failed = 0;
        if (!succeeded(result)) {
            ADD_FAILURE() << "case " << c << ": result " << static_cast<int>(result);
            failed = 1;
        } else {
            failed = testing::check_trajectory(input, output.trajectory, {}, label("case ", c));
        }
        if (failed > 0) ADD_FAILURE() << "joints of case " << c << ":\n" << testing::describe(joints);
        failures += failed;
    }
    EXPECT_EQ(failures, 0);
}

TEST(TrajectoryGeneratorProperties, LimitsArrivalAndSynchronisation) {
    check_random_cases(20240611, kJointRanges, case_count());
}

TEST(TrajectoryGeneratorProperties, LimitsArrivalAndSynchronisationOverWideRanges) {
    // Integer division turns a requested count of 1 or 2 into 0, and the test would then pass
    // without trying a case.
    check_random_cases(5150, kWideRanges, std::max(1, case_count() / 3));
}

// A sampled state fed back in as a new start reaches the same target at the same time, by a
// trajectory that again keeps every property.
TEST(TrajectoryGeneratorProperties, ReplanningFromSampledStatesKeepsTheArrivalTime) {
    std::mt19937_64 rng(77001);
    const int cases = case_count();
    int failures = 0;
    for (int c = 0; c < cases && failures < 10; ++c) {
        const auto joints = random_case(rng);
        const std::size_t n = joints.size();
        const InputParameter input = testing::make_input(joints);
        OutputParameter output(n);
        TrajectoryGenerator generator(n, 0.01);
        if (generator.update(input, output) != Result::Working) continue;
        const double duration = output.trajectory.duration();
        const double t = std::uniform_real_distribution<double>(0.0, duration)(rng);
        InputParameter again = input;
        output.trajectory.at_time(t, again.current_position, again.current_velocity, again.current_acceleration);
        OutputParameter replanned(n);
        TrajectoryGenerator other(n, 0.01);
        const Result result = other.update(again, replanned);
        int failed = 0;
        // A state still braking back into the limits may finish sooner by mixing the two ways
        // of braking; it never finishes later.
        bool braking = false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<Eigen::Index>(i);
            // One unsettled joint is enough. The margin is zero, so a velocity that rounding left
            // just above its limit also counts as braking; that only lifts the check against
            // arriving early, and arriving late still fails.
            braking = braking || !testing::settled(again.current_velocity[k], again.current_acceleration[k],
                                                   joints[i].velocity_limit, joints[i].acceleration_limit,
                                                   joints[i].jerk_limit, 0.0);
        }
        // Zero when the new motion takes exactly the time that was left: sampled at 0.5 of 2.0, a
        // new duration of 1.5 gives 0.5 + 1.5 - 2.0. The tolerance is absolute up to one second
        // and relative beyond, 2e-6 for a duration of 20.
        const double arrival_change = t + replanned.trajectory.duration() - duration;
        const double allowed = 1e-7 * std::max(1.0, duration);
        if (!succeeded(result) || arrival_change > allowed || (!braking && arrival_change < -allowed)) {
            ADD_FAILURE() << "case " << c << ": replanned at " << t << " of " << duration << " arrives at "
                          << t + replanned.trajectory.duration() << " (result " << static_cast<int>(result) << ")";
            failed = 1;
        } else {
            failed = testing::check_trajectory(again, replanned.trajectory, {}, label("replanned case ", c));
        }
        if (failed > 0) ADD_FAILURE() << "joints of case " << c << ", replanned at " << t << ":\n" << testing::describe(joints);
        failures += failed;
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tarvelkin::otg
