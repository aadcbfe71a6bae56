#include "tarvelkin/configs/ik/solver_kind.hpp"

#include <algorithm>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

// The one list of kinds. It stands in the order in which the registry obtains the components:
// the global solvers first (the first of them loads the global-IK package), the whole-body solver
// after the four that are always present, the joint-space solver, whose back-end is optional, last.
const std::vector<SolverKind>& solver_kinds_in_loading_order() {
    static const std::vector<SolverKind> kinds = {
        SolverKind(solver_kind_rows::global_closed_loop), SolverKind(solver_kind_rows::global_hybrid),
        SolverKind(solver_kind_rows::global_pink),        SolverKind(solver_kind_rows::local_pink),
        SolverKind(solver_kind_rows::local_placo),        SolverKind(solver_kind_rows::global_casadi_joint),
    };
    return kinds;
}

const std::vector<SolverKind>& solver_kinds() {
    static const std::vector<SolverKind> kinds = [] {
        std::vector<SolverKind> in_order = solver_kinds_in_loading_order();
        std::ranges::sort(in_order, {}, [](SolverKind kind) { return kind->registry_place; });
        return in_order;
    }();
    return kinds;
}

std::optional<SolverKind> find_solver_kind(std::string_view registry_name) {
    for (const SolverKind kind : solver_kinds())
        if (registry_name == kind->registry_name) return kind;
    return std::nullopt;
}

SolverKind solver_kind(std::string_view registry_name) {
    if (const std::optional<SolverKind> kind = find_solver_kind(registry_name)) return *kind;
    throw AssertionError("no IK solver kind is named " + std::string(registry_name));
}

std::string ik_config_text(const IKConfig& record) {
    for (const SolverKind kind : solver_kinds())
        if (std::optional<std::string> text = kind->record_text(record)) return *std::move(text);
    return schema::record_text(record);
}

}  // namespace tarvelkin
