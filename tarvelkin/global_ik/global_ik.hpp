// The global IK package: the closed-loop, hybrid and multi-start solvers, and the probe for the
// optional joint-space NLP solver.
//
// The package starts on the first use of any of its solvers, which in the library is the first
// IK-registry lookup: it loads the three solvers, publishes their class names, then probes the
// NLP solver. That solver plugs in by registering its own component under "global_casadi_joint":
//
//     const bool registered = configs::detail::register_ik_solver_component("global_casadi_joint", [] {
//         // throw MissingComponentError(...) here when a back-end it needs is not in this build
//         return IKSolverClass{"GlobalCasadiJointIKSolver", <factory with the common IK arguments>};
//     });
//
// When no component is registered, or its loader throws MissingComponentError, the probe logs three
// warnings (once per process) and the package goes on without it; the IK registry, probing the same
// component silently, then leaves "global_casadi_joint" out of its solver table. Any other failure
// of that loader ends the start-up with it.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"

namespace tarvelkin::global_ik {

// The class names the package offers: GlobalHybridIKSolver, GlobalClosedLoopIKSolver,
// GlobalPinkIKSolver, then GlobalCasadiJointIKSolver when the probe found it. Starts the package.
std::vector<std::string> public_names();

namespace detail {
// Starts the package once per process; a failed start is not remembered, so the next use retries.
void load_package();
}  // namespace detail

}  // namespace tarvelkin::global_ik
