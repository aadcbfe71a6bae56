// Durations of the trajectory generator against closed-form values, synchronisation of joints
// to the slowest one, and joints whose durations have gaps.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "otg_test_support.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"

namespace tarvelkin::otg {
namespace {

using testing::JointCase;

double planned_duration(const std::vector<JointCase>& joints, Trajectory* trajectory = nullptr) {
    const InputParameter input = testing::make_input(joints);
    OutputParameter output(joints.size());
    TrajectoryGenerator generator(joints.size(), 0.001);
    const Result result = generator.update(input, output);
    EXPECT_TRUE(result == Result::Working || result == Result::Finished) << static_cast<int>(result);
    EXPECT_EQ(testing::check_trajectory(input, output.trajectory, {}, "analytic case"), 0);
    if (trajectory != nullptr) *trajectory = output.trajectory;
    return output.trajectory.duration();
}

struct AnalyticCase {
    std::string name;
    JointCase joint;
    double duration;
};

// Rest to rest over d: with the velocity limit reached, d/v + v/a + a/j; with only the
// acceleration limit reached, 2 (vp/a + a/j) where vp^2/a + vp a/j = d; with neither,
// (32 d / j)^(1/3); with the velocity limit but not the acceleration limit, d/v + 2 sqrt(v/j).
// From (v0, 0) to the point where a straight stop ends: 2 sqrt(v0/j).
std::vector<AnalyticCase> analytic_cases() {
    const double vp = -0.2 + std::sqrt(0.04 + 2.0);  // v = 10, a = 2, j = 10, d = 1
    const double stop = 0.5 * 0.5 * 2.0 * std::sqrt(0.5);
    return {
        {"velocity_acceleration_and_jerk_limits", {1.0, 2.0, 10.0, 0.0, 0.0, 0.0, 5.0}, 5.0 + 0.5 + 0.2},
        {"same_backwards", {1.0, 2.0, 10.0, 2.0, 0.0, 0.0, -3.0}, 5.0 + 0.5 + 0.2},
        {"acceleration_limited", {10.0, 2.0, 10.0, 0.0, 0.0, 0.0, 1.0}, 2.0 * (vp / 2.0 + 0.2)},
        {"jerk_limited_triangle", {10.0, 10.0, 1.0, 0.0, 0.0, 0.0, 0.5}, std::cbrt(32.0 * 0.5)},
        {"velocity_limited_without_acceleration_plateau",
         {1.0, 10.0, 2.0, 0.0, 0.0, 0.0, 10.0},
         10.0 + 2.0 * std::sqrt(0.5)},
        {"straight_stop", {1.0, 10.0, 1.0, 0.0, 0.5, 0.0, stop}, 2.0 * std::sqrt(0.5)},
        {"already_there", {1.0, 1.0, 1.0, 0.7, 0.0, 0.0, 0.7}, 0.0},
    };
}

TEST(TrajectoryGeneratorDurations, MatchClosedFormValues) {
    for (const AnalyticCase& c : analytic_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(planned_duration({c.joint}), c.duration, 1e-12);
    }
}

// Beyond-limit starts brake first: an acceleration above its limit takes (a0 - a)/j to come
// back, after which, at rest-equivalent conditions, the rest follows.
TEST(TrajectoryGeneratorDurations, StartsBeyondTheLimitsBrakeBackIntoThem) {
    Trajectory trajectory;
    // Acceleration at twice the limit, moving towards a far target.
    const double with_high_acceleration = planned_duration({{1.0, 1.0, 10.0, 0.0, 0.0, 2.0, 10.0}}, &trajectory);
    EXPECT_GT(with_high_acceleration, 0.1);
    double p, v, a, j;
    trajectory.profile(0).state_at(0.05, p, v, a, j);
    EXPECT_DOUBLE_EQ(j, -10.0);
    EXPECT_NEAR(a, 1.5, 1e-12);
    // Velocity at 1.5 times the limit away from the target: it must come back below the limit,
    // stop and return, so it passes beyond its start position.
    planned_duration({{1.0, 2.0, 10.0, 0.0, -1.5, 0.0, 1.0}}, &trajectory);
    double lowest = 0.0;
    for (int s = 0; s <= 1000; ++s) {
        trajectory.profile(0).state_at(trajectory.duration() * s / 1000.0, p, v, a, j);
        lowest = std::min(lowest, p);
    }
    EXPECT_LT(lowest, -0.5);
}

// Moving fast towards a target too close to stop at: brake past it and come back.
TEST(TrajectoryGeneratorDurations, OvershootsWhenTheTargetIsTooCloseToStop) {
    Trajectory trajectory;
    const double duration = planned_duration({{1.0, 2.0, 10.0, 0.0, 1.0, 0.0, 0.1}}, &trajectory);
    // The straight stop from v = 1 takes v/a + a/j = 0.7 s over 0.35 m; the reversal does not
    // release the braking at zero velocity: 0.2 s of jerk -10, then a = -2 down to v = 0.
    EXPECT_GT(duration, 0.7);
    const double turning_point = (0.2 - 10.0 * 0.008 / 6.0) + (0.8 * 0.4 - 0.5 * 2.0 * 0.4 * 0.4);
    double p, v, a, j;
    double highest = 0.0;
    for (int s = 0; s <= 2000; ++s) {
        trajectory.profile(0).state_at(duration * s / 2000.0, p, v, a, j);
        highest = std::max(highest, p);
    }
    EXPECT_NEAR(highest, turning_point, 1e-5);
}

TEST(TrajectoryGeneratorDurations, JointsAreSynchronisedToTheSlowest) {
    Trajectory trajectory;
    const double duration = planned_duration({{1.0, 2.0, 10.0, 0.0, 0.0, 0.0, 5.0},
                                              {1.0, 2.0, 10.0, 0.0, 0.0, 0.0, 0.3},
                                              {3.0, 5.0, 50.0, 1.0, 0.5, -1.0, -1.0},
                                              {1.0, 2.0, 10.0, 0.0, 0.0, 0.0, 0.0}},
                                             &trajectory);
    EXPECT_NEAR(duration, 5.7, 1e-12);
    // Each joint still moves just before the end, at rest there only at the common duration.
    for (std::size_t i = 0; i + 1 < trajectory.degrees_of_freedom(); ++i) {
        double p, v, a, j;
        trajectory.profile(i).state_at(duration - 0.01, p, v, a, j);
        EXPECT_GT(std::abs(v), 1e-9) << "joint " << i;
    }
}

// A joint braking at its acceleration limit towards the point where it stops, with a jerk limit
// so high that the final release of the acceleration (a/j = 1e-10 s) is shorter than the
// tolerance on durations (1e-12 of about 1000 s): a motion that first releases the acceleration
// and then takes it up again lasts longer by one such phase, within that tolerance. The profile
// must still be the fastest stop itself and end at the trajectory's duration, released and at
// rest, rather than have its last phase cut off there.
TEST(TrajectoryGeneratorDurations, AReleaseShorterThanTheTimeToleranceIsNotCutOff) {
    const double A = 1e-3, J = 1e7, v0 = -0.999;
    // Holding a = A until the release, then jerk -J for A/J: |v0|/A + A/(2J) in all.
    const double release = A / J;
    const double hold = -v0 / A - 0.5 * release;
    const double v1 = v0 + A * hold;
    const double target = v0 * hold + 0.5 * A * hold * hold + v1 * release + 0.5 * A * release * release -
                          J * release * release * release / 6.0;
    const JointCase braking{1.0, A, J, 0.0, v0, A, target};
    Trajectory trajectory;
    const double duration = planned_duration({braking}, &trajectory);
    EXPECT_NEAR(duration, hold + release, 1e-12 * duration);
    EXPECT_NEAR(trajectory.profile(0).duration(), duration, 0.01 * release);
    double p, v, a, j;
    trajectory.profile(0).state_at(duration - 0.5 * release, p, v, a, j);
    EXPECT_NEAR(a, 0.5 * A, 0.05 * A);
    EXPECT_EQ(j, -J);
    Eigen::VectorXd position(1), velocity(1), acceleration(1);
    trajectory.at_time(std::nextafter(duration, 0.0), position, velocity, acceleration);
    EXPECT_NEAR(acceleration[0], 0.0, 0.05 * A);
}

// A joint moving away from its target that stops a little short of it can arrive quickly (a
// short reversal) or slowly (creeping), but no motion of its kind ends in between: with a
// second joint whose own duration falls in that gap, the joint makes the longest reversal and
// rests at its target until the common duration, which stays the other joint's own. The
// reference values come from an independent bisection of the motion equations.
TEST(TrajectoryGeneratorDurations, AJointWithAGapInItsDurationsRestsAtItsTarget) {
    const JointCase blocked{2.0, 4.0, 1.0, 0.0, -0.5, 0.0, -0.45};
    const double quick_low = 1.6002319729873915;   // shortest reversal
    const double quick_high = 1.6182240583063663;  // longest reversal
    const double slow = 1.9676456929539636;        // shortest creeping motion
    EXPECT_NEAR(planned_duration({blocked}), quick_low, 1e-9);
    struct Expectation {
        double other_duration;
        double arrival;  // of the blocked joint
    };
    for (const Expectation& e : std::vector<Expectation>{{1.5, quick_low},
                                                         {0.5 * (quick_low + quick_high), 0.5 * (quick_low + quick_high)},
                                                         {1.7, quick_high},
                                                         {1.9, quick_high},
                                                         {slow, slow},
                                                         {2.1, 2.1}}) {
        SCOPED_TRACE(e.other_duration);
        // Rest to rest with only the jerk limit reached lasts (32 d / j)^(1/3).
        const double d = std::pow(e.other_duration, 3.0) / 32.0;
        const JointCase other{10.0, 10.0, 1.0, 0.0, 0.0, 0.0, d};
        EXPECT_NEAR(planned_duration({other}), e.other_duration, 1e-12);
        const double common = std::max(e.other_duration, quick_low);
        Trajectory trajectory;
        EXPECT_NEAR(planned_duration({blocked, other}, &trajectory), common, 1e-9);
        EXPECT_NEAR(planned_duration({other, blocked}), common, 1e-9);
        // At the target and at rest from its arrival on, moving just before it.
        double p, v, a, j;
        trajectory.profile(0).state_at(e.arrival, p, v, a, j);
        EXPECT_NEAR(p, blocked.target, 1e-9);
        EXPECT_NEAR(v, 0.0, 1e-9);
        EXPECT_NEAR(a, 0.0, 1e-9);
        trajectory.profile(0).state_at(e.arrival - 0.01, p, v, a, j);
        EXPECT_GT(std::abs(v), 1e-7);
        if (e.arrival < common) {
            trajectory.profile(0).state_at(0.5 * (e.arrival + common), p, v, a, j);
            EXPECT_EQ(v, 0.0);
            EXPECT_NEAR(p, blocked.target, 1e-9);
        }
    }
}

}  // namespace
}  // namespace tarvelkin::otg
