#include "tarvelkin/configs/ik/ik_registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

// Components replaced by tests, by name; an empty loader stands for a component not in the build.
std::map<std::string, configs::detail::IKSolverLoader>& replaced_components() {
    static std::map<std::string, configs::detail::IKSolverLoader> table;
    return table;
}

struct RegistryState {
    std::vector<SolverKind> offered_at_load;  // kinds decided at load whose component was there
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

// The class a kind's own component offers.
IKSolverClass own_component(SolverKind kind) {
    if (kind->load_component) kind->load_component();
    IKSolverFactory construct;
    if (kind->construct) construct = kind->construct;
    return IKSolverClass{kind->class_name, std::move(construct)};
}

// The class as the solver table holds it: whatever it builds carries the kind.
IKSolverClass stamped(SolverKind kind, IKSolverClass solver_class) {
    if (!solver_class.construct) return solver_class;
    solver_class.construct = [kind, construct = std::move(solver_class.construct)](
                                 std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                 const Eigen::VectorXd& initial_qpos) {
        std::shared_ptr<BaseIKSolver> solver = construct(std::move(robot), std::move(config), initial_qpos);
        if (solver) configs::detail::stamp_solver_kind(*solver, kind);
        return solver;
    };
    return solver_class;
}

// Obtains a kind's class from its component; nullopt when the component is not part of this build.
std::optional<IKSolverClass> load_component(SolverKind kind) {
    const auto& replaced = replaced_components();
    if (auto it = replaced.find(kind->registry_name); it != replaced.end()) {
        if (!it->second) return std::nullopt;
        return stamped(kind, it->second());
    }
    return stamped(kind, own_component(kind));
}

bool can_obtain(SolverKind kind) {
    try {
        return load_component(kind).has_value();
    } catch (const MissingComponentError&) {
        return false;
    }
}

// Whether the kind has entries in the tables at all (a kind decided at load only when offered).
bool in_tables(const RegistryState& s, SolverKind kind) {
    return kind->presence != SolverPresence::decided_at_load ||
           std::ranges::find(s.offered_at_load, kind) != s.offered_at_load.end();
}

OrderedMap<std::string, IKSolverClass> table_in_registry_order(std::vector<std::pair<SolverKind, IKSolverClass>> classes) {
    std::ranges::stable_sort(classes, {}, [](const auto& entry) { return entry.first->registry_place; });
    OrderedMap<std::string, IKSolverClass> table;
    for (auto& [kind, solver_class] : classes) table.insert_or_assign(kind->registry_name, std::move(solver_class));
    return table;
}

void ensure_solver_registry() {
    auto& s = state();
    if (s.solvers) return;
    // A failure here leaves the table unbuilt, so the next lookup tries the whole build again.
    std::vector<std::pair<SolverKind, IKSolverClass>> obtained;
    for (const SolverKind kind : solver_kinds_in_loading_order()) {
        if (kind->presence == SolverPresence::when_component_loads || !in_tables(s, kind)) continue;
        if (std::optional<IKSolverClass> solver_class = load_component(kind))
            obtained.emplace_back(kind, std::move(*solver_class));
    }
    s.solvers = table_in_registry_order(obtained);
    // The table stands from here on: a later failure reaches the caller with the entries so far.
    for (const SolverKind kind : solver_kinds_in_loading_order()) {
        if (kind->presence != SolverPresence::when_component_loads) continue;
        try {
            std::optional<IKSolverClass> solver_class = load_component(kind);
            if (!solver_class) continue;
            obtained.emplace_back(kind, std::move(*solver_class));
            s.solvers = table_in_registry_order(obtained);
        } catch (const MissingComponentError&) {
            // Optional back-end absent: the entry is simply not offered.
        }
    }
}

}  // namespace

namespace configs::detail {

std::optional<IKSolverClass> load_ik_solver_component(const std::string& name) {
    const std::optional<SolverKind> kind = find_solver_kind(name);
    if (!kind) return std::nullopt;
    return load_component(*kind);
}

void load_ik_registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        load_ik_config();
        auto& s = state();
        for (const SolverKind kind : solver_kinds_in_loading_order())
            if (kind->presence == SolverPresence::decided_at_load && can_obtain(kind)) s.offered_at_load.push_back(kind);
        for (const SolverKind kind : solver_kinds())
            if (in_tables(s, kind)) s.configs.insert_or_assign(kind->registry_name, kind->default_record());
    });
}

void reset_ik_solver_table_for_testing() { state().solvers.reset(); }

IKSolverLoader replace_ik_solver_component_for_testing(const std::string& name, IKSolverLoader loader) {
    auto& replaced = replaced_components();
    IKSolverLoader previous;
    if (auto it = replaced.find(name); it != replaced.end()) {
        previous = std::move(it->second);
    } else if (const std::optional<SolverKind> kind = find_solver_kind(name)) {
        previous = [kind = *kind] { return own_component(kind); };
    }
    replaced[name] = std::move(loader);
    return previous;
}

bool has_ik_solver_component_for_testing(const std::string& name) {
    const auto& replaced = replaced_components();
    if (auto it = replaced.find(name); it != replaced.end()) return static_cast<bool>(it->second);
    return find_solver_kind(name).has_value();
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
    const auto& offered = state().offered_at_load;
    return std::ranges::find(offered, solver_kind("local_placo")) != offered.end();
}

}  // namespace tarvelkin
