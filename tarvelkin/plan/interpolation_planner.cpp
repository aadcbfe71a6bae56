#include "tarvelkin/plan/interpolation_planner.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <utility>

#include "tarvelkin/console/progress_bar.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/saddle_escape.hpp"

namespace tarvelkin {
namespace {

void check_interval(const char* name, double value, const char* unit) {
    // Written so that NaN fails too.
    if (!(value > 0.0 && std::isfinite(value)))
        throw InvalidArgumentError(std::string(name) + " must be a positive finite number of " + unit + ", got " +
                                   py::repr(value));
}

// The most interpolated poses one plan may have. Every pose costs at least one IK solve and three
// joint maps of the result, so a plan that needs more (a 0.1 m move at 1e-7 m per step needs a
// million) would run for hours and fill the memory before it ended; the plans the intervals are
// meant for need a few hundred at most (a half turn at the default 0.05 rad needs 63).
constexpr int kMaxInterpolationPoses = 10000;

// A frame's translation (metres) and rotation angle (radians, in [0, pi]) from `start` to `end`.
std::pair<double, double> motion_between(const SE3& start, const SE3& end) {
    const Eigen::Matrix3d relative = end.rotation * start.rotation.transpose();
    double cosine = (relative.trace() - 1.0) / 2.0;
    if (cosine > 1.0)
        cosine = 1.0;
    else if (cosine < -1.0)
        cosine = -1.0;
    return {(end.translation - start.translation).norm(), std::acos(cosine)};
}

// ceil(quantity / interval) as a count, or nothing when it is not a finite int.
std::optional<int> step_count(double quantity, double interval) {
    const double steps = std::ceil(quantity / interval);
    if (!(steps >= 0.0 && steps <= static_cast<double>(INT_MAX))) return std::nullopt;
    return static_cast<int>(steps);
}

// The local solver takes one velocity-bounded step per call, so a pose farther than one step needs
// several; this bounds the steps spent on one interpolated pose.
constexpr int kMaxStepsPerPose = 40;
// Near a singularity (a stretched arm) single steps may overshoot and the error may grow for a
// step or two before it falls; the steps toward a pose end after this many steps without a new
// best error (by more than kMinProgress of it).
constexpr int kPatienceSteps = 4;
// The goal pose is stepped on to this fraction of the arrival tolerances (while the steps help),
// so the plan's last segment is short and a processor that trails the waypoints by one control
// cycle still ends within the tolerances; arrival itself is judged by the tolerances.
constexpr double kGoalSettling = 0.1;
constexpr double kMinProgress = 1e-3;
// The largest joint change between consecutive configurations of a way out of a saddle
// (saddle_escape.hpp), in radians: below one step of the local solver (its velocity limits times
// dt, about 0.06 rad on the arms at the default 0.02 s), so the plan moves there no faster than
// the solver's own steps do, and small enough that the shortest way out (off the saddle itself,
// where the error falls only to second order) is not much longer than it needs to be.
constexpr double kSaddleEscapeStep = 0.01;

JointMap joint_map_of(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    JointMap map;
    const std::vector<std::string> names = get_joint_names(robot);
    for (std::size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], q(static_cast<Eigen::Index>(i)));
    return map;
}

// The collision margin the local solver keeps, where its record names one.
double collision_margin_of(const BaseIKSolver& solver) {
    const auto* pink = dynamic_cast<const LocalPinkIKConfig*>(solver.config.get());
    return pink ? pink->collision_margin : 0.0;
}

// The configurations out of a saddle at q toward `target` that end closer than `best` (as the
// solver's steps are judged), within the limits and as free of self-collision as the local
// solver keeps its own steps. `frames` are the planned frames as the planner lists them.
std::optional<std::vector<Eigen::VectorXd>> escape_from_saddle(RobotWrapper& robot, const std::vector<std::string>& frames,
                                                               const Eigen::VectorXd& q, const PoseGoals& target,
                                                               double best, double collision_margin) {
    auto progress = [&](const Eigen::VectorXd& end) {
        const PoseMiss miss = worst_pose_miss(compute_fk_by_index(robot, end, target.frame_ids(), /*update_robot_state=*/false), target);
        return miss.scaled() < (1.0 - kMinProgress) * best;
    };
    std::optional<std::vector<Eigen::VectorXd>> escape = saddle_escape(
        robot, q, frames, target.transforms(),
        {.position_scale = kArrivalPositionTolerance, .rotation_scale = kArrivalRotationTolerance, .step = kSaddleEscapeStep},
        progress);
    if (!escape) return std::nullopt;
    for (const Eigen::VectorXd& point : *escape)
        if (check_collisions_at_state(robot, point, collision_margin, true).is_collision_present) return std::nullopt;
    return escape;
}

// What the steps toward the interpolated poses share.
struct StepContext {
    RobotWrapper& robot;
    BaseIKSolver& solver;
    const std::vector<std::string>& frames;  // as the planner lists them, for the saddle escape
    double collision_margin;
};

// The plan so far: the kept answers, and where the last one puts the planned frames (in the
// order of the goals).
struct PlanState {
    Eigen::VectorXd current_qpos;
    PoseGoals current_poses;
    PoseMiss last_miss;
    PlannerResult solved;
};

// Where q puts the frames of `like`, by frame index, in their order.
PoseGoals poses_at(RobotWrapper& robot, const Eigen::VectorXd& q, const PoseGoals& like) {
    return PoseGoals::reached(like, compute_fk_by_index(robot, q, like.frame_ids(), /*update_robot_state=*/false));
}

// Steps the local solver from the state's configuration toward one interpolated pose: one solve,
// and as many more as it takes to reach it, within bounds. A further step joins the plan only when it brings the frames closer, so
// consecutive solved maps stay one velocity-bounded step apart and the plan never swings back.
// When a step does not help (near a stretched-arm singularity the full step overshoots and
// alternates), the next one asks for only a part of the remaining way, which the linearised step
// follows more closely.
void step_toward(const StepContext& c, const PoseGoals& target, bool is_goal, PlanState& state) {
    double best = std::numeric_limits<double>::infinity();
    double reach = 1.0;
    int steps_without_progress = 0;
    bool escape_tried = false;  // from the configuration the steps stall at
    for (int step = 0; step < kMaxStepsPerPose; ++step) {
        // The goals are rigid, and so is every point between them and a reached pose: the solver
        // takes them unchecked.
        IKResult answer = reach == 1.0 ? c.solver.solve_pose_goals(target)
                                       : c.solver.solve_pose_goals(PoseGoals::between(state.current_poses, target, reach));
        const Eigen::VectorXd solved_qpos = get_qpos_from_joint_dict(c.robot, answer.joint_positions);
        PoseGoals solved_poses = poses_at(c.robot, solved_qpos, target);
        const PoseMiss miss = worst_pose_miss(solved_poses.poses(), target);
        const bool progress_made = miss.scaled() < (1.0 - kMinProgress) * best;
        if (step == 0 || progress_made) {
            // The next solve starts from this answer, whatever the solver did internally
            // (a rejected step comes back as the unchanged configuration).
            c.solver.set_joint_pos(solved_qpos);
            state.solved.push_back(std::move(answer.joint_positions));
            state.current_qpos = solved_qpos;
            state.current_poses = std::move(solved_poses);
            state.last_miss = miss;
        } else {
            c.solver.set_joint_pos(state.current_qpos);
        }
        if (state.last_miss.scaled() <= (is_goal ? kGoalSettling : 1.0)) break;
        if (progress_made) {
            best = miss.scaled();
            steps_without_progress = 0;
            escape_tried = false;
            continue;
        }
        // A stall may be a saddle of the error that first-order steps cannot see out of
        // (a stretched arm asked to shorten): the plan follows the negative curvature
        // until the frames are closer, then the solver's steps go on from there.
        if (!escape_tried) {
            escape_tried = true;
            const std::optional<std::vector<Eigen::VectorXd>> escape =
                escape_from_saddle(c.robot, c.frames, state.current_qpos, target, best, c.collision_margin);
            if (escape) {
                for (const Eigen::VectorXd& q : *escape)
                    state.solved.push_back(joint_map_of(c.robot, q));
                state.current_qpos = escape->back();
                c.solver.set_joint_pos(state.current_qpos);
                state.current_poses = poses_at(c.robot, state.current_qpos, target);
                state.last_miss = worst_pose_miss(state.current_poses.poses(), target);
                best = state.last_miss.scaled();
                reach = 1.0;
                steps_without_progress = 0;
                escape_tried = false;
                if (state.last_miss.scaled() <= (is_goal ? kGoalSettling : 1.0)) break;
                continue;
            }
        }
        if (++steps_without_progress >= kPatienceSteps) break;
        reach *= 0.5;
    }
}

// Every solved map once, in order, with the points at 1/3 and 2/3 of the joint-space segment
// between consecutive ones, in the key order of the first.
PlannerResult densified(const PlannerResult& solved) {
    const std::size_t count = solved.size();
    if (count <= 1) return solved;
    const std::vector<std::string> joint_names = solved.front().keys();
    PlannerResult waypoints;
    waypoints.reserve(3 * (count - 1) + 1);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const JointMap& from = solved[i];
        const JointMap& to = solved[i + 1];
        waypoints.push_back(from);
        for (int j = 1; j <= 2; ++j) {
            const double alpha = j / 3.0;
            JointMap between;
            for (const auto& name : joint_names) {
                const double a = from.at(name);
                between.insert_or_assign(name, a + alpha * (to.at(name) - a));
            }
            waypoints.push_back(std::move(between));
        }
    }
    waypoints.push_back(solved.back());
    return waypoints;
}

}  // namespace

InterpolationPlanner::InterpolationPlanner(RobotPtr robot_, std::shared_ptr<InterpolationPlannerConfig> config_,
                                           std::shared_ptr<BaseIKSolver> local_ik_solver_,
                                           std::vector<std::string> frame_names_)
    : BasePlanner(std::move(robot_), config_),
      max_pos_interval(config_->max_pos_interval),
      max_rot_interval(config_->max_rot_interval),
      local_ik_solver(std::move(local_ik_solver_)),
      frame_names(std::move(frame_names_)) {
    if (!local_ik_solver) throw InvalidArgumentError("InterpolationPlanner needs a local IK solver");
}

namespace {

// The number of interpolated poses (at least 2), over the frames of the planner, `goal_of(frame)`
// giving each frame's goal pose. InvalidArgumentError when the intervals cut the move into more
// poses than a plan may have (naming the frame that needs the most).
template <typename GoalOf>
int interpolated_pose_count(const InterpolationPlanner& planner, const FramePoseMap& start_pose_dict, GoalOf goal_of) {
    int num_steps = 2;
    std::string busiest_frame;
    for (const auto& frame : planner.frame_names) {
        const int steps = planner.calculate_required_steps(start_pose_dict.at(frame), goal_of(frame),
                                                           planner.max_pos_interval, planner.max_rot_interval);
        if (steps > num_steps) {
            num_steps = steps;
            busiest_frame = frame;
        }
    }
    if (num_steps > kMaxInterpolationPoses) {
        const auto [distance, angle] = motion_between(start_pose_dict.at(busiest_frame), goal_of(busiest_frame));
        throw InvalidArgumentError(
            "Interpolation plan too fine: frame " + busiest_frame + " moves " + py::repr(distance) + " m and turns " + py::repr(angle) + " rad, which at max_pos_interval " + py::repr(planner.max_pos_interval) +
            " m and max_rot_interval " + py::repr(planner.max_rot_interval) + " rad needs " + std::to_string(num_steps) +
            " interpolated poses, more than the " + std::to_string(kMaxInterpolationPoses) +
            " a plan may have; use larger intervals");
    }
    if (planner.frame_names.empty()) throw InvalidArgumentError("InterpolationPlanner has no frames to plan for");
    return num_steps;
}

}  // namespace

PlannerResult InterpolationPlanner::plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) {
    const PoseGoals* const checked_goal = offered_goals(goal_pose_dict);
    const Eigen::VectorXd start_qpos = get_qpos_from_joint_dict(*robot, start_configuration_dict);
    const FramePoseMap start_pose_dict = compute_fk(*robot, start_qpos, frame_names, /*update_robot_state=*/false);
    _validate_plan_to_pose_inputs(start_pose_dict, goal_pose_dict);
    const int num_steps =
        interpolated_pose_count(*this, start_pose_dict, [&](const std::string& frame) { return goal_pose_dict.at(frame); });
    // The goal is checked once, here unless it was checked where it entered (finite, rigid); the
    // poses between it and the start are rigid because both ends are.
    return plan_through(start_qpos, start_pose_dict,
                        checked_goal ? checked_goal->ordered_to(planned_frames())
                                     : PoseGoals::checked(goal_pose_dict, planned_frames()),
                        num_steps);
}

std::shared_ptr<const GoalFrames> InterpolationPlanner::planned_frames() const {
    std::vector<std::string> names;
    for (const auto& frame : frame_names)
        if (std::find(names.begin(), names.end(), frame) == names.end()) names.push_back(frame);
    // Goals over the solver's own frame list reach its frame tasks by index.
    const std::shared_ptr<const GoalFrames>& registered = local_ik_solver->goal_frames();
    if (local_ik_solver->robot == robot && registered->names() == names) return registered;
    return GoalFrames::of(robot->model, std::move(names));
}

PlannerResult InterpolationPlanner::plan_through(const Eigen::VectorXd& start_qpos, const FramePoseMap& start_pose_dict,
                                                 const PoseGoals& goal, int num_steps) {
    std::vector<SE3> start_poses;
    start_poses.reserve(goal.size());
    for (const auto& frame : goal.frame_names()) start_poses.push_back(start_pose_dict.at(frame));
    const PoseGoals start = PoseGoals::reached(goal, std::move(start_poses));
    const std::size_t num_poses = static_cast<std::size_t>(num_steps);
    std::vector<PoseGoals> targets;
    targets.reserve(num_poses);
    const double step = 1.0 / (num_steps - 1);
    for (std::size_t k = 0; k < num_poses; ++k)
        targets.push_back(PoseGoals::between(start, goal, k + 1 == num_poses ? 1.0 : static_cast<double>(k) * step));

    // Each pose gets one solve, as many more as it takes to reach it, within bounds.
    PlanState state{.current_qpos = start_qpos, .current_poses = start};
    state.solved.reserve(num_poses);
    const StepContext context{*robot, *local_ik_solver, frame_names, collision_margin_of(*local_ik_solver)};
    {
        // Leave the shared solver where a successful call leaves it, not at a half-planned step;
        // after a failed step that failure is the one reported.
        ScopeGuard return_on_failure([&] {
            try {
                local_ik_solver->set_joint_pos(start_qpos);
            } catch (...) {
            }
        });
        local_ik_solver->set_joint_pos(start_qpos);
        console::ProgressBar progress("Solving IK", targets.size());
        for (std::size_t k = 0; k < num_poses; ++k) {
            step_toward(context, targets[k], k + 1 == num_poses, state);
            progress.advance();
        }
        return_on_failure.dismiss();
    }
    local_ik_solver->set_joint_pos(start_qpos);
    const PoseMiss& last_miss = state.last_miss;

    // The last target is the goal itself: a plan that stops short of it is no plan.
    if (!last_miss.arrived()) {
        logging::log().warn("Interpolation plan does not reach the goal pose of frame " + last_miss.frame + ": " +
                            last_miss.remaining_text() + " (tolerance " + py::repr(kArrivalPositionTolerance) + " m, " +
                            py::repr(kArrivalRotationTolerance) + " rad)");
        return {};
    }

    return densified(state.solved);
}

PlannerResult InterpolationPlanner::plan_to_configuration(const JointMap& start_configuration_dict,
                                                          const JointMap& goal_configuration_dict) {
    _validate_plan_to_configuration_inputs(start_configuration_dict, goal_configuration_dict);
    const Eigen::VectorXd goal_qpos = get_qpos_from_joint_dict(*robot, goal_configuration_dict);
    // A goal value that is not finite is bad input (refused here naming the joint), not a goal
    // out of reach.
    const FramePoseMap goal_pose_dict = compute_fk(*robot, goal_qpos, frame_names, /*update_robot_state=*/false);
    // Planning to the goal's frame poses would otherwise end at another configuration that puts
    // the frames there (for a joint outside its limits, the same angle within them).
    if (!configurations_plannable(*robot, {{"Goal", &goal_qpos}}, /*check_collisions=*/true, 0.0)) return {};
    return plan_to_pose(start_configuration_dict, goal_pose_dict);
}

InterpolatedPoseMap InterpolationPlanner::interpolate_pose_dict(const FramePoseMap& start_pose_dict,
                                                                const FramePoseMap& goal_pose_dict,
                                                                const std::vector<std::string>& frame_names_,
                                                                int num_steps) const {
    if (num_steps < 0) throw InvalidArgumentError("Number of interpolation steps must not be negative, got " + std::to_string(num_steps));
    InterpolatedPoseMap interpolated;
    for (const auto& frame : frame_names_) {
        const SE3& start = start_pose_dict.at(frame);
        const SE3& goal = goal_pose_dict.at(frame);
        std::vector<SE3> poses;
        poses.reserve(static_cast<std::size_t>(num_steps));
        const double step = num_steps > 1 ? 1.0 / (num_steps - 1) : 0.0;
        for (int k = 0; k < num_steps; ++k) {
            const double alpha = (num_steps > 1 && k == num_steps - 1) ? 1.0 : k * step;
            poses.push_back(interpolate_poses(start, goal, alpha));
        }
        interpolated.insert_or_assign(frame, std::move(poses));
    }
    return interpolated;
}

int InterpolationPlanner::calculate_required_steps(const std::optional<SE3>& start_pose, const std::optional<SE3>& end_pose,
                                                   double max_pos_interval_, double max_rot_interval_) const {
    if (!start_pose || !end_pose) throw InvalidArgumentError("Start or end pose is None");
    check_interval("max_pos_interval", max_pos_interval_, "metres");
    check_interval("max_rot_interval", max_rot_interval_, "radians");

    const auto [distance, angle] = motion_between(*start_pose, *end_pose);
    // A pose holding NaN or inf has no distance to count steps over (not too many of them).
    if (!std::isfinite(distance) || !std::isfinite(angle))
        throw InvalidArgumentError("Cannot count interpolation steps between poses that are not finite: a translation of " +
                                   py::repr(distance) + " m and a rotation of " + py::repr(angle) + " rad");

    const std::optional<int> position_steps = step_count(distance, max_pos_interval_);
    const std::optional<int> rotation_steps = step_count(angle, max_rot_interval_);
    if (!position_steps || !rotation_steps)
        throw InvalidArgumentError("Cannot count interpolation steps for a translation of " + py::repr(distance) +
                                   " m and a rotation of " + py::repr(angle) + " rad at intervals of " +
                                   py::repr(max_pos_interval_) + " m and " + py::repr(max_rot_interval_) +
                                   " rad: far more than the " + std::to_string(kMaxInterpolationPoses) +
                                   " interpolated poses a plan may have; use larger intervals");
    return std::max(*position_steps, *rotation_steps);
}

}  // namespace tarvelkin
