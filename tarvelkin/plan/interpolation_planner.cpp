#include "tarvelkin/plan/interpolation_planner.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "tarvelkin/console/progress_bar.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

void check_interval(const char* name, double value, const char* unit) {
    // Written so that NaN fails too.
    if (!(value > 0.0))
        throw InvalidArgumentError(std::string(name) + " must be a positive number of " + unit + ", got " + py::repr(value));
}

// ceil(quantity / interval) as a count, or nothing when it is not a finite int.
std::optional<int> step_count(double quantity, double interval) {
    const double steps = std::ceil(quantity / interval);
    if (!(steps >= 0.0 && steps <= static_cast<double>(INT_MAX))) return std::nullopt;
    return static_cast<int>(steps);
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

PlannerResult InterpolationPlanner::plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) {
    ensure_started();
    const Eigen::VectorXd start_qpos = get_qpos_from_joint_dict(*robot, start_configuration_dict);
    const FramePoseMap start_pose_dict = compute_fk(*robot, start_qpos, frame_names, /*update_robot_state=*/false);
    _validate_plan_to_pose_inputs(start_pose_dict, goal_pose_dict);

    int num_steps = 2;
    for (const auto& frame : frame_names)
        num_steps = std::max(num_steps, calculate_required_steps(start_pose_dict.at(frame), goal_pose_dict.at(frame),
                                                                 max_pos_interval, max_rot_interval));

    const InterpolatedPoseMap interpolated = interpolate_pose_dict(start_pose_dict, goal_pose_dict, frame_names, num_steps);
    if (interpolated.empty()) throw InvalidArgumentError("InterpolationPlanner has no frames to plan for");
    const std::size_t num_poses = interpolated.begin()->second.size();

    std::vector<PoseMatrixMap> targets(num_poses);
    for (std::size_t k = 0; k < num_poses; ++k)
        for (const auto& frame : frame_names)
            targets[k].insert_or_assign(frame, Eigen::MatrixXd(interpolated.at(frame)[k].toHomogeneousMatrix()));

    PlannerResult solved_configuration_list;
    solved_configuration_list.reserve(num_poses);
    try {
        local_ik_solver->set_joint_pos(start_qpos);
        console::ProgressBar progress("Solving IK", targets.size());
        for (const auto& target : targets) {
            IKRequest request;
            request.target_pose_dict = target;
            IKResult answer = local_ik_solver->solve_ik(request);
            // The next solve starts from this answer, whatever the solver did internally (a rejected
            // step comes back as the unchanged configuration and is kept like any other answer).
            const Eigen::VectorXd solved_qpos = get_qpos_from_joint_dict(*robot, answer.joint_positions);
            local_ik_solver->set_joint_pos(solved_qpos);
            solved_configuration_list.push_back(std::move(answer.joint_positions));
            progress.advance();
        }
    } catch (...) {
        // Leave the shared solver where a successful call leaves it, not at a half-planned step.
        try {
            local_ik_solver->set_joint_pos(start_qpos);
        } catch (...) {
        }
        throw;
    }
    local_ik_solver->set_joint_pos(start_qpos);

    const std::size_t count = solved_configuration_list.size();
    if (count <= 1) return solved_configuration_list;
    const std::vector<std::string> joint_names = solved_configuration_list.front().keys();
    PlannerResult waypoints;
    waypoints.reserve(3 * (count - 1) + 1);
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const JointMap& from = solved_configuration_list[i];
        const JointMap& to = solved_configuration_list[i + 1];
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
    waypoints.push_back(solved_configuration_list.back());
    return waypoints;
}

PlannerResult InterpolationPlanner::plan_to_configuration(const JointMap& start_configuration_dict,
                                                          const JointMap& goal_configuration_dict) {
    ensure_started();
    _validate_plan_to_configuration_inputs(start_configuration_dict, goal_configuration_dict);
    const Eigen::VectorXd goal_qpos = get_qpos_from_joint_dict(*robot, goal_configuration_dict);
    const FramePoseMap goal_pose_dict = compute_fk(*robot, goal_qpos, frame_names, /*update_robot_state=*/false);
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

    const double distance = (end_pose->translation - start_pose->translation).norm();
    const Eigen::Matrix3d relative = end_pose->rotation * start_pose->rotation.transpose();
    double cosine = (relative.trace() - 1.0) / 2.0;
    if (cosine > 1.0)
        cosine = 1.0;
    else if (cosine < -1.0)
        cosine = -1.0;
    const double angle = std::acos(cosine);

    const std::optional<int> position_steps = step_count(distance, max_pos_interval_);
    const std::optional<int> rotation_steps = step_count(angle, max_rot_interval_);
    if (!position_steps || !rotation_steps)
        throw InvalidArgumentError("Cannot count interpolation steps for a translation of " + py::repr(distance) +
                                   " m and a rotation of " + py::repr(angle) + " rad at intervals of " +
                                   py::repr(max_pos_interval_) + " m and " + py::repr(max_rot_interval_) + " rad");
    return std::max(*position_steps, *rotation_steps);
}

}  // namespace tarvelkin
