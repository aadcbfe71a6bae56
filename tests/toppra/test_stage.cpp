#include <algorithm>
#include <cmath>
#include <random>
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

// Every (u, x0) the rows admit keeps each joint's velocity and acceleration within the limits at
// every point of the interval (x = x0 + 2 u t), not only at its ends; and the rows are exact at the
// ends (the limit reached there is reached by the row).
TEST(StageRows, AdmittedStagesKeepTheLimitsOverTheWholeInterval) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-2.0, 2.0), unit(0.0, 1.0);
    int checked = 0;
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
        std::vector<Row> rows;
        append_interval_rows(h, dq0.data(), ddq0.data(), dq1.data(), ddq1.data(), v2, acc, rows);
        for (int draw = 0; draw < 40; ++draw) {
            // Up to about where the limits bind, so that many draws are admitted and some are tight.
            const double x0 = 0.5 * unit(rng), u = 0.5 * coef(rng);
            if (x0 + 2.0 * h * u < 0.0) continue;
            bool admitted = true;
            for (const Row& r : rows) admitted = admitted && r.a * u + r.b * x0 <= r.c;
            if (!admitted) continue;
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
    // At the interval's start the first velocity row is q'(0)^2 x0 itself.
    const double d = 0.7, c = 0.3, h = 0.5;
    const double d1 = d + c * h;
    std::vector<Row> rows;
    append_interval_rows(h, &d, &c, &d1, &c, Eigen::VectorXd::Constant(1, 4.0), Eigen::VectorXd::Constant(1, 1.0), rows);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].a, 0.0);
    EXPECT_DOUBLE_EQ(rows[0].b, d * d);
}

// The largest x of a stage by bisection on x, each x judged by the range of u its rows leave (an
// independent check: the programme's x are an interval from 0).
double bisected_max_x(const std::vector<Row>& rows, double cap) {
    const auto feasible = [&](double x) {
        double lo = -INFINITY, hi = INFINITY;
        for (const Row& r : rows) {
            if (r.a > 0) hi = std::min(hi, (r.c - r.b * x) / r.a);
            else if (r.a < 0) lo = std::max(lo, (r.c - r.b * x) / r.a);
            else if (r.b * x > r.c) return false;
        }
        return lo <= hi + 1e-12 * (std::abs(lo) + std::abs(hi));
    };
    if (feasible(cap)) return cap;
    double lo = 0, hi = cap;
    for (int k = 0; k < 200; ++k) (feasible(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
    return lo;
}

// On random programmes that admit (0, 0), the largest x is the bisected one; rows duplicated up to
// rounding (twin joints) or nearly parallel leave it where the rows alone put it.
TEST(StageProgramme, LargestXMatchesBisectionAndIgnoresTwinRows) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coef(-1.0, 1.0), unit(0.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<Row> rows;
        const int count = 2 + trial % 12;
        for (int k = 0; k < count; ++k) rows.push_back({coef(rng), coef(rng), unit(rng)});
        rows.push_back({1.0, 1.0, 1.0 + unit(rng)});    // x + u bounded: x_{i+1} <= K
        rows.push_back({-1.0, -1.0, 0.0});               // x_{i+1} >= 0
        const double cap = 10.0;
        const double expected = bisected_max_x(rows, cap);
        const StageMax m = max_x(rows.data(), static_cast<int>(rows.size()), cap);
        EXPECT_NEAR(m.x, expected, 1e-9 * (1 + expected)) << trial;
        std::vector<Row> twins = rows;
        for (const Row& r : rows) {
            twins.push_back({r.a * (1 + 1e-13), r.b * (1 - 1e-13), r.c});
            twins.push_back({r.a, r.b, r.c * (1 - 1e-14)});
        }
        std::shuffle(twins.begin(), twins.end(), rng);
        const StageMax t = max_x(twins.data(), static_cast<int>(twins.size()), cap);
        EXPECT_NEAR(t.x, expected, 1e-9 * (1 + expected)) << trial;
    }
}

}  // namespace
}  // namespace tarvelkin::toppra::detail
