// The set-up sequence and its steps: robot model, IK solvers, planners, trajectory processors and
// viewer. A step stores its component only once the component is complete, so a failed step
// leaves the field as it was.
#include <exception>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {

// The order follows the dependencies. The robot comes first because the solver, OMPL and
// trajectory steps throw without it, and joints are locked before any solver or planner exists
// because apply_locked_joints refuses otherwise. Steps that are switched off are skipped, and
// returning the manager allows chaining.
MotionManager& MotionManager::setup(const SetupOptions& options) {
    if (options.init_robot) {
        initialize_robot();
        if (options.apply_initial_joint_configuration)
            apply_initial_joint_configuration(options.initial_joint_configuration_dict);
        // Locking follows the initial configuration because the reduced model is built from the
        // joint values held at that moment.
        if (options.apply_locked_joints && pin_robot) apply_locked_joints();
    }
    if (options.init_global_ik) initialize_global_ik_solver();
    // The interpolation planner needs this solver, so it must exist before initialize_planner
    // runs.
    if (options.init_local_ik) initialize_local_ik_solver();
    if (options.init_planner) initialize_planner(options.planner_type);
    if (options.init_trajectory_generator) initialize_trajectory_generator();
    if (options.init_trajectory_smoother) initialize_trajectory_smoother();
    if (options.init_visualizer) initialize_visualizer();
    return *this;
}

void MotionManager::initialize_robot(const std::optional<std::filesystem::path>& srdf) {
    // A path given here takes precedence for this load only; srdf_path itself is not changed.
    const std::optional<std::filesystem::path> chosen = srdf ? srdf : srdf_path;
    pin_robot = load_robot(urdf_path, chosen);
    // The index map belongs to one model and has to be renewed whenever pin_robot is replaced, as
    // apply_locked_joints also does.
    _joint_name_to_q_idx_dict = _initialize_joint_name_to_q_idx_dict(*pin_robot);
}

// ---- IK solvers --------------------------------------------------------------------------------

std::shared_ptr<BaseIKSolver> MotionManager::build_solver(const std::string& registry_name,
                                                          std::shared_ptr<IKConfig> solver_config) {
    // Solvers are created through the registry. An entry without a construct function is reported
    // as a TypeError under its class name, before an empty function could be called.
    const IKSolverClass solver_class = get_ik_solver(registry_name);
    if (!solver_class.construct)
        throw TypeError(solver_class.class_name + " cannot be constructed from (robot, config, initial_joint_configuration)");
    // The solver starts from the manager's present configuration, whose size must match pin_robot;
    // both are the reduced ones once joints have been locked.
    const Eigen::VectorXd q = get_joint_pos();
    auto solver = solver_class.construct(pin_robot, std::move(solver_config), q);
    if (!solver) throw RuntimeError(solver_class.class_name + " could not be constructed");
    return solver;
}

void MotionManager::initialize_global_ik_solver() {
    if (!pin_robot) throw RuntimeError("Robot is not initialized.");
    const std::string name = config->global_ik_config.solver_name;
    get_ik_solver(name);  // the class is looked up before the configuration, as the errors show
    auto solver = build_solver(name, get_ik_config(name));
    for (const auto& frame : target_frames) solver->add_target_frame(frame);
    global_ik_solver = std::move(solver);
}

void MotionManager::initialize_local_ik_solver() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    auto& log = logging::log();
    const std::string name = local_ik_config_->solver_name;
    // The local solver uses the configuration the manager already holds, whereas the global one
    // fetches its own by name through get_ik_config.
    auto solver = build_solver(name, local_ik_config_);
    if (posture_task) {
        log.info("Adding posture task to the local IK solver " + name);
        solver->add_posture_task();
    }
    if (!target_frames.empty()) {
        log.info("Adding target frames to the local IK solver " + name);
        for (const auto& frame : target_frames) solver->add_target_frame(frame);
    }
    log.info("Local IK solver " + name + " initialized successfully");
    local_ik_solver = std::move(solver);
}

// Makes a new solver on each call and leaves global_ik_solver alone, so an OMPL planner, whether
// installed or built for one plan, does not share the manager's global solver.
std::shared_ptr<BaseIKSolver> MotionManager::_create_global_ik_solver_for_ompl(const std::string& global_ik_type) {
    if (!pin_robot) throw RuntimeError("Robot is not initialized");
    const std::string name = planner_solver_registry_name(global_ik_type);
    get_ik_solver(name);
    auto solver = build_solver(name, get_ik_config(name));
    for (const auto& frame : target_frames) solver->add_target_frame(frame);
    return solver;
}

// ---- planners ----------------------------------------------------------------------------------

std::shared_ptr<InterpolationPlannerConfig> MotionManager::record_interpolation_config() const {
    // This is the aliasing constructor of shared_ptr: the pointer addresses the nested record but
    // shares ownership of the whole config. The config therefore stays alive as long as a holder
    // does, and no separate copy of the record is made. The three functions below work the same
    // way.
    return std::shared_ptr<InterpolationPlannerConfig>(config, &config->interpolation_planner_config);
}
std::shared_ptr<OMPLPlannerConfig> MotionManager::record_ompl_config() const {
    return std::shared_ptr<OMPLPlannerConfig>(config, &config->ompl_planner_config);
}
std::shared_ptr<ToppraTrajectoryConfig> MotionManager::record_trajectory_config() const {
    return std::shared_ptr<ToppraTrajectoryConfig>(config, &config->trajectory_config);
}
std::shared_ptr<RuckigTrajectorySmoothingConfig> MotionManager::record_smoother_config() const {
    return std::shared_ptr<RuckigTrajectorySmoothingConfig>(config, &config->trajectory_smoother_config);
}

// Passes on the manager's own local solver, not a new one, so planning can move it; the planning
// calls put it back through keeping_local_solver_at_current.
std::shared_ptr<InterpolationPlanner> MotionManager::make_interpolation_planner(
    std::shared_ptr<InterpolationPlannerConfig> planner_config) {
    return std::make_shared<InterpolationPlanner>(pin_robot, std::move(planner_config), local_ik_solver, target_frames);
}

std::shared_ptr<OMPLPlanner> MotionManager::make_ompl_planner(std::shared_ptr<OMPLPlannerConfig> planner_config,
                                                              std::shared_ptr<BaseIKSolver> global_solver) {
    return std::make_shared<OMPLPlanner>(pin_robot, std::move(planner_config), std::move(global_solver), target_frames);
}

void MotionManager::initialize_interpolation_planner() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    // Checked here because make_interpolation_planner hands the pointer on without looking at it.
    if (!local_ik_solver) throw RuntimeError("Local IK solver is not initialized.");
    auto planner = make_interpolation_planner(record_interpolation_config());
    logging::log().info("Interpolation motion planner initialized successfully");
    interpolation_planner = std::move(planner);
}

void MotionManager::initialize_ompl_planner() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    auto solver = _create_global_ik_solver_for_ompl(config->ompl_planner_config.global_ik_type);
    ompl_planner = make_ompl_planner(record_ompl_config(), std::move(solver));
}

// With a single planner type an error goes straight to the caller. With both, certain failures are
// tolerated as long as at least one planner gets built.
void MotionManager::initialize_planner(const std::string& planner_type) {
    const PlannerSetup setup_kind = parse_planner_setup(planner_type);
    auto& log = logging::log();
    const bool both = setup_kind == PlannerSetup::both;
    bool built = false;
    if (setup_kind == PlannerSetup::interpolation_planner || both) {
        // Without a local solver the "both" setting passes over interpolation without a warning
        // and goes on to OMPL, while an explicit request for interpolation throws.
        if (!local_ik_solver) {
            if (!both)
                throw RuntimeError(
                    "Cannot initialize interpolation planner: Local IK solver is not initialized. "
                    "Set init_local_ik=True or use planner_type='ompl_planner' instead.");
        } else if (!both) {
            initialize_interpolation_planner();
            built = true;
        } else {
            try {
                initialize_interpolation_planner();
                built = true;
            } catch (const std::exception& e) {
                // Any standard exception from the interpolation step becomes a warning here, so
                // OMPL still gets its turn.
                log.warn(std::string("Failed to initialize interpolation planner: ") + e.what());
            }
        }
    }
    if (setup_kind == PlannerSetup::ompl_planner || both) {
        if (!both) {
            initialize_ompl_planner();
            built = true;
        } else {
            try {
                initialize_ompl_planner();
                built = true;
            } catch (const MissingComponentError& e) {
                // Narrower than the handler above: only MissingComponentError is tolerated. Other
                // errors leave the function even if the interpolation planner has already been
                // installed.
                log.warn(std::string("Failed to initialize OMPL planner: ") + e.what());
            }
        }
    }
    // Reached, for example, when there is no local solver and the OMPL step reports a missing
    // component: neither branch sets built, so the call fails instead of leaving a manager without
    // a new planner.
    if (both && !built)
        throw RuntimeError(
            "Failed to initialize any motion planner. Please ensure dependencies are installed or specify a "
            "specific planner type.");
}

// ---- trajectory processors -------------------------------------------------------------------

// Both processors are built into the library, so obtaining them cannot fail here.
void MotionManager::initialize_trajectory_generator() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    // The generator shares ownership of the current model. Replacing pin_robot later does not
    // update it, so it has to be created after loading and locking.
    trajectory_generator = std::make_shared<TOPPRATrajectoryGenerator>(pin_robot, record_trajectory_config());
}

void MotionManager::initialize_trajectory_smoother() {
    if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    trajectory_smoother = std::make_shared<RuckigTrajectorySmoothing>(pin_robot, record_smoother_config());
}

// ---- viewer ------------------------------------------------------------------------------------

void MotionManager::initialize_visualizer() {
    auto viewer = make_viewer();
    logging::log().info("Visualizer initialized successfully");
    visualizer = std::move(viewer);
    // Sent at once so that the viewer shows the manager's configuration from the start.
    visualizer->set_joint_positions(get_all_qpos_dict());
}

}  // namespace tarvelkin
