// The manager's one catalogue of IK solver kinds: for each kind its registry name, whether it is a
// local or a global solver, the word its class name carries, the names `ik` and `global_ik`
// accept for it, its refusal text and whether its solve takes the iteration settings. `ik`,
// `global_ik` and the sampling planner's solver factory read it; nothing else tells solver kinds
// apart, so a new or renamed solver is one row here.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {

enum class SolverKind { local_pink, local_placo, global_hybrid, global_pink, global_casadi_joint, global_closed_loop };

struct SolverKindRecord {
    SolverKind kind;
    const char* registry_name;
    bool local;
    // The word a solver object's class name contains when it is of this kind; empty: any local
    // solver serves ("pink" asks for the local solver whatever its class).
    const char* class_word;
    // The name `global_ik` hands to `ik` for an installed solver of this kind (global kinds only).
    const char* global_ik_name;
    // The short type the sampling planner's record names this kind by (global kinds only).
    const char* planner_short_type;
    const char* refusal;  // RuntimeError when no installed solver is of this kind
    bool takes_iteration_settings;
};

const SolverKindRecord& solver_kind_record(SolverKind kind);

// The class name of a solver object ("tarvelkin::LocalPinkIKSolver"), read from its dynamic type.
std::string solver_class_name(const BaseIKSolver& solver);

// A parsed `type` of `ik`: "auto" (the local solver if installed, else the global one; a solver
// built for it is a "local_pink") or one kind by any of its names.
struct IKSolverType {
    SolverKind kind;
    bool automatic = false;
};
// Nothing for a name outside the table; `unknown_ik_type_message` words the refusal.
std::optional<IKSolverType> parse_ik_type(const std::string& type);
std::string unknown_ik_type_message(const std::string& type);

// The `type` that `global_ik` hands to `ik`: short names widened ("hybrid" -> "global_hybrid"),
// "auto" resolved by the installed global solver's class (a hybrid when it matches no kind).
std::string global_ik_type(const std::string& type, const BaseIKSolver& installed);

// The global kind of an installed solver by its class name (testing "Hybrid", "GlobalPink",
// "Casadi", "ClosedLoop" in that order), or nothing.
std::optional<SolverKind> global_kind_of(const BaseIKSolver* solver);
// Whether a solver object serves requests for `kind`: its class name carries the kind's word.
bool serves_kind(const BaseIKSolver& solver, SolverKind kind);
// Whether a solver object is of a kind whose solve takes max_iterations and tolerance.
bool takes_iteration_settings(const BaseIKSolver& solver);

// The registry name of the sampling planner's global solver for a short type of its record
// ("hybrid", "pink", "casadi", "closed_loop"; any other text: "global_hybrid").
std::string planner_solver_registry_name(const std::string& short_type);

}  // namespace tarvelkin
