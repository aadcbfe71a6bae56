// The global IK package: the closed-loop, hybrid and multi-start solvers, and the probe for the
// optional joint-space NLP solver.
//
// The package starts on the first use of any of its solvers, which in the library is the first
// IK-registry lookup (each of their kinds loads the package as its component): it publishes their
// class names, then probes the NLP solver by obtaining its kind's component, "global_casadi_joint",
// from the registry. When that component is not in the build, or throws MissingComponentError, the
// probe logs three warnings (once per process) and the package goes on without it; the IK
// registry, obtaining the same component silently, then leaves "global_casadi_joint" out of its
// solver table. Any other failure of that component ends the start-up with it.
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
