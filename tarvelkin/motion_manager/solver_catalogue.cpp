/*
 * Answers questions about IK solvers from two constant tables: one row of properties per kind, and
 * the accepted type names. Requests are strings matched exactly, while an existing solver object
 * is classified by searching its run-time class name for a row's word. A request to the global
 * entry is first rewritten to a full type name, which the parser can then map to a kind. There is
 * no mutable state, so the functions can be called in any order.
 */
#include "tarvelkin/motion_manager/solver_catalogue.hpp"

#include <array>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>
#include <utility>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {
namespace {

// One row per kind. The global rows stand in the order their class words are tested.
constexpr std::array<SolverKindRecord, 6> kSolverKinds{{
    {SolverKind::local_pink, "local_pink", true, "", "", "", "Pink IK solver not available", false},
    {SolverKind::local_placo, "local_placo", true, "Placo", "", "", "Placo IK solver not available", true},
    {SolverKind::global_hybrid, "global_hybrid", false, "Hybrid", "global_hybrid", "hybrid", "Global Hybrid IK solver not available", false},
    {SolverKind::global_pink, "global_pink", false, "GlobalPink", "global_pink", "pink", "Global Pink IK solver not available", false},
    {SolverKind::global_casadi_joint, "global_casadi_joint", false, "Casadi", "global_casadi", "casadi",
     "Global CasADi IK solver not available", false},
    {SolverKind::global_closed_loop, "global_closed_loop", false, "ClosedLoop", "global_closed_loop", "closed_loop",
     "Global Closed Loop IK solver not available", false},
}};

// The names `ik` accepts, "auto" aside.
constexpr std::array<std::pair<const char*, SolverKind>, 9> kIKTypeNames{{
    {"pink", SolverKind::local_pink},
    {"placo", SolverKind::local_placo},
    {"global_hybrid", SolverKind::global_hybrid},
    {"hybrid", SolverKind::global_hybrid},
    {"global_pink", SolverKind::global_pink},
    {"global_pink_ik", SolverKind::global_pink},
    {"global_casadi", SolverKind::global_casadi_joint},
    {"global_casadi_joint", SolverKind::global_casadi_joint},
    {"global_closed_loop", SolverKind::global_closed_loop},
}};

// The search is case-sensitive and covers the whole qualified name, namespaces included. An empty
// word is found in any name, so it matches every solver.
bool class_carries(const BaseIKSolver& solver, const char* word) {
    return solver_class_name(solver).find(word) != std::string::npos;
}

}  // namespace

std::string solver_class_name(const BaseIKSolver& solver) {
    const char* mangled = typeid(solver).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // If demangling fails the raw name is used; it still spells the class identifier in plain
    // letters, so word searches keep working.
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    // __cxa_demangle allocates with malloc, so the buffer is released here, after the copy above;
    // free accepts the null of a failed call.
    std::free(demangled);
    return name;
}

const SolverKindRecord& solver_kind_record(SolverKind kind) {
    for (const SolverKindRecord& record : kSolverKinds)
        if (record.kind == kind) return record;
    // Reached only if a kind has no row, so each new SolverKind needs one in the table.
    throw AssertionError("solver kind outside the catalogue");
}

std::optional<IKSolverType> parse_ik_type(const std::string& type) {
    if (type == "auto") return IKSolverType{SolverKind::local_pink, true};
    for (const auto& [name, kind] : kIKTypeNames)
        if (type == name) return IKSolverType{kind, false};
    return std::nullopt;
}

std::string unknown_ik_type_message(const std::string& type) {
    return "Unknown IK solver type: " + type +
           ". Available types: auto, pink, placo, global_hybrid, global_pink, global_casadi, global_closed_loop";
}

std::string global_ik_type(const std::string& type, const BaseIKSolver& installed) {
    if (type == "auto") {
        const std::optional<SolverKind> kind = global_kind_of(&installed);
        return solver_kind_record(kind.value_or(SolverKind::global_hybrid)).global_ik_name;
    }
    // Here "pink" becomes "global_pink", although the parser alone would read "pink" as the local
    // solver. "casadi" likewise becomes "global_casadi".
    for (const SolverKindRecord& record : kSolverKinds)
        if (!record.local && type == record.planner_short_type) return record.global_ik_name;
    if (type.rfind("global_", 0) == 0) return type;
    // An unknown name is widened too: "foo" becomes "global_foo", which parse_ik_type then finds
    // in no row.
    return "global_" + type;
}

std::optional<SolverKind> global_kind_of(const BaseIKSolver* solver) {
    if (!solver) return std::nullopt;
    // The first matching row wins, so row order matters: a class named GlobalPinkHybrid would
    // count as global_hybrid, because that row precedes global_pink.
    for (const SolverKindRecord& record : kSolverKinds)
        if (!record.local && class_carries(*solver, record.class_word)) return record.kind;
    return std::nullopt;
}

bool serves_kind(const BaseIKSolver& solver, SolverKind kind) { return class_carries(solver, solver_kind_record(kind).class_word); }

bool takes_iteration_settings(const BaseIKSolver& solver) {
    for (const SolverKindRecord& record : kSolverKinds)
        if (record.takes_iteration_settings && class_carries(solver, record.class_word)) return true;
    return false;
}

std::string planner_solver_registry_name(const std::string& short_type) {
    for (const SolverKindRecord& record : kSolverKinds)
        if (!record.local && short_type == record.planner_short_type) return record.registry_name;
    return solver_kind_record(SolverKind::global_hybrid).registry_name;
}

}  // namespace tarvelkin
