// The hybrid global IK solver: a bounded quasi-Newton minimisation of the pose error (plus a
// collision penalty) from each of several random start configurations, one after another or on a
// pool of threads, keeping the best converged result. Registered as "global_hybrid".
#pragma once

#include <Eigen/Core>
#include <memory>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/global_ik/hybrid_optimization.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {

class GlobalHybridIKSolver : public BaseIKSolver {
public:
    // `config` must be a GlobalHybridIKConfig (InvalidArgumentError otherwise, robot_global left as
    // it was). Sets robot_global to `robot`.
    GlobalHybridIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                         Eigen::VectorXd initial_joint_configuration);

    // Takes target_pose_dict, or target_positions_dict with target_rotations_dict (and accepts
    // target_configuration without reading it); TypeError for any other argument. Runtime error
    // "IK solver failed to converge from any initial guess" when no start converges.
    IKResult solve_ik(const IKRequest& request) override;

    double collision_penalty;
    int max_iterations;
    int num_samples;
    double pose_error_threshold;
    bool avoid_self_collisions;
    bool enable_parallel_optimization;
    // Threads of the parallel mode: the hardware's, capped at the number of starts; 0 = that default.
    int num_workers = 0;
};

}  // namespace tarvelkin
