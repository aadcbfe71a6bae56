/*
 * Evaluates a robot model at one configuration vector and keeps the results beside that vector.
 * Construction and both forms of update end in the same evaluation, which fills data_ and, when
 * there is a collision model, collision_data_. The const queries then read these results without
 * recomputing them, so they describe the vector of the last successful evaluation. Vectors are
 * checked for size and finiteness before they are evaluated.
 */
#include "tarvelkin/diffik/configuration.hpp"

#include <cmath>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"

namespace tarvelkin::diffik {
namespace {

void check_vector(const kinematics::Model& model, const Eigen::VectorXd& q) {
    kinematics::checkConfigurationSize(model, q.size());
    if (!q.allFinite()) throw InvalidArgumentError("Configuration vector has non-finite entries");
}

void check_data(const kinematics::Model& model, const kinematics::Data& data) {
    if (static_cast<int>(data.oMi.size()) != model.njoints || static_cast<int>(data.oMf.size()) != model.nframes() ||
        static_cast<int>(data.liMi.size()) != model.njoints)
        throw InvalidArgumentError("Kinematic data does not belong to model '" + model.name + "'");
}

void check_collision_data(const kinematics::GeometryModel& geometry, const kinematics::GeometryData& data) {
    const std::size_t pairs = geometry.collisionPairs.size();
    if (data.oMg.size() != geometry.ngeoms() || data.collisionRequests.size() != pairs ||
        data.collisionResults.size() != pairs || data.distanceResults.size() != pairs)
        throw InvalidArgumentError("Collision data was not made for this collision model (" +
                                   std::to_string(data.distanceResults.size()) + " distance results for " +
                                   std::to_string(pairs) + " pairs)");
}

}  // namespace

Configuration::Configuration(const kinematics::Model& model, const kinematics::Data& data, const Eigen::VectorXd& q,
                             const kinematics::GeometryModel* collision_model,
                             const kinematics::GeometryData* collision_data, double config_limit_safety_buffer)
    : model_(&model), data_(data), q_(q), collision_model_(collision_model), safety_buffer_(config_limit_safety_buffer) {
    check_vector(model, q);
    check_data(model, data);
    if (!std::isfinite(config_limit_safety_buffer) || config_limit_safety_buffer < 0.0)
        throw InvalidArgumentError("config_limit_safety_buffer must be finite and not negative");
    if (collision_data && !collision_model)
        throw InvalidArgumentError("Collision data was given without its collision model");
    // From here on collision_data_ is filled exactly when collision_model_ is set, and update()
    // relies on this when it dereferences the optional after testing only the pointer.
    if (collision_model) {
        if (collision_data) {
            check_collision_data(*collision_model, *collision_data);
            collision_data_.emplace(*collision_data);
        } else {
            collision_data_.emplace(*collision_model);
        }
    }
    // J was copied from the caller's data, so it is brought to 6 x nv and cleared before the first
    // evaluation.
    data_.J.setZero(6, model.nv);
    update();
}

void Configuration::update() {
    const kinematics::Model& model = *model_;
    // The order matters: frame and geometry placements are computed without being given q_, so
    // they depend on what this call has just left in data_, and the distances in turn need the new
    // geometry placements.
    kinematics::computeJointJacobians(model, data_, q_);
    kinematics::updateFramePlacements(model, data_);
    if (!collision_model_) return;
    kinematics::updateGeometryPlacements(model, static_cast<const kinematics::Data&>(data_), *collision_model_,
                                         *collision_data_);
    kinematics::computeDistances(*collision_model_, *collision_data_);
}

void Configuration::update(const Eigen::VectorXd& q) {
    check_vector(*model_, q);
    Eigen::VectorXd previous = q_;
    q_ = q;
    // Runs on every exit before dismiss(), so a throwing evaluation puts the old vector back and
    // evaluates it again. The inner catch is needed because an exception leaving the guard during
    // unwinding would terminate the program.
    ScopeGuard restore_on_failure([&] {
        q_ = std::move(previous);
        try {
            update();
        } catch (...) {
            // The first failure is the one worth reporting.
        }
    });
    update();
    restore_on_failure.dismiss();
}

Eigen::VectorXd Configuration::integrate(const Eigen::VectorXd& velocity, double dt) const {
    if (!std::isfinite(dt)) throw InvalidArgumentError("Integration time must be finite");
    if (velocity.size() != model_->nv)
        throw InvalidArgumentError("Velocity has " + std::to_string(velocity.size()) + " entries, the model has nv = " +
                                   std::to_string(model_->nv));
    // The product is a displacement in velocity coordinates: 0.5 over a dt of 0.1 moves a
    // coordinate by 0.05. The model's integrate applies it to q_, which also covers models where
    // nq and nv differ.
    return kinematics::integrate(*model_, q_, velocity * dt);
}

const kinematics::SE3& Configuration::get_transform_frame_to_world(int frame_id) const {
    if (frame_id < 0 || frame_id >= model_->nframes())
        throw InvalidArgumentError("Frame id " + std::to_string(frame_id) + " is out of range: the model has " +
                                   std::to_string(model_->nframes()) + " frames");
    // The reference points into data_, so a later update changes what the caller sees; copy it to
    // keep a placement.
    return data_.oMf[static_cast<std::size_t>(frame_id)];
}

void Configuration::get_frame_jacobian(int frame_id, kinematics::Matrix6xd& J) const {
    kinematics::getFrameJacobian(*model_, data_, frame_id, kinematics::ReferenceFrame::LOCAL, J);
}

int Configuration::frame_id(const std::string& frame_name) const {
    const int id = model_->getFrameId(frame_name);
    // An unknown name is recognised by an id at or beyond nframes(), the first value that is not a
    // valid index.
    if (id >= model_->nframes()) throw InvalidArgumentError("Frame '" + frame_name + "' does not exist in the model");
    return id;
}

}  // namespace tarvelkin::diffik
