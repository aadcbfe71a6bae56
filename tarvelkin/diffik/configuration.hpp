// The robot configuration of the differential-IK layer: a configuration vector together with the
// kinematics (frame placements, frame Jacobians) and per-pair collision distances evaluated at it.
//
// The configuration keeps its own copies of the kinematic and collision scratch data it is given,
// so a caller that reuses the robot's data for something else (a collision check of a candidate
// configuration, say) cannot leave the configuration's kinematics out of step with its vector.
// The kinematic model and the collision model are referenced, not copied: both must outlive the
// configuration and keep their joints and collision pairs while it exists.
#pragma once

#include <optional>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::diffik {

class Configuration {
public:
    // `q` must have model.nq finite entries; `collision_data`, when given, must have been made for
    // `collision_model` (one result per pair). Collision data without a collision model is refused;
    // a collision model without data gets fresh data. `config_limit_safety_buffer` (joint units,
    // >= 0) is the distance kept from each position limit by the steps of solve_ik.
    // InvalidArgumentError for any of these; the configuration is evaluated at `q` on return.
    Configuration(const kinematics::Model& model, const kinematics::Data& data, const Eigen::VectorXd& q,
                  const kinematics::GeometryModel* collision_model = nullptr,
                  const kinematics::GeometryData* collision_data = nullptr, double config_limit_safety_buffer = 0.0);

    Configuration(const Configuration&) = default;
    Configuration& operator=(const Configuration&) = delete;

    // Recomputes kinematics, frame Jacobians and collision distances at the current vector.
    void update();
    // Takes `q` as the current vector, then recomputes. InvalidArgumentError (and no change) for a
    // vector of the wrong size or with non-finite entries.
    void update(const Eigen::VectorXd& q);
    // The configuration reached by applying `velocity` (nv entries) for `dt` seconds; this object is
    // left unchanged.
    Eigen::VectorXd integrate(const Eigen::VectorXd& velocity, double dt) const;

    // Placement of a frame in the world at the current vector; InvalidArgumentError for a bad id.
    const kinematics::SE3& get_transform_frame_to_world(int frame_id) const;
    // The frame's Jacobian in its own (LOCAL) frame at the current vector: T(q + dq) = T(q) exp6(J dq)
    // to first order. J becomes 6 x nv.
    void get_frame_jacobian(int frame_id, kinematics::Matrix6xd& J) const;
    // Id of a frame by name; InvalidArgumentError when the model has none.
    int frame_id(const std::string& frame_name) const;

    const Eigen::VectorXd& q() const { return q_; }
    const kinematics::Model& model() const { return *model_; }
    const kinematics::Data& data() const { return data_; }
    // Both null when the configuration was built without a collision model.
    const kinematics::GeometryModel* collision_model() const { return collision_model_; }
    const kinematics::GeometryData* collision_data() const { return collision_data_ ? &*collision_data_ : nullptr; }
    double config_limit_safety_buffer() const { return safety_buffer_; }

private:
    const kinematics::Model* model_;
    kinematics::Data data_;
    Eigen::VectorXd q_;
    const kinematics::GeometryModel* collision_model_;
    std::optional<kinematics::GeometryData> collision_data_;
    double safety_buffer_;
};

}  // namespace tarvelkin::diffik
