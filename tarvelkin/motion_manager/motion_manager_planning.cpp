// Planning: goals as joint maps, frame poses or positions and rotations; planners built for one
// call from the caller's records are values of that call, and the installed ones are rebuilt from
// their previous records when the call ends.
#include <algorithm>
#include <variant>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {
namespace {

// Turns a caller's array into a fixed-size vector for the goal arithmetic in
// _convert_pos_orient_to_poses.
Eigen::Vector3d position_vector(const NDArray& position) {
    // The length is checked before any indexing, so an array of two values raises an error instead
    // of being read past its end at position[2].
    if (position.size() != 3)
        throw InvalidArgumentError("Position must have 3 elements, got " + std::to_string(position.size()));
    return {position[0], position[1], position[2]};
}

}  // namespace

// Builds one goal pose for each frame named in either map. The half a caller leaves out, position
// or rotation, comes from forward kinematics at the start configuration, and with relative set the
// given values are applied on top of that start pose.
FramePoseMap MotionManager::_convert_pos_orient_to_poses(const std::optional<ArrayMap>& goal_pos,
                                                         const std::optional<ArrayMap>& target_rot,
                                                         const std::optional<JointMap>& start_config, bool relative) {
    if (!pin_robot) throw RuntimeError("Robot not initialized");
    std::vector<std::string> frames;
    // Collects the union of both key sets without duplicates: if goal_pos names a and b, and
    // target_rot names b and c, three frames result. An absent map appears here as a null pointer
    // and is skipped.
    for (const auto* map : {goal_pos ? &*goal_pos : nullptr, target_rot ? &*target_rot : nullptr}) {
        if (!map) continue;
        for (const auto& [frame, value] : *map)
            if (std::find(frames.begin(), frames.end(), frame) == frames.end()) frames.push_back(frame);
    }
    if (frames.empty()) throw InvalidArgumentError("No target frames specified");

    FramePoseMap start_poses;
    // Kinematics run only for relative goals or when a whole map is absent. With two absolute maps
    // start_poses stays empty, so a frame named in just one of them ends in the "not specified"
    // error below and does not inherit the start's value.
    if (relative || !goal_pos || !target_rot) {
        const Eigen::VectorXd q = start_config ? get_qpos_from_joint_dict(*pin_robot, *start_config) : get_joint_pos();
        start_poses = fk(frames, q, false);
    }

    FramePoseMap goals;
    for (const auto& frame : frames) {
        const SE3* start = start_poses.find(frame);
        Eigen::Vector3d position;
        if (const NDArray* given = goal_pos ? goal_pos->find(frame) : nullptr) {
            position = position_vector(*given);
            if (relative) {
                if (!start) throw InvalidArgumentError("Cannot get current pose for frame " + frame);
                // The offset is added along the axes the start translation is expressed in; it is
                // not turned by the start rotation. A start at (0.4, 0, 0.3) with an offset of (0,
                // 0, 0.1) gives (0.4, 0, 0.4).
                position = start->translation + position;
            }
        } else if (start) {
            position = start->translation;
        } else {
            throw InvalidArgumentError("Position not specified for frame " + frame + " and cannot get current pose");
        }

        SE3 goal;
        if (const NDArray* rotation = target_rot ? target_rot->find(frame) : nullptr) {
            if (relative) {
                if (!start) throw InvalidArgumentError("Cannot get current pose for frame " + frame);
                const Eigen::Matrix4d turned =
                    apply_relative_pose(start->toHomogeneousMatrix(), {.relative_rotation = *rotation});
                // Only the rotation block of the turned pose is used. The translation is the
                // position worked out above, which may already carry its own offset.
                goal = SE3(turned.topLeftCorner<3, 3>(), position);
            } else {
                goal = SE3(Eigen::Matrix4d(pose_from_position_rotation(NDArray(Eigen::VectorXd(position)), *rotation)));
            }
        } else if (start) {
            // A frame with no rotation keeps the start's orientation, for relative and absolute
            // goals alike.
            goal = SE3(start->rotation, position);
        } else {
            throw InvalidArgumentError("Orientation not specified for frame " + frame + " and cannot get current pose");
        }
        goals.insert_or_assign(frame, goal);
    }
    return goals;
}

// Resolves a choice against the set passed in, not against the manager's members, so plan_from can
// swap in planners for one call. The result is a reference into that set, which must stay alive
// while the planner is used.
BasePlanner& MotionManager::select_planner(const PlannerChoice& choice, const CallPlanners& planners) const {
    // Both uses of refuse() count on it not returning: after this one an empty kind would be
    // dereferenced, and after the last one there is no value to return.
    if (!choice.kind) choice.refuse();
    switch (*choice.kind) {
        case PlannerKind::interpolation:
            if (!planners.interpolation) throw RuntimeError("Interpolation planner not initialized");
            return *planners.interpolation;
        case PlannerKind::ompl:
            if (!planners.ompl) throw RuntimeError("OMPL planner not initialized");
            return *planners.ompl;
        // Interpolation is preferred when both planners are present; OMPL serves only when there
        // is no interpolation planner.
        case PlannerKind::automatic:
            if (planners.interpolation) return *planners.interpolation;
            if (planners.ompl) return *planners.ompl;
            throw RuntimeError("No planner initialized");
    }
    choice.refuse();
}

// The interpolation planner leaves the local IK solver at the start of the plan, and a caller's
// start_config may lie elsewhere than the current configuration; ik steps from wherever the local
// solver stands, so it would answer for the plan's start instead of the configuration the manager
// reports.
template <typename Call>
PlannerResult MotionManager::keeping_local_solver_at_current(Call&& call) {
    auto return_solver = [this] {
        if (local_ik_solver && _current_qpos) local_ik_solver->set_joint_pos(*_current_qpos);
    };
    // After a failed plan the planner's failure is the one worth reporting, so the solver's own
    // failure to return is dropped there; after a plan it is the call's failure.
    ScopeGuard return_on_failure([&] {
        // The guard acts while the planner's exception is unwinding the stack, where a second
        // escaping exception would terminate the program.
        try {
            return_solver();
        } catch (...) {
        }
    });
    PlannerResult result = call();
    // Dismissing first keeps the solver from being returned twice and lets an exception from the
    // explicit call below reach the caller.
    return_on_failure.dismiss();
    return_solver();
    return result;
}

BasePlanner& MotionManager::_get_planner(const std::string& planner_type) {
    return select_planner(parse_planner_choice(planner_type), installed_planners());
}

PlannerResult MotionManager::plan_to_configuration(const JointMap& start_configuration_dict,
                                                   const JointMap& goal_configuration_dict, const std::string& planner_type) {
    // The planner is resolved before the wrapped call starts, so a refused name or an uninstalled
    // planner throws without the local solver being touched.
    BasePlanner& planner = _get_planner(planner_type);
    return keeping_local_solver_at_current(
        [&] { return planner.plan_to_configuration(start_configuration_dict, goal_configuration_dict); });
}

PlannerResult MotionManager::plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict,
                                          const std::string& planner_type) {
    BasePlanner& planner = _get_planner(planner_type);
    return keeping_local_solver_at_current([&] { return planner.plan_to_pose(start_configuration_dict, goal_pose_dict); });
}

PlannerResult MotionManager::plan_motion(const JointMap& start_config, const std::optional<JointMap>& goal_config,
                                         const std::optional<FramePoseMap>& goal_poses, const std::string& planner_type) {
    return plan_motion_with(start_config, goal_config, goal_poses ? CallPoseGoal(&*goal_poses) : CallPoseGoal(),
                            parse_planner_choice(planner_type), installed_planners());
}

// Shared last step of plan_motion and plan: takes exactly one kind of goal, picks the planner and
// runs it under keeping_local_solver_at_current.
PlannerResult MotionManager::plan_motion_with(const JointMap& start_config, const std::optional<JointMap>& goal_config,
                                              const CallPoseGoal& goal_poses, const PlannerChoice& choice,
                                              const CallPlanners& planners) {
    // The variant holds a pointer to the caller's goals, and std::monostate stands for none given.
    // Nothing is copied, so those goals must outlive the call.
    const bool has_goal_poses = !std::holds_alternative<std::monostate>(goal_poses);
    if (goal_config && has_goal_poses) throw InvalidArgumentError("Provide either goal_config OR goal_poses, not both");
    if (goal_config) {
        if (choice.is(PlannerKind::interpolation)) {
            // The goal poses come from scratch kinematics at the goal, so the manager's configuration
            // is never moved (and cannot be left at the goal by a failure).
            if (!pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
            if (!_joint_name_to_q_idx_dict) throw RuntimeError("Joint name to q index dictionary is not initialized.");
            const Eigen::VectorXd goal_qpos = vector_from_partial_map(*goal_config);
            // A goal that fails this check yields an empty result, not an exception, and does so
            // before a planner is selected.
            if (!configurations_plannable(*pin_robot, {{"Goal", &goal_qpos}}, /*check_collisions=*/true, 0.0)) return {};
            // The planner receives only the poses of target_frames at the goal, not the joint
            // values themselves.
            const FramePoseMap goal = fk(target_frames, goal_qpos, false);
            BasePlanner& planner = select_planner(choice, planners);
            return keeping_local_solver_at_current([&] { return planner.plan_to_pose(start_config, goal); });
        }
        BasePlanner& planner = select_planner(choice, planners);
        return keeping_local_solver_at_current([&] { return planner.plan_to_configuration(start_config, *goal_config); });
    }
    if (has_goal_poses) {
        BasePlanner& planner = select_planner(choice, planners);
        return keeping_local_solver_at_current([&] {
            // With monostate ruled out above, a variant that does not hold PoseGoals must hold the
            // FramePoseMap pointer, so the std::get below cannot throw.
            if (const auto* goals = std::get_if<const PoseGoals*>(&goal_poses)) return planner.plan_to_pose_goals(start_config, **goals);
            return planner.plan_to_pose(start_config, *std::get<const FramePoseMap*>(goal_poses));
        });
    }
    throw InvalidArgumentError("Must provide either goal_config or goal_poses");
}

PlannerResult MotionManager::plan(const PlanOptions& options) {
    const JointMap start = options.start_config ? *options.start_config : get_joint_pos_dict();
    // A local copy, because plan_from is handed its address and because converted poses may have
    // to be stored in it.
    std::optional<FramePoseMap> goal_pose = options.goal_pose;
    if (options.goal_pos || options.target_rot) {
        if (goal_pose) throw InvalidArgumentError("Cannot specify both goal_pose and goal_pos/target_rot");
        // Relative goals are measured from the start of the plan, so a caller's start_config
        // shifts them even when the robot currently stands elsewhere.
        goal_pose = _convert_pos_orient_to_poses(options.goal_pos, options.target_rot, start, options.relative);
    }
    return plan_from(start, goal_pose ? CallPoseGoal(&*goal_pose) : CallPoseGoal(), options);
}

// Here the goals come from the argument; goal_pose, goal_pos, target_rot and relative in the
// options are not read. A goal_config among them still reaches plan_motion_with, which rejects the
// pair.
PlannerResult MotionManager::plan(const PoseGoals& goal_poses, const PlanOptions& options) {
    return plan_from(options.start_config ? *options.start_config : get_joint_pos_dict(), &goal_poses, options);
}

PlannerResult MotionManager::plan_from(const JointMap& start, const CallPoseGoal& goal_pose, const PlanOptions& options) {
    const PlannerChoice choice = parse_planner_choice(options.planner_type);

    // The records of the installed planners a caller's record stands in for, to rebuild them from.
    std::shared_ptr<BasePlannerConfig> recorded_interpolation;
    std::shared_ptr<BasePlannerConfig> recorded_ompl;
    // Does nothing unless a record was saved below. The cast gives null for a record of another
    // type, and the installed planner then stays as it is.
    auto rebuild = [&] {
        if (recorded_interpolation && pin_robot && local_ik_solver) {
            if (auto previous = std::dynamic_pointer_cast<InterpolationPlannerConfig>(recorded_interpolation))
                interpolation_planner = make_interpolation_planner(previous);
        }
        if (recorded_ompl && pin_robot) {
            if (auto previous = std::dynamic_pointer_cast<OMPLPlannerConfig>(recorded_ompl)) {
                // An OMPL planner takes a global solver of its own, so one is built afresh for the
                // solver type named in the previous record.
                auto solver = _create_global_ik_solver_for_ompl(previous->global_ik_type);
                ompl_planner = make_ompl_planner(previous, std::move(solver));
            }
        }
    };

    PlannerResult result;
    try {
        // Replacing an entry changes this call's set only; the manager's members are not
        // reassigned until rebuild runs.
        CallPlanners planners = installed_planners();
        // A caller's record replaces a planner that is already installed and that the choice can
        // reach. It does not add one that set-up left out.
        if (options.interpolation_config && choice.reaches(PlannerKind::interpolation) && interpolation_planner) {
            // Saved before the replacement is built, so that a failure during construction also
            // leads to the rebuild in the catch block.
            recorded_interpolation = interpolation_planner->config;
            if (pin_robot && local_ik_solver) planners.interpolation = make_interpolation_planner(options.interpolation_config);
        }
        if (options.ompl_config && choice.reaches(PlannerKind::ompl) && ompl_planner) {
            recorded_ompl = ompl_planner->config;
            if (pin_robot) {
                auto solver = _create_global_ik_solver_for_ompl(options.ompl_config->global_ik_type);
                planners.ompl = make_ompl_planner(options.ompl_config, std::move(solver));
            }
        }
        result = plan_motion_with(start, options.goal_config, goal_pose, choice, planners);
    } catch (...) {
        rebuild();
        throw;
    }
    rebuild();
    return result;
}

}  // namespace tarvelkin
