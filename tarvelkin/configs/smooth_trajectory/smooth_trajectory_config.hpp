// Settings of the three trajectory processors: the time-parametrising generator ("toppra"),
// the jerk-limited smoother ("ruckig") and the Gaussian smoother ("gaussian").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelkin {

// Configuration for TOPP-RA trajectory generation.
struct ToppraTrajectoryConfig {
    static constexpr std::string_view type_name = "ToppraTrajectoryConfig";
    std::string name = "toppra_trajectory";
    std::optional<double> duration;  // none: time-optimal; a value: fixed total duration [s]
    double accel_time = 0.4;         // [s]
    bool verbose = true;
    double joint_acc_limits = 10.472;  // [rad/s^2], applied to every joint

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("name", s.name);
        v("duration", s.duration);
        v("accel_time", s.accel_time);
        v("verbose", s.verbose);
        v("joint_acc_limits", s.joint_acc_limits);
    }
};

// Configuration for Ruckig trajectory smoothing.
struct RuckigTrajectorySmoothingConfig {
    static constexpr std::string_view type_name = "RuckigTrajectorySmoothingConfig";
    std::string name = "ruckig_trajectory_smoothing";
    double dt = 0.01;             // control cycle [s]
    double safety_factor = 2.0;   // divides the built-in velocity, acceleration and jerk limits

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("name", s.name);
        v("dt", s.dt);
        v("safety_factor", s.safety_factor);
    }
};

// Configuration for Gaussian trajectory smoothing.
struct GaussianTrajectorySmoothingConfig {
    static constexpr std::string_view type_name = "GaussianTrajectorySmoothingConfig";
    std::string name = "gaussian_trajectory_smoothing";
    double sigma_time = 0.1;           // [s]
    double control_frequency = 250.0;  // [Hz]

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("name", s.name);
        v("sigma_time", s.sigma_time);
        v("control_frequency", s.control_frequency);
    }
};

namespace configs::detail {
// Registers the three records in the configuration-schema store (once per process).
void load_smooth_trajectory_config();
}  // namespace configs::detail

}  // namespace tarvelkin
