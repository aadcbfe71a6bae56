#include "tarvelkin/global_ik/global_ik.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin::global_ik {
namespace {

std::mutex g_package_mutex;
bool g_loaded = false;
std::vector<std::string> g_public_names;

// True when the joint-space NLP solver is in this build and its back-end is present.
bool probe_nlp_solver() {
    try {
        if (configs::detail::load_ik_solver_component("global_casadi_joint")) return true;
        throw MissingComponentError("GlobalCasadiJointIKSolver is not part of this build");
    } catch (const MissingComponentError&) {
        logging::log().warn("Casadi dependencies not available, skipping Casadi IK solvers");
        logging::log().warn(
            "Use GlobalHybridIKSolver instead, or build tarvelkin with the joint-space NLP solver after installing "
            "its back-end:");
        logging::log().warn("sudo apt-get install -y coinor-libipopt-dev");
        return false;
    }
}

}  // namespace

namespace detail {

void load_package() {
    ensure_started();
    std::lock_guard<std::mutex> lock(g_package_mutex);
    if (g_loaded) return;
    // The package's own solvers are compiled in, so loading them cannot fail; the NLP solver's
    // kind is the one whose component may be missing.
    std::vector<std::string> names;
    for (const SolverKind kind : solver_kinds())
        if (!kind->local && kind->presence == SolverPresence::always) names.push_back(kind->class_name);
    if (probe_nlp_solver()) names.push_back(solver_kind("global_casadi_joint")->class_name);
    g_public_names = std::move(names);
    g_loaded = true;
}

}  // namespace detail

std::vector<std::string> public_names() {
    detail::load_package();
    std::lock_guard<std::mutex> lock(g_package_mutex);
    return g_public_names;
}

}  // namespace tarvelkin::global_ik
