#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"
#include "tarvelkin/kinematics/geometry_placement.hpp"

namespace tarvelkin::kinematics {

using detail::boundCenterInWorld;
using detail::buildCheckPlan;
using detail::checkDataMatches;
using detail::checkPairIndex;
using detail::exactCollision;
using detail::kInf;
using detail::pairAt;
using detail::placeGeometries;

namespace {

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

}  // namespace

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
    // No verdict of this call or an earlier one survives a failed computation.
    ScopeGuard clear_on_failure([&] {
        for (CollisionResult& result : geom_data.collisionResults) result.clear();
    });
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
    clear_on_failure.dismiss();
    return any || any_exact;
}

}  // namespace tarvelkin::kinematics
