/*
 * Supplies the residuals, Jacobians and weights from which solve_ik builds its cost. For each task
 * solve_ik asks for the dimension, sizes its buffers to it, then calls compute and weights; costs,
 * gain and damping are applied there, so compute returns unweighted values. Targets are stored as
 * given and checked only in compute, once a model is at hand, so one must be set before the first
 * step.
 */
#include "tarvelkin/diffik/tasks.hpp"

#include <cmath>
#include <string>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::diffik {
namespace {

// Zero is allowed and switches the weighted entries off, since their rows are multiplied by it.
void check_weight(double value, const char* what) {
    if (!std::isfinite(value) || value < 0.0)
        throw InvalidArgumentError(std::string(what) + " must be finite and not negative");
}

}  // namespace

Task::Task(double gain, double lm_damping) : gain_(gain), lm_damping_(lm_damping) {
    // Only finiteness is required. With a gain of zero the task adds nothing to the linear term
    // but still adds its quadratic one, so it merely resists motion.
    if (!std::isfinite(gain)) throw InvalidArgumentError("Task gain must be finite");
    check_weight(lm_damping, "Task lm_damping");
}

// compute fills both outputs together, so a full Jacobian is allocated here and dropped;
// compute_jacobian does the reverse.
Eigen::VectorXd Task::compute_error(const Configuration& configuration) const {
    const Eigen::Index m = dimension(configuration);
    Eigen::VectorXd error(m);
    Eigen::MatrixXd jacobian(m, configuration.model().nv);
    compute(configuration, error, jacobian);
    return error;
}

Eigen::MatrixXd Task::compute_jacobian(const Configuration& configuration) const {
    const Eigen::Index m = dimension(configuration);
    Eigen::VectorXd error(m);
    Eigen::MatrixXd jacobian(m, configuration.model().nv);
    compute(configuration, error, jacobian);
    return jacobian;
}

// ---- FrameTask -------------------------------------------------------------------------------

FrameTask::FrameTask(std::string frame, double position_cost, double orientation_cost, double lm_damping, double gain)
    : Task(gain, lm_damping),
      frame_(std::move(frame)),
      position_cost_(position_cost),
      orientation_cost_(orientation_cost) {
    check_weight(position_cost, "FrameTask position_cost");
    check_weight(orientation_cost, "FrameTask orientation_cost");
}

int FrameTask::resolve_frame(const Configuration& configuration) const {
    if (cached_model_ != &configuration.model()) {
        // The id is stored before the model pointer. If the lookup throws, the old pair stays
        // intact and the next call for this model looks the name up again.
        cached_frame_id_ = configuration.frame_id(frame_);
        cached_model_ = &configuration.model();
    }
    return cached_frame_id_;
}

void FrameTask::set_target_from_configuration(const Configuration& configuration) {
    // Stores a copy, so later updates of the configuration do not move the target.
    target_ = configuration.get_transform_frame_to_world(resolve_frame(configuration));
}

void FrameTask::set_target(const kinematics::SE3& transform_target_to_world) { target_ = transform_target_to_world; }

void FrameTask::compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> error,
                        Eigen::Ref<Eigen::MatrixXd> jacobian) const {
    if (!target_) throw InvalidArgumentError("FrameTask for frame '" + frame_ + "' has no target");
    if (!target_->rotation.allFinite() || !target_->translation.allFinite())
        throw NoSolutionError("FrameTask for frame '" + frame_ + "' has a non-finite target");
    const int id = resolve_frame(configuration);
    const kinematics::SE3& current = configuration.get_transform_frame_to_world(id);
    // With equal, unrotated orientations, a target at x = 0.5 and a frame at x = 0.7 give a linear
    // x residual of +0.2, which a gain of 1 tries to cancel with J dq = -0.2.
    const kinematics::SE3 target_to_current = target_->inverse() * current;
    error = kinematics::log6(target_to_current);
    configuration.get_frame_jacobian(id, frame_jacobian_);
    // Chain rule: the local Jacobian moves the frame by a factor on the right of
    // target_to_current, and Jlog6 turns that motion into the change of its logarithm. Both must
    // use the same side.
    jacobian.noalias() = kinematics::Jlog6(target_to_current) * frame_jacobian_;
}

void FrameTask::weights(const Configuration&, Eigen::Ref<Eigen::VectorXd> cost) const {
    // Follows the residual's order, linear entries first; swapping the halves would exchange
    // position and orientation costs.
    cost.head<3>().setConstant(position_cost_);
    cost.tail<3>().setConstant(orientation_cost_);
}

// ---- PostureTask -----------------------------------------------------------------------------

PostureTask::PostureTask(double cost, double lm_damping, double gain) : Task(gain, lm_damping), cost_(cost) {
    check_weight(cost, "PostureTask cost");
}

void PostureTask::set_target(const Eigen::VectorXd& target_configuration) { target_ = target_configuration; }

Eigen::Index PostureTask::dimension(const Configuration& configuration) const { return configuration.model().nv; }

void PostureTask::compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> error,
                          Eigen::Ref<Eigen::MatrixXd> jacobian) const {
    // The size is tested before the subtraction, which needs equal lengths. The residual has nv
    // entries while q has nq, so this task fits only models where the two agree.
    if (!target_) throw InvalidArgumentError("PostureTask has no target");
    const auto& model = configuration.model();
    if (target_->size() != model.nq)
        throw InvalidArgumentError("PostureTask target has " + std::to_string(target_->size()) +
                                   " entries, the model has nq = " + std::to_string(model.nq));
    if (!target_->allFinite()) throw NoSolutionError("PostureTask has a non-finite target");
    // One coordinate per joint, so the configuration difference is the displacement.
    error = configuration.q() - *target_;
    // After weighting, this adds cost squared to each diagonal entry of the program's quadratic
    // term: a cost of 0.5 adds 0.25. Any positive cost therefore makes that term strictly convex
    // by itself.
    jacobian.setIdentity();
}

void PostureTask::weights(const Configuration&, Eigen::Ref<Eigen::VectorXd> cost) const { cost.setConstant(cost_); }

}  // namespace tarvelkin::diffik
