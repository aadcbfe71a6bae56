// Collision geometry attached to the kinematic model, and its scratch data.
//
// Shapes are stored as plain values so this header stays free of FCL; GeometryData builds the
// FCL objects once and reuses them. Sphere pairs are handled in closed form; other pairs go
// through FCL after a bounding-sphere test. Meshes are solids: the convex hull of their vertices.
#pragma once

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::kinematics {

struct Sphere { double radius = 0.0; };
struct Box { Eigen::Vector3d size = Eigen::Vector3d::Zero(); };   // full edge lengths
struct Cylinder { double radius = 0.0; double length = 0.0; };     // along local z
struct Capsule { double radius = 0.0; double length = 0.0; };      // along local z, cylinder length
// A solid convex hull of the given vertices (STL meshes are read as their convex hull).
struct ConvexMesh {
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> triangles;
};
using Shape = std::variant<Sphere, Box, Cylinder, Capsule, ConvexMesh>;

struct GeometryObject {
    std::string name;
    int parentFrame = 0;  // the link frame it belongs to
    int parentJoint = 0;  // the joint that moves it
    SE3 placement;        // relative to the parent joint's frame
    Shape shape;
};

struct CollisionPair {
    std::size_t first = 0;
    std::size_t second = 0;
    friend bool operator==(const CollisionPair&, const CollisionPair&) = default;
};

struct GeometryModel {
    std::vector<GeometryObject> geometryObjects;
    std::vector<CollisionPair> collisionPairs;
    // Renewed by every construction and assignment and by the member functions below that change
    // the geometries or pairs; edits of single fields keep it.
    detail::ModelRevision revision;

    std::size_t ngeoms() const { return geometryObjects.size(); }
    std::size_t addGeometryObject(GeometryObject object);
    // Every pair (i < j) of geometries attached to different joints, in lexicographic order;
    // replaces the list.
    void addAllCollisionPairs();
    // Adds the pair unless it is there already (in either order). Throws InvalidArgumentError for
    // an index past the geometries or a pair of one geometry with itself.
    void addCollisionPair(const CollisionPair& pair);
    void removeCollisionPair(const CollisionPair& pair);  // in either order; absent pairs are ignored
    void removeAllCollisionPairs();
    bool existCollisionPair(const CollisionPair& pair) const;  // in either order
    // Index of the pair (in either order) in collisionPairs, or collisionPairs.size().
    std::size_t findCollisionPair(const CollisionPair& pair) const;
    int getGeometryId(const std::string& name) const;  // -1 when absent
};

struct CollisionRequest {
    // A pair collides when its signed distance is at most this margin: with 0, touching or
    // overlapping shapes collide; a positive margin also flags shapes closer than it.
    double security_margin = 0.0;
};

struct CollisionResult {
    bool collision = false;
    bool isCollision() const { return collision; }
    void clear() { collision = false; }
};

struct DistanceResult {
    double min_distance = std::numeric_limits<double>::infinity();  // signed; negative when penetrating
    Eigen::Vector3d nearest_points[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};  // world frame
    void clear() { min_distance = std::numeric_limits<double>::infinity(); }
};

// Derived from the geometries of the model it was made from: their shapes, joints and placements
// are read when it is made. Data handed another model (also one assigned into the variable of the
// model it was made for) derives them again first, as it is keyed on the model's revision, not its
// address; data made for other geometry or pair counts is refused. A model's geometries must not
// be edited one by one while data derived from them is in use; its pair list is read at every
// query. Copies are independent. One per thread.
class GeometryData {
public:
    // Throws InvalidArgumentError naming a geometry with an invalid shape (negative or non-finite
    // sizes, a mesh without vertices) and for a pair naming a missing geometry.
    explicit GeometryData(const GeometryModel& geom_model);
    GeometryData(const GeometryData& other);
    GeometryData& operator=(const GeometryData& other);
    GeometryData(GeometryData&&) noexcept;
    GeometryData& operator=(GeometryData&&) noexcept;
    ~GeometryData();

    std::vector<SE3> oMg;                          // world placement of each geometry
    std::vector<CollisionRequest> collisionRequests;  // one per pair
    std::vector<CollisionResult> collisionResults;    // one per pair
    std::vector<DistanceResult> distanceResults;      // one per pair

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// oMg from the joint placements in `data` (after forwardKinematics).
void updateGeometryPlacements(const Model& model, const Data& data, const GeometryModel& geom_model,
                              GeometryData& geom_data);
// Runs forwardKinematics first.
void updateGeometryPlacements(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                              const Eigen::VectorXd& q);

// Collision of pair `pair_index` with its request's security margin, at the placements in oMg;
// writes collisionResults only (no distance is stored). Throws RuntimeError when geom_data does
// not match geom_model, InvalidArgumentError for an index out of range.
bool computeCollision(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t pair_index);
// All pairs at q (placements updated first). With stop_at_first_collision, the results of pairs
// after the first colliding one are cleared, so nothing stale is reported.
// Throws RuntimeError when geom_data does not match geom_model's pair list, InvalidArgumentError
// for a configuration with non-finite entries.
bool computeCollisions(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                       const Eigen::VectorXd& q, bool stop_at_first_collision = false);
// Signed distance and nearest points (world frame) of pair `pair_index` at the placements in
// oMg; writes distanceResults. An overlap gives minus the smallest translation that separates
// the two shapes, with the points the depth apart on their surfaces.
double computeDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t pair_index);
// All pairs at q; returns the index of the closest pair (pair count when there is none).
std::size_t computeDistances(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                             const Eigen::VectorXd& q);
// The same at the placements in oMg (after updateGeometryPlacements): every pair, or the pairs
// listed (indices into collisionPairs, in any order), each as computeDistance gives it. The data
// is checked once per call rather than once per pair. Throws as computeDistance does, for a bad
// index before any result is written.
std::size_t computeDistances(const GeometryModel& geom_model, GeometryData& geom_data);
void computeDistances(const GeometryModel& geom_model, GeometryData& geom_data,
                      std::span<const std::size_t> pair_indices);

}  // namespace tarvelkin::kinematics

namespace tarvelkin::kinematics {

// Reduces the kinematic model as buildReducedModel(model, ...) does and re-attaches every
// geometry object to the joint that now carries it (placements composed with the frozen joints).
// The reduced geometry model keeps no collision pairs; callers set them afterwards.
std::pair<Model, GeometryModel> buildReducedModel(const Model& model, const GeometryModel& geom_model,
                                                  const std::vector<int>& joints_to_lock,
                                                  const Eigen::VectorXd& reference_configuration);

}  // namespace tarvelkin::kinematics
