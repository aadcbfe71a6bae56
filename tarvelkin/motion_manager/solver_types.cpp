/*
 * Resolves solver type names and classifies solver objects using the kinds the registry supplies.
 * For an object, the kind it reports itself is preferred and the class-name search is a fallback.
 * Name lookups walk the registry's own order, while class-word searches and the list of available
 * types use a copy sorted by ik_type_place.
 */
#include "tarvelkin/motion_manager/solver_types.hpp"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <string_view>
#include <typeinfo>
#include <vector>


namespace tarvelkin {
namespace {

// The kinds in the order of `ik`'s types.
const std::vector<SolverKind>& kinds_in_ik_type_order() {
    // Sorted once, on the first call, and shared afterwards; initialisation of a function-local
    // static is thread-safe. The sort is not stable, so kinds with equal places have no guaranteed
    // order.
    static const std::vector<SolverKind> kinds = [] {
        std::vector<SolverKind> ordered = solver_kinds();
        std::ranges::sort(ordered, {}, [](SolverKind kind) { return kind->ik_type_place; });
        return ordered;
    }();
    return kinds;
}

bool class_carries(const BaseIKSolver& solver, const char* word) {
    return solver_class_name(solver).find(word) != std::string::npos;
}

bool has_planner_short_type(SolverKind kind, const std::string& short_type) {
    // The test for an empty short type keeps an empty request from matching a kind that has none.
    return !kind->local && *kind->planner_short_type != '\0' && short_type == kind->planner_short_type;
}

}  // namespace

std::string solver_class_name(const BaseIKSolver& solver) {
    const char* mangled = typeid(solver).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::optional<IKSolverType> parse_ik_type(const std::string& type) {
    if (type == "auto") return IKSolverType{solver_kind("local_pink"), true};
    for (const SolverKind kind : solver_kinds())
        for (const std::string_view name : kind->ik_names)
            if (type == name) return IKSolverType{kind, false};
    return std::nullopt;
}

std::string unknown_ik_type_message(const std::string& type) {
    std::string available = "auto";
    // Calling front requires every kind to have at least one accepted name; the first is the one
    // shown.
    for (const SolverKind kind : kinds_in_ik_type_order()) available += std::string(", ") + kind->ik_names.front();
    return "Unknown IK solver type: " + type + ". Available types: " + available;
}

std::string global_ik_type(const std::string& type, const BaseIKSolver& installed) {
    // The argument of value_or is evaluated in any case, so global_hybrid is looked up even when
    // the installed solver's kind is known.
    if (type == "auto") return global_kind_of(&installed).value_or(solver_kind("global_hybrid"))->ik_names.front();
    for (const SolverKind kind : solver_kinds())
        if (has_planner_short_type(kind, type)) return kind->ik_names.front();
    if (type.rfind("global_", 0) == 0) return type;
    return "global_" + type;
}

std::optional<SolverKind> global_kind_of(const BaseIKSolver* solver) {
    if (!solver) return std::nullopt;
    if (const std::optional<SolverKind> own = solver->kind()) {
        // A reported local kind settles the matter, with no search of the class name.
        if ((*own)->local) return std::nullopt;
        return own;
    }
    for (const SolverKind kind : kinds_in_ik_type_order())
        if (!kind->local && class_carries(*solver, kind->class_word)) return kind;
    return std::nullopt;
}

bool serves_kind(const BaseIKSolver& solver, SolverKind kind) {
    // This test comes first, so a kind without a class word accepts even a solver that reports a
    // different kind.
    if (*kind->class_word == '\0') return true;
    if (const std::optional<SolverKind> own = solver.kind()) return *own == kind;
    return class_carries(solver, kind->class_word);
}

bool takes_iteration_settings(const BaseIKSolver& solver) {
    if (const std::optional<SolverKind> own = solver.kind()) return (*own)->takes_iteration_settings;
    return std::ranges::any_of(kinds_in_ik_type_order(), [&](SolverKind kind) {
        return kind->takes_iteration_settings && class_carries(solver, kind->class_word);
    });
}

std::string planner_solver_registry_name(const std::string& short_type) {
    for (const SolverKind kind : solver_kinds())
        if (has_planner_short_type(kind, short_type)) return kind->registry_name;
    return "global_hybrid";
}

}  // namespace tarvelkin
