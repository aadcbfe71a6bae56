// Convex hull of a point cloud, used to turn collision meshes into solid convex shapes.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/geometry.hpp"

namespace tarvelkin::kinematics {

// The hull's corner points (a subset of `points`) and its triangles, counter-clockwise seen
// from outside. A flat cloud gives its outline polygon triangulated on both sides, a cloud on
// a line its two end points and no triangles, a single point itself.
// Throws InvalidArgumentError for an empty or non-finite cloud.
ConvexMesh convexHull(const std::vector<Eigen::Vector3d>& points);

}  // namespace tarvelkin::kinematics
