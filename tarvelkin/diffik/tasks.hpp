// Tasks of the differential-IK layer. A task has a residual e(q) that is zero when the task is
// achieved, its Jacobian de/dq, and one weight (cost) per residual entry. One step of solve_ik
// looks for the displacement dq that minimises, over all tasks,
//
//     1/2 || diag(cost) (J dq + gain e) ||^2  +  1/2 lm_damping ||diag(cost) e||^2 ||dq||^2,
//
// so a cost is in units of one over the residual, the gain is the fraction of the residual that
// one step tries to remove, and lm_damping adds Levenberg-Marquardt damping that grows with the
// (weighted) residual.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/diffik/errors.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::diffik {

class Task {
public:
    Task(double gain, double lm_damping);
    virtual ~Task() = default;

    // Number of residual entries.
    virtual Eigen::Index dimension(const Configuration& configuration) const = 0;
    // Residual (dimension entries) and its Jacobian (dimension x nv) at the configuration.
    // InvalidArgumentError when the task has no target or does not fit the configuration's model;
    // NoSolutionError when the target or the configuration is not finite.
    virtual void compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> error,
                         Eigen::Ref<Eigen::MatrixXd> jacobian) const = 0;
    // The cost of each residual entry (dimension entries).
    virtual void weights(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> cost) const = 0;

    Eigen::VectorXd compute_error(const Configuration& configuration) const;
    Eigen::MatrixXd compute_jacobian(const Configuration& configuration) const;

    double gain() const { return gain_; }
    double lm_damping() const { return lm_damping_; }

private:
    double gain_;
    double lm_damping_;
};

// Drives a frame's placement to a target placement.
//
// Residual: e(q) = log6(T_target^-1 T(q)), the twist [linear; angular] that takes the target to the
// current placement, in the target's frame. Jacobian: Jlog6(T_target^-1 T(q)) J_local(q), with
// J_local the frame's Jacobian in its own frame. The three linear entries weigh position_cost, the
// three angular entries orientation_cost.
class FrameTask : public Task {
public:
    FrameTask(std::string frame, double position_cost, double orientation_cost, double lm_damping = 0.0,
              double gain = 1.0);

    // target := the frame's placement at the configuration.
    void set_target_from_configuration(const Configuration& configuration);
    void set_target(const kinematics::SE3& transform_target_to_world);
    const std::optional<kinematics::SE3>& target() const { return target_; }
    const std::string& frame() const { return frame_; }
    double position_cost() const { return position_cost_; }
    double orientation_cost() const { return orientation_cost_; }

    Eigen::Index dimension(const Configuration&) const override { return 6; }
    void compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> error,
                 Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
    void weights(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> cost) const override;

private:
    int resolve_frame(const Configuration& configuration) const;

    std::string frame_;
    double position_cost_;
    double orientation_cost_;
    std::optional<kinematics::SE3> target_;
    // Frame id cached per model, so a step does not look the name up again.
    mutable const kinematics::Model* cached_model_ = nullptr;
    mutable int cached_frame_id_ = -1;
    mutable kinematics::Matrix6xd frame_jacobian_;
};

// Draws the whole configuration toward a target configuration: e(q) = q - q_target, J = identity,
// every entry weighing `cost`.
class PostureTask : public Task {
public:
    explicit PostureTask(double cost, double lm_damping = 0.0, double gain = 1.0);

    // The target must have nq entries when the task is used; its values are checked then.
    void set_target(const Eigen::VectorXd& target_configuration);
    const std::optional<Eigen::VectorXd>& target() const { return target_; }
    double cost() const { return cost_; }

    Eigen::Index dimension(const Configuration& configuration) const override;
    void compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> error,
                 Eigen::Ref<Eigen::MatrixXd> jacobian) const override;
    void weights(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> cost) const override;

private:
    double cost_;
    std::optional<Eigen::VectorXd> target_;
};

}  // namespace tarvelkin::diffik
