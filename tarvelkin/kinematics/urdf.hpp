// Reading robot descriptions: URDF (kinematics and collision geometry) and SRDF (disabled pairs).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"

namespace tarvelkin::kinematics {

// The kinematic model and the collision geometry model of a URDF file. Meshes are resolved
// against `package_dir` (the URDF's own directory when none is given). Fixed root: no floating
// joint. Throws FileNotFoundError for a missing file and InvalidArgumentError for a malformed one,
// for joints with more than one coordinate (floating, planar) and for mimic joints, naming them.
std::pair<Model, GeometryModel> buildModelsFromUrdf(const std::filesystem::path& urdf_path,
                                                    const std::optional<std::filesystem::path>& package_dir = std::nullopt);
// The same from URDF text.
std::pair<Model, GeometryModel> buildModelsFromUrdfString(const std::string& urdf_xml,
                                                          const std::optional<std::filesystem::path>& package_dir = std::nullopt);

// Removes from geom_model every pair between the geometries of link1 and link2 of each
// disable_collisions element, in either order. The pair list is changed only when the whole
// file was read: a missing or malformed SRDF throws and leaves geom_model as it was.
void removeCollisionPairs(const Model& model, GeometryModel& geom_model, const std::filesystem::path& srdf_path);

}  // namespace tarvelkin::kinematics
