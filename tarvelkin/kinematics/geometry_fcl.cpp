#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/collision_object.h>
#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"

namespace tarvelkin::kinematics {

using detail::PairDistance;

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

}  // namespace tarvelkin::kinematics
