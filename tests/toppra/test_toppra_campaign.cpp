// Opt-in randomised campaign (TARVELKIN_TOPPRA_CAMPAIGN=1): many seeded paths of every kind,
// each judged by dense sampling and against an independent phase-plane integration (one joint:
// the exact time, rest to rest between the joint's turnarounds). CAMPAIGN_SEEDS (default 3) seeds
// per family, size and joint count; CAMPAIGN_FAMILY runs one family alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/algorithm.hpp"

namespace tarvelkin::toppra {
namespace {

// Forward-backward integration of the phase plane on a fine uniform grid: one constant path
// acceleration per step, the joint limits imposed at both ends of each step (each a plain
// interval on u once the step's start is fixed), no LP and no refinement.
int g_infeasible = 0;
double phase_plane_time(const SplineInterpolator& path, const Eigen::VectorXd& vmax, const Eigen::VectorXd& amax,
                        int g) {
    const int dof = path.dof();
    const double s0 = path.path_start(), s1 = path.path_end();
    const double h = (s1 - s0) / (g - 1);
    std::vector<double> qd(static_cast<size_t>(dof) * g), qdd(static_cast<size_t>(dof) * g), xv(g);
    Eigen::VectorXd q(dof), a(dof), b(dof);
    for (int i = 0; i < g; ++i) {
        path.eval_all(i == g - 1 ? s1 : s0 + i * h, q, a, b);
        double xm = INFINITY;
        for (int j = 0; j < dof; ++j) {
            qd[i * dof + j] = a[j], qdd[i * dof + j] = b[j];
            if (std::isfinite(vmax[j]) && a[j] != 0) xm = std::min(xm, vmax[j] * vmax[j] / (a[j] * a[j]));
        }
        xv[i] = xm;
    }
    // |c u + d| <= lim narrows [lo, hi]; c == 0 leaves a check on d alone
    auto narrow = [](double c, double d, double lim, double& lo, double& hi) {
        if (c == 0) {
            if (std::abs(d) > lim * (1 + 1e-12)) lo = INFINITY;
            return;
        }
        const double r = 1.0 / c, ctr = -d * r, w = lim * std::abs(r);
        lo = std::max(lo, ctr - w), hi = std::min(hi, ctr + w);
    };
    // the rows of step i with its start x fixed: an interval on u
    auto urange = [&](int i, double x, double k_next, double& lo, double& hi) {
        lo = -x / (2 * h), hi = (k_next - x) / (2 * h);
        for (int j = 0; j < dof; ++j) {
            if (!std::isfinite(amax[j])) continue;
            const double a0 = qd[i * dof + j], b0 = qdd[i * dof + j], a1 = qd[(i + 1) * dof + j], b1 = qdd[(i + 1) * dof + j];
            narrow(a0, b0 * x, amax[j], lo, hi);
            narrow(a1 + 2 * h * b1, b1 * x, amax[j], lo, hi);
        }
    };
    // controllable sets by bisection on x_i (the feasible x_i form an interval from 0)
    std::vector<double> K(g);
    K[g - 1] = 0;
    for (int i = g - 2; i >= 0; --i) {
        double lo, hi, top = xv[i];
        if (!std::isfinite(top)) {
            top = 1;
            for (;;) {
                urange(i, top, K[i + 1], lo, hi);
                if (lo > hi || top > 1e30) break;
                top *= 4;
            }
        }
        urange(i, top, K[i + 1], lo, hi);
        if (lo <= hi) {
            K[i] = top;
            continue;
        }
        double a0 = 0, a1 = top;
        for (int it = 0; it < 60; ++it) {
            const double m = 0.5 * (a0 + a1);
            urange(i, m, K[i + 1], lo, hi);
            (lo <= hi ? a0 : a1) = m;
        }
        K[i] = a0;
    }
    double x = 0, T = 0;
    for (int i = 0; i + 1 < g; ++i) {
        double lo, hi;
        urange(i, x, K[i + 1], lo, hi);
        if (lo > hi) ++g_infeasible, hi = std::max(lo, -x / (2 * h));
        const double next = std::max(0.0, std::min(K[i + 1], x + 2 * h * hi));
        T += 2 * h / (std::sqrt(x) + std::sqrt(next));
        x = next;
    }
    return T;
}

struct Case {
    std::string family;
    int dof;
    int n;
    unsigned seed;
    Eigen::VectorXd knots;
    Eigen::MatrixXd w;
    Eigen::VectorXd vmax, amax;
};

Case make_case(const std::string& family, int dof, int n, unsigned seed) {
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(dof) * 31u + static_cast<unsigned>(n));
    std::uniform_real_distribution<double> U(-1, 1), P(0.5, 3.0);
    Case c{family, dof, n, seed, Eigen::VectorXd::LinSpaced(n, 0, 1), Eigen::MatrixXd(n, dof), Eigen::VectorXd(dof),
           Eigen::VectorXd(dof)};
    for (int j = 0; j < dof; ++j) c.vmax[j] = P(rng), c.amax[j] = 3 * P(rng);
    if (seed % 3 == 1) {  // non-uniform knots
        double s = 0;
        for (int i = 0; i < n; ++i) c.knots[i] = s, s += 0.2 + std::abs(U(rng));
    }
    auto smooth = [&] {
        for (int j = 0; j < dof; ++j) {
            double am[3], f[3], ph[3];
            for (int m = 0; m < 3; ++m) am[m] = 0.6 * U(rng), f[m] = 0.3 + std::abs(U(rng)) * (1 + n / 50.0), ph[m] = 3 * U(rng);
            for (int i = 0; i < n; ++i) {
                const double s = n == 1 ? 0 : double(i) / (n - 1);
                c.w(i, j) = 0;
                for (int m = 0; m < 3; ++m) c.w(i, j) += am[m] * std::sin(6.283 * f[m] * s + ph[m]);
            }
        }
    };
    auto walk = [&](double step) {
        for (int j = 0; j < dof; ++j) {
            double v = U(rng);
            for (int i = 0; i < n; ++i) c.w(i, j) = v, v += step * U(rng);
        }
    };
    if (family == "smooth") smooth();
    else if (family == "walk") walk(0.3);
    else if (family == "repeated") {
        walk(0.3);
        for (int i = 1; i < n; ++i)
            if (U(rng) > 0.3) c.w.row(i) = c.w.row(i - 1);
    } else if (family == "collinear") {
        Eigen::RowVectorXd d(dof), p(dof);
        for (int j = 0; j < dof; ++j) d[j] = U(rng), p[j] = U(rng);
        for (int i = 0; i < n; ++i) {
            const double t = n == 1 ? 0 : double(i) / (n - 1);
            c.w.row(i) = p + t * d;
            for (int j = 0; j < dof; ++j) c.w(i, j) += 1e-7 * U(rng);
        }
    } else if (family == "tiny_limits") {
        smooth();
        c.vmax *= 1e-3, c.amax *= 1e-3;
    } else if (family == "huge_limits") {
        walk(0.3);
        c.vmax *= 1e4, c.amax *= 1e4;
    } else if (family == "one_tight") {
        smooth();
        const int j = static_cast<int>(rng() % dof);
        c.vmax[j] *= 1e-2, c.amax[j] *= 1e-3;
    } else if (family == "very_short") {
        walk(0.3);
        c.w *= 1e-6;
    } else if (family == "near_stop") {
        // out and (almost) back along one direction: the motion nearly stops at the turn
        Eigen::RowVectorXd d(dof);
        for (int j = 0; j < dof; ++j) d[j] = U(rng);
        for (int i = 0; i < n; ++i) {
            const double t = n == 1 ? 0 : double(i) / (n - 1);
            const double turn = 1 - std::abs(2 * t - 1);
            c.w.row(i) = turn * d;
            for (int j = 0; j < dof; ++j) c.w(i, j) += (seed % 2 ? 0.02 : 0.0) * t * (j % 2 ? 1 : -1);
        }
        if (n == 2) c.w.row(1) = d;
    } else if (family == "vel_only") {
        smooth();
        c.amax *= 1e3;
    } else if (family == "unlimited_joint") {
        walk(0.3);
        c.vmax[0] = INFINITY, c.amax[dof - 1] = INFINITY;
    }
    return c;
}

struct Verdict {
    double vpeak = 0, apeak = 0, rel = NAN, path_err = 0, end_err = 0, duration = NAN;
    bool ok_rest = true, ok_repeat = true, ok_thread = true, ok_monotone = true;
    Eigen::Index grid = 0;
};

std::optional<ParametrizeConstAccel> time_case(const Case& c) {
    const TOPPRA alg({JointVelocityConstraint(c.vmax), JointAccelerationConstraint(c.amax)},
                     SplineInterpolator(c.knots, c.w));
    return alg.compute_trajectory();
}

Verdict judge(const Case& c, bool with_reference) {
    Verdict v;
    const auto run = [&] { return time_case(c); };
    const auto traj = run();
    if (!traj) {
        ADD_FAILURE() << c.family << " dof " << c.dof << " n " << c.n << " seed " << c.seed << ": no trajectory";
        return v;
    }
    v.grid = traj->gridpoints().size();
    v.duration = traj->duration();
    const auto again = run();
    v.ok_repeat = again && again->gridpoints() == traj->gridpoints() && again->path_velocities() == traj->path_velocities();
    std::optional<ParametrizeConstAccel> other;
    std::thread th([&] { other = run(); });
    th.join();
    v.ok_thread = other && other->gridpoints() == traj->gridpoints() && other->path_velocities() == traj->path_velocities();
    const Eigen::VectorXd& tg = traj->gridpoint_times();
    std::vector<double> ts;
    for (Eigen::Index i = 0; i + 1 < tg.size(); ++i)
        for (int k = 0; k < 8; ++k) ts.push_back(tg[i] + (tg[i + 1] - tg[i]) * k / 8.0);
    for (int k = 0; k <= 4000; ++k) ts.push_back(traj->duration() * k / 4000.0);
    ts.push_back(traj->duration());
    std::sort(ts.begin(), ts.end());
    const Eigen::Map<Eigen::VectorXd> T(ts.data(), static_cast<Eigen::Index>(ts.size()));
    Eigen::MatrixXd q, qd, qdd;
    traj->eval(T, q, qd, qdd);
    EXPECT_TRUE(q.allFinite() && qd.allFinite() && qdd.allFinite());
    for (int j = 0; j < c.dof; ++j) {
        if (std::isfinite(c.vmax[j])) v.vpeak = std::max(v.vpeak, qd.col(j).cwiseAbs().maxCoeff() / c.vmax[j]);
        if (std::isfinite(c.amax[j])) v.apeak = std::max(v.apeak, qdd.col(j).cwiseAbs().maxCoeff() / c.amax[j]);
    }
    const Eigen::Index last = T.size() - 1;
    v.end_err = std::max((q.row(0) - c.w.row(0)).cwiseAbs().maxCoeff(), (q.row(last) - c.w.row(c.n - 1)).cwiseAbs().maxCoeff());
    v.ok_rest = qd.row(0).cwiseAbs().maxCoeff() == 0 && qd.row(last).cwiseAbs().maxCoeff() == 0;
    // the geometric path: an independently built spline through the same waypoints
    const SplineInterpolator ref(c.knots, c.w);
    double prev_s = -INFINITY;
    const double scale = std::max(1e-300, c.w.cwiseAbs().maxCoeff());
    for (Eigen::Index k = 0; k < T.size(); k += std::max<Eigen::Index>(1, T.size() / 3000)) {
        const auto st = traj->path_state(T[k]);
        if (st.s < prev_s) v.ok_monotone = false;
        prev_s = st.s;
        v.path_err = std::max(v.path_err, (ref.eval(st.s, 0).transpose() - q.row(k)).cwiseAbs().maxCoeff() / scale);
        const Eigen::VectorXd vel = ref.eval(st.s, 1) * st.sd;
        v.path_err = std::max(v.path_err, (vel.transpose() - qd.row(k)).cwiseAbs().maxCoeff() /
                                              std::max(1e-300, c.vmax.cwiseMin(1e300).maxCoeff()));
    }
    double exact = NAN;
    if (c.dof == 1) {  // exact: rest to rest between the joint's turnarounds, bang-bang (or with a cruise)
        const double vm = c.vmax[0], am = c.amax[0];
        auto seg = [&](double d) {
            d = std::abs(d);
            if (!std::isfinite(am)) return d / vm;
            return std::isfinite(vm) && d > vm * vm / am ? d / vm + vm / am : 2 * std::sqrt(d / am);
        };
        const int m = 4000 * c.n;
        const double s0 = ref.path_start(), s1 = ref.path_end();
        double last_q = ref.eval(s0, 0)[0], prev_d = ref.eval(s0, 1)[0], total = 0, prev_s = s0;
        for (int k = 1; k <= m; ++k) {
            const double s = s0 + (s1 - s0) * k / m;
            const double d = ref.eval(s, 1)[0];
            if ((d > 0) != (prev_d > 0) && d != 0 && prev_d != 0) {
                double lo = prev_s, hi = s;
                for (int it = 0; it < 60; ++it) {
                    const double mid = 0.5 * (lo + hi);
                    ((ref.eval(mid, 1)[0] > 0) == (prev_d > 0) ? lo : hi) = mid;
                }
                const double qt = ref.eval(0.5 * (lo + hi), 0)[0];
                total += seg(qt - last_q), last_q = qt;
            }
            if (d != 0) prev_d = d;
            prev_s = s;
        }
        total += seg(c.w(c.n - 1, 0) - last_q);
        exact = total;
        std::printf("  one joint exact %.9f ours %.9f rel %.5f%%\n", total, traj->duration(), 100 * (traj->duration() / total - 1));
    }
    if (with_reference) {
        const int g = static_cast<int>(std::min<long>(100000, std::max<long>(20000, 100L * c.n)));
        const double r1 = phase_plane_time(ref, c.vmax, c.amax, g);
        const double r2 = phase_plane_time(ref, c.vmax, c.amax, 2 * g - 1);
        const double r = 2 * r2 - r1;  // first-order extrapolation
        v.rel = traj->duration() / (c.dof == 1 ? exact : r) - 1;
        if (!(std::abs(v.rel) < 3e-3)) std::printf("  ref g %d: %.9f, 2g: %.9f, extrap %.9f, ours %.9f\n", g, r1, r2, r, traj->duration());
    }
    return v;
}

TEST(ToppraCampaign, SeededPathsOfEveryKind) {
    const char* on = std::getenv("TARVELKIN_TOPPRA_CAMPAIGN");
    if (!on || std::string(on) != "1") GTEST_SKIP() << "set TARVELKIN_TOPPRA_CAMPAIGN=1";
    const std::vector<std::string> families = {"collinear", "smooth", "walk", "repeated", "tiny_limits", "huge_limits",
                                               "one_tight", "very_short", "near_stop", "vel_only", "unlimited_joint"};
    const int seeds = std::getenv("CAMPAIGN_SEEDS") ? std::atoi(std::getenv("CAMPAIGN_SEEDS")) : 3;
    const char* only = std::getenv("CAMPAIGN_FAMILY");  // one family alone
    for (const auto& f : families) {
        if (only && f != only) continue;
        int cases = 0, bad = 0;
        double worst_v = 0, worst_a = 0, rel_min = INFINITY, rel_max = -INFINITY, worst_path = 0, worst_end = 0;
        for (int dof : {1, 7, 14})
            for (int n : {2, 3, 5, 10, 50, 200, 1000})
                for (unsigned seed = 1; seed <= static_cast<unsigned>(seeds); ++seed) {
                    const Case c = make_case(f, dof, n, seed);
                    const Verdict v = judge(c, true);
                    ++cases;
                    const bool fail = !(v.vpeak <= 1 + 1e-4 && v.apeak <= 1 + 1e-4) || !v.ok_rest || !v.ok_repeat ||
                                      !v.ok_thread || !v.ok_monotone || v.path_err > 1e-9 || v.end_err > 1e-12 * std::max(1.0, c.w.cwiseAbs().maxCoeff()) ||
                                      !(std::abs(v.rel) < 3e-3);
                    // limits, rest, path and repeatability are hard faults; the duration is judged
                    // against the references printed above
                    EXPECT_TRUE(v.vpeak <= 1 + 1e-4 && v.apeak <= 1 + 1e-4 && v.ok_rest && v.ok_repeat && v.ok_thread &&
                                v.ok_monotone && v.path_err <= 1e-9)
                        << f << " dof " << dof << " n " << n << " seed " << seed;
                    EXPECT_LT(std::abs(v.rel), 3e-3) << f << " dof " << dof << " n " << n << " seed " << seed;
                    if (fail) {
                        ++bad;
                        std::printf("FLAG %s dof %d n %d seed %u: v %.7f a %.7f rel %.5f%% path %.2e end %.2e rest %d rep %d thr %d mono %d grid %ld\n",
                                    f.c_str(), dof, n, seed, v.vpeak, v.apeak, 100 * v.rel, v.path_err, v.end_err, v.ok_rest,
                                    v.ok_repeat, v.ok_thread, v.ok_monotone, static_cast<long>(v.grid));
                    }
                    worst_v = std::max(worst_v, v.vpeak), worst_a = std::max(worst_a, v.apeak);
                    rel_min = std::min(rel_min, v.rel), rel_max = std::max(rel_max, v.rel);
                    worst_path = std::max(worst_path, v.path_err), worst_end = std::max(worst_end, v.end_err);
                }
        std::printf("infeasible reference steps so far %d\n", g_infeasible);
        std::printf("FAMILY %-16s cases %3d flagged %2d  vpeak %.7f apeak %.7f  rel [%.4f%%, %.4f%%] path %.1e end %.1e\n",
                    f.c_str(), cases, bad, worst_v, worst_a, 100 * rel_min, 100 * rel_max, worst_path, worst_end);
        std::fflush(stdout);
    }
}

// A rough acceleration-limited walk of 14 joints whose q' keeps nearly vanishing: one path
// acceleration per interval overshoots there, and the time the check points cost must be won
// back by a finer grid. The phase-plane reference gives 0.111895 s on 20,000 and 0.111821 s on
// 40,000 gridpoints; a grid that never refines those intervals takes 0.1244 s (+11 %).
TEST(Toppra, RoughAccelerationLimitedWalkComesWithinAPercentOfTheReferenceTime) {
    const Case c = make_case("very_short", 14, 200, 3);
    const Verdict v = judge(c, false);
    EXPECT_GE(v.duration, 0.1117);
    EXPECT_LE(v.duration, 0.111821 * 1.01);
    EXPECT_LE(v.vpeak, 1 + 1e-4);
    EXPECT_LE(v.apeak, 1 + 1e-4);
}

// One joint out and almost back along a line at uneven knots: the spline nearly stops many
// times between the waypoints. The exact time is rest to rest at the limits between the
// joint's turnarounds; a grid that is not cut again where the checked timing still loses much
// to one path acceleration per interval takes 60 % longer.
TEST(Toppra, NearlyStoppingOneJointPathComesWithinAPercentOfItsExactTime) {
    const Case c = make_case("near_stop", 1, 50, 1);
    const Verdict v = judge(c, true);
    EXPECT_GE(v.rel, -1e-6);
    EXPECT_LE(v.rel, 0.01);
    EXPECT_LE(v.vpeak, 1 + 1e-4);
    EXPECT_LE(v.apeak, 1 + 1e-4);
}

// The near-stop path's fine grid leaves more in the thread's buffers than is kept after a call;
// an ordinary path timed next on that thread must come out as on a fresh one.
TEST(Toppra, AnOrdinaryPathTimedAfterAFineGridOnTheSameThreadIsUnchanged) {
    const Case ordinary = make_case("walk", 14, 50, 1);
    const Case fine = make_case("near_stop", 1, 50, 1);
    std::optional<ParametrizeConstAccel> fresh, after, fine_again;
    std::thread([&] { fresh = time_case(ordinary); }).join();
    std::thread([&] {
        ASSERT_TRUE(time_case(fine).has_value());
        after = time_case(ordinary);
        fine_again = time_case(fine);
    }).join();
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(fine_again.has_value());
    EXPECT_EQ(after->duration(), fresh->duration());
    EXPECT_EQ(after->gridpoints(), fresh->gridpoints());
    EXPECT_EQ(after->path_velocities(), fresh->path_velocities());
    const auto fine_alone = time_case(fine);
    EXPECT_EQ(fine_again->path_velocities(), fine_alone->path_velocities());
}

}  // namespace
}  // namespace tarvelkin::toppra
