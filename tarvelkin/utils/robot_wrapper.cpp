/*
 * Builds the robot record from a URDF or from another record with some joints locked. Both routes
 * end in the constructor, which takes over the two models and derives the scratch data, zero
 * velocity and neutral configuration from them. Locking first turns names and ids into checked
 * joint ids, then builds new models and wraps them in a separate record.
 */
#include "tarvelkin/utils/robot_wrapper.hpp"

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {

// The later initialisers read the members, not the parameters, which have been moved from by then.
// The class must therefore keep declaring both models before the data built on them.
RobotWrapper::RobotWrapper(kinematics::Model model_, kinematics::GeometryModel collision_model_)
    : model(std::move(model_)),
      collision_model(std::move(collision_model_)),
      data(model),
      collision_data(collision_model),
      v0(Eigen::VectorXd::Zero(model.nv)),
      q0(kinematics::neutral(model)) {
    // Every operation on a robot starts from its model record, so start-up is pulled here once for them.
    ensure_started();
}

std::shared_ptr<RobotWrapper> RobotWrapper::from_urdf(const std::filesystem::path& urdf_path,
                                                      const std::optional<std::filesystem::path>& package_dirs) {
    auto [model, collision_model] = kinematics::buildModelsFromUrdf(urdf_path, package_dirs);
    return std::make_shared<RobotWrapper>(std::move(model), std::move(collision_model));
}

std::shared_ptr<RobotWrapper> RobotWrapper::buildReducedRobot(const std::vector<JointRef>& list_of_joints_to_lock,
                                                              const std::optional<Eigen::VectorXd>& reference_configuration) const {
    std::vector<int> ids;
    std::vector<std::string> unknown;
    for (const auto& joint : list_of_joints_to_lock) {
        if (const auto* name = std::get_if<std::string>(&joint)) {
            const int id = model.getJointId(*name);
            // Id 0 is refused along with ids past the end: with `njoints` = 7, only 1 to 6 can be
            // locked.
            if (id <= 0 || id >= model.njoints)
                unknown.push_back(*name);
            else
                ids.push_back(id);
        } else {
            const int id = std::get<int>(joint);
            if (id <= 0 || id >= model.njoints)
                unknown.push_back(std::to_string(id));
            else
                ids.push_back(id);
        }
    }
    // Bad entries are collected first, so one error names them all.
    if (!unknown.empty())
        throw InvalidArgumentError("Cannot lock joints that the model does not have: " + py::list(unknown));
    const Eigen::VectorXd reference = reference_configuration ? *reference_configuration : kinematics::neutral(model);
    // Checked before the reduction, so the reference has one entry per configuration coordinate of
    // this model, including the joints that stay free.
    if (reference.size() != model.nq)
        throw InvalidArgumentError("Reference configuration has " + std::to_string(reference.size()) +
                                   " entries, the model has nq = " + std::to_string(model.nq));
    auto [reduced, reduced_geometry] = kinematics::buildReducedModel(model, collision_model, ids, reference);
    return std::make_shared<RobotWrapper>(std::move(reduced), std::move(reduced_geometry));
}

}  // namespace tarvelkin
