#include "tarvelkin/ik/placo_ik.hpp"

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {
namespace {

// The class is offered whether or not its back-end exists; constructing it reports the absence.
const bool registered = configs::detail::register_ik_solver_component("local_placo", [] {
    return IKSolverClass{"LocalPlacoIKSolver",
                         [](std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                            const Eigen::VectorXd& initial_qpos) -> std::shared_ptr<BaseIKSolver> {
                             LocalPlacoIKSolver solver(std::move(robot), std::move(config), initial_qpos);
                             return nullptr;  // not reached: the construction above always fails
                         }};
});

}  // namespace

void LocalPlacoIKSolver::raise_missing() {
    (void)registered;
    throw MissingComponentError("placo is required for LocalPlacoIKSolver but is not installed");
}

}  // namespace tarvelkin
