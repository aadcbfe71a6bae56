// The hybrid global IK solver: a bounded quasi-Newton minimisation of the pose error (plus a
// collision penalty) from each of several random start configurations, one after another or on the
// calling thread with a pool of helper threads kept for the solver's lifetime, keeping the best
// converged result; a round of starts that comes close but meets no threshold is followed by one
// more round.
// Registered as "global_hybrid".
#pragma once

#include <memory>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/global_ik/hybrid_optimization.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {

namespace global_ik_detail {
class SearchPool;
}

class GlobalHybridIKSolver : public BaseIKSolver {
public:
    // `config` must be a GlobalHybridIKConfig (InvalidArgumentError otherwise, robot_global left as
    // it was). Sets robot_global to `robot`.
    GlobalHybridIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                         Eigen::VectorXd initial_joint_configuration);
    ~GlobalHybridIKSolver() override;

    // Takes target_pose_dict, or target_positions_dict with target_rotations_dict (and accepts
    // target_configuration without reading it); TypeError for any other argument.
    // InvalidArgumentError naming num_samples, before any start is drawn, for more starts than one
    // solve may hold (start_count.hpp).
    // A round draws num_samples starts; when none of them reaches pose_error_threshold but one
    // ended within 0.1 (objective value) of the targets, a second round of num_samples fresh
    // starts follows (start indices go on counting).
    // NoIKSolutionError "IK solver failed to converge from any initial guess" when no start
    // converges, and the same text followed by the remaining error of each frame when the best
    // start misses pose_error_threshold. In the parallel mode results are judged in start order as
    // in the sequential one; a start below the threshold stops every later start at once.
    IKResult solve_ik(const IKRequest& request) override;
    // The same search for goals checked where they entered: only their frames are matched against
    // the registered ones (the errors of solve_ik).
    IKResult solve_pose_goals(const PoseGoals& goals) override;

    // Helper threads the parallel mode has started over the solver's life: its pool is made at the
    // first parallel solve and kept (remade only when num_workers or the robot's collision pairs
    // change).
    int worker_threads_started() const;

    double collision_penalty;
    int max_iterations;
    int num_samples;
    double pose_error_threshold;
    bool avoid_self_collisions;
    bool enable_parallel_optimization;
    // Threads working on the starts in the parallel mode, the calling thread included (so
    // num_workers - 1 helpers): the hardware's, capped at the number of starts; 0 = that default.
    int num_workers = 0;

private:
    // The search toward goals over the registered frames, in their order.
    IKResult solve_registered(const PoseGoals& goals);

    std::unique_ptr<global_ik_detail::SearchPool> pool_;
    int threads_started_before_ = 0;  // by pools that were replaced
};

}  // namespace tarvelkin
