/*
 * Registers the three trajectory records in the shared configuration store, each under
 * "trajectory" and the same name its record carries by default; the once-flag keeps repeated or
 * concurrent calls from storing them twice.
 */
#include "tarvelkin/configs/smooth_trajectory/smooth_trajectory_config.hpp"

#include <mutex>

#include "tarvelkin/schema/config_store.hpp"

namespace tarvelkin::configs::detail {

void load_smooth_trajectory_config() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& cs = schema::ConfigStore::instance();
        cs.store("toppra_trajectory", "trajectory", schema::node_of<ToppraTrajectoryConfig>());
        cs.store("ruckig_trajectory_smoothing", "trajectory", schema::node_of<RuckigTrajectorySmoothingConfig>());
        cs.store("gaussian_trajectory_smoothing", "trajectory", schema::node_of<GaussianTrajectorySmoothingConfig>());
    });
}

}  // namespace tarvelkin::configs::detail
