/*
 * Answers an inverse kinematics request with one quadratic-program velocity step, integrated over
 * dt and then checked for collisions and joint limits. The constructor validates its settings
 * against the robot first, so a bad margin, back-end name or damping weight is reported there and
 * not during a step. Frame registration keeps two views of the same tasks: task_dict by name, and
 * frame_tasks_ by the index a frame has in goal_frames(). Both solving entry points meet in
 * take_step, which writes the targets into the tasks, solves, and decides whether the candidate or
 * the current joints are returned. The configuration stays where it was after a step, so a caller
 * that wants to advance passes the result to set_joint_pos before the next request.
 */
#include "tarvelkin/ik/pink_ik.hpp"

#include <algorithm>
#include <cmath>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/diffik/solve_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

// Position and orientation costs of every frame task, and the posture task's settings.
constexpr double kPositionCost = 50.0;
constexpr double kOrientationCost = 10.0;
// The posture values reach a step only when the request carries a target configuration; adding the
// posture task alone changes nothing.
constexpr double kPostureCost = 200.0;
constexpr double kPostureLmDamping = 0.0;
constexpr double kPostureGain = 1.0;
// The self-collision barrier's gains.
constexpr double kBarrierGain = 20.0;
constexpr double kSafeDisplacementGain = 1.0;

// A null config fails like a record of another type, because the cast of a null pointer is null.
// The returned reference points into the shared record and is valid while that record lives.
const LocalPinkIKConfig& pink_config(const std::shared_ptr<IKConfig>& config) {
    const auto* pink = dynamic_cast<const LocalPinkIKConfig*>(config.get());
    if (!pink) throw InvalidArgumentError("LocalPinkIKSolver needs a LocalPinkIKConfig");
    return *pink;
}

// Two pairs come out as [(a, b), (c, d)] with each name passed through py::quote, and no pairs as
// [].
std::string pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i)
        text += (i ? ", (" : "(") + py::quote(pairs[i].first) + ", " + py::quote(pairs[i].second) + ")";
    return text + "]";
}

// Pairs names with coordinates by index and stops at the shorter of the two: 9 names with 7
// coordinates give 7 entries. If a name occurs twice, its later coordinate wins.
JointMap joint_map(const std::vector<std::string>& names, const Eigen::VectorXd& q) {
    JointMap map;
    const std::size_t n = std::min(names.size(), static_cast<std::size_t>(q.size()));
    for (std::size_t i = 0; i < n; ++i) map.insert_or_assign(names[i], q(static_cast<Eigen::Index>(i)));
    return map;
}

[[noreturn]] void unexpected_argument(const char* name) {
    throw TypeError(std::string("LocalPinkIKSolver.solve_ik() got an unexpected keyword argument '") + name + "'");
}

// Its signature is the one the row's construct field expects. The initial joints arrive by
// reference and are copied into the solver.
std::shared_ptr<BaseIKSolver> construct_local_pink(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                   const Eigen::VectorXd& initial_qpos) {
    return std::make_shared<LocalPinkIKSolver>(std::move(robot), std::move(config), initial_qpos);
}

constexpr const char* kIKNames[] = {"pink"};

}  // namespace

// "pink" asks for the local solver whatever its class, hence no class word.
constinit const SolverKindRow solver_kind_rows::local_pink{
    .registry_name = "local_pink",
    .class_name = "LocalPinkIKSolver",
    .local = true,
    .ik_names = kIKNames,
    .planner_short_type = "",
    .class_word = "",
    .refusal = "Pink IK solver not available",
    .takes_iteration_settings = false,
    .registry_place = 4,
    .ik_type_place = 1,
    .presence = SolverPresence::always,
    .default_record = &default_record_of<LocalPinkIKConfig>,
    .record_text = &record_text_of<LocalPinkIKConfig>,
    .load_component = nullptr,
    .construct = &construct_local_pink,
};

// The underscored parameters are moved into the base, so the body has to read the inherited
// members robot, config and initial_joint_configuration instead.
LocalPinkIKSolver::LocalPinkIKSolver(std::shared_ptr<RobotWrapper> robot_, std::shared_ptr<IKConfig> config_,
                                     Eigen::VectorXd initial_joint_configuration_)
    : BaseIKSolver(std::move(robot_), std::move(config_), std::move(initial_joint_configuration_)) {
    // Comes first in the body, so a record of the wrong type is refused before any setting is read
    // from it.
    const LocalPinkIKConfig& record = pink_config(config);
    dt = record.dt;
    avoid_self_collisions = record.avoid_self_collisions;
    collision_pairs = record.collision_pairs;
    collision_margin = record.collision_margin;
    qp_solver = record.qp_solver;
    safety_buffer = record.safety_buffer;

    // The configuration is given the addresses of the robot's own collision model and data, so the
    // robot must live at least as long. The shared pointer in the base ensures that, since the
    // members of this class are destroyed before the base's.
    configuration = std::make_unique<diffik::Configuration>(robot->model, robot->data, initial_joint_configuration,
                                                            &robot->collision_model, &robot->collision_data,
                                                            safety_buffer);
    // The configuration evaluated itself, distances included, when it was built.

    print_collision_pairs(*robot);
    // Pair k of the geometry and distance k belong together; the loop below depends on that shared
    // index.
    const auto& geometry = *configuration->collision_model();
    const auto& distances = configuration->collision_data()->distanceResults;
    logging::log().info("Total number of collision pairs: " + std::to_string(geometry.collisionPairs.size()));

    for (std::size_t k = 0; k < geometry.collisionPairs.size(); ++k) {
        const double distance = distances[k].min_distance;
        // A pair exactly at the margin passes. With a margin of 0.02, a distance of 0.02 is
        // skipped, while 0.015 gives -0.005 and is reported.
        if (!(distance - collision_margin < 0.0)) continue;
        const auto& pair = geometry.collisionPairs[k];
        const std::string message = "Collision barrier d_min (" + py::repr(collision_margin) +
                                    ") is too large for collision pair " + std::to_string(k) + ". Links '" +
                                    geometry.geometryObjects[pair.first].name + "' and '" +
                                    geometry.geometryObjects[pair.second].name + "' have a minimum distance of " +
                                    py::repr(distance);
        // With avoidance on, the first pair that is too close ends the construction. With it off
        // there is no barrier to violate, so each such pair is logged and the loop goes on.
        if (avoid_self_collisions) throw InvalidArgumentError(message);
        logging::log().warn(message);
    }

    // The name is checked here because take_step hands it to diffik::solve_ik as it stands.
    const auto solvers = diffik::available_solvers();
    if (std::find(solvers.begin(), solvers.end(), qp_solver) == solvers.end())
        throw InvalidArgumentError("Invalid QP solver: " + qp_solver + ".\nValid solvers: " + py::list(solvers));
    logging::log().info("QP Solver: " + qp_solver);

    if (avoid_self_collisions) {
        // Limits the requested number to what the model has: with 12 pairs, a setting of 20 gives
        // 12, 3 gives 3 and -1 gives 0. The max with 0 must come before the cast, or a negative
        // setting would turn into a huge unsigned number.
        const int pairs = static_cast<int>(std::min<std::size_t>(
            geometry.collisionPairs.size(), static_cast<std::size_t>(std::max(collision_pairs, 0))));
        // Uses the same margin as the distance check above, so with avoidance on the starting
        // configuration already respects the barrier.
        barriers.push_back(std::make_shared<diffik::SelfCollisionBarrier>(pairs, kBarrierGain, kSafeDisplacementGain,
                                                                          collision_margin));
    }

    damping_weights = _get_damping_weights(record.damping_weights);
    const auto names = get_joint_names(*robot);
    // A negative or non-finite weight leaves no step solvable, and every step would then be
    // answered "unable to solve" instead of the record being named as the cause.
    for (Eigen::Index i = 0; i < damping_weights.size(); ++i) {
        const double weight = damping_weights(i);
        if (std::isfinite(weight) && weight >= 0.0) continue;
        // Falls back to the index as text when there are more weights than joint names.
        const std::string joint = static_cast<std::size_t>(i) < names.size() ? names[static_cast<std::size_t>(i)] : std::to_string(i);
        throw InvalidArgumentError("Damping weight of joint " + joint + " must be finite and not negative, got " +
                                   py::repr(weight));
    }
    std::string text = "{";
    // Bounded by both lengths, so a difference between the number of names and weights cannot
    // index past either.
    const std::size_t shown = std::min(names.size(), static_cast<std::size_t>(damping_weights.size()));
    for (std::size_t i = 0; i < shown; ++i)
        text += (i ? ", " : "") + py::quote(names[i]) + ": " + py::repr(damping_weights(static_cast<Eigen::Index>(i)));
    logging::log().info("Damping weights: " + text + "}");
}

// Fills the vector with the default and then writes the overrides over it: a default of 0.1 with
// an override of 0.5 for one joint leaves 0.1 everywhere else. The values are not checked here;
// the constructor does that on the result.
Eigen::VectorXd LocalPinkIKSolver::_get_damping_weights(const IKDampingWeightsConfig& ik_damping_weights_config) const {
    const int n = get_robot_dof(*robot);
    Eigen::VectorXd weights = Eigen::VectorXd::Constant(n, ik_damping_weights_config.default_);
    const auto names = get_joint_names(*robot);
    for (const auto& [joint, value] : ik_damping_weights_config.override) {
        // An unknown joint is skipped with a warning, so a record naming joints this robot lacks
        // still works. The test also keeps the at() below from being asked for a name the robot
        // does not have.
        if (std::find(names.begin(), names.end(), joint) == names.end()) {
            logging::log().warn("Joint " + joint + " not found in robot model when setting damping weights. Skipping...");
            continue;
        }
        // The weight is stored at the joint's q index, which relies on the q index and the weight
        // index being the same.
        const int index = get_joint_name_to_q_idx_dict(*robot, {joint}).at(joint);
        weights(index) = value;
    }
    return weights;
}

// The base call comes first because the index used below exists only once the frame is in
// goal_frames(). Starting the target at the current pose means the new task asks for no motion
// until a goal is set.
void LocalPinkIKSolver::add_target_frame(const std::string& frame_name) {
    BaseIKSolver::add_target_frame(frame_name);
    auto task = std::make_shared<diffik::FrameTask>(frame_name, kPositionCost, kOrientationCost);
    task->set_target_from_configuration(*configuration);
    // A frame registered again keeps its place, and its new task takes the old one's.
    const auto place = static_cast<std::size_t>(goal_frames()->index_of(frame_name));
    if (place < frame_tasks_.size())
        frame_tasks_[place] = task;
    else
        frame_tasks_.push_back(task);
    // Both containers share one task object. take_step compares their pointers to notice a task
    // that a caller has replaced.
    task_dict.insert_or_assign(frame_name, std::move(task));
}

void LocalPinkIKSolver::remove_target_frame(const std::string& frame_name) {
    // The index has to be read before the base drops the frame, because it cannot be found
    // afterwards. For an unregistered frame it is negative, and the task containers are left
    // alone.
    const int place = goal_frames()->index_of(frame_name);
    BaseIKSolver::remove_target_frame(frame_name);
    if (place < 0) return;
    task_dict.erase(frame_name);
    // Later tasks move down one place to stay in step with the frame list: after b is removed from
    // a, b, c, the task of c is at index 1.
    frame_tasks_.erase(frame_tasks_.begin() + place);
}

// Replaces a posture task that is already there, along with its target. The task lives in
// task_dict alone, as frame_tasks_ must match the registered frames.
void LocalPinkIKSolver::add_posture_task() {
    task_dict.insert_or_assign("posture", std::make_shared<diffik::PostureTask>(kPostureCost, kPostureLmDamping, kPostureGain));
}

void LocalPinkIKSolver::remove_posture_task() {
    if (!task_dict.contains("posture")) {
        logging::log().warn("Posture task not found. Skipping removal.");
        return;
    }
    task_dict.erase("posture");
    logging::log().info("Removed posture task");
}

// The next step starts from here; solving never does this on its own.
void LocalPinkIKSolver::set_joint_pos(const Eigen::VectorXd& qpos) { configuration->update(qpos); }

// Refuses unsupported fields before anything is touched. Both supported fields are optional; with
// neither, the step is solved with an empty task list.
IKResult LocalPinkIKSolver::solve_ik(const IKRequest& request) {
    if (request.target_positions_dict) unexpected_argument("target_positions_dict");
    if (request.target_rotations_dict) unexpected_argument("target_rotations_dict");
    if (request.max_iterations) unexpected_argument("max_iterations");
    if (request.tolerance) unexpected_argument("tolerance");
    if (request.target_quaternions_dict) unexpected_argument("target_quaternions_dict");
    if (request.target_rpy_dict) unexpected_argument("target_rpy_dict");
    // Checked before any task takes a target.
    if (request.target_configuration && !request.target_configuration->allFinite())
        throw InvalidArgumentError("target_configuration has non-finite values");
    // Declared outside the block because take_step receives a pointer to the value, which must
    // stay alive until the call returns.
    std::optional<PoseGoals> goals;
    if (request.target_pose_dict) {
        _check_registered_frames();
        goals = PoseGoals::checked(*request.target_pose_dict);
    }
    return take_step(goals ? &*goals : nullptr, request.target_configuration ? &*request.target_configuration : nullptr);
}

// These goals were checked when they were made, so they go straight to the step, without a posture
// target.
IKResult LocalPinkIKSolver::solve_pose_goals(const PoseGoals& goals) {
    _check_registered_frames();
    return take_step(&goals, nullptr);
}

// Either pointer may be null, which leaves that kind of task out of the step. The targets written
// here stay in the tasks after the call.
IKResult LocalPinkIKSolver::take_step(const PoseGoals* goals, const Eigen::VectorXd* target_configuration) {
    std::vector<std::shared_ptr<diffik::Task>> tasks;
    if (goals) {
        // Gives in_registration_order a place to keep goals it has to reorder, so it must outlive
        // the use of `ordered`. In registration order, index i selects both the goal and its entry
        // in frame_tasks_.
        std::optional<PoseGoals> reordered;
        const PoseGoals& ordered = in_registration_order(*goals, reordered);
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            // task_dict is open to callers: a task put there under the frame's name is the one
            // that steps (it must be a frame task).
            const std::shared_ptr<diffik::Task>& task = task_dict.at(ordered.frame_names()[i]);
            // The stored pointer already has the frame task type, so the cast below is needed only
            // for a task put in by a caller.
            diffik::FrameTask* frame_task = frame_tasks_[i].get();
            if (task.get() != frame_task) {
                frame_task = dynamic_cast<diffik::FrameTask*>(task.get());
                if (!frame_task) throw AssertionError("");
            }
            frame_task->set_target(ordered.poses()[i]);
            tasks.push_back(task);
        }
    }
    if (target_configuration) {
        const Eigen::VectorXd& target = *target_configuration;
        const auto* entry = task_dict.find("posture");
        // Gives null both when there is no entry and when the entry is of another type, so one
        // test covers both.
        auto posture = entry ? std::dynamic_pointer_cast<diffik::PostureTask>(*entry) : nullptr;
        if (!posture) throw AssertionError("Posture task not found in task dictionary");
        const int dof = get_robot_dof(*robot);
        if (target.size() != dof)
            throw AssertionError("Target configuration length (" + std::to_string(target.size()) +
                                 ") does not match robot DOF (" + std::to_string(dof) + ")");
        posture->set_target(target);
        tasks.push_back(posture);
    }

    Eigen::VectorXd velocity;
    try {
        velocity = diffik::solve_ik(*configuration, tasks, dt, qp_solver, damping_weights, barriers);
    } catch (const AssertionError&) {
        logging::log().error("Solver unable to solve for target(s). Setting velocity to 0");
        // A step the solver cannot solve becomes standing still: zero velocity leaves the
        // candidate at the current joints, and the checks below still run. Other exception types
        // pass through to the caller.
        velocity = Eigen::VectorXd::Zero(initial_joint_configuration.size());
    }
    // Computes the candidate without storing it. For a joint at 1.0 with velocity 0.5 and dt 0.02,
    // it is 1.01.
    const Eigen::VectorXd candidate = configuration->integrate(velocity, dt);

    const CollisionCheckResult collisions = check_collisions_at_state(*robot, candidate, collision_margin, false);
    const std::vector<std::string> names = get_joint_names(*robot);
    JointMap candidate_map = joint_map(names, candidate);
    const bool within_limits = is_joints_within_limits(*robot, candidate_map);
    const bool in_collision = collisions.is_collision_present;

    IKResult result;
    result.in_collision = in_collision;
    result.within_limits = within_limits;
    // With avoidance off, a colliding candidate is still flagged in the result but is not refused
    // for it; the limit check then decides.
    if (in_collision && avoid_self_collisions) {
        // The check leaves the geometry placed at the candidate: measure the colliding pairs there,
        // so the warning shows the candidate's distances rather than the last ones computed.
        std::vector<std::size_t> colliding;
        for (std::size_t k = 0; k < robot->collision_model.collisionPairs.size(); ++k)
            if (robot->collision_data.collisionResults[k].isCollision()) colliding.push_back(k);
        kinematics::computeDistances(robot->collision_model, robot->collision_data, colliding);
        std::vector<double> distances;
        for (const std::size_t k : colliding) distances.push_back(robot->collision_data.distanceResults[k].min_distance);
        logging::log().warn("Solved qpos " + format_array(candidate) + " in collision, not updating configuration");
        logging::log().warn("Colliding links: " + pair_list(collisions.colliding_links));
        logging::log().warn("Colliding distances: " + py::list(distances));
        // A refused candidate is answered with the current joints, while the two flags keep
        // describing the candidate.
        result.joint_positions = joint_map(names, configuration->q());
    } else if (!within_limits) {
        logging::log().warn("Solved qpos " + format_array(candidate) + " outside joint limits, not updating configuration");
        result.joint_positions = joint_map(names, configuration->q());
    } else {
        // The caller gets the candidate although the solver's own configuration has not moved.
        result.joint_positions = std::move(candidate_map);
    }
    return result;
}

}  // namespace tarvelkin
