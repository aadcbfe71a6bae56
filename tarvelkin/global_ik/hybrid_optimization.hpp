// One start of the hybrid global IK search: the argument record, the objective (pose error plus a
// constant collision penalty) and one bounded quasi-Newton minimisation of it, finished by a pose
// refinement of the configuration it ends at.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/optim/bounded_minimizer.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

// Plain data: everything one minimisation needs except the robot model.
struct OptimizationArgs {
    Eigen::VectorXd initial_state;                // start point, nq values
    std::vector<kinematics::SE3> target_poses;    // goal of each target frame, in frame order
    std::vector<int> target_frame_ids;            // model frame ids, same order as target_poses
    Eigen::MatrixX2d bounds;                      // (lower, upper) per configuration coordinate
    int max_iters = 100;
    double collision_penalty = 1000000.0;
    bool avoid_self_collisions = true;
};

// x (within the bounds), fun (objective at x) and the minimiser's convergence verdict.
using OptimizationResult = optim::MinimizeResult;

// The kinematic and collision scratch data one evaluator writes: copies of a robot's, so that
// several threads can evaluate the same robot model at once.
struct EvaluationData {
    explicit EvaluationData(const RobotWrapper& robot);
    kinematics::Data data;
    kinematics::GeometryData collision_data;
};

// The objective of one start: the pose error of the target frames at q plus collision_penalty
// once when q collides (checked only with avoid_self_collisions). It writes `data` and
// `collision_data`, which must belong to `robot`'s model and collision model.
class HybridObjective {
public:
    // InvalidArgumentError for a frame id outside the model, fewer target poses than frame ids,
    // or collision data that does not match the collision pairs.
    HybridObjective(const RobotWrapper& robot, kinematics::Data& data, kinematics::GeometryData& collision_data,
                    const OptimizationArgs& args);

    // The gradient is that of the pose error (and of the near-contact term when it is on): the
    // penalty is piecewise constant.
    double operator()(const Eigen::VectorXd& qpos, Eigen::VectorXd* gradient = nullptr);

    // Adds weight * (band - d)^2 for every collision pair whose signed distance d is below `band`
    // (metres): a slope that leads a search along the edge of contact, where the constant penalty
    // alone gives none. Only with avoid_self_collisions; the penalty still marks colliding states.
    void enable_near_contact_term(double band, double weight);

    // Whether q is in self-collision (no margin).
    bool collides(const Eigen::VectorXd& qpos);

    // Collision queries made so far.
    int collision_checks() const { return collision_checks_; }

private:
    double near_contact_term(Eigen::VectorXd* gradient, bool& colliding);

    const RobotWrapper& robot_;
    kinematics::Data& data_;
    kinematics::GeometryData& collision_data_;
    std::vector<kinematics::SE3> target_poses_;
    std::vector<int> frame_ids_;
    double collision_penalty_;
    bool avoid_self_collisions_;
    int collision_checks_ = 0;
    double near_contact_band_ = 0.0;
    double near_contact_weight_ = 0.0;
    // moves[j][k]: velocity coordinate k moves joint j.
    std::vector<std::vector<char>> moves_;
};

// Thrown out of a minimisation whose `cancel` flag was raised; carries nothing.
struct OptimizationCancelled {};

// One minimisation from args.initial_state on `robot` with the given scratch data (the robot's own
// data when none is given), searching on the objective with its near-contact term, then a pose
// refinement of its end point (steps into self-collision refused when avoid_self_collisions).
// The result's x is the refined point and fun the objective (without the near-contact term) there;
// success, for an end point near the targets, is whether the refinement brought every frame within
// the tight bounds.
// InvalidArgumentError when the start or the bounds do not have one entry per configuration
// coordinate. With `cancel`, OptimizationCancelled once the flag is raised.
OptimizationResult optimize_state(const RobotWrapper& robot, EvaluationData& scratch, const OptimizationArgs& args,
                                  const std::atomic<bool>* cancel = nullptr);
OptimizationResult optimize_state(RobotWrapper& robot, const OptimizationArgs& args);

// The robot model of the most recently constructed GlobalHybridIKSolver (not owned).
void set_robot_global(const std::shared_ptr<RobotWrapper>& robot);
std::shared_ptr<RobotWrapper> robot_global();

// One minimisation on robot_global's model and data. RuntimeError when no hybrid solver has set
// robot_global, or its robot model no longer exists.
OptimizationResult _optimize_state(const OptimizationArgs& args);

}  // namespace tarvelkin
