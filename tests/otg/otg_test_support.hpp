// Shared helpers of the trajectory generator tests: limits, random states and checks of a
// calculated trajectory against its limits, its target and its duration.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "tarvelkin/otg/input_parameter.hpp"
#include "tarvelkin/otg/output_parameter.hpp"
#include "tarvelkin/otg/trajectory.hpp"

namespace tarvelkin::otg::testing {

struct JointCase {
    double velocity_limit;
    double acceleration_limit;
    double jerk_limit;
    double position;
    double velocity;
    double acceleration;
    double target;
};

// The joints as C++ initialisers, to reproduce a failed random case.
inline std::string describe(const std::vector<JointCase>& joints) {
    std::string text;
    char line[256];
    for (const JointCase& j : joints) {
        std::snprintf(line, sizeof line, "{%.17g, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g},\n", j.velocity_limit,
                      j.acceleration_limit, j.jerk_limit, j.position, j.velocity, j.acceleration, j.target);
        text += line;
    }
    return text;
}

inline InputParameter make_input(const std::vector<JointCase>& joints) {
    InputParameter input(joints.size());
    for (std::size_t i = 0; i < joints.size(); ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        input.max_velocity[k] = joints[i].velocity_limit;
        input.max_acceleration[k] = joints[i].acceleration_limit;
        input.max_jerk[k] = joints[i].jerk_limit;
        input.current_position[k] = joints[i].position;
        input.current_velocity[k] = joints[i].velocity;
        input.current_acceleration[k] = joints[i].acceleration;
        input.target_position[k] = joints[i].target;
    }
    return input;
}

// Velocity reached when the acceleration is ramped straight to zero at the jerk limit.
inline double natural_velocity(double v, double a, double jerk_limit) {
    return v + a * std::abs(a) / (2.0 * jerk_limit);
}

// Inside the limits and able to stay there: the velocity cannot be kept from passing its limit
// otherwise.
inline bool settled(double v, double a, double vmax, double amax, double jmax, double relative) {
    const double vt = vmax * (1.0 + relative);
    return std::abs(v) <= vt && std::abs(a) <= amax * (1.0 + relative) &&
           std::abs(natural_velocity(v, a, jmax)) <= vt;
}

struct TrajectoryCheck {
    int samples = 2000;
    double limit_tolerance = 1e-9;   // relative
    double target_tolerance = 1e-8;  // absolute, on position, velocity and acceleration at the end
};

// Samples the trajectory densely and checks, per joint: no NaN, the jerk limit throughout, the
// velocity and acceleration limits from the moment the joint is settled inside them (at once for
// a start inside them), arrival at the target at rest at the common duration, and a profile
// duration equal to the common duration. Returns the number of failed checks.
inline int check_trajectory(const InputParameter& input, const Trajectory& trajectory, const TrajectoryCheck& check,
                            const std::string& label) {
    int failures = 0;
    const double duration = trajectory.duration();
    const std::size_t n = trajectory.degrees_of_freedom();
    if (!std::isfinite(duration) || duration < 0.0) {
        ADD_FAILURE() << label << ": duration " << duration;
        return 1;
    }
    for (std::size_t i = 0; i < n && failures < 5; ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        const double vmax = input.max_velocity[k];
        const double amax = input.max_acceleration[k];
        const double jmax = input.max_jerk[k];
        const Profile& profile = trajectory.profile(i);
        if (std::abs(profile.duration() - duration) > 1e-9 * std::max(1.0, duration)) {
            ADD_FAILURE() << label << ": joint " << i << " ends at " << profile.duration() << " instead of "
                          << duration;
            ++failures;
        }
        bool inside = settled(input.current_velocity[k], input.current_acceleration[k], vmax, amax, jmax, 1e-12);
        for (int s = 0; s <= check.samples; ++s) {
            const double t = duration * s / check.samples;
            double p, v, a, j;
            profile.state_at(t, p, v, a, j);
            if (!std::isfinite(p) || !std::isfinite(v) || !std::isfinite(a) || !std::isfinite(j)) {
                ADD_FAILURE() << label << ": joint " << i << " not finite at " << t;
                ++failures;
                break;
            }
            if (std::abs(j) > jmax * (1.0 + check.limit_tolerance)) {
                ADD_FAILURE() << label << ": joint " << i << " jerk " << j << " beyond " << jmax << " at " << t;
                ++failures;
                break;
            }
            if (!inside) inside = settled(v, a, vmax, amax, jmax, 1e-9);
            if (inside && (std::abs(v) > vmax * (1.0 + check.limit_tolerance) + 1e-12 ||
                           std::abs(a) > amax * (1.0 + check.limit_tolerance) + 1e-12)) {
                ADD_FAILURE() << label << ": joint " << i << " velocity " << v << " / " << vmax << ", acceleration "
                              << a << " / " << amax << " at " << t << " of " << duration;
                ++failures;
                break;
            }
        }
        // The polynomial pieces themselves must end at the target at rest.
        double p, v, a, j;
        profile.state_at(std::nextafter(duration, 0.0), p, v, a, j);
        const double target = input.target_position[k];
        // Rounding grows with the distance the joint could cover in the time.
        const double reach = std::max(1.0, vmax * duration);
        if (std::abs(p - target) > check.target_tolerance * reach || std::abs(v) > check.target_tolerance * reach ||
            std::abs(a) > check.target_tolerance * reach) {
            ADD_FAILURE() << label << ": joint " << i << " ends at " << p << " (target " << target << "), v " << v
                          << ", a " << a;
            ++failures;
        }
    }
    return failures;
}

}  // namespace tarvelkin::otg::testing
