/*
 * Turns joint placements into world placements of the geometries, either from kinematic data
 * already computed or from a configuration q, and holds the bulk copy that the placement pass uses
 * for geometries fixed to the world.
 */
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/geometry_placement.hpp"

namespace tarvelkin::kinematics {

namespace detail {

TARVELKIN_AVX2_CLONES void copyFixedPlacements(const SE3* fixed, const std::uint32_t* ids, std::size_t count,
                                               SE3* placements) {
    // A placement is twelve doubles, the rotation's then the translation's: three quads.
    using Moved = double __attribute__((vector_size(32), aligned(8), may_alias));
    // The three quads must cover 96 bytes exactly; the last holds the ninth rotation entry and the
    // translation.
    static_assert(sizeof(SE3) == 3 * sizeof(Moved) && std::is_standard_layout_v<SE3> &&
                  offsetof(SE3, translation) == 9 * sizeof(double));
    for (std::size_t n = 0; n < count; ++n) {
        const Moved* const from = reinterpret_cast<const Moved*>(&fixed[n]);
        // Sources are packed while targets are scattered: fixed[n] lands at placements[ids[n]], so
        // each id must index within placements.
        Moved* const to = reinterpret_cast<Moved*>(&placements[ids[n]]);
        const Moved a = from[0], b = from[1], c = from[2];
        to[0] = a;
        to[1] = b;
        to[2] = c;
    }
}

}  // namespace detail

void updateGeometryPlacements(const Model& model, const Data& data, const GeometryModel& geom_model,
                              GeometryData& geom_data) {
    // With kAtQ false, even fixed geometries are recomputed from oMi, and the bounding spheres
    // keep their earlier centers.
    detail::placeGeometries<false, false>(model, data, geom_model, geom_data);
}

void updateGeometryPlacements(const Model& model, Data& data, const GeometryModel& geom_model, GeometryData& geom_data,
                              const Eigen::VectorXd& q) {
    // Must come first, since the placement pass reads the joint placements from data.
    forwardKinematics(model, data, q);
    updateGeometryPlacements(model, static_cast<const Data&>(data), geom_model, geom_data);
}

}  // namespace tarvelkin::kinematics
