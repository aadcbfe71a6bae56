#include "tarvelkin/global_ik/global_ik.hpp"

#include <memory>
#include <mutex>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin::global_ik {
namespace {

std::mutex g_package_mutex;
bool g_loaded = false;
std::vector<std::string> g_public_names;

template <typename Solver>
IKSolverFactory common_factory() {
    return [](std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
              const Eigen::VectorXd& initial_qpos) -> std::shared_ptr<BaseIKSolver> {
        return std::make_shared<Solver>(std::move(robot), std::move(config), initial_qpos);
    };
}

IKSolverClass closed_loop_class() {
    return IKSolverClass{"GlobalClosedLoopIKSolver",
                         [](std::shared_ptr<RobotWrapper>, std::shared_ptr<IKConfig>,
                            const Eigen::VectorXd&) -> std::shared_ptr<BaseIKSolver> {
                             throw TypeError(
                                 "GlobalClosedLoopIKSolver does not implement the IK solver interface (BaseIKSolver): "
                                 "it is built from a robot model and two end-effector frame names and solved with "
                                 "solve_CLIK");
                         }};
}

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

const bool registered_closed_loop = configs::detail::register_ik_solver_component("global_closed_loop", [] {
    detail::load_package();
    return closed_loop_class();
});
const bool registered_hybrid = configs::detail::register_ik_solver_component("global_hybrid", [] {
    detail::load_package();
    return IKSolverClass{"GlobalHybridIKSolver", common_factory<GlobalHybridIKSolver>()};
});
const bool registered_pink = configs::detail::register_ik_solver_component("global_pink", [] {
    detail::load_package();
    return IKSolverClass{"GlobalPinkIKSolver", common_factory<GlobalPinkIKSolver>()};
});

}  // namespace

namespace detail {

void load_package() {
    (void)registered_closed_loop;
    (void)registered_hybrid;
    (void)registered_pink;
    ensure_started();
    std::lock_guard<std::mutex> lock(g_package_mutex);
    if (g_loaded) return;
    // The three solvers are compiled in, so loading them cannot fail.
    std::vector<std::string> names = {"GlobalHybridIKSolver", "GlobalClosedLoopIKSolver", "GlobalPinkIKSolver"};
    if (probe_nlp_solver()) names.push_back("GlobalCasadiJointIKSolver");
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
