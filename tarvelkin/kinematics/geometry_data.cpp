/*
 * Turns a geometry model into the cached data that collision and distance queries read.
 * Construction checks the pair indices, then deriveFromModel validates each shape and builds its
 * FCL object, bounding sphere and support function. Geometries are next split into small groups
 * per joint, and the pair list is sorted into blocks of group pairs, so that a query can skip a
 * whole block with one box test. All of this lives in Impl and carries the model's revision
 * number. checkDataMatches compares sizes and that number before a query, and derives everything
 * again when only the number differs.
 */
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/convex.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/sphere.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/convex_hull.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"
#include "tarvelkin/kinematics/geometry_placement.hpp"

namespace tarvelkin::kinematics {

using detail::buildCheckPlan;
using detail::checkPairIndices;
using detail::deriveFromModel;
using detail::emptyBox;
using detail::kInf;
using detail::placeOnJoint;
using detail::throwMissingGeometry;
using detail::widenBox;

namespace {

// Throws at the first violation found, naming the geometry, so deriveShape can use the sizes
// without testing them again. Zero sizes are accepted: a sphere of radius 0 is a point.
void checkShape(const GeometryObject& object) {
    auto bad = [&](const std::string& what) {
        throw InvalidArgumentError("Geometry '" + object.name + "' has " + what);
    };
    // The finiteness test refuses infinity, which would pass the comparison; NaN fails both.
    auto nonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Sphere>) {
                if (!nonNegative(s.radius)) bad("an invalid sphere radius " + std::to_string(s.radius));
            } else if constexpr (std::is_same_v<T, Box>) {
                // Finiteness has to be tested as well as the sign, because NaN < 0 is false and a
                // NaN edge would otherwise pass.
                if (!s.size.allFinite() || (s.size.array() < 0.0).any()) bad("invalid box sizes");
            } else if constexpr (std::is_same_v<T, Cylinder> || std::is_same_v<T, Capsule>) {
                if (!nonNegative(s.radius) || !nonNegative(s.length)) bad("an invalid radius or length");
            } else {
                if (s.vertices.empty()) bad("a mesh without vertices");
            }
        },
        object.shape);
    // Checked for every kind of shape, since the placement feeds the group centres and the fixed
    // placements computed once in planPlacements.
    if (!object.placement.rotation.allFinite() || !object.placement.translation.allFinite())
        bad("a placement that is not finite");
}

// At most this many geometries of one joint share a group: the root of a reduced robot carries
// the whole torso, whose box would meet nearly everything.
constexpr std::size_t kGroupSize = 8;

// Splits the members at the median of their widest spread until each part is small enough.
void assignGroups(std::span<std::uint32_t> members, const std::vector<Eigen::Vector3d>& centres,
                  std::vector<std::uint32_t>& group, std::uint32_t& ngroups) {
    // ngroups is both the next free group number and the running count, so numbers stay
    // consecutive across recursive calls and across joints. Members must not be empty: the split
    // below reads members[0], and the caller passes runs of at least one.
    if (members.size() <= kGroupSize) {
        for (const std::uint32_t m : members) group[m] = ngroups;
        ++ngroups;
        return;
    }
    // The spread is measured over the sphere centres alone; the radii play no part in choosing the
    // axis.
    Eigen::Vector3d low = centres[members[0]], high = low;
    for (const std::uint32_t m : members) {
        low = low.cwiseMin(centres[m]);
        high = high.cwiseMax(centres[m]);
    }
    int axis = 0;
    (high - low).maxCoeff(&axis);
    // The cut is by position and not by coordinate, so the recursion ends even when all centres
    // coincide. Twenty members become 10 and 10, then four groups of 5; nine become 4 and 5.
    const std::size_t half = members.size() / 2;
    // A full sort is not needed: it is enough that no centre in the first half lies beyond one in
    // the second half along the axis. Only this span is reordered, so the runs of other joints in
    // the caller's list stay intact.
    std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(half), members.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return centres[a][axis] < centres[b][axis]; });
    assignGroups(members.first(half), centres, group, ngroups);
    assignGroups(members.subspan(half), centres, group, ngroups);
}

// The geometries' groups: by joint, then by place on it; the centres are those of the bounding
// spheres in the joint's frame (a non-finite one, which no query can report near, counts as the
// origin).
void assignGeometryGroups(const GeometryModel& geom_model, GeometryData::Impl& impl) {
    const std::size_t ngeoms = impl.bounds.size();
    // Starts at zero so that a centre which overflows to a non-finite value keeps the origin; a
    // NaN here would break the ordering that nth_element relies on.
    std::vector<Eigen::Vector3d> centres(ngeoms, Eigen::Vector3d::Zero());
    std::vector<std::uint32_t> order(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        const Eigen::Vector3d centre = object.placement.act(impl.bounds[i].center);
        if (centre.allFinite()) centres[i] = centre;
        order[i] = static_cast<std::uint32_t>(i);
    }
    // Brings the geometries of one joint next to each other, which the loop below needs to hand
    // each joint over as one contiguous span.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return geom_model.geometryObjects[a].parentJoint < geom_model.geometryObjects[b].parentJoint;
    });
    impl.group.assign(ngeoms, 0);
    impl.ngroups = 0;
    // Walks the runs of equal joints. With sorted joints 0, 0, 2, 2, 2 the runs are [0, 2) and [2,
    // 5), and each is split on its own, so no group ever mixes joints.
    for (std::size_t begin = 0; begin < ngeoms;) {
        std::size_t end = begin + 1;
        const int joint = geom_model.geometryObjects[order[begin]].parentJoint;
        while (end < ngeoms && geom_model.geometryObjects[order[end]].parentJoint == joint) ++end;
        assignGroups(std::span(order).subspan(begin, end - begin), centres, impl.group, impl.ngroups);
        begin = end;
    }
    impl.boxes.assign(impl.ngroups, {});
}

}  // namespace

namespace detail {

// Needs impl.bounds and impl.group to be filled already. Besides the derivation, computeCollisions
// calls this when the pair list no longer matches the packed copy, so the indices are checked here
// again before they are used to look up groups.
void buildCheckPlan(const GeometryModel& geom_model, GeometryData::Impl& impl) {
    const std::size_t ngeoms = impl.bounds.size();
    const std::vector<CollisionPair>& pairs = geom_model.collisionPairs;
    for (const CollisionPair& pair : pairs)
        if (pair.first >= ngeoms || pair.second >= ngeoms) throwMissingGeometry(pair, geom_model.ngeoms());
    // Entries, blocks and the packed pair list hold 32-bit indices, so larger counts are refused
    // before the narrowing casts below.
    if (ngeoms > std::numeric_limits<std::uint32_t>::max() || pairs.size() > std::numeric_limits<std::uint32_t>::max())
        throw InvalidArgumentError("The collision model has too many geometries or pairs");

    // Built in a local and moved into impl at the end, so an exception on the way leaves the
    // previous plan untouched.
    GeometryData::Impl::CheckPlan plan;
    // The flat copy of the list, two indices per pair: pair k sits at 2k and 2k + 1, the layout
    // scanPairs compares against the live list.
    plan.pairs.reserve(2 * pairs.size());
    for (const CollisionPair& pair : pairs) {
        plan.pairs.push_back(static_cast<std::uint32_t>(pair.first));
        plan.pairs.push_back(static_cast<std::uint32_t>(pair.second));
    }
    const std::vector<std::uint32_t>& group = impl.group;
    // A block per group pair, its pairs in list order.
    struct Keyed {
        std::uint64_t key;
        std::uint32_t pair;
    };
    std::vector<Keyed> keyed(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::uint64_t a = group[pairs[k].first], b = group[pairs[k].second];
        // The smaller group goes in the high half, so a pair between groups 5 and 2 and one
        // between 2 and 5 both get the key 2 << 32 | 5 and land in the same block.
        keyed[k] = {std::min(a, b) << 32 | std::max(a, b), static_cast<std::uint32_t>(k)};
    }
    // Stability keeps the pairs of one key in list order, so the first entry of a block is its
    // lowest pair index. The block order below and the early exits of walkBlocks depend on that.
    // Keys A, B, A, B for pairs 0 to 3 give the entries 0, 2, 1, 3 and the blocks [0, 2) and [2,
    // 4).
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    plan.entries.reserve(pairs.size());
    for (std::size_t n = 0; n < keyed.size(); ++n) {
        // A change of key opens a block, empty at first; each entry then moves its end on, so
        // every finished block is a non-empty half-open range of entries.
        if (n == 0 || keyed[n].key != keyed[n - 1].key)
            plan.blocks.push_back({static_cast<std::uint32_t>(keyed[n].key >> 32),
                                   static_cast<std::uint32_t>(keyed[n].key & 0xffffffffu),
                                   static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)});
        const CollisionPair& pair = pairs[keyed[n].pair];
        // The entry keeps the index of its pair in the model's list, as verdicts and margins are
        // stored by that index. The last flag tells walkBlocks whether the sphere test is already
        // the exact answer or the pair must go to pending.
        plan.entries.push_back({static_cast<std::uint32_t>(pair.first), static_cast<std::uint32_t>(pair.second),
                                keyed[n].pair, impl.bounds[pair.first].sphere && impl.bounds[pair.second].sphere});
        plan.blocks.back().end = static_cast<std::uint32_t>(n + 1);
    }
    // Blocks by their first pair, so that a search for the first colliding pair stops at the
    // first block that starts after the best found.
    std::sort(plan.blocks.begin(), plan.blocks.end(),
              [&](const auto& a, const auto& b) { return plan.entries[a.begin].pair < plan.entries[b.begin].pair; });
    plan.built = true;

    impl.plan = std::move(plan);
    impl.pending.clear();
    // Each pair has one entry and walkBlocks clears pending first, so this capacity suffices and
    // the walk does not allocate.
    impl.pending.reserve(pairs.size());
}

}  // namespace detail

namespace {

// The FCL shape of a geometry that checkShape accepted, with its bounding sphere and its
// support function.
std::shared_ptr<fcl::CollisionGeometryd> deriveShape(const GeometryObject& object, GeometryData::Impl::Bound& bound,
                                                     GeometryData::Impl::Support& support) {
    using Impl = GeometryData::Impl;
    std::shared_ptr<fcl::CollisionGeometryd> shape;
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Sphere>) {
                shape = std::make_shared<fcl::Sphered>(s.radius);
                bound.sphere = true;
                bound.radius = s.radius;
                support.radius = s.radius;
            } else if constexpr (std::is_same_v<T, Box>) {
                shape = std::make_shared<fcl::Boxd>(s.size);
                // Half the diagonal: edges 2, 4, 4 have norm 6, which gives radius 3.
                bound.radius = 0.5 * s.size.norm();
                support.kind = Impl::Support::Box;
                support.half = 0.5 * s.size;
            } else if constexpr (std::is_same_v<T, Cylinder>) {
                shape = std::make_shared<fcl::Cylinderd>(s.radius, s.length);
                // The farthest point is on the rim of an end cap: radius 3 and length 8 give
                // hypot(3, 4) = 5.
                bound.radius = std::hypot(s.radius, 0.5 * s.length);
                support.kind = Impl::Support::Cylinder;
                support.radius = s.radius;
                support.half_length = 0.5 * s.length;
            } else if constexpr (std::is_same_v<T, Capsule>) {
                shape = std::make_shared<fcl::Capsuled>(s.radius, s.length);
                // The length excludes the round ends, so they add a full radius: radius 1 and
                // length 4 give 1 + 2 = 3.
                bound.radius = s.radius + 0.5 * s.length;
                support.kind = Impl::Support::Capsule;
                support.radius = s.radius;
                support.half_length = 0.5 * s.length;
            } else {
                // A mesh is a solid: a BVH mesh would be a hollow shell, so the hull is used.
                ConvexMesh hull = convexHull(s.vertices);
                // Shared between the FCL shape and the support function, so the hull's vertices
                // are held once.
                auto vertices = std::make_shared<std::vector<Eigen::Vector3d>>(std::move(hull.vertices));
                auto faces = std::make_shared<std::vector<int>>();
                faces->reserve(hull.triangles.size() * 4);
                for (const Eigen::Vector3i& t : hull.triangles) {
                    // FCL's convex faces are a flat list in which each face is its vertex count
                    // followed by its indices, hence four integers per triangle and the separate
                    // face count given to the constructor.
                    faces->push_back(3);
                    faces->insert(faces->end(), {t[0], t[1], t[2]});
                }
                Eigen::Vector3d lo = vertices->front(), hi = vertices->front();
                for (const auto& v : *vertices) {
                    lo = lo.cwiseMin(v);
                    hi = hi.cwiseMax(v);
                }
                // The middle of the axis-aligned box, with the farthest vertex as radius. This
                // encloses the hull but need not be the smallest such sphere. For a cube from 0 to
                // 2 the centre is (1, 1, 1) and the radius sqrt(3).
                const Eigen::Vector3d center = 0.5 * (lo + hi);
                double radius = 0.0;
                for (const auto& v : *vertices) radius = std::max(radius, (v - center).norm());
                bound.center = center;
                support.kind = Impl::Support::Hull;
                support.vertices = vertices;
                auto normals = std::make_shared<std::vector<Eigen::Vector3d>>();
                for (const Eigen::Vector3i& t : hull.triangles) {
                    const Eigen::Vector3d& a = (*vertices)[static_cast<std::size_t>(t[0])];
                    const Eigen::Vector3d n = ((*vertices)[static_cast<std::size_t>(t[1])] - a)
                                                  .cross((*vertices)[static_cast<std::size_t>(t[2])] - a)
                                                  .normalized();
                    if (!n.allFinite()) continue;
                    // Coplanar triangles share one normal, so a cube's twelve triangles leave six.
                    // The tolerance merges directions within about 4.5e-5 rad; opposite faces have
                    // a dot product of -1 and stay separate.
                    const bool known = std::any_of(normals->begin(), normals->end(),
                                                   [&](const Eigen::Vector3d& m) { return m.dot(n) > 1 - 1e-9; });
                    if (!known) normals->push_back(n);
                }
                support.normals = std::move(normals);
                bound.radius = radius;
                // An exact test with zero tolerance: any offset at all sends the mesh down the
                // general path in planPlacements, because the short path ignores the sphere's
                // centre.
                bound.centered = center.isZero(0.0);
                shape = std::make_shared<fcl::Convexd>(vertices, static_cast<int>(hull.triangles.size()), faces);
            }
        },
        object.shape);
    return shape;
}

// How each geometry is placed (see GeometryData::Impl::Placing), and the boxes of the fixed ones.
void planPlacements(const GeometryModel& geom_model, GeometryData::Impl& impl) {
    using Impl = GeometryData::Impl;
    const std::size_t ngeoms = geom_model.ngeoms();
    std::vector<std::uint32_t> by_group(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) by_group[i] = static_cast<std::uint32_t>(i);
    // A group holds geometries of one joint, so the world joint's groups stay whole at the front.
    auto fixed = [&](std::uint32_t i) { return geom_model.geometryObjects[i].parentJoint == 0; };
    // Fixed geometries come first, then the moving ones by group, so the members of a group are
    // adjacent in the lists filled below. Those lists follow this order, with the ids leading back
    // to the geometry; joints, balls and bounds are indexed by geometry.
    std::stable_sort(by_group.begin(), by_group.end(), [&](std::uint32_t a, std::uint32_t b) {
        return fixed(a) != fixed(b) ? fixed(a) : impl.group[a] < impl.group[b];
    });
    impl.joints.resize(ngeoms);
    for (const std::uint32_t i : by_group) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        // A negative joint becomes a huge index, refused with the others at the first placement.
        const std::size_t joint = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(object.parentJoint));
        impl.joints[i] = joint;
        impl.max_joint = std::max(impl.max_joint, joint);
        impl.balls[i].radius = impl.bounds[i].radius;
        // With no rotation of its own and a centred sphere, a geometry takes its joint's rotation
        // unchanged, and one translation places both the shape and its ball. Equality is exact, so
        // a rotation off by rounding goes to the other list.
        if (object.placement.rotation == Eigen::Matrix3d::Identity() && impl.bounds[i].centered) {
            impl.plain.push_back({joint, object.placement.translation, impl.bounds[i].radius, impl.group[i]});
            impl.plain_ids.push_back(static_cast<std::uint32_t>(i));
            // Keeps the fixed geometries as an unbroken prefix of plain, the first nfixed entries.
            // They sit on the world joint, so their placement and ball centre are computed here
            // once.
            if (joint == 0 && impl.nfixed + 1 == impl.plain.size()) {
                const SE3 world = SE3::Identity();
                const SE3 placed(world.rotation, placeOnJoint(world, impl.plain.back().translation));
                impl.fixed_placements.push_back(placed);
                impl.balls[i].center = placed.translation;
                ++impl.nfixed;
            }
        } else {
            impl.other_ids.push_back(static_cast<std::uint32_t>(i));
            impl.other_placements.push_back(object.placement);
            impl.other_rotated.push_back(object.placement.rotation != Eigen::Matrix3d::Identity());
        }
    }
    // The fixed geometries' boxes, the start of every call's.
    impl.fixed_boxes.assign(impl.ngroups, emptyBox());
    for (std::size_t n = 0; n < impl.nfixed; ++n) {
        const Impl::Ball& ball = impl.balls[impl.plain_ids[n]];
        widenBox(impl.fixed_boxes[impl.plain[n].group], ball.center, ball.radius);
    }
    std::vector<char> rewritten(impl.ngroups, 0);
    // Marks the groups that have a moving plain geometry. The rest, including groups made up only
    // of entries in other_ids, are listed in started_groups.
    for (std::size_t n = impl.nfixed; n < impl.plain.size(); ++n) rewritten[impl.plain[n].group] = 1;
    impl.started_groups.clear();
    for (std::uint32_t g = 0; g < impl.ngroups; ++g)
        if (!rewritten[g]) impl.started_groups.push_back(g);
    // The box rows hold lower corners and negated upper ones, so their smallest entry bounds the
    // size of the coordinates: a box from -1 to 3 has entries -1 and -3, giving -3. blockReach
    // scales its rounding allowance by such a value.
    impl.fixed_lowest = kInf;
    for (const Impl::Box& box : impl.fixed_boxes)
        for (const double entry : box.lower) impl.fixed_lowest = std::min(impl.fixed_lowest, entry);
    buildCheckPlan(geom_model, impl);
}

}  // namespace

namespace detail {

// Expects a newly made Impl: shapes, plain, other_ids and the fixed placements are appended to,
// and spheres_only, max_joint and nfixed accumulate. Both callers pass a fresh one. The order
// matters too, since groups are made from the bounds, and the placements and the check plan from
// the groups.
void deriveFromModel(const GeometryModel& geom_model, GeometryData::Impl& impl) {
    using Impl = GeometryData::Impl;
    const std::size_t ngeoms = geom_model.ngeoms();
    impl.revision = geom_model.revision.value();
    impl.bounds.assign(ngeoms, Impl::Bound{});
    impl.balls.assign(ngeoms, Impl::Ball{Eigen::Vector3d::Zero(), 0.0});
    impl.supports.assign(ngeoms, Impl::Support{});
    impl.shapes.reserve(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        checkShape(object);
        Impl::Bound& bound = impl.bounds[i];
        std::shared_ptr<fcl::CollisionGeometryd> shape = deriveShape(object, bound, impl.supports[i]);
        shape->computeLocalAABB();
        impl.shapes.push_back(std::move(shape));
        // One geometry that is not a sphere turns this off for the whole model; a model without
        // geometries leaves it as it was.
        impl.spheres_only = impl.spheres_only && bound.sphere;
    }
    impl.makeObjects();
    if (ngeoms > std::numeric_limits<std::uint32_t>::max())
        throw InvalidArgumentError("The collision model has too many geometries");
    assignGeometryGroups(geom_model, impl);
    planPlacements(geom_model, impl);
    buildCheckPlan(geom_model, impl);
}

}  // namespace detail

GeometryData::GeometryData(const GeometryModel& geom_model) : impl_(std::make_unique<Impl>()) {
    const std::size_t ngeoms = geom_model.ngeoms();
    const std::size_t npairs = geom_model.collisionPairs.size();
    // Done before any shape is built, so a bad pair is reported without paying for hulls.
    for (std::size_t k = 0; k < npairs; ++k) checkPairIndices(geom_model, geom_model.collisionPairs[k]);
    deriveFromModel(geom_model, *impl_);
    // Every geometry sits at the identity until updateGeometryPlacements or a query at q places
    // it, so the calls that work on oMg need one of those first.
    oMg.assign(ngeoms, SE3::Identity());
    // The defaults mean margin 0, no collision and an infinite distance for each pair.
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
        // The copy is finished before anything here changes, so an exception while copying leaves
        // this object as it was.
        GeometryData copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Moving hands over the Impl pointer and leaves the source without one, so a moved-from object may
// only be assigned to or destroyed.
GeometryData::GeometryData(GeometryData&&) noexcept = default;
GeometryData& GeometryData::operator=(GeometryData&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to delete it, while the public header
// only declares that type.
GeometryData::~GeometryData() = default;

namespace {

// Data handed a model other than the one it was derived from derives everything again, so
// that nothing cached from other geometries answers; the data is unchanged when that fails.
[[gnu::noinline, gnu::cold]] void rederive(const GeometryModel& geom_model, GeometryData& geom_data) {
    GeometryData::Impl fresh;
    deriveFromModel(geom_model, fresh);
    // Assigns into the existing Impl, so a reference from impl() stays good, but pointers into its
    // arrays taken earlier do not. The public vectors are left alone: margins are kept, and oMg
    // holds the old placements until it is updated.
    geom_data.impl() = std::move(fresh);
}

}  // namespace

namespace detail {

// Differing counts are refused instead of being adapted to, since requests and results are matched
// to pairs by position. Once the counts agree, a different revision is cured by deriving again,
// which stores the new number so that the next call passes straight through.
void checkDataMatches(const GeometryModel& geom_model, GeometryData& geom_data) {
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
    if (geom_data.impl().revision != geom_model.revision.value()) [[unlikely]]
        rederive(geom_model, geom_data);
}

void checkPairIndex(const GeometryModel& geom_model, std::size_t pair_index) {
    // With an empty pair list every index is refused, 0 included.
    if (pair_index >= geom_model.collisionPairs.size())
        throw InvalidArgumentError("Collision pair index " + std::to_string(pair_index) +
                                   " is out of range: the collision model has " +
                                   std::to_string(geom_model.collisionPairs.size()) + " pairs");
}

}  // namespace detail

}  // namespace tarvelkin::kinematics
