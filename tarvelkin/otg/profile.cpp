/*
 * Samples a motion by finding the phase that holds the time and integrating its constant jerk from
 * the state stored at the phase's start.
 */
#include "tarvelkin/otg/profile.hpp"

#include <algorithm>

namespace tarvelkin::otg {

void Profile::state_at(double t, double& position, double& velocity, double& acceleration,
                       double& jerk) const {
    if (t >= duration()) {
        position = target_position_;
        velocity = 0.0;
        acceleration = 0.0;
        jerk = 0.0;
        return;
    }
    t = std::max(t, 0.0);
    // At a boundary the later phase wins: with starts 0, 1 and 3, t = 1 gives k = 1, tau = 0.
    std::size_t k = 0;
    while (k + 1 < static_cast<std::size_t>(phase_count_) && start_time_[k + 1] <= t) ++k;
    const double tau = t - start_time_[k];
    const double j = jerk_[k];
    const double a = acceleration_[k];
    const double v = velocity_[k];
    position = position_[k] + tau * (v + tau * (0.5 * a + tau * j / 6.0));
    velocity = v + tau * (a + 0.5 * tau * j);
    acceleration = a + tau * j;
    jerk = j;
}

}  // namespace tarvelkin::otg
