// The IK solver registry (name -> solver class) and the IK configuration registry
// (name -> one shared default record). Both keep their names in a fixed order:
// global_hybrid, global_closed_loop, global_pink, local_pink, local_placo, global_casadi_joint.
//
// A solver component registers a loader for its name when the library loads; the solver table is
// built from those loaders at the first solver lookup. A loader that throws MissingComponentError
// means its optional back-end is absent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin {

class BaseIKSolver;
class RobotWrapper;

using IKSolverFactory = std::function<std::shared_ptr<BaseIKSolver>(
    std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config, const Eigen::VectorXd& initial_qpos)>;

// What the solver table holds for a name: the class's name and how to construct it with the
// common IK solver arguments. For a class built with other arguments (the closed-loop solver)
// `construct` raises TypeError naming the class.
struct IKSolverClass {
    std::string class_name;
    IKSolverFactory construct;
};

// The solver class of `name`; InvalidArgumentError "IK solver '<name>' is not registered. ..."
IKSolverClass get_ik_solver(const std::string& name);
// The shared default record of `name` (the stored object itself, not a copy).
std::shared_ptr<IKConfig> get_ik_config(const std::string& name);
std::vector<std::string> list_available_solvers();
bool is_solver_available(const std::string& name);
// Whether the local IK package offers LocalPlacoIKSolver (decided once, at load).
bool PLACO_AVAILABLE();

namespace configs::detail {

using IKSolverLoader = std::function<IKSolverClass()>;

// Called from the static initialisation of a solver component. Returns true so it can
// initialise a namespace-scope constant.
bool register_ik_solver_component(const std::string& name, IKSolverLoader loader);

// Runs the loader registered under `name`: nullopt when no component registered one; a
// MissingComponentError from the loader (an absent optional back-end) propagates.
std::optional<IKSolverClass> load_ik_solver_component(const std::string& name);

// Builds PLACO_AVAILABLE and the configuration table (once per process).
void load_ik_registry();

// For tests: forget the built solver table so the next lookup builds it again from the
// loaders (optionally replacing the loader of one name first; an empty loader removes it).
void reset_ik_solver_table_for_testing();
// Returns the loader it replaced (empty when there was none).
IKSolverLoader replace_ik_solver_component_for_testing(const std::string& name, IKSolverLoader loader);
bool has_ik_solver_component_for_testing(const std::string& name);

}  // namespace configs::detail
}  // namespace tarvelkin
