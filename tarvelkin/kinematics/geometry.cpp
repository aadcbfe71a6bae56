#include "tarvelkin/kinematics/geometry.hpp"

#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/convex.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/convex_hull.hpp"

namespace tarvelkin::kinematics {

// ---------------------------------------------------------------------------------------------
// GeometryModel

std::size_t GeometryModel::addGeometryObject(GeometryObject object) {
    geometryObjects.push_back(std::move(object));
    return geometryObjects.size() - 1;
}

void GeometryModel::addAllCollisionPairs() {
    std::vector<CollisionPair> pairs;
    const std::size_t n = geometryObjects.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (geometryObjects[i].parentJoint != geometryObjects[j].parentJoint) pairs.push_back({i, j});
    collisionPairs = std::move(pairs);
}

namespace {

[[noreturn, gnu::noinline, gnu::cold]] void throwMissingGeometry(const CollisionPair& pair, std::size_t ngeoms) {
    throw InvalidArgumentError("Collision pair (" + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
                               ") refers to a geometry that does not exist: the collision model has " +
                               std::to_string(ngeoms) + " geometries");
}

void checkPairIndices(const GeometryModel& geom_model, const CollisionPair& pair) {
    if (pair.first >= geom_model.ngeoms() || pair.second >= geom_model.ngeoms())
        throwMissingGeometry(pair, geom_model.ngeoms());
}

bool samePair(const CollisionPair& a, const CollisionPair& b) {
    return (a.first == b.first && a.second == b.second) || (a.first == b.second && a.second == b.first);
}

}  // namespace

void GeometryModel::addCollisionPair(const CollisionPair& pair) {
    checkPairIndices(*this, pair);
    if (pair.first == pair.second)
        throw InvalidArgumentError("A collision pair needs two different geometries, got (" +
                                   std::to_string(pair.first) + ", " + std::to_string(pair.second) + ")");
    if (!existCollisionPair(pair)) collisionPairs.push_back(pair);
}

void GeometryModel::removeCollisionPair(const CollisionPair& pair) {
    checkPairIndices(*this, pair);
    std::erase_if(collisionPairs, [&](const CollisionPair& p) { return samePair(p, pair); });
}

bool GeometryModel::existCollisionPair(const CollisionPair& pair) const {
    return findCollisionPair(pair) < collisionPairs.size();
}

std::size_t GeometryModel::findCollisionPair(const CollisionPair& pair) const {
    for (std::size_t k = 0; k < collisionPairs.size(); ++k)
        if (samePair(collisionPairs[k], pair)) return k;
    return collisionPairs.size();
}

int GeometryModel::getGeometryId(const std::string& name) const {
    for (std::size_t i = 0; i < geometryObjects.size(); ++i)
        if (geometryObjects[i].name == name) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// GeometryData

struct GeometryData::Impl {
    // Per geometry, packed for the pair loop. A bounding sphere (centre in the geometry frame,
    // radius) rejects far pairs before any exact test; for a sphere it is the shape itself.
    struct Bound {
        Eigen::Vector3d center = Eigen::Vector3d::Zero();
        double radius = 0.0;
        bool centered = true;  // center is the origin
        bool sphere = false;   // the shape is this sphere
    };
    std::vector<Bound> bounds;
    std::vector<std::shared_ptr<fcl::CollisionGeometryd>> shapes;  // immutable, shared by copies
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;

    fcl::DistanceRequestd distance_request;
    fcl::DistanceResultd distance_result;

    Impl() {
        distance_request.enable_nearest_points = true;
        distance_request.enable_signed_distance = true;
        distance_request.gjk_solver_type = fcl::GST_LIBCCD;
        // GJK stops when the distance improves by less than this; on curved surfaces the
        // nearest points converge only as the square root of it, so it is kept tight.
        distance_request.distance_tolerance = 1e-9;
    }

    Impl(const Impl& other)
        : bounds(other.bounds),
          shapes(other.shapes),
          distance_request(other.distance_request) {
        makeObjects();
    }

    void makeObjects() {
        objects.clear();
        objects.reserve(shapes.size());
        for (const auto& shape : shapes) objects.push_back(std::make_unique<fcl::CollisionObjectd>(shape));
    }
};

namespace {

void checkShape(const GeometryObject& object) {
    auto bad = [&](const std::string& what) {
        throw InvalidArgumentError("Geometry '" + object.name + "' has " + what);
    };
    auto nonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Sphere>) {
                if (!nonNegative(s.radius)) bad("an invalid sphere radius " + std::to_string(s.radius));
            } else if constexpr (std::is_same_v<T, Box>) {
                if (!s.size.allFinite() || (s.size.array() < 0.0).any()) bad("invalid box sizes");
            } else if constexpr (std::is_same_v<T, Cylinder> || std::is_same_v<T, Capsule>) {
                if (!nonNegative(s.radius) || !nonNegative(s.length)) bad("an invalid radius or length");
            } else {
                if (s.vertices.empty()) bad("a mesh without vertices");
            }
        },
        object.shape);
    if (!object.placement.rotation.allFinite() || !object.placement.translation.allFinite())
        bad("a placement that is not finite");
}

}  // namespace

GeometryData::GeometryData(const GeometryModel& geom_model) : impl_(std::make_unique<Impl>()) {
    const std::size_t ngeoms = geom_model.ngeoms();
    const std::size_t npairs = geom_model.collisionPairs.size();
    for (std::size_t k = 0; k < npairs; ++k) checkPairIndices(geom_model, geom_model.collisionPairs[k]);

    Impl& impl = *impl_;
    impl.bounds.assign(ngeoms, Impl::Bound{});
    impl.shapes.reserve(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        checkShape(object);
        std::shared_ptr<fcl::CollisionGeometryd> shape;
        Impl::Bound& bound = impl.bounds[i];
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, Sphere>) {
                    shape = std::make_shared<fcl::Sphered>(s.radius);
                    bound.sphere = true;
                    bound.radius = s.radius;
                } else if constexpr (std::is_same_v<T, Box>) {
                    shape = std::make_shared<fcl::Boxd>(s.size);
                    bound.radius = 0.5 * s.size.norm();
                } else if constexpr (std::is_same_v<T, Cylinder>) {
                    shape = std::make_shared<fcl::Cylinderd>(s.radius, s.length);
                    bound.radius = std::hypot(s.radius, 0.5 * s.length);
                } else if constexpr (std::is_same_v<T, Capsule>) {
                    shape = std::make_shared<fcl::Capsuled>(s.radius, s.length);
                    bound.radius = s.radius + 0.5 * s.length;
                } else {
                    // A mesh is a solid: a BVH mesh would be a hollow shell, so the hull is used.
                    ConvexMesh hull = convexHull(s.vertices);
                    auto vertices = std::make_shared<std::vector<Eigen::Vector3d>>(std::move(hull.vertices));
                    auto faces = std::make_shared<std::vector<int>>();
                    faces->reserve(hull.triangles.size() * 4);
                    for (const Eigen::Vector3i& t : hull.triangles) {
                        faces->push_back(3);
                        faces->insert(faces->end(), {t[0], t[1], t[2]});
                    }
                    Eigen::Vector3d lo = vertices->front(), hi = vertices->front();
                    for (const auto& v : *vertices) {
                        lo = lo.cwiseMin(v);
                        hi = hi.cwiseMax(v);
                    }
                    const Eigen::Vector3d center = 0.5 * (lo + hi);
                    double radius = 0.0;
                    for (const auto& v : *vertices) radius = std::max(radius, (v - center).norm());
                    bound.center = center;
                    bound.radius = radius;
                    bound.centered = center.isZero(0.0);
                    shape = std::make_shared<fcl::Convexd>(vertices, static_cast<int>(hull.triangles.size()), faces);
                }
            },
            object.shape);
        shape->computeLocalAABB();
        impl.shapes.push_back(std::move(shape));
    }
    impl.makeObjects();

    oMg.assign(ngeoms, SE3::Identity());
    collisionRequests.assign(npairs, CollisionRequest{});
    collisionResults.assign(npairs, CollisionResult{});
    distanceResults.assign(npairs, DistanceResult{});
}

GeometryData::GeometryData(const GeometryData& other)
    : oMg(other.oMg),
      collisionRequests(other.collisionRequests),
      collisionResults(other.collisionResults),
      distanceResults(other.distanceResults),
      impl_(std::make_unique<Impl>(*other.impl_)) {}

GeometryData& GeometryData::operator=(const GeometryData& other) {
    if (this != &other) {
        GeometryData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

GeometryData::GeometryData(GeometryData&&) noexcept = default;
GeometryData& GeometryData::operator=(GeometryData&&) noexcept = default;
GeometryData::~GeometryData() = default;

// ---------------------------------------------------------------------------------------------
// Placements and pair queries

namespace {

// The data must have been made from a model with this many geometries and pairs; anything
// else would index past the end of its arrays.
void checkDataMatches(const GeometryModel& geom_model, const GeometryData& geom_data) {
    const std::size_t ngeoms = geom_model.ngeoms();
    const std::size_t npairs = geom_model.collisionPairs.size();
    if (geom_data.oMg.size() != ngeoms || geom_data.impl().bounds.size() != ngeoms)
        throw RuntimeError("Collision data does not match the collision model: it was made for " +
                           std::to_string(geom_data.impl().bounds.size()) + " geometries, the model has " +
                           std::to_string(ngeoms) + " (make new collision data from the model)");
    if (geom_data.collisionRequests.size() != npairs || geom_data.collisionResults.size() != npairs ||
        geom_data.distanceResults.size() != npairs)
        throw RuntimeError("Collision data does not match the collision model: it holds " +
                           std::to_string(geom_data.collisionResults.size()) + " collision results for " +
                           std::to_string(npairs) + " collision pairs (make new collision data from the model)");
}

void checkPairIndex(const GeometryModel& geom_model, std::size_t pair_index) {
    if (pair_index >= geom_model.collisionPairs.size())
        throw InvalidArgumentError("Collision pair index " + std::to_string(pair_index) +
                                   " is out of range: the collision model has " +
                                   std::to_string(geom_model.collisionPairs.size()) + " pairs");
}

inline Eigen::Vector3d boundCenterInWorld(const GeometryData::Impl::Bound& bound, const SE3& oMg) {
    if (bound.centered) return oMg.translation;
    return oMg.act(bound.center);
}

struct PairDistance {
    double distance;
    Eigen::Vector3d p1, p2;
};

PairDistance sphereSphereDistance(const Eigen::Vector3d& c1, double r1, const Eigen::Vector3d& c2, double r2) {
    const Eigen::Vector3d d = c2 - c1;
    const double length = d.norm();
    // Concentric spheres have no preferred direction; any one gives valid surface points.
    const Eigen::Vector3d n = length > 0.0 ? Eigen::Vector3d(d / length) : Eigen::Vector3d::UnitX();
    return {length - r1 - r2, c1 + r1 * n, c2 - r2 * n};
}

// Signed distance of two shapes through FCL. The EPA step of the signed distance can fail on
// degenerate contacts, by throwing or by returning FCL's failure value -1; penetration depth
// from the contact query stands in then.
[[gnu::noinline]] PairDistance fclDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i,
                                           std::size_t j) {
    GeometryData::Impl& impl = geom_data.impl();
    fcl::CollisionObjectd& o1 = *impl.objects[i];
    fcl::CollisionObjectd& o2 = *impl.objects[j];
    o1.setTransform(geom_data.oMg[i].rotation, geom_data.oMg[i].translation);
    o1.computeAABB();
    o2.setTransform(geom_data.oMg[j].rotation, geom_data.oMg[j].translation);
    o2.computeAABB();

    fcl::DistanceResultd& result = impl.distance_result;
    try {
        result.clear();
        fcl::distance(&o1, &o2, impl.distance_request, result);
        if (result.min_distance != -1.0)
            return {result.min_distance, result.nearest_points[0], result.nearest_points[1]};
    } catch (const std::exception&) {
    }
    try {
        fcl::CollisionRequestd request(1, true);
        fcl::CollisionResultd contacts;
        fcl::collide(&o1, &o2, request, contacts);
        if (contacts.isCollision()) {
            const fcl::Contactd& c = contacts.getContact(0);
            // The normal points from the first object into the second.
            const Eigen::Vector3d half = 0.5 * c.penetration_depth * c.normal;
            return {-c.penetration_depth, c.pos + half, c.pos - half};
        }
        fcl::DistanceRequestd unsigned_request(true, false);
        result.clear();
        fcl::distance(&o1, &o2, unsigned_request, result);
        return {result.min_distance, result.nearest_points[0], result.nearest_points[1]};
    } catch (const std::exception&) {
        std::throw_with_nested(RuntimeError("Distance computation failed between geometries '" +
                                            geom_model.geometryObjects[i].name + "' and '" +
                                            geom_model.geometryObjects[j].name + "'"));
    }
}

// The pair's geometries, checked against the data (a pair list edited by hand may name any index).
inline const CollisionPair& pairAt(const GeometryModel& geom_model, const GeometryData& geom_data,
                                   std::size_t pair_index) {
    const CollisionPair& pair = geom_model.collisionPairs[pair_index];
    if (pair.first >= geom_data.oMg.size() || pair.second >= geom_data.oMg.size()) [[unlikely]]
        throwMissingGeometry(pair, geom_model.ngeoms());
    return pair;
}

[[gnu::noinline]] bool exactCollision(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i,
                                      std::size_t j, double margin) {
    return fclDistance(geom_model, geom_data, i, j).distance <= margin;
}

// A pair collides when its signed distance is at most the margin: with margin 0, touching counts.
// Sized and checked data assumed but for the pair's geometry indices.
[[gnu::always_inline]] inline bool collidePair(const GeometryModel& geom_model, GeometryData& geom_data,
                                               std::size_t pair_index) {
    const CollisionPair& pair = pairAt(geom_model, geom_data, pair_index);
    const std::size_t i = pair.first, j = pair.second;
    const GeometryData::Impl::Bound* bounds = geom_data.impl().bounds.data();
    const GeometryData::Impl::Bound& a = bounds[i];
    const GeometryData::Impl::Bound& b = bounds[j];
    const double margin = geom_data.collisionRequests[pair_index].security_margin;

    // Bounding spheres first: for two spheres this is the exact test.
    const double reach = a.radius + b.radius + margin;
    const Eigen::Vector3d d = boundCenterInWorld(b, geom_data.oMg[j]) - boundCenterInWorld(a, geom_data.oMg[i]);
    bool collision = reach >= 0.0 && d.squaredNorm() <= reach * reach;
    if (collision && !(a.sphere && b.sphere)) collision = exactCollision(geom_model, geom_data, i, j, margin);
    geom_data.collisionResults[pair_index].collision = collision;
    return collision;
}

}  // namespace

void updateGeometryPlacements(const Model& model, const Data& data, const GeometryModel& geom_model,
                              GeometryData& geom_data) {
    checkDataMatches(geom_model, geom_data);
    if (data.oMi.size() != static_cast<std::size_t>(model.njoints))
        throw RuntimeError("Kinematic data does not match the model: it holds " + std::to_string(data.oMi.size()) +
                           " joint placements for " + std::to_string(model.njoints) + " joints");
    const std::size_t njoints = data.oMi.size();
    for (std::size_t i = 0; i < geom_model.geometryObjects.size(); ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        if (object.parentJoint < 0 || static_cast<std::size_t>(object.parentJoint) >= njoints)
            throw InvalidArgumentError("Geometry '" + object.name + "' is attached to joint " +
                                       std::to_string(object.parentJoint) + ", but the model has " +
                                       std::to_string(njoints) + " joints");
        geom_data.oMg[i] = data.oMi[static_cast<std::size_t>(object.parentJoint)] * object.placement;
    }
}

void updateGeometryPlacements(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                              const Eigen::VectorXd& q) {
    forwardKinematics(model, data, q);
    updateGeometryPlacements(model, static_cast<const Data&>(data), geom_model, geom_data);
}

bool computeCollision(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t pair_index) {
    checkDataMatches(geom_model, geom_data);
    checkPairIndex(geom_model, pair_index);
    return collidePair(geom_model, geom_data, pair_index);
}

bool computeCollisions(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                       const Eigen::VectorXd& q, bool stop_at_first_collision) {
    checkDataMatches(geom_model, geom_data);
    updateGeometryPlacements(model, data, geom_model, geom_data, q);
    const std::size_t npairs = geom_model.collisionPairs.size();
    bool any = false;
    try {
        for (std::size_t k = 0; k < npairs; ++k) {
            if (collidePair(geom_model, geom_data, k)) {
                any = true;
                if (stop_at_first_collision) {
                    for (std::size_t rest = k + 1; rest < npairs; ++rest) geom_data.collisionResults[rest].clear();
                    break;
                }
            }
        }
    } catch (...) {
        // No verdict of this call or an earlier one survives a failed computation.
        for (CollisionResult& result : geom_data.collisionResults) result.clear();
        throw;
    }
    return any;
}

double computeDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t pair_index) {
    checkDataMatches(geom_model, geom_data);
    checkPairIndex(geom_model, pair_index);
    const CollisionPair& pair = pairAt(geom_model, geom_data, pair_index);
    const GeometryData::Impl::Bound& a = geom_data.impl().bounds[pair.first];
    const GeometryData::Impl::Bound& b = geom_data.impl().bounds[pair.second];
    const PairDistance d = a.sphere && b.sphere ? sphereSphereDistance(geom_data.oMg[pair.first].translation, a.radius,
                                                                       geom_data.oMg[pair.second].translation, b.radius)
                                                : fclDistance(geom_model, geom_data, pair.first, pair.second);
    DistanceResult& result = geom_data.distanceResults[pair_index];
    result.min_distance = d.distance;
    result.nearest_points[0] = d.p1;
    result.nearest_points[1] = d.p2;
    return d.distance;
}

std::size_t computeDistances(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                             const Eigen::VectorXd& q) {
    checkDataMatches(geom_model, geom_data);
    updateGeometryPlacements(model, data, geom_model, geom_data, q);
    const std::size_t npairs = geom_model.collisionPairs.size();
    std::size_t closest = npairs;
    double closest_distance = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < npairs; ++k) {
        const double d = computeDistance(geom_model, geom_data, k);
        if (closest == npairs || d < closest_distance) {
            closest = k;
            closest_distance = d;
        }
    }
    return closest;
}

// ---------------------------------------------------------------------------------------------
// Reduction

std::pair<Model, GeometryModel> buildReducedModel(const Model& model, const GeometryModel& geom_model,
                                                  const std::vector<int>& joints_to_lock,
                                                  const Eigen::VectorXd& reference_configuration) {
    // The kinematic reduction validates the ids and the configuration.
    Model reduced = buildReducedModel(model, joints_to_lock, reference_configuration);

    std::vector<char> locked(static_cast<std::size_t>(model.njoints), 0);
    for (int id : joints_to_lock) locked[static_cast<std::size_t>(id)] = 1;

    Data data(model);
    forwardKinematics(model, data, reference_configuration);

    GeometryModel result;
    result.geometryObjects.reserve(geom_model.ngeoms());
    for (const GeometryObject& object : geom_model.geometryObjects) {
        if (object.parentJoint < 0 || object.parentJoint >= model.njoints)
            throw InvalidArgumentError("Geometry '" + object.name + "' is attached to joint " +
                                       std::to_string(object.parentJoint) + ", but the model has " +
                                       std::to_string(model.njoints) + " joints");
        if (object.parentFrame < 0 || object.parentFrame >= model.nframes())
            throw InvalidArgumentError("Geometry '" + object.name + "' hangs on frame " +
                                       std::to_string(object.parentFrame) + ", but the model has " +
                                       std::to_string(model.nframes()) + " frames");
        // The nearest joint at or above the geometry's joint that still moves carries it.
        int carrier = object.parentJoint;
        while (carrier != 0 && locked[static_cast<std::size_t>(carrier)])
            carrier = model.parents[static_cast<std::size_t>(carrier)];

        GeometryObject moved = object;
        if (carrier != object.parentJoint) {
            const std::size_t c = static_cast<std::size_t>(carrier), p = static_cast<std::size_t>(object.parentJoint);
            moved.placement = data.oMi[c].inverse() * data.oMi[p] * object.placement;
        }
        const std::string& carrier_name = model.names[static_cast<std::size_t>(carrier)];
        moved.parentJoint = reduced.getJointId(carrier_name);
        if (moved.parentJoint >= reduced.njoints)
            throw RuntimeError("Joint '" + carrier_name + "' carrying geometry '" + object.name +
                               "' is missing from the reduced model");

        const Frame& frame = model.frames[static_cast<std::size_t>(object.parentFrame)];
        int frame_id = reduced.getFrameId(frame.name, frame.type);
        if (frame_id >= reduced.nframes()) frame_id = reduced.getFrameId(frame.name);
        if (frame_id >= reduced.nframes())
            throw RuntimeError("Frame '" + frame.name + "' of geometry '" + object.name +
                               "' is missing from the reduced model");
        moved.parentFrame = frame_id;
        result.geometryObjects.push_back(std::move(moved));
    }
    return {std::move(reduced), std::move(result)};
}

}  // namespace tarvelkin::kinematics
