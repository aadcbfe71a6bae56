/*
 * Edits the list of geometries and collision pairs of a GeometryModel, and carries geometries over
 * to a model with some joints locked. Pairs refer to geometries by index and have no order, so
 * lookup, insertion and removal all compare them through one symmetric test. Methods that change
 * the lists also replace the revision. The reduction first reduces the kinematic model, then
 * re-attaches each geometry to the nearest joint that still moves, using placements computed at
 * the reference configuration.
 */
#include "tarvelkin/kinematics/geometry.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"

namespace tarvelkin::kinematics {

namespace detail {

// Kept out of line so that building the message doesn't weigh on the index check, which normally
// passes.
[[noreturn, gnu::noinline, gnu::cold]] void throwMissingGeometry(const CollisionPair& pair, std::size_t ngeoms) {
    throw InvalidArgumentError("Collision pair (" + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
                               ") refers to a geometry that does not exist: the collision model has " +
                               std::to_string(ngeoms) + " geometries");
}

// Both indices must be below the number of geometries, so an empty model rejects every pair.
void checkPairIndices(const GeometryModel& geom_model, const CollisionPair& pair) {
    if (pair.first >= geom_model.ngeoms() || pair.second >= geom_model.ngeoms())
        throwMissingGeometry(pair, geom_model.ngeoms());
}

}  // namespace detail

namespace {

using detail::checkPairIndices;

// (1, 2) and (2, 1) are the same pair.
bool samePair(const CollisionPair& a, const CollisionPair& b) {
    return (a.first == b.first && a.second == b.second) || (a.first == b.second && a.second == b.first);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GeometryModel

std::size_t GeometryModel::addGeometryObject(GeometryObject object) {
    geometryObjects.push_back(std::move(object));
    revision = detail::ModelRevision();
    return geometryObjects.size() - 1;
}

// Replaces the whole list, including pairs added by hand. Geometries on the same joint are left
// out, since they can't move relative to each other: with parent joints 1, 1 and 2 the result is
// (0, 2) and (1, 2).
void GeometryModel::addAllCollisionPairs() {
    std::vector<CollisionPair> pairs;
    const std::size_t n = geometryObjects.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (geometryObjects[i].parentJoint != geometryObjects[j].parentJoint) pairs.push_back({i, j});
    // The list is built aside and moved in at the end, so a failed allocation leaves the old pairs
    // in place.
    collisionPairs = std::move(pairs);
    revision = detail::ModelRevision();
}

void GeometryModel::addCollisionPair(const CollisionPair& pair) {
    checkPairIndices(*this, pair);
    if (pair.first == pair.second)
        throw InvalidArgumentError("A collision pair needs two different geometries, got (" +
                                   std::to_string(pair.first) + ", " + std::to_string(pair.second) + ")");
    // Adding a known pair, in either order, changes nothing and so keeps the revision.
    if (existCollisionPair(pair)) return;
    collisionPairs.push_back(pair);
    revision = detail::ModelRevision();
}

void GeometryModel::removeCollisionPair(const CollisionPair& pair) {
    checkPairIndices(*this, pair);
    // Removing a pair that isn't listed is no error and keeps the revision too.
    if (std::erase_if(collisionPairs, [&](const CollisionPair& p) { return samePair(p, pair); }) > 0)
        revision = detail::ModelRevision();
}

void GeometryModel::removeAllCollisionPairs() {
    collisionPairs.clear();
    revision = detail::ModelRevision();
}

bool GeometryModel::existCollisionPair(const CollisionPair& pair) const {
    return findCollisionPair(pair) < collisionPairs.size();
}

// Returns the number of pairs when there is no match; existCollisionPair relies on that.
std::size_t GeometryModel::findCollisionPair(const CollisionPair& pair) const {
    for (std::size_t k = 0; k < collisionPairs.size(); ++k)
        if (samePair(collisionPairs[k], pair)) return k;
    return collisionPairs.size();
}

// The first geometry of that name wins. A miss gives -1, unlike findCollisionPair.
int GeometryModel::getGeometryId(const std::string& name) const {
    for (std::size_t i = 0; i < geometryObjects.size(); ++i)
        if (geometryObjects[i].name == name) return static_cast<int>(i);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Reduction

std::pair<Model, GeometryModel> buildReducedModel(const Model& model, const GeometryModel& geom_model,
                                                  const std::vector<int>& joints_to_lock,
                                                  const Eigen::VectorXd& reference_configuration) {
    // The kinematic reduction validates the ids and the configuration.
    Model reduced = buildReducedModel(model, joints_to_lock, reference_configuration);

    // Indexed by joint id of the full model. The ids are used unchecked here, so the kinematic
    // reduction has to run first.
    std::vector<char> locked(static_cast<std::size_t>(model.njoints), 0);
    for (int id : joints_to_lock) locked[static_cast<std::size_t>(id)] = 1;

    // Joint placements of the full model, with the locked joints at the values they are frozen at.
    Data data(model);
    forwardKinematics(model, data, reference_configuration);

    GeometryModel result;
    result.geometryObjects.reserve(geom_model.ngeoms());
    for (const GeometryObject& object : geom_model.geometryObjects) {
        // Both parents are used as indices below, so they are checked for each geometry first.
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
        // Climbs towards the root and stops at joint 0 at the latest. In a chain 0-1-2-3 with 2
        // and 3 locked, a geometry on joint 3 ends up on joint 1.
        while (carrier != 0 && locked[static_cast<std::size_t>(carrier)])
            carrier = model.parents[static_cast<std::size_t>(carrier)];

        GeometryObject moved = object;
        if (carrier != object.parentJoint) {
            const std::size_t c = static_cast<std::size_t>(carrier), p = static_cast<std::size_t>(object.parentJoint);
            // Rewrites the placement relative to the carrier. All joints passed on the way are
            // locked, so this offset is constant. Without rotations, a carrier at x = 1, a joint
            // at x = 3 and a placement of 0.5 give -1 + 3 + 0.5 = 2.5.
            moved.placement = data.oMi[c].inverse() * data.oMi[p] * object.placement;
        }
        const std::string& carrier_name = model.names[static_cast<std::size_t>(carrier)];
        // Joint ids can shift when joints drop out, so the carrier is found by name. An id of
        // njoints or more means it wasn't found.
        moved.parentJoint = reduced.getJointId(carrier_name);
        if (moved.parentJoint >= reduced.njoints)
            throw RuntimeError("Joint '" + carrier_name + "' carrying geometry '" + object.name +
                               "' is missing from the reduced model");

        const Frame& frame = model.frames[static_cast<std::size_t>(object.parentFrame)];
        // Name and type together are tried first, since a name alone may match a frame of another
        // type; the name alone is the fallback.
        int frame_id = reduced.getFrameId(frame.name, frame.type);
        if (frame_id >= reduced.nframes()) frame_id = reduced.getFrameId(frame.name);
        if (frame_id >= reduced.nframes())
            throw RuntimeError("Frame '" + frame.name + "' of geometry '" + object.name +
                               "' is missing from the reduced model");
        moved.parentFrame = frame_id;
        // Each geometry is appended once and in order, so it keeps its index.
        result.geometryObjects.push_back(std::move(moved));
    }
    return {std::move(reduced), std::move(result)};
}

}  // namespace tarvelkin::kinematics
