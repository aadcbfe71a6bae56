// The collision data's derived state, and the steps that the model, the data and the queries
// (collision, distance, FCL's exact tests) each need from one another.
#pragma once

#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "tarvelkin/kinematics/geometry.hpp"

namespace tarvelkin::kinematics {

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

namespace detail {

constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn, gnu::noinline, gnu::cold]] void throwMissingGeometry(const CollisionPair& pair, std::size_t ngeoms);
void checkPairIndices(const GeometryModel& geom_model, const CollisionPair& pair);

// The plan for the model's current pair list. Refuses a pair naming a missing geometry (the
// first in list order), leaving the previous plan in place.
void buildCheckPlan(const GeometryModel& geom_model, GeometryData::Impl& impl);
// Everything the data derives from the model's geometries, and the plan for its pair list, into
// a fresh `impl`. Throws as the constructor does.
void deriveFromModel(const GeometryModel& geom_model, GeometryData::Impl& impl);

// The data must have been made from a model with this many geometries and pairs; anything
// else would index past the end of its arrays.
void checkDataMatches(const GeometryModel& geom_model, GeometryData& geom_data);
void checkPairIndex(const GeometryModel& geom_model, std::size_t pair_index);

inline Eigen::Vector3d boundCenterInWorld(const GeometryData::Impl::Bound& bound, const SE3& oMg) {
    if (bound.centered) return oMg.translation;
    return oMg.act(bound.center);
}

struct PairDistance {
    double distance;
    Eigen::Vector3d p1, p2;
};

// Signed distance and witness points of two geometries of any shapes, through FCL.
PairDistance fclDistance(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i, std::size_t j);
// Only the verdict: an overlap needs no depth unless the margin is negative.
bool exactCollision(const GeometryModel& geom_model, GeometryData& geom_data, std::size_t i, std::size_t j,
                    double margin);

// The pair's geometries, checked against the data (a pair list edited by hand may name any index).
inline const CollisionPair& pairAt(const GeometryModel& geom_model, const GeometryData& geom_data,
                                   std::size_t pair_index) {
    const CollisionPair& pair = geom_model.collisionPairs[pair_index];
    if (pair.first >= geom_data.oMg.size() || pair.second >= geom_data.oMg.size()) [[unlikely]]
        throwMissingGeometry(pair, geom_model.ngeoms());
    return pair;
}

}  // namespace detail

}  // namespace tarvelkin::kinematics
