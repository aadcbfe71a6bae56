// The robot model record: kinematic model, collision model and their scratch data, shared by the
// motion manager and every solver, planner and trajectory processor built from it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"

namespace tarvelkin {

// A joint given by name or by joint id.
using JointRef = std::variant<std::string, int>;

class RobotWrapper {
public:
    RobotWrapper(kinematics::Model model, kinematics::GeometryModel collision_model);

    // The robot of a URDF with its collision geometry only (no pairs yet). Meshes resolve against
    // `package_dirs` (the URDF's own directory when none is given).
    static std::shared_ptr<RobotWrapper> from_urdf(const std::filesystem::path& urdf_path,
                                                   const std::optional<std::filesystem::path>& package_dirs = std::nullopt);

    // A new record with the listed joints frozen at `reference_configuration` (the neutral
    // configuration when none). This record is left unchanged. Unknown names, out-of-range ids and
    // a reference of the wrong size raise InvalidArgumentError naming them; duplicates lock once.
    std::shared_ptr<RobotWrapper> buildReducedRobot(const std::vector<JointRef>& list_of_joints_to_lock,
                                                    const std::optional<Eigen::VectorXd>& reference_configuration = std::nullopt) const;

    int nq() const { return model.nq; }
    int nv() const { return model.nv; }

    kinematics::Model model;
    kinematics::GeometryModel collision_model;
    kinematics::Data data;
    kinematics::GeometryData collision_data;
    Eigen::VectorXd v0;
    Eigen::VectorXd q0;
};

}  // namespace tarvelkin
