#include "tarvelkin/toppra/stop_points.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace tarvelkin::toppra::detail {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// q'' at each knot as the piece that ends there has it (dof x knots; the first column as the
// first piece starts): `ddq` at the knots itself unless the path's q'' jumps.
Eigen::MatrixXd knot_curvatures_before(const SplineInterpolator& path, const Eigen::MatrixXd& ddq) {
    Eigen::MatrixXd before = ddq;
    if (!path.has_curvature_jumps()) return before;
    Eigen::VectorXd dq(path.dof());
    for (Eigen::Index k = 1; k < path.knot_count(); ++k) path.piece_end_derivatives(k - 1, dq.data(), before.col(k).data());
    return before;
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
std::vector<Rest> rests_of(const SplineInterpolator& path, const Eigen::MatrixXd& dq, const Eigen::MatrixXd& ddq,
                           const Eigen::MatrixXd& ddq_before, Eigen::Index j) {
    const Eigen::VectorXd& knots = path.knots();
    std::vector<Rest> rests{{knots[0], path.eval(knots[0])[j]}};
    for (Eigen::Index k = 0; k + 1 < knots.size(); ++k) {
        const double H = knots[k + 1] - knots[k], d = dq(j, k), c = ddq(j, k);
        const double e = 0.5 * (ddq_before(j, k + 1) - c) / H;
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
            if (t >= 0.0 && t < H) rests.push_back({knots[k] + t, path.eval(knots[k] + t)[j]});
        }
    }
    rests.push_back({knots[knots.size() - 1], path.eval(knots[knots.size() - 1])[j]});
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
// of them together take at most `room` points (coarsened alike to fit).
// `dq`, `ddq`: the path's derivatives at its knots (dof x knots), `ddq_before` q'' there as the
// piece before has it.
std::vector<double> near_stop_points(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                     const Eigen::VectorXd& acceleration, const Eigen::MatrixXd& dq,
                                     const Eigen::MatrixXd& ddq, const Eigen::MatrixXd& ddq_before, double room) {
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size(), dof = path.dof();
    std::vector<NearStop> stops;
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const double H = knots[k + 1] - knots[k];
        for (Eigen::Index j = 0; j < dof; ++j) {
            const double d = dq(j, k), c = ddq(j, k), e = 0.5 * (ddq_before(j, k + 1) - c) / H;
            if (e == 0.0 || !std::isfinite(acceleration[j]) || !(acceleration[j] > 0.0)) continue;
            const double t = -c / (2.0 * e), m = d + t * (c + t * e);
            if (t >= 0.0 && t < H && m * e > 0.0) stops.push_back({knots[k] + t, std::sqrt(m / e), std::abs(m), j});
        }
    }
    // The fastest joint i can pass s (q_i there): its limit, and what it reaches from rest at its
    // nearer rest point, rest to rest at its limits as no timing beats.
    std::vector<std::vector<Rest>> rests(static_cast<std::size_t>(dof));
    const auto passing_speed2 = [&](Eigen::Index i, double s, double qi) {
        std::vector<Rest>& r = rests[static_cast<std::size_t>(i)];
        if (r.empty()) r = rests_of(path, dq, ddq, ddq_before, i);
        auto after = std::upper_bound(r.begin(), r.end(), s, [](double v, const Rest& p) { return v < p.s; });
        if (after == r.end()) --after;
        const double from = (after == r.begin() ? after : after - 1)->q, to = after->q;
        const double nearer = std::min(std::abs(qi - from), std::abs(to - qi));
        return std::isfinite(acceleration[i]) ? std::min(velocity[i] * velocity[i], 2.0 * acceleration[i] * nearer)
                                              : velocity[i] * velocity[i];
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
        bool tightest = own > 0.0 && std::isfinite(own);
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

}  // namespace

std::vector<double> stop_points(const SplineInterpolator& path, const Eigen::VectorXd& velocity,
                                const Eigen::VectorXd& acceleration, double ladder_room) {
    const Eigen::VectorXd& knots = path.knots();
    const Eigen::Index n = knots.size(), dof = path.dof();
    Eigen::MatrixXd dq(dof, n), ddq(dof, n);
    path.eval_derivatives(knots.data(), n, dq.data(), ddq.data());
    const Eigen::MatrixXd ddq_before = knot_curvatures_before(path, ddq);
    std::vector<double> points;
    for (Eigen::Index k = 0; k + 1 < n; ++k) {
        const double H = knots[k + 1] - knots[k];
        // On the piece q'_j(t) = d + c t + e t^2, t = s - knots[k]; q''_j(t) = c + 2 e t.
        const auto d = dq.col(k), c = ddq.col(k);
        const Eigen::VectorXd e = 0.5 * (ddq_before.col(k + 1) - c) / H;
        // x the velocity limits allow at t, over every joint.
        const auto envelope = [&](double t, Eigen::Index& tightest) {
            double least = kInf;
            tightest = -1;
            for (Eigen::Index j = 0; j < dof; ++j) {
                const double v = d[j] + t * (c[j] + t * e[j]);
                if (std::isfinite(velocity[j]) && v != 0.0 && velocity[j] * velocity[j] / (v * v) < least) {
                    least = velocity[j] * velocity[j] / (v * v), tightest = j;
                }
            }
            return least;
        };
        const auto take = [&](double t, Eigen::Index j, bool turn) {
            if (!(t > 0.0 && t < H)) return;
            Eigen::Index tightest;
            const double allowed = envelope(t, tightest);
            const double curvature = std::abs(c[j] + 2.0 * e[j] * t);
            if (turn ? acceleration[j] < allowed * curvature : tightest == j) points.push_back(knots[k] + t);
        };
        for (Eigen::Index j = 0; j < dof; ++j) {
            if (e[j] != 0.0) take(-c[j] / (2.0 * e[j]), j, false);
            if (!std::isfinite(acceleration[j])) continue;
            const double disc = c[j] * c[j] - 4.0 * e[j] * d[j];
            if (e[j] != 0.0 && disc > 0.0) {
                // The root of the larger magnitude first, the other from the product of the roots.
                const double big = (-c[j] - std::copysign(std::sqrt(disc), c[j])) / (2.0 * e[j]);
                take(big, j, true);
                if (big != 0.0) take(d[j] / (e[j] * big), j, true);
            } else if (e[j] == 0.0 && c[j] != 0.0) {
                take(-d[j] / c[j], j, true);
            }
        }
    }
    const std::vector<double> graded = near_stop_points(path, velocity, acceleration, dq, ddq, ddq_before, ladder_room);
    points.insert(points.end(), graded.begin(), graded.end());
    return points;
}

}  // namespace tarvelkin::toppra::detail
