// The generator's update cycle: sampling one control cycle ahead, Finished at the end,
// reuse of the trajectory while the input stays the same, and rejected input.
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otg_test_support.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"

namespace tarvelkin::otg {
namespace {

using testing::JointCase;

// Exercises update() as a small state machine. The first call, or one whose input or output record
// has changed, calculates a trajectory, sets new_calculation and gives the state at 0.01. Later
// calls with the same input, or with the state handed back by pass_to_input, move the sample on by
// one cycle until the result is Finished. Rejected input and failed calculations return an error
// and leave new_position as it was. The tests share only this constant input, whose second joint
// starts in motion.
const std::vector<JointCase> kTwoJoints = {{1.0, 2.0, 10.0, 0.0, 0.0, 0.0, 1.0},
                                           {0.5, 1.0, 20.0, 1.0, 0.2, -0.3, -0.5}};

TEST(TrajectoryGeneratorUpdate, FirstCycleFromRestStaysWithinTheJerkBounds) {
    // The smoother's limits: 180 deg/s, 600 deg/s^2 and 6000 deg/s^3, halved.
    const double deg = std::numbers::pi / 180.0;
    const JointCase joint{180.0 * deg / 2.0, 600.0 * deg / 2.0, 6000.0 * deg / 2.0, 0.3, 0.0, 0.0, 1.3};
    const InputParameter input = testing::make_input({joint});
    OutputParameter output(1);
    TrajectoryGenerator generator(1, 0.01);
    ASSERT_EQ(generator.update(input, output), Result::Working);
    // At 3000 deg/s^3 the acceleration limit of 300 deg/s^2 is reached after 0.1 s, or ten cycles,
    // so the state at 0.01 s follows from constant jerk alone: acceleration j*t = 30 deg/s^2,
    // velocity j*t^2/2 = 0.15 deg/s, distance j*t^3/6 = 0.0005 deg.
    const double jerk = joint.jerk_limit;
    // The first phase is at full jerk and lasts longer than one cycle.
    EXPECT_NEAR(output.new_velocity[0], jerk * 0.01 * 0.01 / 2.0, 1e-15);
    EXPECT_NEAR(output.new_position[0] - 0.3, jerk * 0.01 * 0.01 * 0.01 / 6.0, 1e-15);
    EXPECT_NEAR(output.new_acceleration[0], jerk * 0.01, 1e-13);
    EXPECT_DOUBLE_EQ(output.time, 0.01);
    EXPECT_TRUE(output.new_calculation);
}

TEST(TrajectoryGeneratorUpdate, MotionShorterThanOneCycleFinishesAtTheTarget) {
    // So short a move reaches neither the velocity nor the acceleration limit, and its duration is
    // the cube root of 32 * distance / jerk: 32 * 1e-7 / 1000 gives about 1.5 ms, well inside the
    // 10 ms cycle.
    const InputParameter input = testing::make_input({{1.0, 10.0, 1000.0, 0.0, 0.0, 0.0, 1e-7}});
    OutputParameter output(1);
    TrajectoryGenerator generator(1, 0.01);
    ASSERT_EQ(generator.update(input, output), Result::Finished);
    EXPECT_LT(output.trajectory.duration(), 0.01);
    EXPECT_EQ(output.new_position[0], 1e-7);
    EXPECT_EQ(output.new_velocity[0], 0.0);
    EXPECT_EQ(output.new_acceleration[0], 0.0);
}

// Driving the generator cycle by cycle follows the first trajectory, without recalculating,
// and ends exactly at the target when the cycle reaches the duration.
TEST(TrajectoryGeneratorUpdate, CyclesFollowOneTrajectoryUntilFinished) {
    InputParameter input = testing::make_input(kTwoJoints);
    OutputParameter output(2);
    TrajectoryGenerator generator(2, 0.01);
    ASSERT_EQ(generator.update(input, output), Result::Working);
    const Trajectory first = output.trajectory;
    const double duration = first.duration();
    // The sample time has to reach the duration, so 1.234 s takes 124 cycles. Subtracting 1e-9
    // keeps a whole number of cycles that rounding pushed slightly up, such as 120.00000000000001,
    // from becoming 121.
    const int cycles = static_cast<int>(std::ceil(duration / 0.01 - 1e-9));
    Eigen::VectorXd p(2), v(2), a(2);
    Result result = Result::Working;
    int cycle = 1;
    // cycle counts the updates made so far, so output holds the state at 0.01 * cycle. The cap
    // ends the loop if Finished never comes, and the check of the result then fails.
    while (result == Result::Working && cycle < 10000) {
        first.at_time(0.01 * cycle, p, v, a);
        EXPECT_LT((output.new_position - p).cwiseAbs().maxCoeff(), 1e-12) << "cycle " << cycle;
        EXPECT_LT((output.new_velocity - v).cwiseAbs().maxCoeff(), 1e-12) << "cycle " << cycle;
        // The current state now differs from the one the trajectory was calculated from; update
        // has to recognise it as its own last output and carry on rather than start over.
        output.pass_to_input(input);
        EXPECT_EQ(input.current_position, output.new_position);
        EXPECT_EQ(input.current_acceleration, output.new_acceleration);
        result = generator.update(input, output);
        EXPECT_FALSE(output.new_calculation) << "cycle " << cycle;
        ++cycle;
    }
    EXPECT_EQ(result, Result::Finished);
    EXPECT_EQ(cycle, cycles);
    EXPECT_EQ(output.new_position, input.target_position);
    // A precision of 0.0 makes isZero accept exact zeros only; its default would let small
    // residues through.
    EXPECT_TRUE(output.new_velocity.isZero(0.0));
    EXPECT_TRUE(output.new_acceleration.isZero(0.0));
    // Once finished it stays finished.
    output.pass_to_input(input);
    EXPECT_EQ(generator.update(input, output), Result::Finished);
}

// One generator runs through all the steps, and each later call changes at most one thing from the
// call before, so their order matters. A time of 0.01 marks a fresh trajectory, 0.02 a continued
// one.
TEST(TrajectoryGeneratorUpdate, RecalculatesWhenTheInputOrTheOutputRecordChanges) {
    InputParameter input = testing::make_input(kTwoJoints);
    OutputParameter output(2);
    TrajectoryGenerator generator(2, 0.01);
    ASSERT_EQ(generator.update(input, output), Result::Working);
    EXPECT_TRUE(output.new_calculation);
    // The same input again continues in time.
    ASSERT_EQ(generator.update(input, output), Result::Working);
    EXPECT_FALSE(output.new_calculation);
    EXPECT_DOUBLE_EQ(output.time, 0.02);
    // A new target starts over.
    input.target_position[1] = 0.0;
    ASSERT_EQ(generator.update(input, output), Result::Working);
    EXPECT_TRUE(output.new_calculation);
    EXPECT_DOUBLE_EQ(output.time, 0.01);
    // So do new limits and a new current state that is not the one passed on.
    input.max_jerk[0] = 11.0;
    ASSERT_EQ(generator.update(input, output), Result::Working);
    EXPECT_TRUE(output.new_calculation);
    // Neither the start at 0.0 nor the state last output, so it cannot be taken for a
    // continuation.
    input.current_position[0] = 0.1;
    ASSERT_EQ(generator.update(input, output), Result::Working);
    EXPECT_TRUE(output.new_calculation);
    // And another output record, whose trajectory this generator has not written.
    OutputParameter other(2);
    ASSERT_EQ(generator.update(input, other), Result::Working);
    EXPECT_TRUE(other.new_calculation);
    EXPECT_DOUBLE_EQ(other.time, 0.01);
    EXPECT_NEAR(other.trajectory.duration(), output.trajectory.duration(), 1e-15);
}

// spoil breaks one thing in an otherwise valid input, so a rejection can be put down to that field
// alone.
struct InvalidCase {
    std::string name;
    std::function<void(InputParameter&)> spoil;
};

TEST(TrajectoryGeneratorUpdate, RejectsInvalidInputAndLeavesTheOutputAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<InvalidCase> cases = {
        {"nan position", [&](InputParameter& in) { in.current_position[1] = nan; }},
        {"infinite velocity", [&](InputParameter& in) { in.current_velocity[0] = inf; }},
        {"nan acceleration", [&](InputParameter& in) { in.current_acceleration[0] = nan; }},
        {"nan target", [&](InputParameter& in) { in.target_position[0] = nan; }},
        {"infinite velocity limit", [&](InputParameter& in) { in.max_velocity[0] = inf; }},
        {"zero velocity limit", [&](InputParameter& in) { in.max_velocity[1] = 0.0; }},
        {"negative acceleration limit", [&](InputParameter& in) { in.max_acceleration[0] = -1.0; }},
        {"zero jerk limit", [&](InputParameter& in) { in.max_jerk[1] = 0.0; }},
        {"nan jerk limit", [&](InputParameter& in) { in.max_jerk[0] = nan; }},
        {"target velocity", [&](InputParameter& in) { in.target_velocity[0] = 0.1; }},
        {"target acceleration", [&](InputParameter& in) { in.target_acceleration[1] = -0.1; }},
        {"short position", [&](InputParameter& in) { in.current_position.resize(1); }},
        {"long target", [&](InputParameter& in) { in.target_position.resize(3); }},
        {"short limits", [&](InputParameter& in) { in.max_jerk.resize(1); }},
    };
    for (const InvalidCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputParameter input = testing::make_input(kTwoJoints);
        OutputParameter output(2);
        // Values that do not occur in the input, so an overwritten new_position shows.
        output.new_position << 7.0, 8.0;
        c.spoil(input);
        TrajectoryGenerator generator(2, 0.01);
        EXPECT_EQ(generator.update(input, output), Result::ErrorInvalidInput);
        EXPECT_EQ(output.new_position, Eigen::Vector2d(7.0, 8.0));
        EXPECT_EQ(output.trajectory.duration(), 0.0);
    }
    const InputParameter input = testing::make_input(kTwoJoints);
    OutputParameter wrong_size(3);
    EXPECT_EQ(TrajectoryGenerator(2, 0.01).update(input, wrong_size), Result::ErrorInvalidInput);
    // A bad cycle time is reported by update, not by the constructor. NaN is tried as well because
    // its comparisons are false, so a test for cycle <= 0 alone would let it through.
    for (const double cycle : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN()}) {
        OutputParameter output(2);
        EXPECT_EQ(TrajectoryGenerator(2, cycle).update(input, output), Result::ErrorInvalidInput) << cycle;
    }
}

// Finite limits whose motion overflows report a failed calculation, never NaN.
TEST(TrajectoryGeneratorUpdate, OverflowingMotionIsACalculationError) {
    // The values are finite and the limits positive, so the input itself is valid, but the
    // distance of 2e300 divided by a jerk of 1e-300 is beyond the range of double. Either
    // calculation error is accepted, so the test does not fix which stage meets the overflow.
    const InputParameter input = testing::make_input({{1e-300, 1e-300, 1e-300, -1e300, 0.0, 0.0, 1e300}});
    OutputParameter output(1);
    output.new_position << 5.0;
    TrajectoryGenerator generator(1, 0.01);
    const Result result = generator.update(input, output);
    EXPECT_TRUE(result == Result::ErrorExecutionTimeCalculation || result == Result::ErrorSynchronizationCalculation)
        << static_cast<int>(result);
    EXPECT_EQ(output.new_position[0], 5.0);
}

TEST(TrajectoryGeneratorUpdate, TrajectorySamplingChecksVectorSizes) {
    const InputParameter input = testing::make_input(kTwoJoints);
    OutputParameter output(2);
    TrajectoryGenerator generator(2, 0.01);
    ASSERT_EQ(generator.update(input, output), Result::Working);
    Eigen::VectorXd p(2), v(2), a(1);
    // Only the third vector has the wrong length here; the next check asks for joint 2, one past
    // the last index.
    EXPECT_THROW(output.trajectory.at_time(0.1, p, v, a), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(output.trajectory.profile(2), tarvelkin::InvalidArgumentError);
    // Outside [0, duration] the trajectory holds its start and its target.
    Eigen::VectorXd a2(2);
    output.trajectory.at_time(-1.0, p, v, a2);
    EXPECT_EQ(p, input.current_position);
    output.trajectory.at_time(output.trajectory.duration() + 1.0, p, v, a2);
    EXPECT_EQ(p, input.target_position);
    EXPECT_TRUE(v.isZero(0.0));
}

}  // namespace
}  // namespace tarvelkin::otg
