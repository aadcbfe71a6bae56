#include "tarvelkin/configs/ik/ik_registry.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

std::map<std::string, configs::detail::IKSolverLoader>& loaders() {
    static std::map<std::string, configs::detail::IKSolverLoader> table;
    return table;
}

struct RegistryState {
    bool placo_available = false;
    OrderedMap<std::string, std::shared_ptr<IKConfig>> configs;
    std::optional<OrderedMap<std::string, IKSolverClass>> solvers;  // unbuilt until first lookup
};

// Every lookup passes here: the registry is filled when the configuration package loads at
// start-up, so reaching it pulls start-up (a call from that load itself returns at once).
RegistryState& state() {
    static RegistryState s;
    ensure_started();
    return s;
}

// Obtains a class from its component; nullopt when the component is not part of this build.
std::optional<IKSolverClass> load_component(const std::string& name) {
    auto it = loaders().find(name);
    if (it == loaders().end() || !it->second) return std::nullopt;
    return it->second();
}

bool check_placo_availability() {
    try {
        return load_component("local_placo").has_value();
    } catch (const MissingComponentError&) {
        return false;
    }
}

void ensure_solver_registry() {
    auto& s = state();
    if (s.solvers) return;
    OrderedMap<std::string, IKSolverClass> table;
    // Obtained in the components' loading order, stored in the registry's order.
    std::optional<IKSolverClass> closed_loop = load_component("global_closed_loop");
    std::optional<IKSolverClass> hybrid = load_component("global_hybrid");
    std::optional<IKSolverClass> global_pink = load_component("global_pink");
    std::optional<IKSolverClass> local_pink = load_component("local_pink");
    if (hybrid) table.insert_or_assign("global_hybrid", *hybrid);
    if (closed_loop) table.insert_or_assign("global_closed_loop", *closed_loop);
    if (global_pink) table.insert_or_assign("global_pink", *global_pink);
    if (local_pink) table.insert_or_assign("local_pink", *local_pink);
    if (s.placo_available) {
        if (auto placo = load_component("local_placo")) table.insert_or_assign("local_placo", *placo);
    }
    s.solvers = std::move(table);
    try {
        if (auto casadi = load_component("global_casadi_joint"))
            s.solvers->insert_or_assign("global_casadi_joint", *casadi);
    } catch (const MissingComponentError&) {
        // Optional back-end absent: the entry is simply not offered.
    }
}

}  // namespace

namespace configs::detail {

bool register_ik_solver_component(const std::string& name, IKSolverLoader loader) {
    loaders()[name] = std::move(loader);
    return true;
}

std::optional<IKSolverClass> load_ik_solver_component(const std::string& name) { return load_component(name); }

void load_ik_registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        load_ik_config();
        auto& s = state();
        s.placo_available = check_placo_availability();
        s.configs.insert_or_assign("global_hybrid", std::make_shared<GlobalHybridIKConfig>());
        s.configs.insert_or_assign("global_closed_loop", std::make_shared<GlobalClosedLoopIKConfig>());
        s.configs.insert_or_assign("global_pink", std::make_shared<GlobalPinkIKConfig>());
        s.configs.insert_or_assign("local_pink", std::make_shared<LocalPinkIKConfig>());
        if (s.placo_available) {
            auto placo_config = std::make_shared<LocalPinkIKConfig>();
            placo_config->solver_name = "local_placo";
            s.configs.insert_or_assign("local_placo", placo_config);
        }
        s.configs.insert_or_assign("global_casadi_joint", std::make_shared<GlobalCasadiJointIKConfig>());
    });
}

void reset_ik_solver_table_for_testing() { state().solvers.reset(); }

IKSolverLoader replace_ik_solver_component_for_testing(const std::string& name, IKSolverLoader loader) {
    IKSolverLoader previous;
    if (auto it = loaders().find(name); it != loaders().end()) previous = std::move(it->second);
    if (loader)
        loaders()[name] = std::move(loader);
    else
        loaders().erase(name);
    return previous;
}

bool has_ik_solver_component_for_testing(const std::string& name) {
    auto it = loaders().find(name);
    return it != loaders().end() && static_cast<bool>(it->second);
}

}  // namespace configs::detail

IKSolverClass get_ik_solver(const std::string& name) {
    ensure_solver_registry();
    const auto& table = *state().solvers;
    if (const auto* found = table.find(name)) return *found;
    throw InvalidArgumentError("IK solver '" + name + "' is not registered. Available options: " +
                               py::list(table.keys()));
}

std::shared_ptr<IKConfig> get_ik_config(const std::string& name) {
    const auto& table = state().configs;
    if (const auto* found = table.find(name)) return *found;
    throw InvalidArgumentError("IK config '" + name + "' is not registered. Available options: " +
                               py::list(table.keys()));
}

std::vector<std::string> list_available_solvers() {
    ensure_solver_registry();
    return state().solvers->keys();
}

bool is_solver_available(const std::string& name) {
    ensure_solver_registry();
    return state().solvers->contains(name);
}

bool PLACO_AVAILABLE() {
    return state().placo_available;
}

}  // namespace tarvelkin
