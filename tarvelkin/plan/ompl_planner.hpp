// The sampling-based joint-space planner on OMPL: RRT-Connect ("rrtconnect") or BIT* ("bitstar")
// over one real coordinate per joint, bounded by the joint position limits, with the robot's
// self-collision check as the state validity test. OMPL stays inside the .cpp; in a build without
// OMPL (-DTARVELKIN_WITH_OMPL=OFF) the class exists but cannot be constructed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/plan/base_planner.hpp"

namespace ompl {
namespace base {
class PlannerTerminationCondition;
}
namespace geometric {
class PathGeometric;
}
}  // namespace ompl

namespace tarvelkin {

// Whether this build has OMPL. The first call in a process without it logs the warning
// "OMPL dependencies not available" and the install hints.
bool OMPL_AVAILABLE();

class OMPLPlanner : public BasePlanner {
public:
    // MissingComponentError "OMPL is not available. Please install OMPL to use the OMPLPlanner. ..."
    // in a build without OMPL. Copies the planner's settings from `config` once; the algorithm name
    // is checked at the first planning call. The global IK solver is needed only for pose goals.
    OMPLPlanner(RobotPtr robot, std::shared_ptr<OMPLPlannerConfig> config,
                std::shared_ptr<BaseIKSolver> global_ik_solver = nullptr,
                std::optional<std::vector<std::string>> frame_names = std::nullopt);
    ~OMPLPlanner() override;

    // Solves the goal poses with the global IK solver (started at the start configuration), then
    // plans to that configuration. RuntimeError without a global IK solver; InvalidArgumentError
    // "IK solution is outside joint limits".
    PlannerResult plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) override;
    // Up to max_attempts searches of planning_time seconds each on newly built solver objects; the
    // first exact solution (simplified and interpolated when so set) is returned from the start to
    // the goal state. No path: warnings and an empty list. InvalidArgumentError naming the setting
    // for a non-finite one (planning_time may be inf: no limit), and naming the joint for a
    // non-finite value; a start or goal outside the joint limits (by more than kJointLimitSlack) or
    // (when self-collisions are avoided) in self-collision ends at once with a warning naming the
    // joint or the pair and an empty list, and leaves the solver objects of the last request
    // unchanged. An end within that slack past a limit is searched from the limit; the path still
    // begins and ends at the ends given.
    PlannerResult plan_to_configuration(const JointMap& start_configuration_dict,
                                        const JointMap& goal_configuration_dict) override;

    // Replaces the search algorithm after planner_name changed, keeping the other solver objects;
    // only warns before the first planning call.
    void update_planner_algorithm();

    // The validity test OMPL runs for every state: true without any work when self-collisions are
    // not avoided, else true when the robot is free of self-collision at distance_padding.
    // Writes the state into the robot's kinematic and collision data.
    virtual bool _is_state_valid(const Eigen::Ref<const Eigen::VectorXd>& state);

    // Views of the solver objects of the last set-up (absent or empty before the first one).
    bool solver_initialized() const;
    std::optional<Eigen::VectorXd> start_state() const;
    std::optional<Eigen::VectorXd> goal_state() const;
    // OMPL's name of the current search algorithm ("RRTConnect", "BITstar"); empty when none.
    std::string planner_algorithm() const;
    // Whether the problem definition carries a path-length objective (set by a BIT* set-up).
    bool has_optimization_objective() const;
    // How many segments of the last RRT-Connect path failed their certificate and were searched
    // again (0 before the first call).
    int repaired_segments() const { return last_repaired_segments_; }

    std::string planner_name;
    double distance_padding;
    double planning_range;
    double planning_time;
    bool avoid_self_collisions;
    bool simplify_solution;
    bool interpolate_path;
    int max_attempts;
    double longest_valid_segment_fraction;
    std::shared_ptr<BaseIKSolver> global_ik_solver;
    std::vector<std::string> frame_names;

protected:
    // The clock (seconds) that planning_time is measured on: steady wall-clock time. A subclass may
    // count work instead, so that a search ends after the same work however loaded the machine is.
    virtual double _planning_clock() const;
    // Whether an RRT-Connect path is certified free between its states before it is returned (and
    // its failing segments searched again). Only a measurement of what the certificate costs
    // switches it off.
    virtual bool _certify_rrt_paths() const;
    // Builds the state space (bounds from the joint limits), the space information with the validity
    // test and its resolution, the start and goal states, the problem definition and the planner.
    void _setup_solver();
    // InvalidArgumentError "Unsupported planner: <name>. Supported planners: 'rrtconnect', 'bitstar'".
    void _setup_planner();

private:
    // InvalidArgumentError naming the field for a setting no search can run with: a distance
    // padding or range that is not finite, a time limit that is NaN or -inf, a checking resolution
    // outside (0, 1). Runs before any other work of a planning call.
    void _refuse_unusable_settings() const;

    // False, with a warning naming the joint and its limits or the colliding pair, when the start or
    // the goal cannot be on any valid path.
    bool endpoints_plannable(const Eigen::VectorXd& start_qpos, const Eigen::VectorXd& goal_qpos);

    // Certifies the path segment by segment and replaces each failing segment by a search between
    // its states with every motion certified, within `deadline`. False when one cannot be replaced.
    bool certify_rrt_path(ompl::geometric::PathGeometric& path, const ompl::base::PlannerTerminationCondition& deadline);

    struct Solver;
    std::unique_ptr<Solver> solver_;
    Eigen::VectorXd validity_qpos_;  // reused by every validity test
    int last_repaired_segments_ = 0;
};

}  // namespace tarvelkin
