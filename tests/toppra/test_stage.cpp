#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/stage.hpp"

namespace tarvelkin::toppra::detail {
namespace {

// A joint on one cubic piece of length h: q'(t) = d + c t + e t^2 / 2 for t in [0, h].
struct Cubic {
    double d, c, e;
    double dq(double t) const { return d + c * t + 0.5 * e * t * t; }
    double ddq(double t) const { return c + e * t; }
};

// Whether the stage's rows admit (u, x) exactly, without their tolerance.
bool admits(const Stage& stage, double u, double x) {
    for (int k = 0; k < stage.upper_count(); ++k) {
        const Row r = stage.upper(k);
        if (r.a * u + r.b * x > r.c) return false;
    }
    for (int k = 0; k < stage.lower_count(); ++k) {
        const Row r = stage.lower(k);
        if (r.a * u + r.b * x > r.c) return false;
    }
    return x <= stage.x_bound();
}

// How far inside the stage's rows (u, x) lies, each row's slack relative to its terms (negative:
// outside).
double margin(const Stage& stage, double u, double x) {
    const auto slack = [&](const Row& r) {
        return (r.c - r.a * u - r.b * x) / (std::abs(r.a * u) + std::abs(r.b * x) + std::abs(r.c));
    };
    double m = std::isinf(stage.x_bound()) ? INFINITY : (stage.x_bound() - x) / (stage.x_bound() + x);
    for (int k = 0; k < stage.upper_count(); ++k) m = std::min(m, slack(stage.upper(k)));
    for (int k = 0; k < stage.lower_count(); ++k) m = std::min(m, slack(stage.lower(k)));
    return m;
}

// Every (u, x0) the rows admit keeps each joint's velocity and acceleration within the limits at
// every point of the interval (x = x0 + 2 u t), not only at its ends; and the rows are exact at the
// ends (the limit reached there is reached by the row).
TEST(StageRows, AdmittedStagesKeepTheLimitsOverTheWholeInterval) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-2.0, 2.0), unit(0.0, 1.0);
    int checked = 0;
    Stage stage;
    for (int trial = 0; trial < 300; ++trial) {
        const int dof = 1 + trial % 3;
        const double h = 0.01 + unit(rng);
        std::vector<Cubic> joints;
        std::vector<double> dq0, ddq0, dq1, ddq1;
        for (int j = 0; j < dof; ++j) {
            const Cubic q{coef(rng), coef(rng), 4.0 * coef(rng)};
            joints.push_back(q);
            dq0.push_back(q.dq(0)), ddq0.push_back(q.ddq(0)), dq1.push_back(q.dq(h)), ddq1.push_back(q.ddq(h));
        }
        const Eigen::VectorXd v2 = Eigen::VectorXd::Constant(dof, 1.0 + unit(rng));
        const Eigen::VectorXd acc = Eigen::VectorXd::Constant(dof, 0.5 + 3.0 * unit(rng));
        stage.clear();
        stage.add_interval(h, dq0.data(), ddq0.data(), dq1.data(), ddq1.data(), v2, acc);
        for (int draw = 0; draw < 40; ++draw) {
            // Up to about where the limits bind, so that many draws are admitted and some are tight.
            const double x0 = 0.5 * unit(rng), u = 0.5 * coef(rng);
            if (x0 + 2.0 * h * u < 0.0) continue;
            if (!admits(stage, u, x0)) continue;
            ++checked;
            for (int k = 0; k <= 200; ++k) {
                const double t = h * k / 200.0, x = x0 + 2.0 * u * t;
                for (int j = 0; j < dof; ++j) {
                    EXPECT_LE(joints[j].dq(t) * joints[j].dq(t) * x, v2[j] * (1 + 1e-12)) << trial;
                    EXPECT_LE(std::abs(joints[j].dq(t) * u + joints[j].ddq(t) * x), acc[j] * (1 + 1e-12)) << trial;
                }
            }
        }
    }
    EXPECT_GT(checked, 3000);  // the draws reach the limits' neighbourhood, not only far inside it
    // At the interval's start the first velocity row is q'(0)^2 x0 itself, a bound on x0 alone; at
    // its end the last is q'(h)^2 x1 (x1 = x0 + 2 h u).
    const double d = 0.7, c = 0.3, h = 0.5;
    const double d1 = d + c * h;
    stage.clear();
    stage.add_interval(h, &d, &c, &d1, &c, Eigen::VectorXd::Constant(1, 4.0), Eigen::VectorXd::Constant(1, INFINITY));
    ASSERT_EQ(stage.upper_count(), 5);
    EXPECT_EQ(stage.lower_count(), 0);
    EXPECT_DOUBLE_EQ(stage.x_bound(), 4.0 / (d * d));
    // Kept divided by its a, 2 h q'(h)^2, within the rounding of that division.
    EXPECT_EQ(stage.upper(4).a, 1.0);
    EXPECT_DOUBLE_EQ(stage.upper(4).b, 1.0 / (2.0 * h));
    EXPECT_DOUBLE_EQ(stage.upper(4).c, 4.0 / (2.0 * h * d1 * d1));
    EXPECT_DOUBLE_EQ(stage.max_x(1e9).x, 4.0 / (d * d));
}

// The reversed stage is the stage in (-u, x1), x1 = x0 + 2 h u, which is the interval run
// backwards (q' negated, the ends swapped): a point lies inside the one set exactly where its image
// lies inside the other. A joint that stops at an end, where a row loses its u, is among the cases.
TEST(StageRows, TheReversedStageIsTheIntervalRunBackwards) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coef(-2.0, 2.0), unit(0.0, 1.0);
    Stage reversed, backward;
    int inside = 0, outside = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int dof = 1 + trial % 3;
        const double h = 0.01 + unit(rng);
        std::vector<double> dq0, ddq0, dq1, ddq1, back0, back1;
        for (int j = 0; j < dof; ++j) {
            const Cubic q{trial % 5 == 0 && j == 0 ? 0.0 : coef(rng), coef(rng), 4.0 * coef(rng)};
            dq0.push_back(q.dq(0)), ddq0.push_back(q.ddq(0)), dq1.push_back(q.dq(h)), ddq1.push_back(q.ddq(h));
            back0.push_back(-dq1.back()), back1.push_back(-dq0.back());
        }
        const Eigen::VectorXd v2 = Eigen::VectorXd::Constant(dof, 1.0 + unit(rng));
        const Eigen::VectorXd acc = Eigen::VectorXd::Constant(dof, 0.5 + 3.0 * unit(rng));
        reversed.clear();
        reversed.add_interval(h, dq0.data(), ddq0.data(), dq1.data(), ddq1.data(), v2, acc, true);
        backward.clear();
        backward.add_interval(h, back0.data(), ddq1.data(), back1.data(), ddq0.data(), v2, acc);
        for (int draw = 0; draw < 40; ++draw) {
            const double x0 = 0.5 * unit(rng), u = 0.5 * coef(rng), x1 = x0 + 2.0 * h * u;
            if (x1 < 0.0) continue;
            const double there = margin(reversed, -u, x1), back = margin(backward, -u, x1);
            // Only the signs compare (the two sets of rows differ in scale), away from rounding.
            if (std::abs(there) < 1e-9 || std::abs(back) < 1e-9) continue;
            EXPECT_EQ(there > 0.0, back > 0.0) << trial << " " << there << " " << back;
            ++(there > 0.0 ? inside : outside);
        }
    }
    EXPECT_GT(inside, 1000);
    EXPECT_GT(outside, 1000);
}

Stage stage_of(const std::vector<Row>& rows) {
    Stage stage;
    stage.clear();
    for (const Row& r : rows) stage.add_row(r);
    return stage;
}

// The range of u the rows leave at x, worked out from the rows as given.
std::pair<double, double> direct_u_range(const std::vector<Row>& rows, double x) {
    double lo = -INFINITY, hi = INFINITY;
    for (const Row& r : rows) {
        if (r.a > 0) hi = std::min(hi, (r.c - r.b * x) / r.a);
        else if (r.a < 0) lo = std::max(lo, (r.c - r.b * x) / r.a);
    }
    return {lo, hi};
}

// Bounds on u a row of the stage gives (divided by its a) that agree up to rounding: a few
// roundings of its terms, alpha and beta x, each.
double within_rounding(const Row& r, double x) { return 1e-14 * (std::abs(r.c) + std::abs(r.b * x)); }

// The bound on u the row of a side gives at x.
double bound_at(const Row& r, double x) { return (r.c - r.b * x) / r.a; }

// The largest x of a stage by bisection on x, each x judged by the range of u its rows leave (an
// independent check: the programme's x are an interval from 0).
double bisected_max_x(const std::vector<Row>& rows, double cap) {
    const auto feasible = [&](double x) {
        for (const Row& r : rows) {
            if (r.a == 0 && r.b * x > r.c) return false;
        }
        const auto [lo, hi] = direct_u_range(rows, x);
        return lo <= hi + 1e-12 * (std::abs(lo) + std::abs(hi));
    };
    if (feasible(cap)) return cap;
    double lo = 0, hi = cap;
    for (int k = 0; k < 200; ++k) (feasible(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
    return lo;
}

// A random programme that admits (0, 0), with the two rows of a controllable end x_{i+1} in [0, K].
std::vector<Row> random_programme(std::mt19937& rng, int count) {
    std::uniform_real_distribution<double> coef(-1.0, 1.0), unit(0.0, 1.0);
    std::vector<Row> rows;
    for (int k = 0; k < count; ++k) rows.push_back({coef(rng), coef(rng), unit(rng)});
    rows.push_back({1.0, 1.0, 1.0 + unit(rng)});    // x + u bounded: x_{i+1} <= K
    rows.push_back({-1.0, -1.0, 0.0});               // x_{i+1} >= 0
    return rows;
}

// The range of u at any x, and the rows that set its ends, are exactly those of the rows taken
// one at a time in order (ties to the first), each divided by its a as the stage keeps it, for
// every count of rows (a few are scanned one at a time, more several at a time) and with exact
// duplicates among them; and within the rounding of that division of the range the rows give.
TEST(StageProgramme, RangeOfUIsThatOfTheRowsInOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<Row> rows = random_programme(rng, trial % 20);
        if (trial % 3 == 0) rows.insert(rows.begin() + static_cast<long>(rows.size() / 2), rows.begin(), rows.end());
        const Stage stage = stage_of(rows);
        for (int draw = 0; draw < 20; ++draw) {
            const double x = 3.0 * unit(rng);
            // Rows indexed among those of their side.
            URange expected{-INFINITY, INFINITY, -1, -1};
            int upper_rows = 0, lower_rows = 0;
            for (const Row& r : rows) {
                const double u = r.c / r.a - r.b / r.a * x;
                if (r.a > 0 && u < expected.hi) expected.hi = u, expected.hi_row = upper_rows;
                if (r.a < 0 && u > expected.lo) expected.lo = u, expected.lo_row = lower_rows;
                upper_rows += r.a > 0, lower_rows += r.a < 0;
            }
            const URange got = stage.u_range(x);
            EXPECT_EQ(got.lo, expected.lo) << trial;
            EXPECT_EQ(got.hi, expected.hi) << trial;
            const auto [lo, hi] = direct_u_range(rows, x);
            EXPECT_NEAR(got.lo, lo, within_rounding(stage.lower(got.lo_row), x)) << trial;
            EXPECT_NEAR(got.hi, hi, within_rounding(stage.upper(got.hi_row), x)) << trial;
            EXPECT_EQ(got.lo_row, expected.lo_row) << trial;
            EXPECT_EQ(got.hi_row, expected.hi_row) << trial;
        }
    }
}

// The Bernstein rows of one interval written out one by one, in the order of the joints (velocity
// then acceleration), as the stage's header derives them, the divisions by 5 and 3 rounded as the
// stage rounds them (products with the reciprocals): a reversed row that loses its u, 2 h b = a,
// loses it here exactly where it does in the stage.
std::vector<Row> bernstein_rows(double h, const std::vector<double>& dq0, const std::vector<double>& ddq0,
                                const std::vector<double>& dq1, const std::vector<double>& ddq1, double v2,
                                double acc) {
    std::vector<Row> rows;
    for (std::size_t j = 0; j < dq0.size(); ++j) {
        const double d0 = dq0[j], d1 = dq1[j], c0 = ddq0[j], c1 = ddq1[j];
        const double m = 0.5 * ((d0 + 0.5 * h * c0) + (d1 - 0.5 * h * c1));
        constexpr double kFifth = 1.0 / 5.0, kThird = 1.0 / 3.0;
        const double p[5] = {d0 * d0, d0 * m, (d0 * d1 + 2.0 * m * m) * kThird, m * d1, d1 * d1};
        rows.push_back({0.0, p[0], v2});
        for (int k = 1; k < 5; ++k) {
            rows.push_back({2.0 * h * k * p[k - 1] * kFifth, ((5 - k) * p[k] + k * p[k - 1]) * kFifth, v2});
        }
        rows.push_back({2.0 * h * 5 * p[4] * kFifth, 5.0 * p[4] * kFifth, v2});
        const double au[3] = {d0, m + h * c0, d1 + 2.0 * h * c1};
        const double bx[3] = {c0, 0.5 * (c0 + c1), c1};
        for (int k = 0; k < 3; ++k) rows.push_back({au[k], bx[k], acc}), rows.push_back({-au[k], -bx[k], acc});
    }
    return rows;
}

// An interval's stage, built at once, answers as its rows added one at a time in order do, forwards
// and reversed, up to rounding (built at once, the rows are divided by a through its reciprocal and
// the divisions by 5 and 3 are products): the same rows on each side, the same range of u at any x
// set by rows that give the same bound there, the same largest x. Joints at rest at an end, or
// whose rows lose their u, put those rows among the others.
TEST(StageRows, AnIntervalAnswersAsItsRowsInOrder) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> coef(-2.0, 2.0), unit(0.0, 1.0);
    Stage built;
    for (int trial = 0; trial < 400; ++trial) {
        const int dof = 1 + trial % 7;
        const double h = 0.001 + 0.1 * unit(rng);
        std::vector<double> dq0, ddq0, dq1, ddq1;
        for (int j = 0; j < dof; ++j) {
            // At rest at the start or the end, without curvature at the start, at rest throughout
            // (no rows), with q' + 2 h q'' = 0 at the end (an acceleration row losing its u), or none.
            const int kind = static_cast<int>(rng() % 6);
            const double d0 = kind == 0 || kind == 3 ? 0.0 : coef(rng), c0 = kind == 1 || kind == 3 ? 0.0 : coef(rng);
            const double d1 = kind == 2 || kind == 3 ? 0.0 : coef(rng);
            const double c1 = kind == 3 ? 0.0 : kind == 4 ? -d1 / (2.0 * h) : coef(rng);
            dq0.push_back(d0), ddq0.push_back(c0), dq1.push_back(d1), ddq1.push_back(c1);
        }
        const double v2 = 1.0 + unit(rng), acc = 0.5 + 3.0 * unit(rng);
        const Eigen::VectorXd v2s = Eigen::VectorXd::Constant(dof, v2), accs = Eigen::VectorXd::Constant(dof, acc);
        for (const bool reversed : {false, true}) {
            std::vector<Row> rows = bernstein_rows(h, dq0, ddq0, dq1, ddq1, v2, acc);
            if (reversed) {
                for (Row& r : rows) r.a = 2.0 * h * r.b - r.a;
            }
            const Stage one_by_one = stage_of(rows);
            built.clear();
            built.add_interval(h, dq0.data(), ddq0.data(), dq1.data(), ddq1.data(), v2s, accs, reversed);
            ASSERT_EQ(built.upper_count(), one_by_one.upper_count()) << trial;
            ASSERT_EQ(built.lower_count(), one_by_one.lower_count()) << trial;
            EXPECT_DOUBLE_EQ(built.x_bound(), one_by_one.x_bound()) << trial;
            for (int k = 0; k < built.upper_count(); ++k) {
                const Row r = built.upper(k), q = one_by_one.upper(k);
                EXPECT_EQ(r.a, q.a) << trial;
                EXPECT_NEAR(bound_at(r, 1.0), bound_at(q, 1.0), within_rounding(q, 1.0)) << trial;
            }
            for (int k = 0; k < built.lower_count(); ++k) {
                const Row r = built.lower(k), q = one_by_one.lower(k);
                EXPECT_EQ(r.a, q.a) << trial;
                EXPECT_NEAR(bound_at(r, 1.0), bound_at(q, 1.0), within_rounding(q, 1.0)) << trial;
            }
            for (int draw = 0; draw < 10; ++draw) {
                const double x = 2.0 * unit(rng);
                const URange a = built.u_range(x), b = one_by_one.u_range(x);
                // Joints all at rest leave u unbounded.
                ASSERT_EQ(a.lo_row < 0, b.lo_row < 0) << trial;
                ASSERT_EQ(a.hi_row < 0, b.hi_row < 0) << trial;
                if (b.lo_row >= 0) {
                    const Row lo = one_by_one.lower(b.lo_row);
                    EXPECT_NEAR(a.lo, b.lo, within_rounding(lo, x)) << trial;
                    EXPECT_NEAR(bound_at(one_by_one.lower(a.lo_row), x), b.lo, within_rounding(lo, x)) << trial;
                }
                if (b.hi_row >= 0) {
                    const Row hi = one_by_one.upper(b.hi_row);
                    EXPECT_NEAR(a.hi, b.hi, within_rounding(hi, x)) << trial;
                    EXPECT_NEAR(bound_at(one_by_one.upper(a.hi_row), x), b.hi, within_rounding(hi, x)) << trial;
                }
            }
            // Where two rows meet at a small angle, the rounding of their bounds on u moves their
            // meeting by as much over the angle: agreement to 1e-9 as against the bisection.
            const StageMax a = built.max_x(1e3), b = one_by_one.max_x(1e3);
            EXPECT_NEAR(a.x, b.x, 1e-9 * (1.0 + b.x)) << trial;
        }
    }
}

// On random programmes that admit (0, 0), the largest x is the bisected one; rows duplicated up to
// rounding (twin joints) or nearly parallel leave it where the rows alone put it.
TEST(StageProgramme, LargestXMatchesBisectionAndIgnoresTwinRows) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::vector<Row> rows = random_programme(rng, 2 + trial % 12);
        const double cap = 10.0;
        const double expected = bisected_max_x(rows, cap);
        const StageMax m = stage_of(rows).max_x(cap);
        EXPECT_NEAR(m.x, expected, 1e-9 * (1 + expected)) << trial;
        std::vector<Row> twins = rows;
        for (const Row& r : rows) {
            twins.push_back({r.a * (1 + 1e-13), r.b * (1 - 1e-13), r.c});
            twins.push_back({r.a, r.b, r.c * (1 - 1e-14)});
        }
        std::shuffle(twins.begin(), twins.end(), rng);
        const StageMax t = stage_of(twins).max_x(cap);
        EXPECT_NEAR(t.x, expected, 1e-9 * (1 + expected)) << trial;
    }
}

}  // namespace
}  // namespace tarvelkin::toppra::detail
