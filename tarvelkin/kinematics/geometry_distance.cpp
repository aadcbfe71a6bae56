#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarvelkin/core/cpu_clones.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/geometry_detail.hpp"
#include "tarvelkin/kinematics/geometry_placement.hpp"

namespace tarvelkin::kinematics {

using detail::checkDataMatches;
using detail::checkPairIndex;
using detail::fclDistance;
using detail::PairDistance;
using detail::pairAt;
using detail::placeGeometries;
using detail::throwMissingGeometry;

namespace {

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

}  // namespace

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

}  // namespace tarvelkin::kinematics
