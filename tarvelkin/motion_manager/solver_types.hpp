// The solver `type` names of `ik` and `global_ik` and the sampling planner's short types, read from
// the IK registry's kinds, and the kind of a solver the manager holds: the kind the registry
// stamped on it, or, for a caller's own object that carries none, the kind its class name names.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {

// The class name of a solver object ("tarvelkin::LocalPinkIKSolver"), read from its dynamic type.
std::string solver_class_name(const BaseIKSolver& solver);

// A parsed `type` of `ik`: "auto" (the local solver if installed, else the global one; a solver
// built for it is a "local_pink") or one kind by any of its names.
struct IKSolverType {
    SolverKind kind;
    bool automatic = false;
};
// Nothing for a name no kind accepts; `unknown_ik_type_message` words the refusal.
std::optional<IKSolverType> parse_ik_type(const std::string& type);
// "Unknown IK solver type: <type>. Available types: auto, " and each kind's first name, in the
// order of `ik`'s types.
std::string unknown_ik_type_message(const std::string& type);

// The `type` that `global_ik` hands to `ik`: short names widened ("hybrid" -> "global_hybrid"),
// "auto" resolved by the installed global solver's kind (a hybrid when it is of no global kind).
std::string global_ik_type(const std::string& type, const BaseIKSolver& installed);

// The global kind of a solver, or nothing (no solver, or one of a local kind or of none). A
// solver without a kind goes by its class name, testing the kinds' class words in `ik`'s order
// ("Hybrid", "GlobalPink", "Casadi", "ClosedLoop").
std::optional<SolverKind> global_kind_of(const BaseIKSolver* solver);
// Whether a solver held in the kind's place serves requests for `kind`.
bool serves_kind(const BaseIKSolver& solver, SolverKind kind);
// Whether a solver's solve takes max_iterations and tolerance.
bool takes_iteration_settings(const BaseIKSolver& solver);

// The registry name of the sampling planner's global solver for a short type of its record
// ("hybrid", "pink", "casadi", "closed_loop"; any other text: "global_hybrid").
std::string planner_solver_registry_name(const std::string& short_type);

}  // namespace tarvelkin
