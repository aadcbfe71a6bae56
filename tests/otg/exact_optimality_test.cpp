// Time-optimality of the generator to 1e-9, judged by an exact reference that shares nothing
// with it. From a state inside the limits, the positions where a joint can rest at exactly time
// T form an interval [lowest(T), highest(T)]: the motion is linear in the jerk and the limits
// are convex, so mixing two motions mixes where they end, and a joint at rest may wait. The
// highest end is reached by a fastest change of velocity to a peak vp (ending with zero
// acceleration), a cruise at vp if vp > 0, and a fastest stop; or, while the acceleration pulls
// backwards, by first releasing it for a while, then stopping as fast as possible. Each of
// those is an explicit motion within the limits, so the reference never claims a duration that
// no motion reaches. The lowest end is the mirror image. The shortest duration is bisected on
// "the target lies in the interval".
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "otg_test_support.hpp"
#include "tarvelkin/otg/trajectory_generator.hpp"

namespace tarvelkin::otg {
namespace {

using testing::JointCase;
using Real = long double;

struct Reference {
    Real V, A, J;

    struct Phase {
        Real duration, jerk;
    };

    // The fastest change from (v0, a0) to (vt, 0): jerk towards vt, an acceleration plateau if
    // the peak would pass the limit, then jerk back to zero.
    void change(Real v0, Real a0, Real vt, std::vector<Phase>& phases) const {
        const Real natural = v0 + a0 * std::fabs(a0) / (2 * J);
        const Real s = vt >= natural ? 1 : -1;
        const Real a = s * a0, dv = s * (vt - v0);
        const Real peak = std::sqrt(std::max<Real>(J * dv + a * a / 2, 0));
        if (peak <= A) {
            phases.push_back({std::max<Real>((peak - a) / J, 0), s * J});
            phases.push_back({peak / J, -s * J});
        } else {
            phases.push_back({std::max<Real>((A - a) / J, 0), s * J});
            phases.push_back({std::max<Real>((dv - (A * A - a * a / 2) / J) / A, 0), 0});
            phases.push_back({A / J, -s * J});
        }
    }

    struct Motion {
        Real duration, position, cruise;  // cruise > 0: the speed it may hold to go further
    };

    static Motion run(Real v, Real a, const std::vector<Phase>& phases, Real cruise) {
        Real p = 0, t = 0;
        for (const Phase& f : phases) {
            p += f.duration * (v + f.duration * (a / 2 + f.duration * f.jerk / 6));
            v += f.duration * (a + f.duration * f.jerk / 2);
            a += f.duration * f.jerk;
            t += f.duration;
        }
        return {t, p, cruise};
    }

    Motion peak(Real v0, Real a0, Real vp) const {
        std::vector<Phase> phases;
        change(v0, a0, vp, phases);
        change(vp, 0, 0, phases);
        return run(v0, a0, phases, std::max<Real>(vp, 0));
    }

    Motion release(Real v0, Real a0, Real x) const {
        std::vector<Phase> phases{{x, a0 < 0 ? J : -J}};
        const Motion first = run(v0, a0, phases, 0);
        const Real v = v0 + x * (a0 + x * phases[0].jerk / 2), a = a0 + x * phases[0].jerk;
        std::vector<Phase> stop;
        change(v, a, 0, stop);
        const Motion rest = run(v, a, stop, 0);
        return {first.duration + rest.duration, first.position + rest.position, 0};
    }

    static Real reach(const Motion& m, Real T) {
        return m.duration <= T ? m.position + m.cruise * (T - m.duration) : -INFINITY;
    }

    // Highest reach over a family of motions with a parameter in [lo, hi]: a scan, the edges
    // where the motion's duration crosses T found by bisection, and golden sections round the
    // best points.
    template <class Family>
    static Real highest_of(const Family& motion, Real lo, Real hi, Real T, int n) {
        std::vector<Real> xs(n + 1), values(n + 1);
        std::vector<bool> fits(n + 1);
        Real best = -INFINITY;
        for (int i = 0; i <= n; ++i) {
            xs[i] = lo + (hi - lo) * (1 - std::cos(static_cast<Real>(M_PI) * i / n)) / 2;
            const Motion m = motion(xs[i]);
            fits[i] = m.duration <= T;
            values[i] = reach(m, T);
            best = std::max(best, values[i]);
        }
        for (int i = 0; i < n; ++i) {
            if (fits[i] == fits[i + 1]) continue;
            Real in = fits[i] ? xs[i] : xs[i + 1], out = fits[i] ? xs[i + 1] : xs[i];
            for (int k = 0; k < 200; ++k) {
                const Real mid = (in + out) / 2;
                if (mid == in || mid == out) break;
                (motion(mid).duration <= T ? in : out) = mid;
            }
            best = std::max(best, reach(motion(in), T));
        }
        std::vector<int> order(n + 1);
        for (int i = 0; i <= n; ++i) order[i] = i;
        const int tops = std::min(4, n + 1);
        std::partial_sort(order.begin(), order.begin() + tops, order.end(),
                          [&](int x, int y) { return values[x] > values[y]; });
        const Real g = (std::sqrt(static_cast<Real>(5)) - 1) / 2;
        for (int r = 0; r < tops; ++r) {
            const int i = order[r];
            if (!std::isfinite(values[i])) continue;
            Real a = xs[std::max(i - 1, 0)], b = xs[std::min(i + 1, n)];
            Real c = b - g * (b - a), d = a + g * (b - a);
            Real fc = reach(motion(c), T), fd = reach(motion(d), T);
            for (int k = 0; k < 100; ++k) {
                if (fc > fd) {
                    b = d, d = c, fd = fc, c = b - g * (b - a), fc = reach(motion(c), T);
                } else {
                    a = c, c = d, fc = fd, d = a + g * (b - a), fd = reach(motion(d), T);
                }
                best = std::max({best, fc, fd});
            }
        }
        return best;
    }

    Real highest(Real v0, Real a0, Real T) const {
        Real best = highest_of([&](Real vp) { return peak(v0, a0, vp); }, -V, V, T, 300);
        if (a0 != 0) {
            best = std::max(best, highest_of([&](Real x) { return release(v0, a0, x); }, 0, std::fabs(a0) / J, T, 80));
        }
        return best;
    }

    bool reaches(Real v0, Real a0, Real d, Real T) const {
        return highest(v0, a0, T) >= d && -highest(-v0, -a0, T) <= d;
    }

    // The shortest duration, bisected below `upper`, which must be reachable.
    Real shortest(Real v0, Real a0, Real d, Real upper) const {
        EXPECT_TRUE(reaches(v0, a0, d, upper)) << "the reference finds no motion as short as " << static_cast<double>(upper);
        Real lo = 0, hi = upper;
        for (int k = 0; k < 200 && hi - lo > 1e-13L * hi; ++k) {
            const Real mid = (lo + hi) / 2;
            (reaches(v0, a0, d, mid) ? hi : lo) = mid;
        }
        return hi;
    }
};

double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng));
}

// Seeded starts inside the limits of every kind: at rest, moving anywhere, on the edge of the
// limits (at the velocity or acceleration limit, or with the natural velocity at the limit),
// moving away from a target behind, at the target but moving; limits of ordinary and extreme
// ratios; targets from a thousandth to hundreds of the distance the joint needs to reach full
// speed and stop.
std::vector<JointCase> random_joints(unsigned seed, int count) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), symmetric(-1.0, 1.0);
    std::vector<JointCase> joints;
    while (static_cast<int>(joints.size()) < count) {
        const int kind = static_cast<int>(joints.size()) % 6;
        const bool extreme = unit(rng) < 0.3;
        JointCase c{};
        c.velocity_limit = extreme ? log_uniform(rng, 1e-3, 1e3) : log_uniform(rng, 0.1, 10.0);
        c.acceleration_limit = extreme ? log_uniform(rng, 1e-3, 1e3) : log_uniform(rng, 0.1, 100.0);
        c.jerk_limit = extreme ? log_uniform(rng, 1e-3, 1e5) : log_uniform(rng, 1.0, 1000.0);
        const double V = c.velocity_limit, A = c.acceleration_limit, J = c.jerk_limit;
        c.position = 5.0 * symmetric(rng);
        const double sign = symmetric(rng) < 0.0 ? -1.0 : 1.0;
        if (kind != 0) {
            c.velocity = V * symmetric(rng);
            c.acceleration = A * symmetric(rng);
        }
        if (kind == 2) c.velocity = sign * V;
        if (kind == 3) c.acceleration = sign * A;
        if (kind == 4) c.velocity = sign * V - c.acceleration * std::abs(c.acceleration) / (2 * J);
        if (!testing::settled(c.velocity, c.acceleration, V, A, J, 0.0)) continue;
        const double scale = V * (V / A + A / J) * std::pow(10.0, 5.0 * unit(rng) - 3.0);
        c.target = c.position + scale * symmetric(rng);
        if (kind == 5 && unit(rng) < 0.5) c.target = c.position;
        if (kind == 1) c.target = c.position - (c.velocity >= 0.0 ? 1.0 : -1.0) * std::abs(c.target - c.position);
        joints.push_back(c);
    }
    return joints;
}

double planned(const std::vector<JointCase>& joints) {
    const InputParameter input = testing::make_input(joints);
    OutputParameter output(joints.size());
    TrajectoryGenerator generator(joints.size(), 0.001);
    const Result result = generator.update(input, output);
    EXPECT_TRUE(result == Result::Working || result == Result::Finished) << static_cast<int>(result);
    EXPECT_EQ(testing::check_trajectory(input, output.trajectory, {}, "exact optimality case"), 0)
        << testing::describe(joints);
    return output.trajectory.duration();
}

Real reference(const JointCase& c, double upper) {
    const Reference r{c.velocity_limit, c.acceleration_limit, c.jerk_limit};
    return r.shortest(c.velocity, c.acceleration, static_cast<Real>(c.target) - c.position, upper * (1 + 1e-6L));
}

constexpr double kRelative = 1e-9;

TEST(TrajectoryGeneratorExactOptimality, OneJointTakesTheShortestDuration) {
    for (const JointCase& c : random_joints(1000003, 30)) {
        const double ours = planned({c});
        const double shortest = static_cast<double>(reference(c, ours));
        EXPECT_LE(ours, shortest * (1 + kRelative)) << testing::describe({c});
        EXPECT_GE(ours, shortest * (1 - kRelative)) << testing::describe({c});
    }
}

// The common duration of synchronised joints is the longest of their shortest durations.
TEST(TrajectoryGeneratorExactOptimality, SynchronisedJointsTakeTheSlowestJointsShortestDuration) {
    for (const unsigned seed : {2000003u, 2000004u}) {
        const std::vector<JointCase> joints = random_joints(seed, 7);
        const double ours = planned(joints);
        double slowest = 0.0;
        for (const JointCase& c : joints) slowest = std::max(slowest, static_cast<double>(reference(c, ours)));
        EXPECT_NEAR(ours, slowest, kRelative * slowest) << testing::describe(joints);
    }
}

}  // namespace
}  // namespace tarvelkin::otg
