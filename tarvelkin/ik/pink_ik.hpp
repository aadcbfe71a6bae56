// The local differential IK solver: every solve_ik call takes one quadratic-program velocity
// step from the solver's current configuration toward the registered frames' targets (and an
// optional posture target), under a self-collision barrier and per-joint damping, and checks the
// candidate for self-collision and joint limits. Registered in the IK solver registry as
// "local_pink".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/diffik/barriers.hpp"
#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/diffik/tasks.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin {

class LocalPinkIKSolver : public BaseIKSolver {
public:
    // `config` must be a LocalPinkIKConfig (InvalidArgumentError otherwise). Fails with
    // InvalidArgumentError when a collision pair is closer than collision_margin at the initial
    // configuration while self-collision avoidance is on, or when qp_solver is not an available
    // back-end, or when a damping weight is negative or not finite; RuntimeError when the robot
    // lacks collision data.
    LocalPinkIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                      Eigen::VectorXd initial_joint_configuration);

    // Registers the frame and gives it a frame task whose target is its current pose.
    void add_target_frame(const std::string& frame_name) override;
    void remove_target_frame(const std::string& frame_name) override;
    void add_posture_task() override;
    void remove_posture_task();
    // One step; takes target_pose_dict and target_configuration (TypeError for any other field of
    // the request). Never moves the solver's configuration. InvalidArgumentError, naming the frame,
    // for a target with a NaN or an infinity or that is not rigid (a nearly orthonormal rotation is
    // used as its nearest rotation), and for a non-finite target_configuration.
    IKResult solve_ik(const IKRequest& request) override;
    // The step toward goals checked where they were made: only their frames are matched against
    // the registered ones (the errors of solve_ik).
    IKResult solve_pose_goals(const PoseGoals& goals) override;
    // Makes qpos the current configuration (InvalidArgumentError for a wrong size or non-finite
    // values, leaving it unchanged).
    void set_joint_pos(const Eigen::VectorXd& qpos) override;

    // One damping value per velocity coordinate from the record.
    Eigen::VectorXd _get_damping_weights(const IKDampingWeightsConfig& ik_damping_weights_config) const;

    double dt;
    bool avoid_self_collisions;
    int collision_pairs;
    double collision_margin;
    std::string qp_solver;
    double safety_buffer;
    // frame name -> its frame task; "posture" -> the posture task while there is one.
    OrderedMap<std::string, std::shared_ptr<diffik::Task>> task_dict;
    std::unique_ptr<diffik::Configuration> configuration;
    std::vector<std::shared_ptr<diffik::Barrier>> barriers;
    Eigen::VectorXd damping_weights;

private:
    IKResult take_step(const PoseGoals* goals, const Eigen::VectorXd* target_configuration);

    // The frame tasks of the registered frames, in registration order: goal i is the target of
    // task i.
    std::vector<std::shared_ptr<diffik::FrameTask>> frame_tasks_;
};

}  // namespace tarvelkin
