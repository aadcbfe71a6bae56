// Time-optimality of the one-joint plan, judged by a reference that shares nothing with the
// generator: the shortest duration for which a piecewise-constant jerk on a fine time grid can
// take the joint to its target at rest within the limits (a feasibility problem, linear in the
// jerks, decided by the QP solver), found by bisection on the duration.
#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "otg_test_support.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"
#include "tarvelkin/qp/qp.hpp"

namespace tarvelkin::otg {
namespace {

using testing::JointCase;

constexpr int kGridSteps = 100;

// Whether some jerk, constant on each of kGridSteps equal steps of [0, T], keeps |j| <= jmax and
// |a| <= amax, |v| <= vmax at every step's end and ends at the target with v = a = 0.
bool feasible_on_grid(const JointCase& c, double T) {
    const int n = kGridSteps;
    const double dt = T / n;
    Eigen::RowVectorXd ca = Eigen::RowVectorXd::Zero(n), cv = ca, cp = ca;
    double ka = c.acceleration, kv = c.velocity, kp = c.position;
    qp::Problem problem;
    problem.H = Eigen::MatrixXd::Identity(n, n);
    problem.g = Eigen::VectorXd::Zero(n);
    problem.C.resize(4 * n, n);
    problem.d.resize(4 * n);
    auto bound = [&](int row, const Eigen::RowVectorXd& coef, double constant, double limit) {
        const double norm = coef.norm();
        const double scale = norm > 0.0 ? 1.0 / norm : 1.0;
        problem.C.row(row) = coef * scale;
        problem.d[row] = (limit - constant) * scale;
        problem.C.row(row + 1) = -coef * scale;
        problem.d[row + 1] = (limit + constant) * scale;
    };
    for (int k = 0; k < n; ++k) {
        cp += cv * dt + ca * (0.5 * dt * dt);
        cp[k] += dt * dt * dt / 6.0;
        kp += kv * dt + ka * 0.5 * dt * dt;
        cv += ca * dt;
        cv[k] += 0.5 * dt * dt;
        kv += ka * dt;
        ca[k] += dt;
        bound(4 * k, ca, ka, c.acceleration_limit);
        bound(4 * k + 2, cv, kv, c.velocity_limit);
    }
    problem.A_eq.resize(3, n);
    problem.b_eq.resize(3);
    const Eigen::RowVectorXd* rows[3] = {&ca, &cv, &cp};
    const double rhs[3] = {-ka, -kv, c.target - kp};
    for (int r = 0; r < 3; ++r) {
        const double norm = rows[r]->norm();
        problem.A_eq.row(r) = *rows[r] / norm;
        problem.b_eq[r] = rhs[r] / norm;
    }
    problem.lb = Eigen::VectorXd::Constant(n, -c.jerk_limit);
    problem.ub = Eigen::VectorXd::Constant(n, c.jerk_limit);
    try {
        qp::solve(problem);
        return true;
    } catch (const qp::NoSolutionError&) {
        return false;
    }
}

// The shortest duration on the grid, bisected between 0 and `upper` (which must be feasible).
double shortest_on_grid(const JointCase& c, double upper) {
    double lo = 0.0, hi = upper;
    for (int i = 0; i < 5 && !feasible_on_grid(c, hi); ++i) hi *= 1.5;
    for (int i = 0; i < 15; ++i) {
        const double mid = 0.5 * (lo + hi);
        (feasible_on_grid(c, mid) ? hi : lo) = mid;
    }
    return hi;
}

double our_duration(const std::vector<JointCase>& joints, Trajectory* trajectory = nullptr) {
    const InputParameter input = testing::make_input(joints);
    OutputParameter output(joints.size());
    TrajectoryGenerator generator(joints.size(), 0.001);
    const Result result = generator.update(input, output);
    EXPECT_TRUE(result == Result::Working || result == Result::Finished) << static_cast<int>(result);
    EXPECT_EQ(testing::check_trajectory(input, output.trajectory, {}, "optimality case"), 0) << testing::describe(joints);
    if (trajectory != nullptr) *trajectory = output.trajectory;
    return output.trajectory.duration();
}

// Where the fastest brake stops: the acceleration driven against the motion (up to its limit),
// then back to zero just as the velocity reaches zero. For a start whose velocity would not
// reverse if the acceleration were released at once.
double fastest_brake_stop(const JointCase& c) {
    const double s = c.velocity > 0.0 ? 1.0 : -1.0;  // mirror to a positive velocity
    const double v = s * c.velocity, a = s * c.acceleration;
    const double J = c.jerk_limit, A = c.acceleration_limit;
    double t1, t2 = 0.0, t3;
    const double peak2 = J * v + 0.5 * a * a;
    if (peak2 <= A * A) {
        const double peak = std::sqrt(peak2);
        t1 = (peak + a) / J;
        t3 = peak / J;
    } else {
        t1 = (A + a) / J;
        t2 = (v - (A * A - 0.5 * a * a) / J) / A;
        t3 = A / J;
    }
    double p = 0.0, vv = v, aa = a;
    const auto step = [&](double jerk, double t) {
        p += t * (vv + t * (0.5 * aa + t * jerk / 6.0));
        vv += t * (aa + 0.5 * t * jerk);
        aa += t * jerk;
    };
    step(-J, t1);
    step(0.0, t2);
    step(J, t3);
    return c.position + s * p;
}

double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::pow(10.0, std::uniform_real_distribution<double>(std::log10(lo), std::log10(hi))(rng));
}

// Our duration against the grid's shortest: the grid restricts the jerk to steps and checks the
// limits only at step ends, which moves its optimum by far less than the tolerance.
constexpr double kOptimalityTolerance = 3e-3;

void expect_optimal(const JointCase& c) {
    const double ours = our_duration({c});
    const double reference = shortest_on_grid(c, ours * 1.01);
    EXPECT_LE(ours, reference * (1 + kOptimalityTolerance)) << testing::describe({c});
    EXPECT_GE(ours, reference * (1 - kOptimalityTolerance)) << testing::describe({c});
}

// A decelerating joint whose target lies up to half the braking distance beyond where the
// fastest brake stops: easing the brake first, then braking hard, is faster than any motion
// that turns back or runs through zero acceleration on the way.
TEST(TrajectoryGeneratorOptimality, DeceleratingStartsShortOfTheirTarget) {
    // The plain case: v = -0.9, a = 0.1 towards -0.9 takes 1.951 s with |a| <= 0.946.
    const JointCase example{1.0, 1.0, 1.0, 0.0, -0.9, 0.1, -0.9};
    Trajectory trajectory;
    EXPECT_NEAR(our_duration({example}, &trajectory), 1.951, 1e-3);
    for (int s = 0; s <= 400; ++s) {
        double p, v, a, j;
        trajectory.profile(0).state_at(trajectory.duration() * s / 400.0, p, v, a, j);
        ASSERT_LE(v, 1e-12) << "the velocity turns back at " << s;
        ASSERT_LE(std::abs(a), 0.947);
    }
    expect_optimal(example);

    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 24;) {
        JointCase c{log_uniform(rng, 0.3, 3.0), log_uniform(rng, 0.3, 3.0), log_uniform(rng, 0.3, 3.0), 0.0, 0.0, 0.0, 0.0};
        c.position = 2.0 * unit(rng) - 1.0;
        const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
        c.velocity = sign * c.velocity_limit * (0.05 + 0.95 * unit(rng));
        c.acceleration = -sign * c.acceleration_limit * unit(rng);
        if (!testing::settled(c.velocity, c.acceleration, c.velocity_limit, c.acceleration_limit, c.jerk_limit, 0.0)) {
            continue;
        }
        if ((c.velocity + c.acceleration * std::abs(c.acceleration) / (2 * c.jerk_limit)) * sign <= 0.0) continue;
        const double stop = fastest_brake_stop(c);
        c.target = stop + (stop - c.position) * 0.5 * unit(rng);
        expect_optimal(c);
        ++trial;
    }
}

// Any start inside the limits, targets near and far on either side.
TEST(TrajectoryGeneratorOptimality, RandomStartsInsideTheLimits) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> symmetric(-1.0, 1.0);
    for (int trial = 0; trial < 24;) {
        JointCase c{log_uniform(rng, 0.3, 3.0), log_uniform(rng, 0.3, 3.0), log_uniform(rng, 0.3, 3.0), 0.0, 0.0, 0.0, 0.0};
        c.velocity = c.velocity_limit * symmetric(rng);
        c.acceleration = c.acceleration_limit * symmetric(rng);
        if (!testing::settled(c.velocity, c.acceleration, c.velocity_limit, c.acceleration_limit, c.jerk_limit, 0.0)) {
            continue;
        }
        c.target = symmetric(rng) * std::pow(10.0, symmetric(rng));
        expect_optimal(c);
        ++trial;
    }
}

// With more joints, the one that sets the common duration takes its own shortest time.
TEST(TrajectoryGeneratorOptimality, TheSlowestJointSetsTheCommonDuration) {
    const std::vector<JointCase> starts = {
        {1.0, 1.0, 1.0, 0.0, -0.9, 0.1, -0.9},
        {2.0, 1.5, 0.8, 0.3, 1.2, -0.5, 0.0},
    };
    for (JointCase slowest : starts) {
        slowest.target = fastest_brake_stop(slowest) + 0.3 * (fastest_brake_stop(slowest) - slowest.position);
        std::vector<JointCase> joints = {slowest};
        for (int i = 0; i < 6; ++i) joints.push_back({2.0, 2.0, 5.0, 0.1 * i, 0.0, 0.0, 0.1 * i + 0.05});
        const double alone = shortest_on_grid(slowest, our_duration({slowest}) * 1.01);
        EXPECT_NEAR(our_duration(joints), alone, kOptimalityTolerance * alone) << testing::describe(joints);
    }
}

// A decelerating joint with gaps in the durations it can take, next to a slower joint whose
// own duration falls into a gap: the common duration is the slower joint's own, the first
// joint's motion keeping every limit (it arrives and rests at its target if need be).
TEST(TrajectoryGeneratorOptimality, ADeceleratingJointTakesTheSlowerJointsDuration) {
    const JointCase slower{1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.2};
    const JointCase decelerating{1.0, 1.0, 1.0, 0.0, 0.4, -1.0, 0.02};
    // Rest to rest over 0.2 with only the jerk limit reached: (32 d / j)^(1/3).
    const double own = std::cbrt(32.0 * 0.2);
    EXPECT_NEAR(our_duration({slower}), own, 1e-12);
    EXPECT_NEAR(own, 1.856636, 1e-6);
    EXPECT_NEAR(our_duration({slower, decelerating}), own, 1e-9 * own);
    EXPECT_NEAR(our_duration({decelerating, slower}), own, 1e-9 * own);
    // The grid reference agrees that the decelerating joint can take that long.
    EXPECT_TRUE(feasible_on_grid(decelerating, own * (1 + kOptimalityTolerance)));
}

// Seeded synchronised cases of 2, 7 and 14 joints: a joint braking so hard that its velocity
// would turn back, with a target short of where it would (its durations have gaps), one joint
// from rest whose closed-form time, (32 d / j)^(1/3) with only its jerk limit reached, is drawn
// between the braking joint's shortest time and 1.2 times that, and quicker joints from rest.
// The common duration must be that closed-form time, and the grid reference must agree that
// the braking joint can take it.
TEST(TrajectoryGeneratorOptimality, SynchronisedJointsTakeTheSlowestJointsShortestTime) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto decelerating_joint = [&] {
        for (;;) {
            // The unit case v = 0.4, a = -1 towards 0.02 (velocity, acceleration and jerk
            // limits 1, whose durations have a gap) perturbed, in the units of random limits.
            const double A = log_uniform(rng, 0.3, 3.0), J = log_uniform(rng, 0.3, 3.0);
            const double speed = A * A / J, distance = A * A * A / (J * J);
            const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
            JointCase c{speed * (1.0 + 0.5 * unit(rng)), A, J, 0.0, 0.0, 0.0, 0.0};
            c.acceleration = -sign * A;
            c.velocity = sign * speed * (0.39 + 0.02 * unit(rng));
            if (!testing::settled(c.velocity, c.acceleration, c.velocity_limit, A, J, 0.0)) continue;
            c.target = sign * distance * (0.02 + 0.01 * unit(rng));
            return c;
        }
    };
    // Rest to rest over d with only the jerk limit 1 reached takes (32 d)^(1/3).
    const auto rest_to_rest = [](double duration) {
        return JointCase{1e3, 1e3, 1.0, 0.0, 0.0, 0.0, duration * duration * duration / 32.0};
    };
    int cases_in_a_gap = 0;
    for (const std::size_t joints : {std::size_t{2}, std::size_t{7}, std::size_t{14}}) {
        for (int trial = 0; trial < 8; ++trial) {
            std::vector<JointCase> cases = {decelerating_joint()};
            const double own = our_duration({cases[0]});
            const double common = own * (1.0 + 0.2 * unit(rng));
            cases.push_back(rest_to_rest(common));
            while (cases.size() < joints) cases.push_back(rest_to_rest(common * unit(rng)));
            EXPECT_TRUE(feasible_on_grid(cases[0], common * (1 + kOptimalityTolerance))) << testing::describe(cases);
            const double ours = our_duration(cases);
            EXPECT_NEAR(ours, common, 1e-9 * common) << testing::describe(cases);
            // How many fall where the decelerating joint cannot end its motion exactly then.
            Trajectory pair;
            our_duration({cases[0], cases[1]}, &pair);
            double p, v, a, j;
            pair.profile(0).state_at(common * (1.0 - 1e-6), p, v, a, j);
            if (v == 0.0 && a == 0.0) ++cases_in_a_gap;
        }
    }
    // The seeds put some cases into gaps (5 of 24), which is what the test is about.
    EXPECT_GT(cases_in_a_gap, 0);
}

// The fastest stop from a moving state (velocity v, acceleration a with v + a|a|/2j of the sign
// of v): where it ends and how long it takes. No motion to rest anywhere can be shorter.
struct Stop {
    double position;
    double duration;
};
Stop fastest_stop(const JointCase& c) {
    const double s = c.velocity > 0.0 ? 1.0 : -1.0;
    const double v = s * c.velocity, a = s * c.acceleration;
    const double J = c.jerk_limit, A = c.acceleration_limit;
    double t1, t2 = 0.0, t3;
    const double peak2 = J * v + 0.5 * a * a;
    if (peak2 <= A * A) {
        t1 = (std::sqrt(peak2) + a) / J;
        t3 = std::sqrt(peak2) / J;
    } else {
        t1 = (A + a) / J;
        t2 = (v - (A * A - 0.5 * a * a) / J) / A;
        t3 = A / J;
    }
    double p = 0.0, vv = v, aa = a;
    for (const auto& [jerk, t] : {std::pair{-J, t1}, std::pair{0.0, t2}, std::pair{J, t3}}) {
        p += t * (vv + t * (0.5 * aa + t * jerk / 6.0));
        vv += t * (aa + 0.5 * t * jerk);
        aa += t * jerk;
    }
    return {c.position + s * p, t1 + t2 + t3};
}

// From beyond the velocity limit, a target where the fastest stop ends: braking with the
// acceleration held against the motion gets there in the fastest stop's own time; returning
// to the limit at zero acceleration first would pass it and come back.
TEST(TrajectoryGeneratorOptimality, BeyondTheVelocityLimitTheBrakeKeepsItsAcceleration) {
    const JointCase starts[] = {
        {1.0, 1.0, 1.0, 0.0, 1.5, 0.0, 0.0},    {1.0, 1.0, 1.0, 0.0, 2.0, 0.5, 0.0},
        {1.0, 1.0, 1.0, 0.3, -1.8, -0.4, 0.0},  {2.0, 3.0, 10.0, 0.0, 2.6, -2.0, 0.0},
        {0.5, 2.0, 5.0, -1.0, -0.9, 1.0, 0.0},  {1.0, 1.0, 1.0, 0.0, 1.2, 1.4, 0.0},
    };
    for (JointCase c : starts) {
        const Stop stop = fastest_stop(c);
        c.target = stop.position;
        Trajectory trajectory;
        EXPECT_NEAR(our_duration({c}, &trajectory), stop.duration, 1e-9 * stop.duration) << testing::describe({c});
    }
    // Towards a far target the brake still returns to the limit at zero acceleration and
    // cruises there: v0 = 1.5 with v = a = j = 1 brakes for 2 sqrt(0.5) s, covering the
    // integral of 1.5 - t^2/2 then 1.25 - sqrt(0.5) t + t^2/2, cruises, and stops in 2 s over 1.
    const double half = std::sqrt(0.5);
    const double brake = (1.5 * half - half * half * half / 6.0) + (1.25 * half - half * half * half / 2.0 + half * half * half / 6.0);
    const JointCase far{1.0, 1.0, 1.0, 0.0, 1.5, 0.0, 20.0};
    EXPECT_NEAR(our_duration({far}), 2.0 * half + (20.0 - brake - 1.0) + 2.0, 1e-9);
}

// Beyond the velocity limit and still accelerating hard, with an acceleration limit so high
// that holding it while braking would leave the joint unable to settle: the brake eases to the
// hardest deceleration the joint can release from at the limit velocity, then the motion to
// the target follows.
TEST(TrajectoryGeneratorOptimality, BeyondTheLimitsTheBrakeIsAsHardAsTheJointCanSettleFrom) {
    // 1.551696 s is reachable (a known valid motion); braking back to the limit at zero
    // acceleration took 2.158 s.
    const JointCase hard{1.0, 20.0, 50.0, 0.0, 1.5, 20.0, 3.0};
    EXPECT_LE(our_duration({hard}), 1.551696 * (1 + 1e-6));
}

// Beyond the velocity limit one way with a natural velocity beyond the other (the velocity must
// run through the limits and past the other one): the hard brake against the natural excess,
// starting while the acceleration still pushes outwards, gives 19.938127 s where the brakes
// tried before took 20.249412 s. A start and its mirror image take the same time, and states
// sampled along the motion, replanned, arrive at the same moment.
TEST(TrajectoryGeneratorOptimality, BeyondOppositeLimitsTheBrakeWorksAgainstTheNaturalVelocity) {
    const JointCase start{1.2142950006042221, 8.8913485595171871, 1.4999374460995669, -2.6449738644923668,
                          1.5427025836593473, -4.3447334968539773, -2.6194669488220845};
    const JointCase mirrored{start.velocity_limit, start.acceleration_limit, start.jerk_limit, -start.position,
                             -start.velocity, -start.acceleration, -start.target};
    Trajectory trajectory;
    const double duration = our_duration({start}, &trajectory);
    EXPECT_NEAR(duration, 19.938127220386182, 1e-9 * duration);
    EXPECT_NEAR(our_duration({mirrored}), duration, 1e-12 * duration);
    for (const double t : {0.01, 0.05, 0.2, 0.753, 1.0, 3.0, 5.0}) {
        JointCase along = start;
        double j;
        trajectory.profile(0).state_at(t, along.position, along.velocity, along.acceleration, j);
        EXPECT_NEAR(t + our_duration({along}), duration, 1e-9 * duration) << "replanned at " << t;
    }
    // The same kind of start with tiny limits, and its mirror image.
    const JointCase tiny{2.6863371436065282e-05, 0.00086482463293263581, 8.0955055933721616e-05, -1.2079656842509014e-05,
                         -5.0808623081085606e-05, 0.0007660846671496709, -1.7038744518556041e-05};
    const JointCase tiny_mirrored{tiny.velocity_limit, tiny.acceleration_limit, tiny.jerk_limit, -tiny.position,
                                  -tiny.velocity, -tiny.acceleration, -tiny.target};
    const double tiny_duration = our_duration({tiny});
    EXPECT_NEAR(our_duration({tiny_mirrored}), tiny_duration, 1e-12 * tiny_duration);
    EXPECT_LE(tiny_duration, 1737.5444557246278 * (1 + 1e-9));
}

// From beyond the velocity limit, a target between where the joint stops after the hardest
// brake to the limit and after the released one: braking to the limit with an end deceleration
// in between, from which the fastest stop ends right at the target, is much shorter than either
// brake followed by a motion to the target. The bounds are the durations of such valid motions,
// found by an independent search over the end deceleration followed by the exact shortest motion
// from the braked state; the brakes tried before took 0.42047, 0.14316, 0.19721 and 0.93888 s
// (the last start is beyond the acceleration limit as well). A start and its mirror image take
// the same time.
TEST(TrajectoryGeneratorOptimality, BeyondTheLimitsTheBrakeCanLandOnTheTarget) {
    const struct {
        JointCase start;
        double reachable;
    } cases[] = {
        {{0.11330816012796632, 3.5506069117105978, 20.221977351323865, 3.2578271167396866, -0.29867048142973468,
          1.1134091029889683, 3.2266141517342941},
         0.2542266666179941},
        {{0.11263728774915818, 3.7806312563792539, 121.69274234863536, 0.60822808353898972, -0.22319815285026059,
          -0.23653673790990151, 0.59463137821328893},
         0.11954658343493828},
        {{1.1101291372539281, 27.822260034208945, 505.50260594188768, 2.8983899115087008, -2.4119794998922908,
          20.994621875072433, 2.7289001302910747},
         0.16714914237804335},
        {{0.51542934392616857, 0.99460348909654184, 8.2610684020707268, 1.4227371924008103, 0.91144259543076811,
          -2.5194005391793586, 1.7779211528566381},
         0.92688505631628592},
    };
    for (const auto& [start, reachable] : cases) {
        const double duration = our_duration({start});
        EXPECT_LE(duration, reachable * (1 + 1e-9)) << testing::describe({start});
        const JointCase mirrored{start.velocity_limit, start.acceleration_limit, start.jerk_limit, -start.position,
                                 -start.velocity, -start.acceleration, -start.target};
        EXPECT_NEAR(our_duration({mirrored}), duration, 1e-12 * duration) << testing::describe({start});
    }
}

}  // namespace
}  // namespace tarvelkin::otg
