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
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <exception>
#include <numbers>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/convex_hull.hpp"

namespace tarvelkin::kinematics {

// ---------------------------------------------------------------------------------------------
// GeometryModel

std::size_t GeometryModel::addGeometryObject(GeometryObject object) {
    geometryObjects.push_back(std::move(object));
    revision = detail::ModelRevision();
    return geometryObjects.size() - 1;
}

void GeometryModel::addAllCollisionPairs() {
    std::vector<CollisionPair> pairs;
    const std::size_t n = geometryObjects.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (geometryObjects[i].parentJoint != geometryObjects[j].parentJoint) pairs.push_back({i, j});
    collisionPairs = std::move(pairs);
    revision = detail::ModelRevision();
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
    if (existCollisionPair(pair)) return;
    collisionPairs.push_back(pair);
    revision = detail::ModelRevision();
}

void GeometryModel::removeCollisionPair(const CollisionPair& pair) {
    checkPairIndices(*this, pair);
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
    // Of the model the rest was derived from.
    std::uint64_t revision = 0;
    // Per geometry, packed for the pair loop. A bounding sphere (centre in the geometry frame,
    // radius) rejects far pairs before any exact test; for a sphere it is the shape itself.
    struct Bound {
        Eigen::Vector3d center = Eigen::Vector3d::Zero();
        double radius = 0.0;
        bool centered = true;  // center is the origin
        bool sphere = false;   // the shape is this sphere
    };
    std::vector<Bound> bounds;
    bool spheres_only = true;  // every bound is its sphere
    // Per geometry, written by the placement pass of the queries at a configuration: the bounding
    // sphere's world centre and radius, packed for their pair loops.
    struct Ball {
        Eigen::Vector3d center;
        double radius;
    };
    std::vector<Ball> balls;
    // How updateGeometryPlacements places each geometry, taken from its object when the data is
    // made (the data belongs to those geometries, whose shapes it has read then as well). Most
    // geometries sit unrotated on their joint (every sphere of a sphere model): their rotation is
    // the joint's, exactly what the full product would give, so it is copied, and their bounding
    // sphere's centre is their origin.
    struct Placing {
        std::size_t joint;            // index into the joint placements
        Eigen::Vector3d translation;  // on the joint
        double radius;                // of the bounding sphere
        std::uint32_t group;          // see `group`
    };
    // Unrotated with a centred bound, per geometry in `plain_ids`: those on the world joint first,
    // then the others, each ordered by group.
    std::vector<Placing> plain;
    std::vector<std::uint32_t> plain_ids;
    // The first `nfixed` of `plain` sit on the world joint, whose placement is the identity in
    // the queries at a configuration: their placements there, computed once, and their world
    // bounding spheres in `balls` never change.
    std::size_t nfixed = 0;
    std::vector<SE3> fixed_placements;
    std::vector<std::uint32_t> other_ids;  // the rest, placed by the full product
    std::vector<SE3> other_placements;     // per geometry in `other_ids`
    std::vector<char> other_rotated;       // per geometry in `other_ids`: its placement rotates
    std::vector<std::size_t> joints;       // per geometry
    std::size_t max_joint = 0;             // of `joints`

    // How computeCollisions walks the pairs, derived from the pair list it copies (and rebuilt
    // whenever the list differs from that copy). The geometries are partitioned into small groups
    // of neighbours on one joint; a block holds the pairs between two groups, and a block whose
    // two groups' boxes (taken around the world bounding spheres at each call) lie farther apart
    // than any pair's margin is skipped whole. Any partition keeps this exact, so geometries or
    // placements edited after the plan was made only cost skips, never a verdict.
    struct CheckPlan {
        struct Block {
            std::uint32_t first_group, second_group;
            std::uint32_t begin, end;  // its pairs in `entries`
        };
        struct Entry {
            std::uint32_t first, second;  // geometries
            std::uint32_t pair;           // index in the pair list
            bool spheres;                 // both are spheres: the bounding-sphere test is exact
        };
        bool built = false;
        // The pair list it was made from, each index as 32 bits (first, second, first, ...):
        // every index is below the geometry count, which fits.
        std::vector<std::uint32_t> pairs;
        std::vector<Block> blocks;
        std::vector<Entry> entries;  // ascending pair index within a block
    };
    CheckPlan plan;
    // The groups of the plan, fixed by the geometries: per geometry its group.
    std::vector<std::uint32_t> group;
    std::uint32_t ngroups = 0;
    // Scratch of computeCollisions, sized with the plan: per group its box (low and high corner),
    // and the pairs whose bounding spheres meet but whose shapes need FCL.
    // A box as one row, `lower`: its low corner, then minus its high corner (so that a box grows
    // by taking minima only), and the same with the halves swapped. Two boxes lie within d of
    // each other along every axis when each entry of a.lower + b.swapped is at most d.
    struct alignas(16) Box {
        double lower[6];
        double swapped[6];
    };
    std::vector<Box> boxes;
    std::vector<Box> fixed_boxes;  // per group, the box around its members among the fixed geometries
    // The groups whose boxes the placement pass does not write whole (those without plain
    // geometries on a moving joint): they start from fixed_boxes.
    std::vector<std::uint32_t> started_groups;
    double fixed_lowest = std::numeric_limits<double>::infinity();  // of every fixed_boxes entry
    std::vector<std::uint32_t> pending;

    // Per geometry: the farthest point of the solid in a direction of its own frame, for the
    // penetration depth (see fclPenetration).
    struct Support {
        enum Kind { Sphere, Box, Cylinder, Capsule, Hull } kind = Sphere;
        Eigen::Vector3d half = Eigen::Vector3d::Zero();  // box half sizes
        double radius = 0.0;
        double half_length = 0.0;
        std::shared_ptr<const std::vector<Eigen::Vector3d>> vertices;  // hull corners
        std::shared_ptr<const std::vector<Eigen::Vector3d>> normals;   // hull face normals, distinct

        Eigen::Vector3d farthest(const Eigen::Vector3d& u) const {
            switch (kind) {
                case Sphere:
                    return radius * u;
                case Box:
                    return {u.x() < 0 ? -half.x() : half.x(), u.y() < 0 ? -half.y() : half.y(),
                            u.z() < 0 ? -half.z() : half.z()};
                case Cylinder: {
                    const double radial = std::sqrt(u.x() * u.x() + u.y() * u.y());
                    const double k = radial > 0.0 ? radius / radial : 0.0;
                    return {k * u.x(), k * u.y(), u.z() < 0 ? -half_length : half_length};
                }
                case Capsule:
                    return radius * u + Eigen::Vector3d(0, 0, u.z() < 0 ? -half_length : half_length);
                case Hull: {
                    const Eigen::Vector3d* best = &vertices->front();
                    double best_dot = best->dot(u);
                    for (const Eigen::Vector3d& v : *vertices) {
                        const double d = v.dot(u);
                        if (d > best_dot) {
                            best_dot = d;
                            best = &v;
                        }
                    }
                    return *best;
                }
            }
            return Eigen::Vector3d::Zero();
        }
    };
    std::vector<Support> supports;
    std::vector<std::shared_ptr<fcl::CollisionGeometryd>> shapes;  // immutable, shared by copies
    std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;

    fcl::DistanceRequestd distance_request;
    fcl::DistanceResultd distance_result;

    Impl() {
        distance_request.enable_nearest_points = true;
        distance_request.enable_signed_distance = false;  // see fclDistance
        distance_request.gjk_solver_type = fcl::GST_LIBCCD;
        // GJK stops when the distance improves by less than this; on curved surfaces the
        // nearest points converge only as the square root of it, so it is kept tight.
        distance_request.distance_tolerance = 1e-9;
    }

    Impl(const Impl& other)
        : revision(other.revision),
          bounds(other.bounds),
          spheres_only(other.spheres_only),
          balls(other.balls),
          plain(other.plain),
          plain_ids(other.plain_ids),
          nfixed(other.nfixed),
          fixed_placements(other.fixed_placements),
          other_ids(other.other_ids),
          other_placements(other.other_placements),
          other_rotated(other.other_rotated),
          joints(other.joints),
          max_joint(other.max_joint),
          plan(other.plan),
          group(other.group),
          ngroups(other.ngroups),
          boxes(other.boxes),
          fixed_boxes(other.fixed_boxes),
          started_groups(other.started_groups),
          fixed_lowest(other.fixed_lowest),
          pending(other.pending),
          supports(other.supports),
          shapes(other.shapes),
          distance_request(other.distance_request) {
        pending.reserve(other.pending.capacity());
        makeObjects();
    }

    Impl& operator=(Impl&&) = default;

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

// At most this many geometries of one joint share a group: the root of a reduced robot carries
// the whole torso, whose box would meet nearly everything.
constexpr std::size_t kGroupSize = 8;

// Splits the members at the median of their widest spread until each part is small enough.
void assignGroups(std::span<std::uint32_t> members, const std::vector<Eigen::Vector3d>& centres,
                  std::vector<std::uint32_t>& group, std::uint32_t& ngroups) {
    if (members.size() <= kGroupSize) {
        for (const std::uint32_t m : members) group[m] = ngroups;
        ++ngroups;
        return;
    }
    Eigen::Vector3d low = centres[members[0]], high = low;
    for (const std::uint32_t m : members) {
        low = low.cwiseMin(centres[m]);
        high = high.cwiseMax(centres[m]);
    }
    int axis = 0;
    (high - low).maxCoeff(&axis);
    const std::size_t half = members.size() / 2;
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
    std::vector<Eigen::Vector3d> centres(ngeoms, Eigen::Vector3d::Zero());
    std::vector<std::uint32_t> order(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) {
        const GeometryObject& object = geom_model.geometryObjects[i];
        const Eigen::Vector3d centre = object.placement.act(impl.bounds[i].center);
        if (centre.allFinite()) centres[i] = centre;
        order[i] = static_cast<std::uint32_t>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return geom_model.geometryObjects[a].parentJoint < geom_model.geometryObjects[b].parentJoint;
    });
    impl.group.assign(ngeoms, 0);
    impl.ngroups = 0;
    for (std::size_t begin = 0; begin < ngeoms;) {
        std::size_t end = begin + 1;
        const int joint = geom_model.geometryObjects[order[begin]].parentJoint;
        while (end < ngeoms && geom_model.geometryObjects[order[end]].parentJoint == joint) ++end;
        assignGroups(std::span(order).subspan(begin, end - begin), centres, impl.group, impl.ngroups);
        begin = end;
    }
    impl.boxes.assign(impl.ngroups, {});
}

// The plan for the model's current pair list. Refuses a pair naming a missing geometry (the
// first in list order), leaving the previous plan in place.
void buildCheckPlan(const GeometryModel& geom_model, GeometryData::Impl& impl) {
    const std::size_t ngeoms = impl.bounds.size();
    const std::vector<CollisionPair>& pairs = geom_model.collisionPairs;
    for (const CollisionPair& pair : pairs)
        if (pair.first >= ngeoms || pair.second >= ngeoms) throwMissingGeometry(pair, geom_model.ngeoms());
    if (ngeoms > std::numeric_limits<std::uint32_t>::max() || pairs.size() > std::numeric_limits<std::uint32_t>::max())
        throw InvalidArgumentError("The collision model has too many geometries or pairs");

    GeometryData::Impl::CheckPlan plan;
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
        keyed[k] = {std::min(a, b) << 32 | std::max(a, b), static_cast<std::uint32_t>(k)};
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    plan.entries.reserve(pairs.size());
    for (std::size_t n = 0; n < keyed.size(); ++n) {
        if (n == 0 || keyed[n].key != keyed[n - 1].key)
            plan.blocks.push_back({static_cast<std::uint32_t>(keyed[n].key >> 32),
                                   static_cast<std::uint32_t>(keyed[n].key & 0xffffffffu),
                                   static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n)});
        const CollisionPair& pair = pairs[keyed[n].pair];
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
    impl.pending.reserve(pairs.size());
}

}  // namespace

namespace {

// The world position of a geometry that sits unrotated on its joint at `translation`; its
// rotation is the joint's, exactly what the full product would give.
[[gnu::always_inline]] inline Eigen::Vector3d placeOnJoint(const SE3& oMi, const Eigen::Vector3d& translation) {
    return oMi.rotation * translation + oMi.translation;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A box that holds nothing.
inline GeometryData::Impl::Box emptyBox() {
    GeometryData::Impl::Box box;
    std::fill(std::begin(box.lower), std::end(box.lower), kInf);
    std::fill(std::begin(box.swapped), std::end(box.swapped), kInf);
    return box;
}

// Grows the row (low corner, minus high corner) to hold the ball. A NaN ball stays outside: no
// pair with it can be found near.
[[gnu::always_inline]] inline void widenRow(double (&row)[6], const Eigen::Vector3d& center, double radius) {
    for (int axis = 0; axis < 3; ++axis) {
        const double l = center[axis] - radius, h = -center[axis] - radius;
        row[axis] = l < row[axis] ? l : row[axis];
        row[3 + axis] = h < row[3 + axis] ? h : row[3 + axis];
    }
}

// The box with the row, and the row's smallest entry (minus the box's largest coordinate).
[[gnu::always_inline]] inline double setBox(GeometryData::Impl::Box& box, const double (&row)[6]) {
    double lowest = kInf;
    for (int k = 0; k < 6; ++k) {
        box.lower[k] = row[k];
        box.swapped[k] = row[(k + 3) % 6];
        lowest = row[k] < lowest ? row[k] : lowest;
    }
    return lowest;
}

// A group's box while the placement pass grows it around its members, and the smallest entry
// of the boxes it has written. The same minima as widenRow and setBox; with SSE2 the row lives in
// four registers (low corner x, y; minus high corner x, y; then z of each in a low lane).
class RowBuilder {
public:
#if defined(__SSE2__)
    RowBuilder() { reset(); }
    void reset() { lxy_ = hxy_ = lz_ = hz_ = _mm_set1_pd(kInf); }
    // minpd and minsd return their second operand when the first is NaN, as widenRow keeps the row.
    [[gnu::always_inline]] void widen(const Eigen::Vector3d& center, double radius) {
        const __m128d r = _mm_set1_pd(radius), sign = _mm_set1_pd(-0.0);
        const __m128d cxy = _mm_set_pd(center.y(), center.x()), cz = _mm_set_sd(center.z());
        lxy_ = _mm_min_pd(_mm_sub_pd(cxy, r), lxy_);
        hxy_ = _mm_min_pd(_mm_sub_pd(_mm_xor_pd(cxy, sign), r), hxy_);
        lz_ = _mm_min_sd(_mm_sub_sd(cz, r), lz_);
        hz_ = _mm_min_sd(_mm_sub_sd(_mm_xor_pd(cz, sign), r), hz_);
    }
    // Writes the box and starts an empty one.
    [[gnu::always_inline]] void store(GeometryData::Impl::Box& box) {
        _mm_store_pd(box.lower, lxy_);
        _mm_store_pd(box.lower + 2, _mm_unpacklo_pd(lz_, hxy_));
        _mm_store_pd(box.lower + 4, _mm_shuffle_pd(hxy_, hz_, 1));
        _mm_store_pd(box.swapped, hxy_);
        _mm_store_pd(box.swapped + 2, _mm_unpacklo_pd(hz_, lxy_));
        _mm_store_pd(box.swapped + 4, _mm_shuffle_pd(lxy_, lz_, 1));
        // No entry is NaN (NaN balls are never taken), so the order of the minima is free.
        least_xy_ = _mm_min_pd(_mm_min_pd(lxy_, hxy_), least_xy_);
        least_z_ = _mm_min_sd(_mm_min_sd(lz_, hz_), least_z_);
        reset();
    }
    double lowest() const {
        const __m128d m = _mm_min_sd(least_xy_, _mm_unpackhi_pd(least_xy_, least_xy_));
        return _mm_cvtsd_f64(_mm_min_sd(m, least_z_));
    }

private:
    __m128d lxy_, hxy_, lz_, hz_;
    __m128d least_xy_ = _mm_set1_pd(kInf), least_z_ = _mm_set1_pd(kInf);
#else
    RowBuilder() { reset(); }
    void reset() { std::fill(std::begin(row_), std::end(row_), kInf); }
    void widen(const Eigen::Vector3d& center, double radius) { widenRow(row_, center, radius); }
    void store(GeometryData::Impl::Box& box) {
        const double box_lowest = setBox(box, row_);
        lowest_ = box_lowest < lowest_ ? box_lowest : lowest_;
        reset();
    }
    double lowest() const { return lowest_; }

private:
    double row_[6];
    double lowest_ = kInf;
#endif
};

inline void widenBox(GeometryData::Impl::Box& box, const Eigen::Vector3d& center, double radius) {
    double row[6];
    std::copy(std::begin(box.lower), std::end(box.lower), row);
    widenRow(row, center, radius);
    setBox(box, row);
}

// Everything the data derives from the model's geometries, and the plan for its pair list, into
// a fresh `impl`. Throws as the constructor does.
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
        std::shared_ptr<fcl::CollisionGeometryd> shape;
        Impl::Bound& bound = impl.bounds[i];
        Impl::Support& support = impl.supports[i];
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
                    bound.radius = 0.5 * s.size.norm();
                    support.kind = Impl::Support::Box;
                    support.half = 0.5 * s.size;
                } else if constexpr (std::is_same_v<T, Cylinder>) {
                    shape = std::make_shared<fcl::Cylinderd>(s.radius, s.length);
                    bound.radius = std::hypot(s.radius, 0.5 * s.length);
                    support.kind = Impl::Support::Cylinder;
                    support.radius = s.radius;
                    support.half_length = 0.5 * s.length;
                } else if constexpr (std::is_same_v<T, Capsule>) {
                    shape = std::make_shared<fcl::Capsuled>(s.radius, s.length);
                    bound.radius = s.radius + 0.5 * s.length;
                    support.kind = Impl::Support::Capsule;
                    support.radius = s.radius;
                    support.half_length = 0.5 * s.length;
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
                    support.kind = Impl::Support::Hull;
                    support.vertices = vertices;
                    auto normals = std::make_shared<std::vector<Eigen::Vector3d>>();
                    for (const Eigen::Vector3i& t : hull.triangles) {
                        const Eigen::Vector3d& a = (*vertices)[static_cast<std::size_t>(t[0])];
                        const Eigen::Vector3d n = ((*vertices)[static_cast<std::size_t>(t[1])] - a)
                                                      .cross((*vertices)[static_cast<std::size_t>(t[2])] - a)
                                                      .normalized();
                        if (!n.allFinite()) continue;
                        const bool known = std::any_of(normals->begin(), normals->end(),
                                                       [&](const Eigen::Vector3d& m) { return m.dot(n) > 1 - 1e-9; });
                        if (!known) normals->push_back(n);
                    }
                    support.normals = std::move(normals);
                    bound.radius = radius;
                    bound.centered = center.isZero(0.0);
                    shape = std::make_shared<fcl::Convexd>(vertices, static_cast<int>(hull.triangles.size()), faces);
                }
            },
            object.shape);
        shape->computeLocalAABB();
        impl.shapes.push_back(std::move(shape));
        impl.spheres_only = impl.spheres_only && bound.sphere;
    }
    impl.makeObjects();
    if (ngeoms > std::numeric_limits<std::uint32_t>::max())
        throw InvalidArgumentError("The collision model has too many geometries");
    assignGeometryGroups(geom_model, impl);
    std::vector<std::uint32_t> by_group(ngeoms);
    for (std::size_t i = 0; i < ngeoms; ++i) by_group[i] = static_cast<std::uint32_t>(i);
    // A group holds geometries of one joint, so the world joint's groups stay whole at the front.
    auto fixed = [&](std::uint32_t i) { return geom_model.geometryObjects[i].parentJoint == 0; };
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
        if (object.placement.rotation == Eigen::Matrix3d::Identity() && impl.bounds[i].centered) {
            impl.plain.push_back({joint, object.placement.translation, impl.bounds[i].radius, impl.group[i]});
            impl.plain_ids.push_back(static_cast<std::uint32_t>(i));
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
    for (std::size_t n = impl.nfixed; n < impl.plain.size(); ++n) rewritten[impl.plain[n].group] = 1;
    impl.started_groups.clear();
    for (std::uint32_t g = 0; g < impl.ngroups; ++g)
        if (!rewritten[g]) impl.started_groups.push_back(g);
    impl.fixed_lowest = kInf;
    for (const Impl::Box& box : impl.fixed_boxes)
        for (const double entry : box.lower) impl.fixed_lowest = std::min(impl.fixed_lowest, entry);
    buildCheckPlan(geom_model, impl);
}

}  // namespace

GeometryData::GeometryData(const GeometryModel& geom_model) : impl_(std::make_unique<Impl>()) {
    const std::size_t ngeoms = geom_model.ngeoms();
    const std::size_t npairs = geom_model.collisionPairs.size();
    for (std::size_t k = 0; k < npairs; ++k) checkPairIndices(geom_model, geom_model.collisionPairs[k]);
    deriveFromModel(geom_model, *impl_);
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

// Data handed a model other than the one it was derived from derives everything again, so
// that nothing cached from other geometries answers; the data is unchanged when that fails.
[[gnu::noinline, gnu::cold]] void rederive(const GeometryModel& geom_model, GeometryData& geom_data) {
    GeometryData::Impl fresh;
    deriveFromModel(geom_model, fresh);
    geom_data.impl() = std::move(fresh);
}

// The data must have been made from a model with this many geometries and pairs; anything
// else would index past the end of its arrays.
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

// The distance and witness points of two spheres from their centres' difference d = c2 - c1 and
// its length. Concentric spheres have no preferred direction; any one gives valid surface points.
// `inverse` is 1 / length: one reciprocal rather than three divisions, as the divider bounds a
// loop over many pairs (a positive length is at least 1e-162, so its reciprocal is finite).
[[gnu::always_inline]] inline PairDistance sphereWitnesses(const Eigen::Vector3d& c1, double r1,
                                                           const Eigen::Vector3d& c2, double r2,
                                                           const Eigen::Vector3d& d, double length, double inverse) {
    const Eigen::Vector3d n = length > 0.0 ? Eigen::Vector3d(d * inverse) : Eigen::Vector3d::UnitX();
    return {length - r1 - r2, c1 + r1 * n, c2 - r2 * n};
}

// The squared length summed in a fixed order, so that the two-at-a-time path below gives the
// same bits.
[[gnu::always_inline]] inline double squaredLength(const Eigen::Vector3d& d) {
    return (d.x() * d.x() + d.y() * d.y()) + d.z() * d.z();
}

[[gnu::always_inline]] inline PairDistance sphereSphereDistance(const Eigen::Vector3d& c1, double r1,
                                                                const Eigen::Vector3d& c2, double r2) {
    const Eigen::Vector3d d = c2 - c1;
    const double length = std::sqrt(squaredLength(d));
    return sphereWitnesses(c1, r1, c2, r2, d, length, 1.0 / length);
}

// Signed distance of two shapes through FCL. FCL's signed distance runs libccd's EPA, whose
// checks abort the process on some penetrating configurations in the packaged build; so the
// distance comes from GJK, which reports an overlap as -1 without a depth, and the depth from
// the contact query (fclPenetration).
void placeObjects(GeometryData& geom_data, std::size_t i, std::size_t j) {
    GeometryData::Impl& impl = geom_data.impl();
    impl.objects[i]->setTransform(geom_data.oMg[i].rotation, geom_data.oMg[i].translation);
    impl.objects[i]->computeAABB();
    impl.objects[j]->setTransform(geom_data.oMg[j].rotation, geom_data.oMg[j].translation);
    impl.objects[j]->computeAABB();
}

// FCL and the penetration search above work in absolute coordinates: far out, their differences
// lose every digit and their intermediate values overflow, up to aborting the process. No model
// loaded from a robot description reaches this far (its lengths and travels are bounded by 1e6 m
// each), so a query out there is refused.
constexpr double kMaxFclPlacement = 1e9;  // metres

void checkFclPlacements(const GeometryModel& geom_model, const GeometryData& geom_data, std::size_t i, std::size_t j) {
    for (const std::size_t g : {i, j}) {
        const SE3& placement = geom_data.oMg[g];
        if (!(placement.translation.cwiseAbs().maxCoeff() <= kMaxFclPlacement) || !placement.rotation.allFinite())
            throw RuntimeError("Collision query between geometries '" + geom_model.geometryObjects[i].name + "' and '" +
                               geom_model.geometryObjects[j].name + "' refused: geometry '" +
                               geom_model.geometryObjects[g].name + "' is placed at " +
                               py::list(std::vector<double>(placement.translation.data(), placement.translation.data() + 3)) +
                               ", not finite or beyond 1e9 m");
    }
}

[[noreturn]] void rethrowFclFailure(const GeometryModel& geom_model, std::size_t i, std::size_t j) {
    std::throw_with_nested(RuntimeError("Distance computation failed between geometries '" +
                                        geom_model.geometryObjects[i].name + "' and '" +
                                        geom_model.geometryObjects[j].name + "'"));
}

// Unsigned distance with nearest points; -1 when the shapes overlap.
double fclSeparation(GeometryData& geom_data, std::size_t i, std::size_t j) {
    GeometryData::Impl& impl = geom_data.impl();
    impl.distance_result.clear();
    fcl::distance(impl.objects[i].get(), impl.objects[j].get(), impl.distance_request, impl.distance_result);
    return impl.distance_result.min_distance;
}

// Translation along u (unit, world frame) that takes geometry j clear of geometry i:
// h_i(u) + h_j(-u) with h the support function. Its minimum over all u is the penetration depth.
double separatingTranslation(const GeometryData& geom_data, std::size_t i, std::size_t j, const Eigen::Vector3d& u) {
    const GeometryData::Impl& impl = geom_data.impl();
    const SE3& A = geom_data.oMg[i];
    const SE3& B = geom_data.oMg[j];
    const Eigen::Vector3d ua = A.rotation.transpose() * u;
    const Eigen::Vector3d ub = -(B.rotation.transpose() * u);
    return u.dot(A.translation) + ua.dot(impl.supports[i].farthest(ua)) - u.dot(B.translation) +
           ub.dot(impl.supports[j].farthest(ub));
}

// Depth and direction of an overlap. FCL's contact query starts it (closed forms for the
// sphere, box and capsule pairs; libccd's MPR otherwise, which may overstate a deep overlap, and
// FCL's other solver returns wrong depths here); the shapes' own axes compete with its normal,
// and a pattern search on the sphere of directions refines the best. The witness points are
// measured, not taken from FCL's contact point, whose meaning differs between its routines:
// the second shape is pushed out along the direction until the two just separate, and GJK's
// nearest points are moved back.
PairDistance fclPenetration(GeometryData& geom_data, std::size_t i, std::size_t j) {
    GeometryData::Impl& impl = geom_data.impl();
    fcl::CollisionObjectd& o1 = *impl.objects[i];
    fcl::CollisionObjectd& o2 = *impl.objects[j];
    fcl::CollisionRequestd request(1, true);
    fcl::CollisionResultd contacts;
    fcl::collide(&o1, &o2, request, contacts);
    if (!contacts.isCollision()) {
        // GJK saw an overlap the contact query does not: the shapes just touch.
        const Eigen::Vector3d mid = 0.5 * (o1.getAABB().center() + o2.getAABB().center());
        return {0.0, mid, mid};
    }

    Eigen::Vector3d best_u = Eigen::Vector3d::UnitX();
    double best = std::numeric_limits<double>::infinity();
    auto consider = [&](const Eigen::Vector3d& direction) {
        const double norm = direction.norm();
        if (!(norm > 1e-12)) return;
        for (const double sign : {1.0, -1.0}) {
            const Eigen::Vector3d u = sign * direction / norm;
            const double t = separatingTranslation(geom_data, i, j, u);
            if (t < best) {
                best = t;
                best_u = u;
            }
        }
    };
    consider(contacts.getContact(0).normal);
    consider(geom_data.oMg[j].translation - geom_data.oMg[i].translation);
    // The shapes' face normals and axes, and their cross products: for two boxes these are the
    // separating-axis candidates, so the minimum is among them.
    using Support = GeometryData::Impl::Support;
    Eigen::Vector3d axes[6];
    int naxes[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        const std::size_t g = side == 0 ? i : j;
        const Support::Kind kind = impl.supports[g].kind;
        if (kind == Support::Sphere || kind == Support::Hull) continue;
        for (int axis = (kind == Support::Box ? 0 : 2); axis < 3; ++axis)
            axes[3 * side + naxes[side]++] = geom_data.oMg[g].rotation.col(axis);
    }
    // A hull's face normals: against a sphere or a box face one of them is the answer.
    for (int side = 0; side < 2; ++side) {
        const std::size_t g = side == 0 ? i : j;
        if (impl.supports[g].kind != Support::Hull) continue;
        for (const Eigen::Vector3d& n : *impl.supports[g].normals) consider(geom_data.oMg[g].rotation * n);
    }
    for (int k = 0; k < naxes[0]; ++k) consider(axes[k]);
    for (int l = 0; l < naxes[1]; ++l) consider(axes[3 + l]);
    for (int k = 0; k < naxes[0]; ++k)
        for (int l = 0; l < naxes[1]; ++l) consider(axes[k].cross(axes[3 + l]));
    // Pattern search for curved shapes: tilt the direction eight ways across it, growing the
    // step after a move and halving it when no tilt improves. A minimum on a ridge (a cylinder's
    // rim) makes it crawl, so the moves are capped; every direction's value bounds the true
    // depth from above, so stopping early only overstates it slightly.
    static const double kTiltCos[8] = {1, std::numbers::sqrt2 / 2, 0, -std::numbers::sqrt2 / 2,
                                       -1, -std::numbers::sqrt2 / 2, 0, std::numbers::sqrt2 / 2};
    double step = 0.1;
    for (int move = 0; move < 300 && step > 1e-7; ++move) {
        const Eigen::Vector3d a = best_u.unitOrthogonal();
        const Eigen::Vector3d b = best_u.cross(a);
        bool improved = false;
        Eigen::Vector3d next = best_u;
        for (int k = 0; k < 8; ++k) {
            const Eigen::Vector3d u = (best_u + step * (kTiltCos[k] * a + kTiltCos[(k + 6) % 8] * b)).normalized();
            const double t = separatingTranslation(geom_data, i, j, u);
            if (t < best) {
                best = t;
                next = u;
                improved = true;
            }
        }
        best_u = next;
        step = improved ? std::min(2.0 * step, 0.1) : 0.5 * step;
    }
    const double depth = std::max(best, 0.0);

    const double push = depth + 1e-6 + 1e-3 * depth;
    const fcl::Transform3d placed = o2.getTransform();
    fcl::Transform3d moved = placed;
    moved.translation() += push * best_u;
    o2.setTransform(moved);
    o2.computeAABB();
    const double d = fclSeparation(geom_data, i, j);
    o2.setTransform(placed);
    o2.computeAABB();
    if (d >= 0.0) {
        const fcl::DistanceResultd& r = impl.distance_result;
        return {-depth, r.nearest_points[0], r.nearest_points[1] - push * best_u};
    }
    const Eigen::Vector3d mid = contacts.getContact(0).pos;
    return {-depth, mid + 0.5 * depth * best_u, mid - 0.5 * depth * best_u};
}

[[gnu::noinline]] PairDistance fclDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i,
                                           std::size_t j) {
    checkFclPlacements(geom_model, geom_data, i, j);
    placeObjects(geom_data, i, j);
    try {
        const double d = fclSeparation(geom_data, i, j);
        // Capsule pairs come in closed form, negative when they overlap; only -1 means "no depth".
        if (d != -1.0) {
            const fcl::DistanceResultd& r = geom_data.impl().distance_result;
            return {d, r.nearest_points[0], r.nearest_points[1]};
        }
        return fclPenetration(geom_data, i, j);
    } catch (const std::exception&) {
        rethrowFclFailure(geom_model, i, j);
    }
}

// Only the verdict: an overlap needs no depth unless the margin is negative.
[[gnu::noinline]] bool exactCollision(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i,
                                      std::size_t j, double margin) {
    checkFclPlacements(geom_model, geom_data, i, j);
    placeObjects(geom_data, i, j);
    try {
        const double d = fclSeparation(geom_data, i, j);
        if (d != -1.0) return d <= margin;
        return margin >= 0.0 || fclPenetration(geom_data, i, j).distance <= margin;
    } catch (const std::exception&) {
        rethrowFclFailure(geom_model, i, j);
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

// Bounding spheres first: for two spheres this is the exact test.
[[gnu::always_inline]] inline bool ballsMeet(const GeometryData::Impl::Ball& a, const GeometryData::Impl::Ball& b,
                                             double margin) {
    const double reach = a.radius + b.radius + margin;
    // Both comparisons without a branch between them: which pairs meet varies from call to call.
    return (reach >= 0.0) & ((b.center - a.center).squaredNorm() <= reach * reach);
}

// A pair collides when its signed distance is at most the margin: with margin 0, touching counts.
// Takes plain arrays (the caller's loop keeps them in registers); i and j are checked indices.
[[gnu::always_inline]] inline bool geometriesCollide(const GeometryModel& geom_model, GeometryData& geom_data,
                                                     const GeometryData::Impl::Bound* bounds, const SE3* oMg,
                                                     std::size_t i, std::size_t j, double margin) {
    const GeometryData::Impl::Bound& a = bounds[i];
    const GeometryData::Impl::Bound& b = bounds[j];
    const bool near = ballsMeet({boundCenterInWorld(a, oMg[i]), a.radius}, {boundCenterInWorld(b, oMg[j]), b.radius},
                                margin);
    if (near && !(a.sphere && b.sphere)) [[unlikely]]
        return exactCollision(geom_model, geom_data, i, j, margin);
    return near;
}

// Four lanes in the generic vector form, which each compiled version of scanPairs maps onto its
// instruction set (two SSE2 registers each in the baseline).
using Quad = double __attribute__((vector_size(32)));
using QuadIndices = std::uint64_t __attribute__((vector_size(32)));
using QuadPacked = std::uint32_t __attribute__((vector_size(16)));

// One pass over the pair list and the requests at every call: whether the list still holds the
// indices of the plan's packed copy (`copy`, two per pair), so that a pair edited in place since
// the plan was made is seen; and into `largest` the largest of the margins, a NaN margin (with
// which no pair collides) passed over, so that a margin edited since the last call counts.
// Compiled for AVX2 besides the baseline, chosen when the library is loaded; both give the same
// answers.
TARVELKIN_AVX2_CLONES
bool scanPairs(const std::uint32_t* copy, const CollisionPair* live, const CollisionRequest* requests,
               std::size_t count, double& largest) {
    static_assert(std::is_trivially_copyable_v<CollisionPair> && sizeof(CollisionPair) == 2 * sizeof(std::uint64_t));
    static_assert(std::is_trivially_copyable_v<CollisionRequest> && sizeof(CollisionRequest) == sizeof(double));
    constexpr double kLowest = -std::numeric_limits<double>::infinity();
    // Four running maxima, so that no comparison waits for the one before.
    Quad m0 = {kLowest, kLowest, kLowest, kLowest}, m1 = m0, m2 = m0, m3 = m0;
    QuadIndices differ = {0, 0, 0, 0};
    // Through references only: a vector passed by value would depend on the clone's ABI.
    auto compare = [&](std::size_t k) {  // pairs k and k + 1
        QuadIndices a;
        QuadPacked b;
        std::memcpy(&a, live + k, sizeof a);
        std::memcpy(&b, copy + 2 * k, sizeof b);
        differ |= a ^ QuadIndices{b[0], b[1], b[2], b[3]};
    };
    // `x > m ? x : m` keeps the running maximum when x is NaN.
    auto keep = [&](Quad& m, std::size_t k) {
        Quad x;
        std::memcpy(&x, requests + k, sizeof x);
        m = x > m ? x : m;
    };
    std::size_t k = 0;
    for (; k + 16 <= count; k += 16) {
        for (std::size_t p = 0; p < 16; p += 2) compare(k + p);
        keep(m0, k);
        keep(m1, k + 4);
        keep(m2, k + 8);
        keep(m3, k + 12);
    }
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    m0 = m2 > m0 ? m2 : m0;
    bool same = (differ[0] | differ[1] | differ[2] | differ[3]) == 0;
    largest = kLowest;
    for (int lane = 0; lane < 4; ++lane)
        if (m0[lane] > largest) largest = m0[lane];
    for (; k < count; ++k) {
        same = same & (live[k].first == copy[2 * k]) & (live[k].second == copy[2 * k + 1]);
        if (requests[k].security_margin > largest) largest = requests[k].security_margin;
    }
    return same;
}

// The reach of a block test: the largest margin widened by far more than the rounding of the
// boxes and the pair tests, so a skipped block holds no pair the pair test would flag. `lowest` is
// the smallest entry of the boxes' rows, minus the largest coordinate they hold.
double blockReach(double largest_margin, double lowest) {
    const double scale = std::max(std::abs(largest_margin), -lowest);
    return largest_margin + 1e-9 * (1.0 + scale);
}

// Whether two groups' boxes may lie within the reach of each other: no axis puts them farther
// apart. A NaN sum (infinite corners of opposite signs, from spheres placed at infinity) does
// not rule a block out, and an infinite reach (an infinite margin) admits every block.
#if defined(__SSE2__)
[[gnu::always_inline]] inline bool boxesWithin(const GeometryData::Impl::Box& a, const GeometryData::Impl::Box& b,
                                               __m128d reach) {
    auto within = [&](int k) {
        return _mm_cmpngt_pd(_mm_add_pd(_mm_load_pd(a.lower + k), _mm_load_pd(b.swapped + k)), reach);
    };
    return _mm_movemask_pd(_mm_and_pd(_mm_and_pd(within(0), within(2)), within(4))) == 3;
}
#else
[[gnu::always_inline]] inline bool boxesWithin(const GeometryData::Impl::Box& a, const GeometryData::Impl::Box& b,
                                               double reach) {
    bool meet = true;
    for (int k = 0; k < 6; ++k) meet = meet & !(a.lower[k] + b.swapped[k] > reach);
    return meet;
}
#endif

// The sphere tests of the blocks whose boxes meet; pairs needing FCL go to `pending`. With
// kStop only the first colliding pair in list order counts, so the search looks no further than
// the first found so far (`first`, the pair count when none); otherwise every tested pair's
// verdict is written. With an infinite margin every block is searched (the reach is infinite):
// a sum of a box's infinite corners may be NaN, while a pair with that margin and one sphere
// placed at infinity collides.
template <bool kStop>
bool walkBlocks(GeometryData::Impl& impl, double reach, const CollisionRequest* requests, CollisionResult* results,
                std::size_t& first) {
#if defined(__SSE2__)
    const __m128d block_reach = _mm_set1_pd(reach);
#else
    const double block_reach = reach;
#endif
    const GeometryData::Impl::Ball* const balls = impl.balls.data();
    const GeometryData::Impl::Box* const boxes = impl.boxes.data();
    const GeometryData::Impl::CheckPlan::Entry* const entries = impl.plan.entries.data();
    impl.pending.clear();
    bool any = false;
    for (const GeometryData::Impl::CheckPlan::Block& block : impl.plan.blocks) {
        if (kStop && entries[block.begin].pair >= first) break;
        if (!boxesWithin(boxes[block.first_group], boxes[block.second_group], block_reach)) continue;
        // The bounds in locals: the verdicts' byte stores could alias the block.
        const std::uint32_t begin = block.begin, end = block.end;
        for (std::uint32_t e = begin; e < end; ++e) {
            const GeometryData::Impl::CheckPlan::Entry& entry = entries[e];
            if (kStop && entry.pair >= first) break;
            const bool near = ballsMeet(balls[entry.first], balls[entry.second], requests[entry.pair].security_margin);
            if (near && !entry.spheres) [[unlikely]] {
                impl.pending.push_back(entry.pair);
                continue;
            }
            if constexpr (kStop) {
                if (near) first = entry.pair;
            } else {
                results[entry.pair].collision = near;
            }
            any = any | near;
        }
    }
    return any;
}

// Sized and checked data assumed but for the pair's geometry indices.
[[gnu::always_inline]] inline bool collidePair(const GeometryModel& geom_model, GeometryData& geom_data,
                                               std::size_t pair_index) {
    const CollisionPair& pair = pairAt(geom_model, geom_data, pair_index);
    const bool collision =
        geometriesCollide(geom_model, geom_data, geom_data.impl().bounds.data(), geom_data.oMg.data(), pair.first,
                          pair.second, geom_data.collisionRequests[pair_index].security_margin);
    geom_data.collisionResults[pair_index].collision = collision;
    return collision;
}

// A distance that is not finite (geometries placed far beyond any robot's reach) is an error,
// never a stored result a caller would act on.
[[noreturn, gnu::noinline]] void throwDistanceNotFinite(const GeometryModel& geom_model, const CollisionPair& pair,
                                                      double distance) {
    throw RuntimeError("Distance between geometries '" + geom_model.geometryObjects[pair.first].name + "' and '" +
                       geom_model.geometryObjects[pair.second].name + "' is not finite: " + py::repr(distance));
}

inline bool distanceIsFinite(const PairDistance& d) {
    return std::isfinite(d.distance) && d.p1.allFinite() && d.p2.allFinite();
}

// Signed distance and witness points of pair `pair_index`, stored in its distance result: two
// spheres in closed form, anything else through FCL. Sized and checked data assumed but for the
// pair's geometry indices.
[[gnu::always_inline]] inline double distancePair(const GeometryModel& geom_model, GeometryData& geom_data,
                                                  std::size_t pair_index) {
    const CollisionPair& pair = pairAt(geom_model, geom_data, pair_index);
    const GeometryData::Impl::Bound* bounds = geom_data.impl().bounds.data();
    const GeometryData::Impl::Bound& a = bounds[pair.first];
    const GeometryData::Impl::Bound& b = bounds[pair.second];
    const PairDistance d = a.sphere && b.sphere ? sphereSphereDistance(geom_data.oMg[pair.first].translation, a.radius,
                                                                       geom_data.oMg[pair.second].translation, b.radius)
                                                : fclDistance(geom_model, geom_data, pair.first, pair.second);
    if (!distanceIsFinite(d)) [[unlikely]]
        throwDistanceNotFinite(geom_model, pair, d.distance);
    DistanceResult& result = geom_data.distanceResults[pair_index];
    result.min_distance = d.distance;
    result.nearest_points[0] = d.p1;
    result.nearest_points[1] = d.p2;
    return d.distance;
}

// Closed-form distances cannot overflow while every sphere's centre and radius stay below this
// (metres); beyond it each sphere pair's result is checked.
constexpr double kSphereBound = 1e150;

#if defined(__SSE2__)
// Two spheres, one per lane.
struct SpherePair {
    __m128d x, y, z, radius;
};

// A sphere's centre and radius as two halves: x and y, then z and the radius.
struct LoadedSphere {
    __m128d xy, zr;
};

[[gnu::always_inline]] inline SpherePair spherePair(const LoadedSphere& a, const LoadedSphere& b) {
    return {_mm_unpacklo_pd(a.xy, b.xy), _mm_unpackhi_pd(a.xy, b.xy), _mm_unpacklo_pd(a.zr, b.zr),
            _mm_unpackhi_pd(a.zr, b.zr)};
}

[[gnu::always_inline]] inline void storePoints(Eigen::Vector3d& a, Eigen::Vector3d& b, __m128d x, __m128d y,
                                               __m128d z) {
    _mm_storeu_pd(a.data(), _mm_unpacklo_pd(x, y));
    _mm_store_sd(a.data() + 2, z);
    _mm_storeu_pd(b.data(), _mm_unpackhi_pd(x, y));
    _mm_storeh_pd(b.data() + 2, z);
}

// Two sphere pairs at once, the first spheres in `first` and the second ones in `second`, lane by
// lane with the operations of sphereSphereDistance in its order, so each result has its bits.
// First the centres' differences and their lengths; a pair whose centres coincide (length not
// positive) takes the single path.
struct SpherePairGaps {
    __m128d dx, dy, dz, length;
};

[[gnu::always_inline]] inline SpherePairGaps sphereGaps(const SpherePair& first, const SpherePair& second) {
    const __m128d dx = _mm_sub_pd(second.x, first.x);
    const __m128d dy = _mm_sub_pd(second.y, first.y);
    const __m128d dz = _mm_sub_pd(second.z, first.z);
    return {dx, dy, dz,
            _mm_sqrt_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy)), _mm_mul_pd(dz, dz)))};
}

[[gnu::always_inline]] inline int separatedLanes(const SpherePairGaps& gaps) {
    return _mm_movemask_pd(_mm_cmpgt_pd(gaps.length, _mm_setzero_pd()));
}

// Then, with `inverse` = 1 / length, the results: stored in a and b, and their distances returned.
[[gnu::always_inline]] inline __m128d storeSpherePairs(const SpherePair& first, const SpherePair& second,
                                                       const SpherePairGaps& gaps, __m128d inverse, DistanceResult& a,
                                                       DistanceResult& b) {
    const __m128d nx = _mm_mul_pd(gaps.dx, inverse), ny = _mm_mul_pd(gaps.dy, inverse),
                  nz = _mm_mul_pd(gaps.dz, inverse);
    const __m128d distance = _mm_sub_pd(_mm_sub_pd(gaps.length, first.radius), second.radius);
    _mm_store_sd(&a.min_distance, distance);
    _mm_storeh_pd(&b.min_distance, distance);
    storePoints(a.nearest_points[0], b.nearest_points[0], _mm_add_pd(first.x, _mm_mul_pd(first.radius, nx)),
                _mm_add_pd(first.y, _mm_mul_pd(first.radius, ny)), _mm_add_pd(first.z, _mm_mul_pd(first.radius, nz)));
    storePoints(a.nearest_points[1], b.nearest_points[1], _mm_sub_pd(second.x, _mm_mul_pd(second.radius, nx)),
                _mm_sub_pd(second.y, _mm_mul_pd(second.radius, ny)),
                _mm_sub_pd(second.z, _mm_mul_pd(second.radius, nz)));
    return distance;
}

// Both steps; false, with nothing stored, when a pair is left to the single path.
[[gnu::always_inline]] inline bool twoSpherePairs(const SpherePair& first, const SpherePair& second,
                                                  DistanceResult& a, DistanceResult& b, __m128d& distance) {
    const SpherePairGaps gaps = sphereGaps(first, second);
    if (separatedLanes(gaps) != 3) [[unlikely]]
        return false;
    distance = storeSpherePairs(first, second, gaps, _mm_div_pd(_mm_set1_pd(1.0), gaps.length), a, b);
    return true;
}
#endif

// Where a distance query reads the spheres: with kBalls the centres come from the packed world
// bounding spheres (the same values as the placements' translations) rather than from oMg.
template <bool kBalls>
struct SphereSource {
    const GeometryData::Impl::Ball* balls;
    const SE3* oMg;
    const GeometryData::Impl::Bound* bounds;

    const Eigen::Vector3d& centre(std::size_t g) const {
        if constexpr (kBalls)
            return balls[g].center;
        else
            return oMg[g].translation;
    }
#if defined(__SSE2__)
    LoadedSphere load(std::size_t g) const {
        const double* const c = centre(g).data();
        if constexpr (kBalls) {
            static_assert(std::is_standard_layout_v<GeometryData::Impl::Ball> &&
                          offsetof(GeometryData::Impl::Ball, radius) == 3 * sizeof(double));
            return {_mm_loadu_pd(c), _mm_loadu_pd(c + 2)};  // the radius follows the centre
        } else {
            return {_mm_loadu_pd(c), _mm_loadh_pd(_mm_load_sd(c + 2), &bounds[g].radius)};
        }
    }
#endif
};

// The first pair, in the order of the loop, with the least distance.
struct Closest {
    std::size_t index;
    double distance = std::numeric_limits<double>::infinity();

    void offer(std::size_t n, double d) {
        if (d < distance) {
            index = n;
            distance = d;
        }
    }
};

inline std::pair<std::size_t, std::size_t> pairGeometries(const CollisionPair& pair, std::size_t ngeoms) {
    if ((pair.first >= ngeoms) | (pair.second >= ngeoms)) [[unlikely]]
        throwMissingGeometry(pair, ngeoms);
    return {pair.first, pair.second};
}

// Pairs n, ..., n + 3: their places k in the list and their geometries i and j.
struct FourPairs {
    std::size_t k[4], i[4], j[4];
};

template <typename PairIndex>
[[gnu::always_inline]] inline FourPairs fourPairs(const CollisionPair* pairs, std::size_t ngeoms, PairIndex pair_index,
                                                  std::size_t n) {
    FourPairs four;
    for (int m = 0; m < 4; ++m) {
        four.k[m] = pair_index(n + static_cast<std::size_t>(m));
        std::tie(four.i[m], four.j[m]) = pairGeometries(pairs[four.k[m]], ngeoms);
    }
    return four;
}

// Pair n of geometries i and j, both spheres inside kSphereBound, stored at k.
template <bool kBalls>
[[gnu::always_inline]] inline void storeSpherePair(const SphereSource<kBalls>& spheres, DistanceResult* results,
                                                   Closest& closest, std::size_t n, std::size_t k, std::size_t i,
                                                   std::size_t j) {
    const PairDistance d =
        sphereSphereDistance(spheres.centre(i), spheres.bounds[i].radius, spheres.centre(j), spheres.bounds[j].radius);
    results[k].min_distance = d.distance;
    results[k].nearest_points[0] = d.p1;
    results[k].nearest_points[1] = d.p2;
    closest.offer(n, d.distance);
}

#if defined(__SSE2__)
// Pairs n and n + 1 of geometries (i, j) and (i2, j2), all spheres inside kSphereBound, stored
// at k and k2. False, with nothing done, where twoSpherePairs leaves them to the single path.
template <bool kBalls>
[[gnu::always_inline]] inline bool twoBoundedSpherePairs(const SphereSource<kBalls>& spheres, DistanceResult* results,
                                                         Closest& closest, std::size_t n, std::size_t k, std::size_t i,
                                                         std::size_t j, std::size_t k2, std::size_t i2,
                                                         std::size_t j2) {
    __m128d distance;
    if (!twoSpherePairs(spherePair(spheres.load(i), spheres.load(i2)), spherePair(spheres.load(j), spheres.load(j2)),
                        results[k], results[k2], distance)) [[unlikely]]
        return false;
    if (_mm_movemask_pd(_mm_cmplt_pd(distance, _mm_set1_pd(closest.distance))) != 0) [[unlikely]] {
        closest.offer(n, _mm_cvtsd_f64(distance));
        closest.offer(n + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(distance, distance)));
    }
    return true;
}

// The loop of the common case, every geometry a sphere inside kSphereBound, several pairs at a
// time: pairs n, n + 1, ..., up to count - 1 but for an odd one left. Returns where it stopped.
template <bool kBalls, typename PairIndex>
std::size_t boundedSpherePairs(const SphereSource<kBalls> spheres, const CollisionPair* const pairs,
                               const std::size_t ngeoms, PairIndex pair_index, std::size_t n, const std::size_t count,
                               DistanceResult* const results, Closest& result) {
    // Locals only, so the stores of the results cannot make the compiler reload anything.
    Closest closest = result;
    // Four at a time, so that the square roots and divisions of two steps overlap.
    for (; n + 3 < count; n += 4) {
        const auto [k, i, j] = fourPairs(pairs, ngeoms, pair_index, n);
        const SpherePair first = spherePair(spheres.load(i[0]), spheres.load(i[1]));
        const SpherePair second = spherePair(spheres.load(j[0]), spheres.load(j[1]));
        const SpherePair first2 = spherePair(spheres.load(i[2]), spheres.load(i[3]));
        const SpherePair second2 = spherePair(spheres.load(j[2]), spheres.load(j[3]));
        const SpherePairGaps gaps = sphereGaps(first, second), gaps2 = sphereGaps(first2, second2);
        if ((separatedLanes(gaps) & separatedLanes(gaps2)) != 3) [[unlikely]] {
            for (int m = 0; m < 4; m += 2)
                if (!twoBoundedSpherePairs(spheres, results, closest, n + m, k[m], i[m], j[m], k[m + 1], i[m + 1],
                                           j[m + 1])) {
                    storeSpherePair(spheres, results, closest, n + m, k[m], i[m], j[m]);
                    storeSpherePair(spheres, results, closest, n + m + 1, k[m + 1], i[m + 1], j[m + 1]);
                }
            continue;
        }
        const __m128d one = _mm_set1_pd(1.0);
        const __m128d inverse = _mm_div_pd(one, gaps.length), inverse2 = _mm_div_pd(one, gaps2.length);
        const __m128d distance = storeSpherePairs(first, second, gaps, inverse, results[k[0]], results[k[1]]);
        const __m128d distance2 = storeSpherePairs(first2, second2, gaps2, inverse2, results[k[2]], results[k[3]]);
        const __m128d least = _mm_set1_pd(closest.distance);
        if (_mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(distance, least), _mm_cmplt_pd(distance2, least))) != 0)
            [[unlikely]] {
            closest.offer(n, _mm_cvtsd_f64(distance));
            closest.offer(n + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(distance, distance)));
            closest.offer(n + 2, _mm_cvtsd_f64(distance2));
            closest.offer(n + 3, _mm_cvtsd_f64(_mm_unpackhi_pd(distance2, distance2)));
        }
    }
    for (; n + 1 < count; n += 2) {
        const std::size_t k = pair_index(n), k2 = pair_index(n + 1);
        const auto [i, j] = pairGeometries(pairs[k], ngeoms);
        const auto [i2, j2] = pairGeometries(pairs[k2], ngeoms);
        if (!twoBoundedSpherePairs(spheres, results, closest, n, k, i, j, k2, i2, j2)) [[unlikely]] {
            storeSpherePair(spheres, results, closest, n, k, i, j);
            storeSpherePair(spheres, results, closest, n + 1, k2, i2, j2);
        }
    }
    result = closest;
    return n;
}
#endif

#if defined(__x86_64__) && defined(__SSE2__)
// Four spheres, one per lane.
struct SphereQuad {
    __m256d x, y, z, radius;
};

[[gnu::target("avx2")]] inline __m256d halves(__m128d low, __m128d high) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

[[gnu::target("avx2")]] inline SphereQuad sphereQuad(const LoadedSphere& a, const LoadedSphere& b,
                                                     const LoadedSphere& c, const LoadedSphere& d) {
    // The low halves of the 128-bit lanes from a and b, the high ones from c and d.
    const __m256d xy_ac = halves(a.xy, c.xy), xy_bd = halves(b.xy, d.xy);
    const __m256d zr_ac = halves(a.zr, c.zr), zr_bd = halves(b.zr, d.zr);
    return {_mm256_unpacklo_pd(xy_ac, xy_bd), _mm256_unpackhi_pd(xy_ac, xy_bd), _mm256_unpacklo_pd(zr_ac, zr_bd),
            _mm256_unpackhi_pd(zr_ac, zr_bd)};
}

// A result as two rows of four that overlap on the first point's z: the distance and the first
// point, then that z and the second point; `kHalves` picks the 128-bit halves of a, b and c, d.
template <int kHalves>
[[gnu::target("avx2")]] inline void storeRows(DistanceResult& r, __m256d a, __m256d b, __m256d c, __m256d d) {
    static_assert(std::is_standard_layout_v<DistanceResult> && sizeof(DistanceResult) == 7 * sizeof(double) &&
                  offsetof(DistanceResult, nearest_points) == sizeof(double) &&
                  sizeof(Eigen::Vector3d) == 3 * sizeof(double));
    _mm256_storeu_pd(&r.min_distance, _mm256_permute2f128_pd(a, b, kHalves));
    _mm256_storeu_pd(r.nearest_points[0].data() + 2, _mm256_permute2f128_pd(c, d, kHalves));
}

// The same four pairs at a time in 256-bit lanes, for processors with AVX2: from pair n on,
// returns where it stopped, with fewer than four pairs left. Each result has the bits of the
// single path, as the lanes run its operations in its order.
template <bool kBalls, typename PairIndex>
[[gnu::target("avx2")]] std::size_t boundedSpherePairsInQuads(const SphereSource<kBalls> spheres,
                                                            const CollisionPair* const pairs,
                                                            const std::size_t ngeoms, PairIndex pair_index,
                                                            std::size_t n, const std::size_t count,
                                                            DistanceResult* const results, Closest& result) {
    Closest closest = result;
    for (; n + 3 < count; n += 4) {
        const auto [k, i, j] = fourPairs(pairs, ngeoms, pair_index, n);
        const SphereQuad first =
            sphereQuad(spheres.load(i[0]), spheres.load(i[1]), spheres.load(i[2]), spheres.load(i[3]));
        const SphereQuad second =
            sphereQuad(spheres.load(j[0]), spheres.load(j[1]), spheres.load(j[2]), spheres.load(j[3]));
        const __m256d dx = _mm256_sub_pd(second.x, first.x);
        const __m256d dy = _mm256_sub_pd(second.y, first.y);
        const __m256d dz = _mm256_sub_pd(second.z, first.z);
        const __m256d length = _mm256_sqrt_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz)));
        if (_mm256_movemask_pd(_mm256_cmp_pd(length, _mm256_setzero_pd(), _CMP_GT_OQ)) != 15) [[unlikely]] {
            for (int m = 0; m < 4; ++m) storeSpherePair(spheres, results, closest, n + m, k[m], i[m], j[m]);
            continue;
        }
        const __m256d inverse = _mm256_div_pd(_mm256_set1_pd(1.0), length);
        const __m256d nx = _mm256_mul_pd(dx, inverse), ny = _mm256_mul_pd(dy, inverse),
                      nz = _mm256_mul_pd(dz, inverse);
        const __m256d distance = _mm256_sub_pd(_mm256_sub_pd(length, first.radius), second.radius);
        const __m256d p1x = _mm256_add_pd(first.x, _mm256_mul_pd(first.radius, nx));
        const __m256d p1y = _mm256_add_pd(first.y, _mm256_mul_pd(first.radius, ny));
        const __m256d p1z = _mm256_add_pd(first.z, _mm256_mul_pd(first.radius, nz));
        const __m256d p2x = _mm256_sub_pd(second.x, _mm256_mul_pd(second.radius, nx));
        const __m256d p2y = _mm256_sub_pd(second.y, _mm256_mul_pd(second.radius, ny));
        const __m256d p2z = _mm256_sub_pd(second.z, _mm256_mul_pd(second.radius, nz));
        const __m256d dp_02 = _mm256_unpacklo_pd(distance, p1x), dp_13 = _mm256_unpackhi_pd(distance, p1x);
        const __m256d yz_02 = _mm256_unpacklo_pd(p1y, p1z), yz_13 = _mm256_unpackhi_pd(p1y, p1z);
        const __m256d zx_02 = _mm256_unpacklo_pd(p1z, p2x), zx_13 = _mm256_unpackhi_pd(p1z, p2x);
        const __m256d p2_02 = _mm256_unpacklo_pd(p2y, p2z), p2_13 = _mm256_unpackhi_pd(p2y, p2z);
        storeRows<0x20>(results[k[0]], dp_02, yz_02, zx_02, p2_02);
        storeRows<0x20>(results[k[1]], dp_13, yz_13, zx_13, p2_13);
        storeRows<0x31>(results[k[2]], dp_02, yz_02, zx_02, p2_02);
        storeRows<0x31>(results[k[3]], dp_13, yz_13, zx_13, p2_13);
        if (_mm256_movemask_pd(_mm256_cmp_pd(distance, _mm256_set1_pd(closest.distance), _CMP_LT_OQ)) != 0)
            [[unlikely]] {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, distance);
            for (int m = 0; m < 4; ++m) closest.offer(n + m, lanes[m]);
        }
    }
    result = closest;
    return n;
}
#endif

// Distances of the pairs pair_index(0), ..., pair_index(count - 1), which are valid indices, at
// the placements in oMg: one flat loop over plain arrays, the sphere pairs inline and the others
// through FCL. Returns the index of the closest pair (count when there is none).
template <bool kBalls, typename PairIndex>
std::size_t distanceLoop(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t count,
                         PairIndex pair_index) {
    const GeometryData::Impl& impl = geom_data.impl();
    const CollisionPair* const pairs = geom_model.collisionPairs.data();
    const GeometryData::Impl::Bound* const bounds = impl.bounds.data();
    const SphereSource<kBalls> spheres{impl.balls.data(), geom_data.oMg.data(), bounds};
    DistanceResult* const results = geom_data.distanceResults.data();
    const std::size_t ngeoms = geom_data.oMg.size();
#if defined(__SSE2__)
    // Whether every coordinate of every centre and radius lies inside kSphereBound, compared one
    // by one so that a NaN anywhere counts (a non-sphere far out only costs the checks).
    __m128d within = _mm_castsi128_pd(_mm_set1_epi32(-1));
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff)), bound = _mm_set1_pd(kSphereBound);
    for (std::size_t g = 0; g < ngeoms; ++g) {
        const LoadedSphere s = spheres.load(g);
        within = _mm_and_pd(within, _mm_and_pd(_mm_cmple_pd(_mm_and_pd(s.xy, magnitude), bound),
                                               _mm_cmple_pd(_mm_and_pd(s.zr, magnitude), bound)));
    }
    const bool bounded = _mm_movemask_pd(within) == 3;
#else
    bool bounded = true;
    for (std::size_t g = 0; g < ngeoms; ++g)
        bounded = bounded & (spheres.centre(g).cwiseAbs().array() <= kSphereBound).all() &
                  (bounds[g].radius <= kSphereBound);
#endif
    Closest closest{count};
    std::size_t n = 0;
#if defined(__SSE2__)
    if (impl.spheres_only && bounded) {
#if defined(__x86_64__)
        if (cpuHasAvx2())
            n = boundedSpherePairsInQuads(spheres, pairs, ngeoms, pair_index, n, count, results, closest);
#endif
        n = boundedSpherePairs(spheres, pairs, ngeoms, pair_index, n, count, results, closest);
    }
#endif
    while (n < count) {
        const std::size_t k = pair_index(n);
        const auto [i, j] = pairGeometries(pairs[k], ngeoms);
        const bool two_spheres = bounds[i].sphere && bounds[j].sphere;
#if defined(__SSE2__)
        // Two sphere pairs at a time share the square roots and the division, which would bound
        // this loop, and the rest of the arithmetic.
        if (two_spheres && bounded && n + 1 < count) {
            const std::size_t k2 = pair_index(n + 1);
            const auto [i2, j2] = pairGeometries(pairs[k2], ngeoms);
            if (bounds[i2].sphere && bounds[j2].sphere &&
                twoBoundedSpherePairs(spheres, results, closest, n, k, i, j, k2, i2, j2)) {
                n += 2;
                continue;
            }
        }
#endif
        const PairDistance d = two_spheres ? sphereSphereDistance(spheres.centre(i), bounds[i].radius,
                                                                  spheres.centre(j), bounds[j].radius)
                                           : fclDistance(geom_model, geom_data, i, j);
        if (!(two_spheres && bounded) && !distanceIsFinite(d)) [[unlikely]]
            throwDistanceNotFinite(geom_model, pairs[k], d.distance);
        DistanceResult& result = results[k];
        result.min_distance = d.distance;
        result.nearest_points[0] = d.p1;
        result.nearest_points[1] = d.p2;
        closest.offer(n, d.distance);
        ++n;
    }
    return closest.index;
}

// The fixed geometries' placements into oMg, in 32-byte moves where the machine has them.
TARVELKIN_AVX2_CLONES void copyFixedPlacements(const SE3* fixed, const std::uint32_t* ids, std::size_t count,
                                               SE3* placements) {
    // A placement is twelve doubles, the rotation's then the translation's: three quads.
    using Moved = double __attribute__((vector_size(32), aligned(8), may_alias));
    static_assert(sizeof(SE3) == 3 * sizeof(Moved) && std::is_standard_layout_v<SE3> &&
                  offsetof(SE3, translation) == 9 * sizeof(double));
    for (std::size_t n = 0; n < count; ++n) {
        const Moved* const from = reinterpret_cast<const Moved*>(&fixed[n]);
        Moved* const to = reinterpret_cast<Moved*>(&placements[ids[n]]);
        const Moved a = from[0], b = from[1], c = from[2];
        to[0] = a;
        to[1] = b;
        to[2] = c;
    }
}

// oMg from the joint placements. The queries at a configuration (kAtQ), which ran
// forwardKinematics themselves and so know the world joint's placement is the identity, take the
// fixed geometries' placements as computed once and write the world bounding spheres in the same
// pass; the self-collision check (kBoxes) also each group's box around its members' spheres.
template <bool kAtQ, bool kBoxes>
void placeGeometries(const Model& model, const Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                     double* lowest = nullptr) {
    static_assert(kAtQ || !kBoxes);
    checkDataMatches(geom_model, geom_data);
    if (data.oMi.size() != static_cast<std::size_t>(model.njoints))
        throw RuntimeError("Kinematic data does not match the model: it holds " + std::to_string(data.oMi.size()) +
                           " joint placements for " + std::to_string(model.njoints) + " joints");
    const std::size_t njoints = data.oMi.size();
    GeometryData::Impl& impl = geom_data.impl();
    if (impl.max_joint >= njoints && !impl.joints.empty()) [[unlikely]]
        for (std::size_t i = 0; i < impl.joints.size(); ++i)
            if (impl.joints[i] >= njoints)
                throw InvalidArgumentError("Geometry '" + geom_model.geometryObjects[i].name + "' is attached to joint " +
                                           std::to_string(static_cast<std::ptrdiff_t>(impl.joints[i])) +
                                           ", but the model has " + std::to_string(njoints) + " joints");
    // Plain pointers: the stores into oMg are doubles, which could alias every vector's storage.
    const SE3* const joints = data.oMi.data();
    SE3* const placements = geom_data.oMg.data();
    GeometryData::Impl::Ball* const balls = impl.balls.data();
    GeometryData::Impl::Box* const boxes = impl.boxes.data();
    const GeometryData::Impl::Placing* const plain = impl.plain.data();
    const std::uint32_t* const plain_ids = impl.plain_ids.data();
    const std::size_t nplain = impl.plain.size();
    std::size_t n = 0;
    if constexpr (kAtQ) {
        const SE3* const fixed = impl.fixed_placements.data();
        copyFixedPlacements(fixed, plain_ids, impl.nfixed, placements);
        n = impl.nfixed;
    }
    if constexpr (kBoxes)
        for (const std::uint32_t g : impl.started_groups) boxes[g] = impl.fixed_boxes[g];
    // The plain geometries come group by group, so a group's box is kept in registers until the
    // next group starts.
    RowBuilder row;
    for (; n < nplain; ++n) {
        const GeometryData::Impl::Placing& placing = plain[n];
        const SE3& oMi = joints[placing.joint];
        const std::uint32_t i = plain_ids[n];
        SE3& oMg = placements[i];
        oMg.rotation = oMi.rotation;
        const Eigen::Vector3d translation = placeOnJoint(oMi, placing.translation);
        oMg.translation = translation;
        if constexpr (kAtQ) balls[i].center = translation;
        if constexpr (kBoxes) {
            row.widen(translation, placing.radius);
            if (n + 1 == nplain || plain[n + 1].group != placing.group) row.store(boxes[placing.group]);
        }
    }
    const GeometryData::Impl::Bound* const bounds = impl.bounds.data();
    for (std::size_t m = 0; m < impl.other_ids.size(); ++m) {
        const std::uint32_t i = impl.other_ids[m];
        const SE3& oMi = joints[impl.joints[i]];
        const SE3& placement = impl.other_placements[m];
        SE3& oMg = placements[i];
        if (impl.other_rotated[m])
            oMg.rotation = oMi.rotation * placement.rotation;
        else
            oMg.rotation = oMi.rotation;
        oMg.translation = oMi.rotation * placement.translation + oMi.translation;
        if constexpr (kAtQ) balls[i].center = boundCenterInWorld(bounds[i], oMg);
        if constexpr (kBoxes) widenBox(boxes[impl.group[i]], balls[i].center, balls[i].radius);
    }
    if constexpr (kBoxes) {
        double row_lowest = std::min(impl.fixed_lowest, row.lowest());
        for (const std::uint32_t i : impl.other_ids)
            for (const double entry : boxes[impl.group[i]].lower) row_lowest = entry < row_lowest ? entry : row_lowest;
        *lowest = row_lowest;
    }
}

}  // namespace

void updateGeometryPlacements(const Model& model, const Data& data, const GeometryModel& geom_model,
                              GeometryData& geom_data) {
    placeGeometries<false, false>(model, data, geom_model, geom_data);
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
    // A sphere placed at NaN compares false against every reach and stays outside every group's
    // box, so it would be reported free of collision: refused before anything is written.
    if (!q.allFinite()) throw InvalidArgumentError("Configuration vector has non-finite entries");
    forwardKinematics(model, data, q);
    double lowest = kInf;
    placeGeometries<true, true>(model, static_cast<const Data&>(data), geom_model, geom_data, &lowest);
    GeometryData::Impl& impl = geom_data.impl();
    const std::size_t npairs = geom_model.collisionPairs.size();
    CollisionResult* const results = geom_data.collisionResults.data();
    for (std::size_t k = 0; k < npairs; ++k) results[k].clear();
    try {
        // The plan is checked against the pair list, index by index, in the pass that takes the
        // margins.
        const CollisionRequest* const requests = geom_data.collisionRequests.data();
        const CollisionPair* const live = geom_model.collisionPairs.data();
        double largest = -kInf;
        if (!impl.plan.built || impl.plan.pairs.size() != 2 * npairs ||
            !scanPairs(impl.plan.pairs.data(), live, requests, npairs, largest)) {
            buildCheckPlan(geom_model, impl);
            scanPairs(impl.plan.pairs.data(), live, requests, npairs, largest);
        }
        const double reach = blockReach(largest, lowest);
        std::size_t first = npairs;
        const bool any = stop_at_first_collision ? walkBlocks<true>(impl, reach, requests, results, first)
                                                 : walkBlocks<false>(impl, reach, requests, results, first);
        // The exact tests in list order, as a pair-by-pair walk would run them: the same pairs
        // are tested and the same failure, if any, is reported.
        bool any_exact = false;
        if (!impl.pending.empty()) [[unlikely]] {
            std::sort(impl.pending.begin(), impl.pending.end());
            for (const std::uint32_t k : impl.pending) {
                if (k >= first) break;
                const CollisionPair& pair = geom_model.collisionPairs[k];
                const bool collision = exactCollision(geom_model, geom_data, pair.first, pair.second,
                                                      requests[k].security_margin);
                if (stop_at_first_collision) {
                    if (collision) first = k;
                } else {
                    results[k].collision = collision;
                }
                any_exact = any_exact || collision;
            }
        }
        if (stop_at_first_collision && first < npairs) results[first].collision = true;
        return any || any_exact;
    } catch (...) {
        // No verdict of this call or an earlier one survives a failed computation.
        for (CollisionResult& result : geom_data.collisionResults) result.clear();
        throw;
    }
}

double computeDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t pair_index) {
    checkDataMatches(geom_model, geom_data);
    checkPairIndex(geom_model, pair_index);
    return distancePair(geom_model, geom_data, pair_index);
}

void computeDistances(const GeometryModel& geom_model, GeometryData& geom_data,
                      std::span<const std::size_t> pair_indices) {
    checkDataMatches(geom_model, geom_data);
    // Every index before the first result, so a bad list changes nothing.
    for (const std::size_t k : pair_indices) checkPairIndex(geom_model, k);
    distanceLoop<false>(geom_model, geom_data, pair_indices.size(), [&](std::size_t n) { return pair_indices[n]; });
}

std::size_t computeDistances(const GeometryModel& geom_model, GeometryData& geom_data) {
    checkDataMatches(geom_model, geom_data);
    const std::size_t npairs = geom_model.collisionPairs.size();
    return distanceLoop<false>(geom_model, geom_data, npairs, [](std::size_t n) { return n; });
}

std::size_t computeDistances(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                             const Eigen::VectorXd& q) {
    forwardKinematics(model, data, q);
    placeGeometries<true, false>(model, static_cast<const Data&>(data), geom_model, geom_data);
    return distanceLoop<true>(geom_model, geom_data, geom_model.collisionPairs.size(), [](std::size_t n) { return n; });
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
