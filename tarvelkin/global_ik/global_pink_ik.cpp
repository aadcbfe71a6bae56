#include "tarvelkin/global_ik/global_pink_ik.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_ik.hpp"
#include "tarvelkin/global_ik/pose_error.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tarvelkin/global_ik/start_count.hpp"
#include "tarvelkin/global_ik/target_normalisation.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

const GlobalPinkIKConfig& global_pink_config(const std::shared_ptr<IKConfig>& config) {
    const auto* pink = dynamic_cast<const GlobalPinkIKConfig*>(config.get());
    if (!pink) throw InvalidArgumentError("GlobalPinkIKSolver needs a GlobalPinkIKConfig");
    return *pink;
}

// Draws of a configuration that keeps every pair the inner solver's margin apart, when the given
// one does not (see inner_solver_configuration).
constexpr int kMarginClearDraws = 2000;

// The inner solver refuses to be built at a configuration where a pair is closer than its
// collision margin. This solver never steps from that configuration (every start is sampled), so a
// caller standing near a pair, for example at another solver's answer, must not make it refuse:
// the inner solver is then built at a drawn configuration that keeps the margin. Only when no draw
// does (a margin the robot cannot keep) is it built at the given one, and its refusal reaches the
// caller as before.
Eigen::VectorXd inner_solver_configuration(RobotWrapper& robot, const LocalPinkIKConfig& local,
                                           const Eigen::VectorXd& initial) {
    if (!local.avoid_self_collisions || initial.size() != robot.model.nq || !initial.allFinite()) return initial;
    const auto keeps_margin = [&](const Eigen::VectorXd& q) {
        return !check_collisions_at_state(robot, q, local.collision_margin, true).is_collision_present;
    };
    if (keeps_margin(initial)) return initial;
    for (int draw = 0; draw < kMarginClearDraws; ++draw) {
        Eigen::VectorXd q = sample_states(robot).row(0).transpose();
        if (keeps_margin(q)) return q;
    }
    return initial;
}

// A start's best configuration farther than this (summed squared error) from the targets is left
// as it is: a refinement would not bring it within the bounds.
constexpr double kRefinementReach = 0.1;

// A start still outside the refinement's reach after this many steps is abandoned. On quilo-1's
// two arms and torso, starts that end within the bounds come within that reach after a median of
// about 30 steps (95 % within about 115); most starts that never do crawl on (the heavily damped
// torso barely moves) until the iteration limit, spending the budget another start could use.
constexpr int kReachSteps = 150;

}  // namespace

GlobalPinkIKSolver::GlobalPinkIKSolver(std::shared_ptr<RobotWrapper> robot_, std::shared_ptr<IKConfig> config_,
                                       Eigen::VectorXd initial_joint_configuration_)
    : BaseIKSolver(std::move(robot_), std::move(config_), std::move(initial_joint_configuration_)) {
    const GlobalPinkIKConfig& record = global_pink_config(config);
    local_ik_solver = std::make_unique<LocalPinkIKSolver>(
        robot, std::make_shared<LocalPinkIKConfig>(record.local_pink_ik_config),
        inner_solver_configuration(*robot, record.local_pink_ik_config, initial_joint_configuration));
    num_samples = record.num_samples;
    pose_error_threshold = record.pose_error_threshold;
    avoid_self_collisions = record.local_pink_ik_config.avoid_self_collisions;
    max_iterations = record.max_iterations;
    convergence_threshold = record.convergence_threshold;
}

void GlobalPinkIKSolver::add_target_frame(const std::string& frame_name) {
    BaseIKSolver::add_target_frame(frame_name);
    local_ik_solver->add_target_frame(frame_name);
}

void GlobalPinkIKSolver::remove_target_frame(const std::string& frame_name) {
    BaseIKSolver::remove_target_frame(frame_name);
    local_ik_solver->remove_target_frame(frame_name);
}

void GlobalPinkIKSolver::set_joint_pos(const Eigen::VectorXd& qpos) { local_ik_solver->set_joint_pos(qpos); }

IKResult GlobalPinkIKSolver::solve_ik(const IKRequest& request) {
    global_ik_detail::reject_extra_arguments(request, "GlobalPinkIKSolver");
    const PoseMatrixMap target_pose_dict =
        global_ik_detail::normalise_pose_targets(request, "target_poses_dict must be provided or derived from position/orientation");
    // Each registered frame's target, checked in registration order (a missing-key error for the
    // first without one); targets of other frames are for the inner solver to judge.
    const PoseGoals goals = PoseGoals::checked(target_pose_dict, goal_frames());
    return search(goals, inner_step_goals([&] { return PoseGoals::completed(goals, target_pose_dict); }));
}

IKResult GlobalPinkIKSolver::solve_pose_goals(const PoseGoals& goals) {
    const PoseGoals registered = goals.over(goal_frames());
    return search(registered, inner_step_goals([&] { return goals; }));
}

template <typename WholeGoal>
GlobalPinkIKSolver::StepGoals GlobalPinkIKSolver::inner_step_goals(WholeGoal whole_goal) const {
    // The inner solver judges the whole goal as its solve_ik does: frames registered, every pose
    // rigid, the frames its registered ones.
    try {
        local_ik_solver->_check_registered_frames();
        return {whole_goal().ordered_to(local_ik_solver->goal_frames()), {}};
    } catch (const Error& e) {
        return {std::nullopt, e.what()};
    }
}

IKResult GlobalPinkIKSolver::search(const PoseGoals& goals, const StepGoals& step_goals) {
    const std::vector<kinematics::SE3>& target_poses = goals.poses();
    const std::vector<int>& frame_ids = goals.frame_ids();

    // The sampled starts are the one array held per start: a row of nq values each.
    global_ik_detail::check_start_count(num_samples, static_cast<std::size_t>(robot->nq()) * sizeof(double));
    const Eigen::MatrixXd starts =
        sample_states(*robot, {.collision_free = avoid_self_collisions, .num_of_samples = num_samples});
    // The step budget of the sampled starts. Starts that end early (a stall, or abandoned out of
    // reach) leave steps over, spent on further drawn starts while no answer is found. A start that
    // fails is charged the full iteration limit, so failing starts are never tried beyond the sample.
    const long long step_budget = static_cast<long long>(std::max(num_samples, 0)) * std::max(max_iterations, 0);
    long long steps_spent = 0;

    std::optional<JointMap> best_result;
    double best_error = std::numeric_limits<double>::infinity();
    int best_iteration = -1;
    bool best_tight = false;
    for (int idx = 0; idx < static_cast<int>(starts.rows()) || steps_spent < step_budget; ++idx) {
        if (idx % 10 == 0)
            logging::log().info("Trying initial state " + std::to_string(idx) + "/" + std::to_string(num_samples) +
                                ", best error so far: " + py::repr(best_error));
        int steps_taken = 0;
        try {
            const Eigen::VectorXd start =
                idx < starts.rows()
                    ? Eigen::VectorXd(starts.row(idx).transpose())
                    : Eigen::VectorXd(sample_states(*robot, {.collision_free = avoid_self_collisions}).row(0).transpose());
            local_ik_solver->set_joint_pos(start);
            std::optional<JointMap> local_best_result;
            double local_best_error = std::numeric_limits<double>::infinity();
            double prev_error = std::numeric_limits<double>::infinity();
            bool local_best_tight = false;
            for (int local_iteration = 0; local_iteration < max_iterations; ++local_iteration) {
                if (local_iteration == kReachSteps && !(local_best_error < kRefinementReach)) break;
                ++steps_taken;
                if (!step_goals.goals) throw InvalidArgumentError(step_goals.refusal);
                const IKResult step = local_ik_solver->solve_pose_goals(*step_goals.goals);
                const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, step.joint_positions);
                local_ik_solver->set_joint_pos(q);
                const double error = pose_error_and_gradient(robot->model, robot->data, q, frame_ids, target_poses, nullptr);
                if (error < local_best_error) {
                    local_best_error = error;
                    local_best_result = step.joint_positions;
                }
                if (std::abs(error - prev_error) < convergence_threshold) {
                    logging::log().warn("Local optima reached at iteration " + std::to_string(local_iteration) +
                                        " with error " + py::repr(error));
                    break;
                }
                prev_error = error;
            }
            // The differential steps stall short of the target (their step size and the stall test
            // stop them millimetres away); a few Gauss-Newton steps finish the start's best.
            if (local_best_result && local_best_error < kRefinementReach) {
                const PoseRefinementResult refined = refine_pose(
                    robot->model, robot->data, get_qpos_from_joint_dict(*robot, *local_best_result), frame_ids,
                    target_poses, robot->model.lowerPositionLimit, robot->model.upperPositionLimit,
                    [&](const Eigen::VectorXd& q) {
                        return !avoid_self_collisions ||
                               !check_collisions_at_state(*robot, q, 0.0, true).is_collision_present;
                    });
                if (refined.pose_error < local_best_error) {
                    const std::vector<std::string> names = get_joint_names(*robot);
                    for (std::size_t i = 0; i < names.size(); ++i)
                        local_best_result->insert_or_assign(names[i], refined.q(static_cast<Eigen::Index>(i)));
                    local_best_error = refined.pose_error;
                }
                local_best_tight = refined.tight;
            }
            if (local_best_error < best_error) {
                best_result = local_best_result;
                best_error = local_best_error;
                best_tight = local_best_tight;
                best_iteration = idx;
                logging::log().info("New best solution found at iteration " + std::to_string(idx) + " with error " +
                                    py::repr(local_best_error));
            }
            // Below the threshold but held off the targets (by a bound or a contact): not an answer yet.
            if (best_error < pose_error_threshold && best_tight) {
                logging::log().info("Pose error below threshold: " + py::repr(best_error) + " < " +
                                    py::repr(pose_error_threshold) + ". Breaking early at iteration " +
                                    std::to_string(idx));
                break;
            }
        } catch (const std::exception& e) {
            logging::log().error("Optimization attempt " + std::to_string(idx) + " failed with error: " + e.what());
            steps_taken = max_iterations;
        }
        steps_spent += steps_taken;
    }

    if (!best_result) throw NoIKSolutionError("IK solver failed to converge from any initial guess");
    if (!(best_error < pose_error_threshold && best_tight)) {
        // The best start stalled short of the threshold: a miss, not an answer.
        throw pose_miss_error(robot->model, get_qpos_from_joint_dict(*robot, *best_result), goals.frame_names(), frame_ids,
                              target_poses, best_error, pose_error_threshold);
    }
    logging::log().info("IK solved successfully. Final error: " + py::repr(best_error) + ", Found at iteration: " +
                        std::to_string(best_iteration) + "/" + std::to_string(num_samples));
    IKResult result;
    result.joint_positions = *best_result;
    result.in_collision =
        check_collisions_at_state(*robot, get_qpos_from_joint_dict(*robot, *best_result), 0.0, true).is_collision_present;
    result.within_limits = is_joints_within_limits(*robot, *best_result);
    return result;
}

// ---- the kind ----------------------------------------------------------------------------------

namespace {

std::shared_ptr<BaseIKSolver> construct_global_pink(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                    const Eigen::VectorXd& initial_qpos) {
    return std::make_shared<GlobalPinkIKSolver>(std::move(robot), std::move(config), initial_qpos);
}

constexpr const char* kIKNames[] = {"global_pink", "global_pink_ik"};

}  // namespace

constinit const SolverKindRow solver_kind_rows::global_pink{
    .registry_name = "global_pink",
    .class_name = "GlobalPinkIKSolver",
    .local = false,
    .ik_names = kIKNames,
    .planner_short_type = "pink",
    .class_word = "GlobalPink",
    .refusal = "Global Pink IK solver not available",
    .takes_iteration_settings = false,
    .registry_place = 3,
    .ik_type_place = 4,
    .presence = SolverPresence::always,
    .default_record = &default_record_of<GlobalPinkIKConfig>,
    .record_text = &record_text_of<GlobalPinkIKConfig>,
    .load_component = &global_ik::detail::load_package,
    .construct = &construct_global_pink,
};

}  // namespace tarvelkin
