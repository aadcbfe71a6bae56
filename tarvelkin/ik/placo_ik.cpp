#include "tarvelkin/ik/placo_ik.hpp"

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {
namespace {

// The class is offered whether or not its back-end exists; constructing it reports the absence.
std::shared_ptr<BaseIKSolver> construct_local_placo(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                    const Eigen::VectorXd& initial_qpos) {
    LocalPlacoIKSolver solver(std::move(robot), std::move(config), initial_qpos);
    return nullptr;  // not reached: the construction above always fails
}

// A record of the local task-based solver's type; only its name differs.
std::shared_ptr<IKConfig> default_placo_record() {
    auto record = std::make_shared<LocalPinkIKConfig>();
    record->solver_name = "local_placo";
    return record;
}

constexpr const char* kIKNames[] = {"placo"};

}  // namespace

constinit const SolverKindRow solver_kind_rows::local_placo{
    .registry_name = "local_placo",
    .class_name = "LocalPlacoIKSolver",
    .local = true,
    .ik_names = kIKNames,
    .planner_short_type = "",
    .class_word = "Placo",
    .refusal = "Placo IK solver not available",
    .takes_iteration_settings = true,
    .registry_place = 5,
    .ik_type_place = 2,
    .presence = SolverPresence::decided_at_load,
    .default_record = &default_placo_record,
    .record_text = &record_text_of<LocalPinkIKConfig>,
    .load_component = nullptr,
    .construct = &construct_local_placo,
};

void LocalPlacoIKSolver::raise_missing() {
    throw MissingComponentError("placo is required for LocalPlacoIKSolver but is not installed");
}

}  // namespace tarvelkin
