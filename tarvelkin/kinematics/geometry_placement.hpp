// The placement pass shared by the queries: oMg from the joint placements, and in the same pass
// the world bounding spheres and each group's box that the self-collision check skips blocks by.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"

namespace tarvelkin::kinematics::detail {

// The world position of a geometry that sits unrotated on its joint at `translation`; its
// rotation is the joint's, exactly what the full product would give.
[[gnu::always_inline]] inline Eigen::Vector3d placeOnJoint(const SE3& oMi, const Eigen::Vector3d& translation) {
    return oMi.rotation * translation + oMi.translation;
}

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

// The fixed geometries' placements into oMg, in 32-byte moves where the machine has them.
void copyFixedPlacements(const SE3* fixed, const std::uint32_t* ids, std::size_t count, SE3* placements);

// oMg from the joint placements. The queries at a configuration (kAtQ), which ran
// forwardKinematics themselves and so know the world joint's placement is the identity, take the
// fixed geometries' placements as computed once and write the world bounding spheres in the same
// pass; the self-collision check (kBoxes) also each group's box around its members' spheres.
// Local to each file that runs the pass (as `static`), so that a query which is its one caller
// takes it inline rather than calling it through the library's symbol table.
template <bool kAtQ, bool kBoxes>
static void placeGeometries(const Model& model, const Data& data, const GeometryModel& geom_model,
                            GeometryData& geom_data, double* lowest = nullptr) {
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

}  // namespace tarvelkin::kinematics::detail
