// The multi-start differential-IK solver: the local differential-IK solver iterated from random
// start configurations until its pose error stalls, keeping the best configuration over all
// starts. Registered as "global_pink".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"

namespace tarvelkin {

class GlobalPinkIKSolver : public BaseIKSolver {
public:
    // `config` must be a GlobalPinkIKConfig (InvalidArgumentError otherwise); the inner solver is
    // built from its local_pink_ik_config, and its errors reach the caller. The inner solver stands
    // at initial_joint_configuration, or at a drawn configuration that keeps its collision margin
    // when that one does not (no start is ever taken from it).
    GlobalPinkIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                       Eigen::VectorXd initial_joint_configuration);

    // Registers the frame here and in the inner solver.
    void add_target_frame(const std::string& frame_name) override;
    void remove_target_frame(const std::string& frame_name) override;
    // Takes target_pose_dict, or target_positions_dict with target_rotations_dict (and accepts
    // target_configuration without reading it); TypeError for any other argument. KeyError for a
    // registered frame without a target; InvalidArgumentError naming num_samples, before any start
    // is drawn, for more starts than one solve may hold (start_count.hpp); RuntimeError "IK solver
    // failed to converge from any initial guess" when no start gives a result.
    IKResult solve_ik(const IKRequest& request) override;
    // The same search for goals checked where they entered (the errors of solve_ik).
    IKResult solve_pose_goals(const PoseGoals& goals) override;
    // Moves the inner solver; later solves start from sampled configurations only.
    void set_joint_pos(const Eigen::VectorXd& qpos) override;

    std::unique_ptr<LocalPinkIKSolver> local_ik_solver;
    int num_samples;
    double pose_error_threshold;
    bool avoid_self_collisions;
    int max_iterations;
    double convergence_threshold;

private:
    // What the inner solver's steps make of a goal: the goal in its frame order, or the refusal
    // every step would give (found once per solve; it ends each start as that step's failure).
    struct StepGoals {
        std::optional<PoseGoals> goals;
        std::string refusal;
    };
    template <typename WholeGoal>
    StepGoals inner_step_goals(WholeGoal whole_goal) const;
    // The multi-start search toward `goals` (over the registered frames, in their order).
    IKResult search(const PoseGoals& goals, const StepGoals& step_goals);
};

}  // namespace tarvelkin
