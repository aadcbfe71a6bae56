#include "tarvelkin/toppra/stop_points.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "tarvelkin/core/cpu_clones.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Whether q'_j = d + c t + e t^2 keeps well away from zero over [0, H]: |d| beyond the most the
// other terms move it by a margin that puts every root beyond 1.0005 H. The quadratic formula's
// roots are good to ~1e-7 of their size (near a double root, the square root of the rounding), so
// none of them can then land in [0, H], and nobody need solve for them.
bool keeps_sign(double d, double c, double e, double H) {
    const double moves = std::abs(c) * H + std::abs(e) * H * H;
    return (moves >= 1e-290) & (moves <= 1e290) & (std::abs(d) > 1.001 * moves);
}

// Magnitudes whose products and quotients, two at a time, stay far from overflow and underflow:
// there a cross product ranks two quotients as the quotients themselves would, rounding included,
// wherever the two differ by more than kMargin.
bool plain(double x) { return (x >= 1e-100) & (x <= 1e100); }
constexpr double kMargin = 1e-9;

// What every candidate point reads, computed once per call: the path's q' and q'' at its knots
// and per piece `e` (on piece k q'_j(t) = dq + ddq t + e t^2, t = s - knots[k]) and `extreme`, the
// t where q''_j = 0 (meaningless where e = 0; dof x knots, dof x pieces); per joint the squared
// velocity limit, the joints that have one (in order, as the envelope's ties go to the first), and
// the factors of the cheap tests (zero where a test cannot be trusted, which then never passes);
// room for one evaluation of the path.
struct PathPieces {
    PathPieces(const SplineInterpolator& path, const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration);
    // q_j(s), evaluated as SplineInterpolator::eval does, without allocating.
    double position(double s, Eigen::Index j) const {
        path.eval_all(s, q, dq_at, ddq_at);
        return q[j];
    }

    const SplineInterpolator& path;
    Eigen::MatrixXd dq, ddq, e, extreme;
    Eigen::VectorXd speed2_limit;
    std::vector<Eigen::Index> velocity_limited;
    // The same as lanes: all bits set for a joint with a velocity limit, none for one without.
    std::vector<double> velocity_limited_lanes;
    // Pace tests (fastest_paces): 1 / v_i for the joint whose pace bounds, v_j for the one bounded.
    Eigen::VectorXd pace_scale, paced_limit;
    // The ladder test (ladder_needs_none): a_j where near-stops have ladders (finite, positive),
    // a_j^2 and (v_j^2)^2.
    Eigen::VectorXd ladder_acceleration, ladder_acceleration2, ladder_limit4;
    mutable Eigen::VectorXd q, dq_at, ddq_at;
};

// Magnitudes of the pace and ladder tests' factors: far enough from overflow and underflow that
// their products stay normal numbers.
bool moderate(double x) { return (x >= 1e-20) & (x <= 1e20); }

PathPieces::PathPieces(const SplineInterpolator& path, const Eigen::VectorXd& velocity, const Eigen::VectorXd& acceleration)
    : path(path), q(path.dof()), dq_at(path.dof()), ddq_at(path.dof()) {
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size(), dof = path.dof();
    dq.resize(dof, n), ddq.resize(dof, n), e.resize(dof, n - 1), extreme.resize(dof, n - 1);
    path.eval_derivatives(knots.data(), n, dq.data(), ddq.data());
    // q'' at the end of each piece: that at the next knot unless the path's q'' jumps there. Whole
    // matrices at once where it does not, which round each entry as a column at a time does.
    const Eigen::RowVectorXd H = (knots.tail(n - 1) - knots.head(n - 1)).transpose();
    if (path.has_curvature_jumps()) {
        Eigen::VectorXd end_dq(dof), end_ddq(dof);
        for (Eigen::Index k = 0; k + 1 < n; ++k) {
            path.piece_end_derivatives(k, end_dq.data(), end_ddq.data());
            e.col(k) = 0.5 * (end_ddq - ddq.col(k)) / H[k];
        }
    } else {
        e.array() = (0.5 * (ddq.rightCols(n - 1) - ddq.leftCols(n - 1)).array()).rowwise() / H.array();
    }
    extreme.array() = -ddq.leftCols(n - 1).array() / (2.0 * e.array());
    speed2_limit = velocity.cwiseProduct(velocity);
    pace_scale.setZero(dof), paced_limit.setZero(dof);
    ladder_acceleration.setZero(dof), ladder_acceleration2.setZero(dof), ladder_limit4.setZero(dof);
    velocity_limited_lanes.assign(static_cast<std::size_t>(dof), 0.0);
    for (Eigen::Index j = 0; j < dof; ++j) {
        if (std::isfinite(velocity[j])) velocity_limited.push_back(j);
        if (std::isfinite(velocity[j])) velocity_limited_lanes[static_cast<std::size_t>(j)] = std::bit_cast<double>(~std::uint64_t{0});
        if (moderate(speed2_limit[j])) pace_scale[j] = 1.0 / velocity[j], paced_limit[j] = velocity[j];
        if (std::isfinite(acceleration[j]) && acceleration[j] > 0.0) ladder_acceleration[j] = acceleration[j];
        const double a2 = acceleration[j] * acceleration[j], l4 = speed2_limit[j] * speed2_limit[j];
        if (moderate(a2) && moderate(l4)) ladder_acceleration2[j] = a2, ladder_limit4[j] = l4;
    }
}

// A joint's |q'_j| nearly vanishing inside a piece without changing sign: q'_j = m (1 + (tau / w)^2)
// about its least magnitude m at s = centre (q''_j = 0 there), tau = s - centre.
struct NearStop {
    double centre, width, least;
    Eigen::Index joint;
};

// Where joint j may be at rest: its turnarounds (q'_j = 0) and the path's ends, in order, with q_j
// there.
struct Rest {
    double s, q;
};
// `turning`: the pieces on which q'_j may vanish (keeps_sign fails), in order.
std::vector<Rest> rests_of(const PathPieces& p, Eigen::Index j, const std::vector<Eigen::Index>& turning) {
    const Eigen::VectorXd& knots = p.path.knots();
    std::vector<Rest> rests{{knots[0], p.position(knots[0], j)}};
    for (const Eigen::Index k : turning) {
        const double H = knots[k + 1] - knots[k], d = p.dq(j, k), c = p.ddq(j, k), e = p.e(j, k);
        const double disc = c * c - 4.0 * e * d;
        double roots[2] = {-1.0, -1.0};
        if (e != 0.0 && disc >= 0.0) {
            const double big = (-c - std::copysign(std::sqrt(disc), c)) / (2.0 * e);
            roots[0] = big;
            if (big != 0.0) roots[1] = d / (e * big);
        } else if (e == 0.0 && c != 0.0) {
            roots[0] = -d / c;
        }
        std::sort(roots, roots + 2);
        for (double t : roots) {
            if (t >= 0.0 && t < H) rests.push_back({knots[k] + t, p.position(knots[k] + t, j)});
        }
    }
    rests.push_back({knots[knots.size() - 1], p.position(knots[knots.size() - 1], j)});
    return rests;
}

// Through a near-stop the fastest timing keeps the joint's speed V while s races through:
// x = V^2 / q'^2. One path acceleration u per interval gives the joint the acceleration
// q' u + q'' x; a linear x misfits that x by x'' h^2 / 8 over an interval of length h, which moves
// the joint's acceleration by |q'| x'' h / 4 (inside the stop: q'' x changes by q''' h x). Its limit a
// absorbs that where h <= 4 a / (|q'| |x''|); with u = tau / w,
// |q'| |x''| = V^2 f(u) / (m w^2), f(u) = |20 u^2 - 4| / (1 + u^2)^3.
// An interval from tau on is spaced by the largest f beyond it, `misfit_beyond`. Where the spacing
// at the centre already exceeds w, one interval spans the stop within that misfit: no points. The
// ladder ends where its spacing outgrows the distance to the centre (the grid's own spacing serves
// from there) or `reach` away.
double misfit_beyond(double u) {
    const double v = u * u, f = std::abs(20.0 * v - 4.0) / ((1.0 + v) * (1.0 + v) * (1.0 + v));
    // f falls from 4 at the centre to 0 at u^2 = 1/5, rises to 12 / 1.8^3 at u^2 = 4/5 and falls
    // from there on.
    return v < 0.8 ? std::max(f, 12.0 / (1.8 * 1.8 * 1.8)) : f;
}

template <class Emit>
void near_stop_ladder(const NearStop& stop, double speed2, double a, double reach, double coarsen, Emit&& emit) {
    const double w = stop.width, centre_spacing = coarsen * 4.0 * a * stop.least * w * w / speed2;
    if (!(centre_spacing < 4.0 * w)) return;
    for (double tau = 0.0;;) {
        const double h = centre_spacing / misfit_beyond(tau / w);
        tau += h;
        if (tau > reach || (tau > w && h > tau)) return;
        emit(stop.centre - tau), emit(stop.centre + tau);
    }
}

// Gridpoints graded towards every near-stop of a joint that an acceleration limit holds, where its
// bound V^2 / m^2 on x is the least of all joints' (V: the fastest the joint can pass there). All
// of them together take at most `room` points (coarsened alike to fit). `stops`: in piece order,
// those whose ladder may have points at all; `turning`: per joint, the pieces on which it may turn.
std::vector<double> near_stop_points(const PathPieces& p, const Eigen::VectorXd& acceleration,
                                     const std::vector<NearStop>& stops,
                                     const std::vector<std::vector<Eigen::Index>>& turning, double room) {
    const SplineInterpolator& path = p.path;
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size(), dof = path.dof();
    // The fastest joint i can pass s (q_i there): its limit, and what it reaches from rest at its
    // nearer rest point, rest to rest at its limits as no timing beats. Never above the limit
    // itself, which settles most joints without their rests.
    const Eigen::VectorXd& limit2 = p.speed2_limit;
    std::vector<std::vector<Rest>> rests(static_cast<std::size_t>(dof));
    const auto passing_speed2 = [&](Eigen::Index i, double s, double qi) {
        if (!std::isfinite(acceleration[i])) return limit2[i];
        std::vector<Rest>& r = rests[static_cast<std::size_t>(i)];
        if (r.empty()) r = rests_of(p, i, turning[static_cast<std::size_t>(i)]);
        auto after = std::upper_bound(r.begin(), r.end(), s, [](double v, const Rest& rest) { return v < rest.s; });
        if (after == r.end()) --after;
        const double from = (after == r.begin() ? after : after - 1)->q, to = after->q;
        const double nearer = std::min(std::abs(qi - from), std::abs(to - qi));
        return std::min(limit2[i], 2.0 * acceleration[i] * nearer);
    };
    std::vector<std::pair<NearStop, double>> kept;  // with the speed^2 the joint may pass at
    Eigen::VectorXd q(dof), d(dof), c(dof);
    for (const NearStop& stop : stops) {
        const Eigen::Index j = stop.joint;
        path.eval_all(stop.centre, q, d, c);
        const double speed2 = passing_speed2(j, stop.centre, q[j]);
        // Only a stop whose ladder has points (near_stop_ladder: a m w < V^2) needs the others'.
        if (!(acceleration[j] * stop.least * stop.width < speed2)) continue;
        // Its bound on x, the least of every joint's (each joint's fastest timing bounds x alone).
        const double own = speed2 / (stop.least * stop.least);
        // Every joint against its limit first: a joint that beats the stop at its limit beats it
        // at its passing speed too, and the limit needs no rests.
        bool tightest = own > 0.0 && std::isfinite(own);
        for (Eigen::Index i = 0; i < dof && tightest; ++i) {
            if (i != j && d[i] != 0.0 && limit2[i] < own * d[i] * d[i]) tightest = false;
        }
        for (Eigen::Index i = 0; i < dof && tightest; ++i) {
            if (i != j && d[i] != 0.0 && passing_speed2(i, stop.centre, q[i]) < own * d[i] * d[i]) tightest = false;
        }
        if (tightest) kept.emplace_back(stop, speed2);
    }
    const auto ladders = [&](double coarsen, const auto& emit) {
        for (const auto& [stop, speed2] : kept) {
            const Eigen::Index piece = std::min(path.piece_index(stop.centre), n - 2);
            near_stop_ladder(stop, speed2, acceleration[stop.joint], knots[piece + 1] - knots[piece], coarsen, emit);
        }
    };
    // The points a ladder takes at most: on either side, one more than the integral of 1 / h, which
    // is w / h_centre times the integral of misfit_beyond over u >= 0 (4.177, by quadrature; 4.18
    // keeps it an upper bound). Counted so, not stepped, as a stop that all but touches zero would
    // take ~ m^-3/2 steps.
    constexpr double kMisfitIntegral = 4.18;
    double count = 0.0;
    for (const auto& [stop, speed2] : kept) {
        const double centre_spacing = 4.0 * acceleration[stop.joint] * stop.least * stop.width * stop.width / speed2;
        count += 2.0 * (kMisfitIntegral * stop.width / centre_spacing + 1.0);
    }
    // Coarsened by c, a ladder lets its joint pass at about V / sqrt(c) (the speed the misfit allows
    // falls as the square root of the spacing). Past kCoarsest, below half its speed, a point of
    // the ladder buys less than the rounds' points do, so the ladders' share shrinks as
    // kCoarsest / c and the rounds keep the rest.
    constexpr double kCoarsest = 4.0;
    const double over = count / room;
    std::vector<double> points;
    ladders(std::max(1.0, over > kCoarsest ? over * over / kCoarsest : over), [&](double s) {
        if (s > knots[0] && s < knots[n - 1]) points.push_back(s);
    });
    return points;
}

// Whether joint j's velocity limit is the envelope min_i v_i^2 / q'_i^2 at t on piece k (the first
// of equals, joints at rest or without a limit allowing any x), `vj` being q'_j there. Settled by
// the first joint that beats it; ranked by cross products, and divided only where they all but tie.
bool envelope_on(const PathPieces& p, Eigen::Index k, double t, Eigen::Index j, double vj) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const double* limit2 = p.speed2_limit.data();
    const double vj2 = vj * vj, own = limit2[j] / vj2;
    if (!(own < kInf)) return false;
    const bool j_plain = plain(limit2[j]) && plain(vj2);
    for (Eigen::Index i : p.velocity_limited) {
        if (i == j) continue;
        const double v = d[i] + t * (c[i] + t * e[i]);
        if (v == 0.0) continue;
        const double vi2 = v * v;
        if (j_plain && plain(limit2[i]) && plain(vi2)) {
            const double mine = limit2[i] * vj2, its = limit2[j] * vi2;
            if (mine < its * (1.0 - kMargin)) return false;
            if (mine > its * (1.0 + kMargin)) continue;
        }
        const double x = limit2[i] / vi2;
        if (i < j ? x <= own : x < own) return false;
    }
    return true;
}

#if defined(__x86_64__)
// |x| and whether lo <= x <= hi, lane by lane.
[[gnu::target("avx2")]] inline __m256d abs4(__m256d x) {
    return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff)));
}
[[gnu::target("avx2")]] inline __m256d within4(__m256d x, double lo, double hi) {
    return _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(lo), _CMP_GE_OQ), _mm256_cmp_pd(x, _mm256_set1_pd(hi), _CMP_LE_OQ));
}

// envelope_on four joints at a time (at least four): each joint's verdict on whether it beats j
// stands on its own, so the first joint that beats it may as well be any one that does.
[[gnu::target("avx2")]] bool envelope_on4(const PathPieces& p, Eigen::Index k, double t, Eigen::Index j, double vj) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const double *limit2 = p.speed2_limit.data(), *limited = p.velocity_limited_lanes.data();
    const double vj2 = vj * vj, own = limit2[j] / vj2;
    if (!(own < kInf)) return false;
    const bool j_plain = plain(limit2[j]) && plain(vj2);
    const Eigen::Index dof = p.dq.rows();
    const __m256d t4 = _mm256_set1_pd(t), vj2_4 = _mm256_set1_pd(vj2), limit_j = _mm256_set1_pd(limit2[j]);
    const __m256d own4 = _mm256_set1_pd(own), j4 = _mm256_set1_pd(static_cast<double>(j));
    const __m256d lane_index = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    for (Eigen::Index start = 0; start < dof; start += 4) {
        const Eigen::Index q = std::min(start, dof - 4);
        const __m256d v = _mm256_add_pd(_mm256_loadu_pd(d + q),
                                        _mm256_mul_pd(t4, _mm256_add_pd(_mm256_loadu_pd(c + q),
                                                                        _mm256_mul_pd(t4, _mm256_loadu_pd(e + q)))));
        const __m256d vi2 = _mm256_mul_pd(v, v), limit_i = _mm256_loadu_pd(limit2 + q);
        const __m256d index = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(q)), lane_index);
        const __m256d others = _mm256_and_pd(
            _mm256_and_pd(_mm256_loadu_pd(limited + q), _mm256_cmp_pd(index, j4, _CMP_NEQ_UQ)),
            _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_NEQ_UQ));
        __m256d beats = _mm256_setzero_pd(), settled = _mm256_setzero_pd();
        if (j_plain) {
            const __m256d cross = _mm256_and_pd(within4(limit_i, 1e-100, 1e100), within4(vi2, 1e-100, 1e100));
            const __m256d mine = _mm256_mul_pd(limit_i, vj2_4), its = _mm256_mul_pd(limit_j, vi2);
            beats = _mm256_and_pd(cross, _mm256_cmp_pd(mine, _mm256_mul_pd(its, _mm256_set1_pd(1.0 - kMargin)), _CMP_LT_OQ));
            settled = _mm256_or_pd(
                beats, _mm256_and_pd(cross, _mm256_cmp_pd(mine, _mm256_mul_pd(its, _mm256_set1_pd(1.0 + kMargin)), _CMP_GT_OQ)));
        }
        if (_mm256_movemask_pd(_mm256_and_pd(others, beats))) return false;
        const __m256d open = _mm256_andnot_pd(settled, others);
        if (!_mm256_movemask_pd(open)) continue;
        // Ties go to the first joint.
        const __m256d x = _mm256_div_pd(limit_i, vi2);
        const __m256d first = _mm256_cmp_pd(index, j4, _CMP_LT_OQ);
        const __m256d below = _mm256_or_pd(_mm256_and_pd(first, _mm256_cmp_pd(x, own4, _CMP_LE_OQ)),
                                           _mm256_andnot_pd(first, _mm256_cmp_pd(x, own4, _CMP_LT_OQ)));
        if (_mm256_movemask_pd(_mm256_and_pd(open, below))) return false;
    }
    return true;
}
#endif

// envelope_on, four joints at a time where `quads`.
bool envelope_holds(bool quads, const PathPieces& p, Eigen::Index k, double t, Eigen::Index j, double vj) {
#if defined(__x86_64__)
    if (quads) return envelope_on4(p, k, t, j, vj);
#endif
    return envelope_on(p, k, t, j, vj);
}

// Whether a_j / |q''_j| lies below the envelope at a turn of joint j (t on piece k): the envelope
// only falls as it takes in joints, and so does its product with |q''_j|.
bool held_by_acceleration(const PathPieces& p, Eigen::Index k, double t, Eigen::Index j, double a) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const double curvature = std::abs(c[j] + 2.0 * e[j] * t);
    double allowed = kInf;
    for (Eigen::Index i : p.velocity_limited) {
        const double v = d[i] + t * (c[i] + t * e[i]);
        if (v != 0.0 && p.speed2_limit[i] / (v * v) < allowed) {
            allowed = p.speed2_limit[i] / (v * v);
            if (!(a < allowed * curvature)) return false;
        }
    }
    return a < allowed * curvature;
}

// The least |q'_i| / v_i anywhere on piece k of the joints that keep well clear of rest there,
// slightly understated (by far more than the rounding of q'_i), the two largest of them: a joint
// whose |q'_j| / v_j falls short of another's cannot hold the envelope. `moves`: per joint the most
// c t + e t^2 reaches on the piece.
struct Pace {
    double least = 0.0;
    Eigen::Index joint = -1;
};
// `paces`: per joint its least |q'_i| / v_i as understated (zero for a joint that may near rest).
std::pair<Pace, Pace> fastest_paces(const double* paces, Eigen::Index dof) {
    std::pair<Pace, Pace> top;
    for (Eigen::Index i = 0; i < dof; ++i) {
        const Pace pace{paces[i], i};
        if (pace.least > top.second.least) top.second = pace;
        if (top.second.least > top.first.least) std::swap(top.first, top.second);
    }
    return top;
}

// Per joint on piece k (of length H), what the pace and sign tests read: `moves` (c t + e t^2 at
// most) and `paces` (fastest_paces).
void moves_and_paces(const PathPieces& p, Eigen::Index k, double H, double* moves, double* paces) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    for (Eigen::Index i = 0; i < p.dq.rows(); ++i) {
        moves[i] = std::abs(c[i]) * H + std::abs(e[i]) * H * H;
        const double speed = std::abs(d[i]), clear = speed - moves[i];
        paces[i] = (speed > 1.001 * moves[i]) & moderate(speed) ? 0.999 * clear * p.pace_scale[i] : 0.0;
    }
}

// Whether a near-stop's ladder certainly has no points even at the joint's limit, a m w >= V^2 with
// w = sqrt(m / e) (near_stop_ladder), told by squares without the root.
bool ladder_needs_none(const PathPieces& p, Eigen::Index j, double m, double e) {
    const double least = std::abs(m), curvature = std::abs(e);
    return moderate(least) & moderate(curvature) &
           (p.ladder_acceleration2[j] * least * least * least > (1.0 + 1e-6) * (p.ladder_limit4[j] * curvature));
}

// Records the near-stop of joint j at t on piece k (q'_j = m there, of the sign of e; a finite
// positive acceleration limit a) unless its ladder has no points even at the joint's limit.
void near_stop(const PathPieces& p, double a, Eigen::Index k, double t, Eigen::Index j, double m,
               std::vector<NearStop>& stops) {
    const double least = std::abs(m), width = std::sqrt(m / p.e(j, k));
    if (a * least * width >= p.speed2_limit[j]) return;
    stops.push_back({p.path.knots()[k] + t, width, least, j});
}

// What piece_stop_points gathers: the points, the near-stops whose ladder may have points (in
// piece order), and per joint the pieces on which it may turn (rests_of); and its room for dof
// values of each kind.
struct Gathered {
    std::vector<double> points;
    std::vector<NearStop> stops;
    std::vector<std::vector<Eigen::Index>> turning;
    std::vector<double> moves, paces, other;
    std::vector<unsigned char> sifted;
};

// Per joint on piece k, the candidates that pass their cheap test (kOwnExtreme: its |q'| is not
// outpaced by another's, kStop: its near-stop's ladder may have points, kTurns: its q' may
// vanish), for every joint without branching (which would mostly guess wrong). `extreme`: the t
// where q''_j = 0, meaningless unless e != 0; `other`: the fastest pace of the other joints.
constexpr unsigned char kOwnExtreme = 1, kStop = 2, kTurns = 4;
void sift(const PathPieces& p, const Eigen::VectorXd& acceleration, Eigen::Index k, Gathered& out) {
    const double H = p.path.knots()[k + 1] - p.path.knots()[k];
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const double *extreme = p.extreme.col(k).data(), *other = out.other.data(), *a = acceleration.data();
    const double *limit2 = p.speed2_limit.data(), *paced = p.paced_limit.data(), *ladder_a = p.ladder_acceleration.data();
    for (Eigen::Index j = 0; j < p.dq.rows(); ++j) {
        const double t = extreme[j], v = d[j] + t * (c[j] + t * e[j]), speed = std::abs(v);
        const bool inside = (e[j] != 0.0) & (t >= 0.0) & (t < H);
        // A joint without a limit of its own (or one whose square overflows) is never the
        // envelope's.
        const bool own = (t > 0.0) & (v != 0.0) & (limit2[j] < kInf) & !(other[j] * paced[j] > (1.0 + 1e-6) * speed);
        const bool stop = (v * e[j] > 0.0) & (ladder_a[j] > 0.0) & !ladder_needs_none(p, j, v, e[j]);
        const bool turns = (a[j] < kInf) & !keeps_sign(d[j], c[j], e[j], H);
        out.sifted[static_cast<std::size_t>(j)] = static_cast<unsigned char>((inside & own ? kOwnExtreme : 0) |
                                                                             (inside & stop ? kStop : 0) |
                                                                             (turns ? kTurns : 0));
    }
}

#if defined(__x86_64__)
// moves_and_paces and sift four joints at a time, each lane computing what the plain loops do, in
// the same order of operations (so with the same rounding, and without fused multiply-adds); at
// least four joints, the last group overlapping the one before where they do not fill it (a joint
// taken twice gets the same values twice).

[[gnu::target("avx2")]] void moves_and_paces4(const PathPieces& p, Eigen::Index k, double H, double* moves,
                                              double* paces) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const Eigen::Index dof = p.dq.rows();
    const __m256d H4 = _mm256_set1_pd(H);
    for (Eigen::Index start = 0; start < dof; start += 4) {
        const Eigen::Index q = std::min(start, dof - 4);
        const __m256d m = _mm256_add_pd(_mm256_mul_pd(abs4(_mm256_loadu_pd(c + q)), H4),
                                        _mm256_mul_pd(_mm256_mul_pd(abs4(_mm256_loadu_pd(e + q)), H4), H4));
        _mm256_storeu_pd(moves + q, m);
        const __m256d speed = abs4(_mm256_loadu_pd(d + q)), clear = _mm256_sub_pd(speed, m);
        const __m256d clear_of_rest = _mm256_and_pd(_mm256_cmp_pd(speed, _mm256_mul_pd(_mm256_set1_pd(1.001), m), _CMP_GT_OQ),
                                                    within4(speed, 1e-20, 1e20));
        const __m256d pace = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.999), clear), _mm256_loadu_pd(p.pace_scale.data() + q));
        _mm256_storeu_pd(paces + q, _mm256_and_pd(clear_of_rest, pace));
    }
}

// Whether any joint's candidates passed.
[[gnu::target("avx2")]] bool sift4(const PathPieces& p, const double* a, Eigen::Index k, double H, Gathered& out) {
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
    const double *extreme = p.extreme.col(k).data(), *other = out.other.data(), *moves = out.moves.data();
    const double *paced = p.paced_limit.data(), *limit2 = p.speed2_limit.data(), *ladder_a = p.ladder_acceleration.data();
    const double *ladder_a2 = p.ladder_acceleration2.data(), *ladder_l4 = p.ladder_limit4.data();
    // Written through a local pointer: stores of bytes may alias anything, and the others would be
    // read again after each.
    unsigned char* sifted = out.sifted.data();
    const Eigen::Index dof = p.dq.rows();
    const __m256d zero = _mm256_setzero_pd(), inf = _mm256_set1_pd(kInf), H4 = _mm256_set1_pd(H);
    const __m256d tie = _mm256_set1_pd(1.0 + 1e-6);
    int any = 0;
    for (Eigen::Index start = 0; start < dof; start += 4) {
        const Eigen::Index q = std::min(start, dof - 4);
        const __m256d t = _mm256_loadu_pd(extreme + q), dj = _mm256_loadu_pd(d + q), cj = _mm256_loadu_pd(c + q);
        const __m256d ej = _mm256_loadu_pd(e + q);
        const __m256d v = _mm256_add_pd(dj, _mm256_mul_pd(t, _mm256_add_pd(cj, _mm256_mul_pd(t, ej))));
        const __m256d speed = abs4(v), curvature = abs4(ej);
        const __m256d inside = _mm256_and_pd(
            _mm256_cmp_pd(ej, zero, _CMP_NEQ_UQ),
            _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GE_OQ), _mm256_cmp_pd(t, H4, _CMP_LT_OQ)));
        const __m256d outpaced = _mm256_cmp_pd(
            _mm256_mul_pd(_mm256_loadu_pd(other + q), _mm256_loadu_pd(paced + q)),
            _mm256_mul_pd(tie, speed), _CMP_GT_OQ);
        const __m256d own = _mm256_andnot_pd(
            outpaced, _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GT_OQ), _mm256_cmp_pd(v, zero, _CMP_NEQ_UQ)),
                                    _mm256_cmp_pd(_mm256_loadu_pd(limit2 + q), inf, _CMP_LT_OQ)));
        const __m256d cubed = _mm256_mul_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(ladder_a2 + q), speed), speed), speed);
        const __m256d needs_none = _mm256_and_pd(
            _mm256_and_pd(within4(speed, 1e-20, 1e20), within4(curvature, 1e-20, 1e20)),
            _mm256_cmp_pd(cubed, _mm256_mul_pd(tie, _mm256_mul_pd(_mm256_loadu_pd(ladder_l4 + q), curvature)),
                          _CMP_GT_OQ));
        const __m256d stop = _mm256_andnot_pd(
            needs_none, _mm256_and_pd(_mm256_cmp_pd(_mm256_mul_pd(v, ej), zero, _CMP_GT_OQ),
                                      _mm256_cmp_pd(_mm256_loadu_pd(ladder_a + q), zero, _CMP_GT_OQ)));
        const __m256d m = _mm256_loadu_pd(moves + q);
        const __m256d keeps = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(1e-290), _CMP_GE_OQ), _mm256_cmp_pd(m, _mm256_set1_pd(1e290), _CMP_LE_OQ)),
            _mm256_cmp_pd(abs4(dj), _mm256_mul_pd(_mm256_set1_pd(1.001), m), _CMP_GT_OQ));
        const __m256d turns = _mm256_andnot_pd(keeps, _mm256_cmp_pd(_mm256_loadu_pd(a + q), inf, _CMP_LT_OQ));
        const int own_bits = _mm256_movemask_pd(_mm256_and_pd(inside, own));
        const int stop_bits = _mm256_movemask_pd(_mm256_and_pd(inside, stop)), turn_bits = _mm256_movemask_pd(turns);
        for (int lane = 0; lane < 4; ++lane) {
            sifted[q + lane] = static_cast<unsigned char>(
                ((own_bits >> lane) & 1) * kOwnExtreme | ((stop_bits >> lane) & 1) * kStop | ((turn_bits >> lane) & 1) * kTurns);
        }
        any |= own_bits | stop_bits | turn_bits;
    }
    return any != 0;
}
#endif

// The points of piece k where the timing turns on one joint (see stop_points), its near-stops and
// whether each joint may turn on it, into `out`. Nearly all candidates fail a cheap test (sift):
// that the joint's |q'| falls short of another's (the envelope is not its own), that its
// near-stop's ladder has no points, that its q' keeps clear of zero (no turn).
void piece_stop_points(const PathPieces& p, const Eigen::VectorXd& acceleration, Eigen::Index k, Gathered& out) {
    const Eigen::VectorXd& knots = p.path.knots();
    const Eigen::Index dof = p.dq.rows();
    const double H = knots[k + 1] - knots[k];
    // On the piece q'_j(t) = d + c t + e t^2, t = s - knots[k]; q''_j(t) = c + 2 e t.
    const double *d = p.dq.col(k).data(), *c = p.ddq.col(k).data(), *e = p.e.col(k).data();
#if defined(__x86_64__)
    const bool quads = cpuHasAvx2() && dof >= 4;
#else
    constexpr bool quads = false;
#endif
    if (quads) {
        moves_and_paces4(p, k, H, out.moves.data(), out.paces.data());
    } else {
        moves_and_paces(p, k, H, out.moves.data(), out.paces.data());
    }
    const std::pair<Pace, Pace> paces = fastest_paces(out.paces.data(), dof);
    std::fill(out.other.begin(), out.other.end(), paces.first.least);
    if (paces.first.joint >= 0) out.other[static_cast<std::size_t>(paces.first.joint)] = paces.second.least;
    if (quads) {
        if (!sift4(p, acceleration.data(), k, H, out)) return;
    } else {
        sift(p, acceleration, k, out);
    }
    const auto turn = [&](double t, Eigen::Index j) {
        if (t > 0.0 && t < H && held_by_acceleration(p, k, t, j, acceleration[j])) out.points.push_back(knots[k] + t);
    };
    for (Eigen::Index j = 0; j < dof; ++j) {
        const unsigned char sifted = out.sifted[static_cast<std::size_t>(j)];
        if (sifted == 0) continue;
        const double t = p.extreme(j, k), v = d[j] + t * (c[j] + t * e[j]);
        if ((sifted & kOwnExtreme) && envelope_holds(quads, p, k, t, j, v)) out.points.push_back(knots[k] + t);
        if (sifted & kStop) near_stop(p, acceleration[j], k, t, j, v, out.stops);
        if (!(sifted & kTurns)) continue;
        out.turning[static_cast<std::size_t>(j)].push_back(k);
        const double disc = c[j] * c[j] - 4.0 * e[j] * d[j];
        if (e[j] != 0.0 && disc > 0.0) {
            // The root of the larger magnitude first, the other from the product of the roots.
            const double big = (-c[j] - std::copysign(std::sqrt(disc), c[j])) / (2.0 * e[j]);
            turn(big, j);
            if (big != 0.0) turn(d[j] / (e[j] * big), j);
        } else if (e[j] == 0.0 && c[j] != 0.0) {
            turn(-d[j] / c[j], j);
        }
    }
}

}  // namespace

std::vector<double> stop_points(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                const Eigen::VectorXd& acceleration, double ladder_room) {
    const PathPieces pieces(path, velocity, acceleration);
    const auto dof = static_cast<std::size_t>(path.dof());
    Gathered gathered;
    gathered.turning.resize(dof), gathered.moves.resize(dof), gathered.paces.resize(dof), gathered.other.resize(dof), gathered.sifted.resize(dof);
    for (Eigen::Index k = 0; k + 1 < path.knot_count(); ++k) piece_stop_points(pieces, acceleration, k, gathered);
    const std::vector<double> graded =
        near_stop_points(pieces, acceleration, gathered.stops, gathered.turning, ladder_room);
    std::vector<double>& points = gathered.points;
    points.insert(points.end(), graded.begin(), graded.end());
    return points;
}

}  // namespace tarvelkin::toppra::detail
