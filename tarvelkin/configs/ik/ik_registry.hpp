// The IK solver registry (name -> solver class) and the IK configuration registry
// (name -> one shared default record). Both are built from the kinds' rows (solver_kind.hpp) and
// keep their names in the order of the rows' registry places.
//
// The configuration table is made when the registry loads; the solver table at the first solver
// lookup, from the kinds' components obtained in their loading order. A component that throws
// MissingComponentError means its optional back-end is absent. Every solver built through a class
// of the solver table carries its kind (BaseIKSolver::kind()).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin {

class BaseIKSolver;
class RobotWrapper;

using IKSolverFactory = std::function<std::shared_ptr<BaseIKSolver>(
    std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config, const Eigen::VectorXd& initial_qpos)>;

// What the solver table holds for a name: the class's name and how to construct it with the
// common IK solver arguments; the solver it builds carries the name's kind. For a class built with
// other arguments (the closed-loop solver) `construct` raises TypeError naming the class.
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

// What a kind's component offers: its class, obtained as the solver table is built.
using IKSolverLoader = std::function<IKSolverClass()>;

// Obtains the component of the kind named `name`: nullopt when it is not part of this build; a
// MissingComponentError from it (an absent optional back-end) propagates.
std::optional<IKSolverClass> load_ik_solver_component(const std::string& name);

// Builds PLACO_AVAILABLE and the configuration table (once per process).
void load_ik_registry();

// For tests: forget the built solver table so the next lookup builds it again from the
// components, whose loader a test may replace by name first (an empty loader removes the
// component from this build).
void reset_ik_solver_table_for_testing();
// Returns the loader it replaced (the kind's own component when none was; empty when the name had
// no component).
IKSolverLoader replace_ik_solver_component_for_testing(const std::string& name, IKSolverLoader loader);
bool has_ik_solver_component_for_testing(const std::string& name);

}  // namespace configs::detail
}  // namespace tarvelkin
