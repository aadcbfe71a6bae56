/*
 * Registers the default record of each concrete IK solver configuration in the ik group, once per
 * process.
 */
#include "tarvelkin/configs/ik/ik_config.hpp"

#include <mutex>

#include "tarvelkin/schema/config_store.hpp"

namespace tarvelkin::configs::detail {

void load_ik_config() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& cs = schema::ConfigStore::instance();
        // The names match the solver_name each record's constructor sets, with the suffix _ik
        // added: "global_pink" is stored as "global_pink_ik".
        cs.store("global_pink_ik", "ik", schema::node_of<GlobalPinkIKConfig>());
        cs.store("global_hybrid_ik", "ik", schema::node_of<GlobalHybridIKConfig>());
        cs.store("local_pink_ik", "ik", schema::node_of<LocalPinkIKConfig>());
        cs.store("global_closed_loop_ik", "ik", schema::node_of<GlobalClosedLoopIKConfig>());
        cs.store("global_casadi_joint_ik", "ik", schema::node_of<GlobalCasadiJointIKConfig>());
    });
}

}  // namespace tarvelkin::configs::detail
