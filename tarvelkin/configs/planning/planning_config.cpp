/*
 * Registers the planner records' schema nodes in the shared configuration store; the once-flag
 * makes repeated or concurrent calls do so a single time, and a call that throws leaves the flag
 * open for a retry.
 */
#include "tarvelkin/configs/planning/planning_config.hpp"

#include <mutex>

#include "tarvelkin/schema/config_store.hpp"

namespace tarvelkin::configs::detail {

void load_planning_config() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& cs = schema::ConfigStore::instance();
        cs.store("interpolation_planner", std::nullopt, schema::node_of<InterpolationPlannerConfig>());
        cs.store("ompl_planner", std::nullopt, schema::node_of<OMPLPlannerConfig>());
        cs.store("planning", std::nullopt, schema::node_of<PlanningConfig>());
    });
}

}  // namespace tarvelkin::configs::detail
