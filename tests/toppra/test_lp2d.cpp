#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tarvelkin/toppra/lp2d.hpp"

namespace tarvelkin::toppra {
namespace {

struct Reference {
    bool feasible = false;
    double value = -INFINITY;
};

// Brute force: the optimum of a bounded feasible LP sits at a vertex, an intersection of two
// constraint lines (box sides included); try them all.
Reference vertex_enumeration(double cu, double cx, const std::vector<double>& au,
                             const std::vector<double>& ax, const std::vector<double>& b,
                             const Lp2dBox& box) {
    std::vector<double> A = au, X = ax, B = b;
    A.insert(A.end(), {1, -1, 0, 0});
    X.insert(X.end(), {0, 0, 1, -1});
    B.insert(B.end(), {box.u_max, -box.u_min, box.x_max, -box.x_min});
    Reference ref;
    for (std::size_t i = 0; i < A.size(); ++i) {
        for (std::size_t j = i + 1; j < A.size(); ++j) {
            const double det = A[i] * X[j] - A[j] * X[i];
            if (std::abs(det) < 1e-12) continue;
            const double u = (B[i] * X[j] - B[j] * X[i]) / det;
            const double x = (A[i] * B[j] - A[j] * B[i]) / det;
            bool ok = true;
            for (std::size_t k = 0; k < A.size() && ok; ++k) ok = A[k] * u + X[k] * x <= B[k] + 1e-9;
            if (ok) {
                ref.feasible = true;
                ref.value = std::max(ref.value, cu * u + cx * x);
            }
        }
    }
    return ref;
}

TEST(Lp2d, AgreesWithVertexEnumerationOnRandomProgrammes) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> coef(-1, 1);
    std::uniform_int_distribution<int> count(0, 40);
    const Lp2dBox box{-10, 10, 0, 10};
    int feasible = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const int m = count(rng);
        std::vector<double> au(m), ax(m), b(m);
        for (int k = 0; k < m; ++k) {
            au[k] = coef(rng);
            ax[k] = coef(rng);
            b[k] = coef(rng) + (trial % 3 == 0 ? 0.0 : 0.8);  // a third of them often infeasible
        }
        const double cu = trial % 4 == 0 ? 0.0 : coef(rng);
        const double cx = coef(rng);
        const Lp2dSolution sol = solve_lp2d(cu, cx, au.data(), ax.data(), b.data(), m, box);
        const Reference ref = vertex_enumeration(cu, cx, au, ax, b, box);
        ASSERT_EQ(sol.feasible, ref.feasible) << "trial " << trial;
        if (!sol.feasible) continue;
        ++feasible;
        EXPECT_NEAR(cu * sol.u + cx * sol.x, ref.value, 1e-8) << "trial " << trial;
        for (int k = 0; k < m; ++k) EXPECT_LE(au[k] * sol.u + ax[k] * sol.x, b[k] + 1e-8);
        EXPECT_GE(sol.u, box.u_min - 1e-9);
        EXPECT_LE(sol.x, box.x_max + 1e-9);
    }
    EXPECT_GT(feasible, 500);
}

// Rows bounded on both sides (some only above) against the brute force on the same programme
// written as one-sided rows.
TEST(Lp2d, RangedRowsAgreeWithVertexEnumeration) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-1, 1), width(0.5, 2.5);
    std::uniform_int_distribution<int> count(0, 20);
    const Lp2dBox box{-10, 10, 0, 10};
    int feasible = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const int m = count(rng);
        std::vector<double> au(m), ax(m), lo(m), hi(m);
        std::vector<double> one_au, one_ax, one_b;
        for (int k = 0; k < m; ++k) {
            au[k] = coef(rng);
            ax[k] = coef(rng);
            hi[k] = coef(rng) + (trial % 3 == 0 ? 0.0 : 0.8);
            lo[k] = k % 4 == 3 ? -INFINITY : hi[k] - width(rng);
            one_au.push_back(au[k]), one_ax.push_back(ax[k]), one_b.push_back(hi[k]);
            if (std::isfinite(lo[k])) one_au.push_back(-au[k]), one_ax.push_back(-ax[k]), one_b.push_back(-lo[k]);
        }
        const double cu = trial % 4 == 0 ? 0.0 : coef(rng);
        const double cx = coef(rng);
        const Lp2dSolution sol = solve_lp2d_ranged(cu, cx, au.data(), ax.data(), lo.data(), hi.data(), m, box);
        const Reference ref = vertex_enumeration(cu, cx, one_au, one_ax, one_b, box);
        ASSERT_EQ(sol.feasible, ref.feasible) << "trial " << trial;
        if (!sol.feasible) continue;
        ++feasible;
        EXPECT_NEAR(cu * sol.u + cx * sol.x, ref.value, 1e-8) << "trial " << trial;
        for (int k = 0; k < m; ++k) {
            EXPECT_LE(au[k] * sol.u + ax[k] * sol.x, hi[k] + 1e-8) << "trial " << trial;
            EXPECT_GE(au[k] * sol.u + ax[k] * sol.x, lo[k] - 1e-8) << "trial " << trial;
        }
        // Rows are taken in order, so the optimum moved onto the earlier one first.
        if (sol.previous_row >= 0) {
            EXPECT_LT(sol.previous_row, sol.last_row) << "trial " << trial;
        }
    }
    EXPECT_GT(feasible, 300);
}

TEST(Lp2d, HandlesParallelAndDegenerateConstraints) {
    const Lp2dBox box{-5, 5, 0, 5};
    // x <= 2 twice, x + u <= 3 and -x - u <= -3 (an equality): max x = 2 at u = 1.
    std::vector<double> au{0, 0, 1, -1}, ax{1, 1, 1, -1}, b{2, 2, 3, -3};
    Lp2dSolution sol = solve_lp2d(0, 1, au.data(), ax.data(), b.data(), 4, box);
    ASSERT_TRUE(sol.feasible);
    EXPECT_NEAR(sol.x, 2, 1e-12);
    EXPECT_NEAR(sol.u, 1, 1e-12);
    // x <= 1 and x >= 2: infeasible.
    std::vector<double> au2{0, 0}, ax2{1, -1}, b2{1, -2};
    EXPECT_FALSE(solve_lp2d(0, 1, au2.data(), ax2.data(), b2.data(), 2, box).feasible);
    // A zero row is met iff its right-hand side is non-negative.
    std::vector<double> z{0}, zb{-1};
    EXPECT_FALSE(solve_lp2d(0, 1, z.data(), z.data(), zb.data(), 1, box).feasible);
    zb[0] = 0;
    EXPECT_TRUE(solve_lp2d(0, 1, z.data(), z.data(), zb.data(), 1, box).feasible);
}

// Rounding of the right-hand side is relative to the terms, not to the coefficients: tiny (or
// huge) coefficients, and a row met twice (the second time at the point the first one put the
// optimum on), still leave a feasible programme feasible.
TEST(Lp2d, FeasibilityDoesNotDependOnTheScaleOfTheCoefficients) {
    const Lp2dBox wide{-1e10, 1e10, 0.0, 1e10};
    struct Case {
        double cu, au, b;  // maximise cu * u subject to au * u <= b, the row given twice
    };
    const Case cases[] = {
        {-1.0, -3e-5, 10.0},   {-1.0, -1e-9, 10.0}, {-1.0, -7.3e-3, 1e-6}, {-1.0, -1e3, 1e8},
        {1.0, 3e-7, 10.0},     {1.0, 1.7e-9, 3.1}, {-1.0, -2e-4, 1e-3},   {1.0, 9.9e4, 2e-9},
    };
    for (const Case& c : cases) {
        for (int copies : {1, 2, 3}) {
            const std::vector<double> au(copies, c.au), ax(copies, 0.0), b(copies, c.b);
            const Lp2dSolution sol = solve_lp2d(c.cu, 0.0, au.data(), ax.data(), b.data(), copies, wide, 1e-12);
            ASSERT_TRUE(sol.feasible) << "au " << c.au << " b " << c.b << " copies " << copies;
            EXPECT_NEAR(sol.u, c.b / c.au, 1e-9 * std::abs(c.b / c.au)) << "au " << c.au << " b " << c.b;
        }
    }

    // Random programmes with every row scaled by its own power of ten (the same halfplanes) and
    // some rows repeated: the optimum of the unscaled programme, by vertex enumeration.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-1, 1), exponent(-9, 9);
    std::uniform_int_distribution<int> count(1, 20);
    const Lp2dBox box{-10, 10, 0, 10};
    for (int trial = 0; trial < 600; ++trial) {
        const int m = count(rng);
        std::vector<double> au(m), ax(m), b(m);
        for (int k = 0; k < m; ++k) au[k] = coef(rng), ax[k] = coef(rng), b[k] = coef(rng) + 0.8;
        const Reference ref = vertex_enumeration(0.0, 1.0, au, ax, b, box);
        std::vector<double> sau, sax, sb;
        for (int k = 0; k < m; ++k) {
            const int repeats = trial % 2 == 0 && k % 3 == 0 ? 2 : 1;
            for (int r = 0; r < repeats; ++r) {
                const double f = std::pow(10.0, exponent(rng));
                sau.push_back(f * au[k]), sax.push_back(f * ax[k]), sb.push_back(f * b[k]);
            }
        }
        const Lp2dSolution sol =
            solve_lp2d(0.0, 1.0, sau.data(), sax.data(), sb.data(), static_cast<int>(sau.size()), box, 1e-12);
        ASSERT_EQ(sol.feasible, ref.feasible) << "trial " << trial;
        if (!sol.feasible) continue;
        EXPECT_NEAR(sol.x, ref.value, 1e-8) << "trial " << trial;
        for (int k = 0; k < m; ++k) EXPECT_LE(au[k] * sol.u + ax[k] * sol.x, b[k] + 1e-8) << "trial " << trial;
    }
}

// Two answers of the programme alike to the last bit, the rows it moved onto included.
void expect_same_answer(const Lp2dSolution& a, const Lp2dSolution& b, int trial) {
    ASSERT_EQ(a.feasible, b.feasible) << trial;
    if (!b.feasible) return;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.u), std::bit_cast<std::uint64_t>(b.u)) << trial;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.x), std::bit_cast<std::uint64_t>(b.x)) << trial;
    EXPECT_EQ(a.last_row, b.last_row) << trial;
    EXPECT_EQ(a.previous_row, b.previous_row) << trial;
}

// The three-row form the time parametrisation's usual stages take must give the general
// programme's answer to the last bit, moves and all: stages are judged by its results elsewhere.
TEST(Lp2d, ThreeRowMaximumOfXMatchesTheGeneralProgrammeExactly) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coef(-1, 1);
    std::uniform_int_distribution<int> kind(0, 5);
    const Lp2dBox box{-1e4, 1e4, 0, 1e6};
    for (int trial = 0; trial < 3000; ++trial) {
        double au[3], ax[3], lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            switch (kind(rng)) {
                case 0:  // a bound on x alone
                    au[k] = 0.0, ax[k] = 1.0, lo[k] = -INFINITY, hi[k] = 1 + coef(rng);
                    break;
                case 1:  // the next stage's bound
                    au[k] = 0.02 * (1.5 + coef(rng)), ax[k] = 1.0, lo[k] = 0.0, hi[k] = 2 + coef(rng);
                    break;
                case 2:  // parallel to the row before
                    au[k] = k > 0 ? 2.0 * au[k - 1] : coef(rng), ax[k] = k > 0 ? 2.0 * ax[k - 1] : coef(rng);
                    hi[k] = std::abs(coef(rng)), lo[k] = -hi[k];
                    break;
                case 3:  // infeasible on its own side
                    au[k] = coef(rng), ax[k] = coef(rng), lo[k] = 1.0, hi[k] = 0.5;
                    break;
                default:  // an acceleration row |al u + be x| <= a
                    au[k] = coef(rng), ax[k] = coef(rng), hi[k] = 0.1 + std::abs(coef(rng)), lo[k] = -hi[k];
            }
        }
        const Lp2dSolution general = solve_lp2d_ranged(0.0, 1.0, au, ax, lo, hi, 3, box, 1e-12);
        const Lp2dSolution three = maximise_x_lp2d_ranged3(au, ax, lo, hi, box, 1e-12);
        expect_same_answer(three, general, trial);
    }
}

// Taken up again after its first rows, the programme ends where it ends solved in one go.
TEST(Lp2d, ResumedProgrammeMatchesTheWholeExactly) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coef(-1, 1);
    std::uniform_int_distribution<int> count(3, 40);
    const Lp2dBox box{-10, 10, 0, 10};
    for (int trial = 0; trial < 2000; ++trial) {
        const int m = count(rng);
        std::vector<double> au(m), ax(m), lo(m), hi(m);
        for (int k = 0; k < m; ++k) {
            au[k] = coef(rng);
            ax[k] = coef(rng);
            hi[k] = coef(rng) + 0.8;
            lo[k] = trial % 2 == 0 ? -INFINITY : hi[k] - 2.0 * std::abs(coef(rng));
        }
        const double cu = trial % 4 == 0 ? 0.0 : coef(rng);
        const double cx = trial % 4 == 0 ? 1.0 : coef(rng);
        const int from = std::min(m, 1 + trial % 5);
        const Lp2dSolution head =
            solve_lp2d_ranged(cu, cx, au.data(), ax.data(), lo.data(), hi.data(), from, box, 1e-12);
        if (!head.feasible) continue;
        const Lp2dSolution whole = solve_lp2d_ranged(cu, cx, au.data(), ax.data(), lo.data(), hi.data(), m, box, 1e-12);
        const Lp2dSolution resumed =
            resume_lp2d_ranged(cu, cx, au.data(), ax.data(), lo.data(), hi.data(), m, box, 1e-12, head, from);
        expect_same_answer(resumed, whole, trial);
    }
}

// The corner of two rows, taken where it maximises x over them and every other row holds there,
// is the programme's largest x: checked on stage-like programmes (a bound from the next stage,
// bounds on x alone and on x with u, acceleration rows on both sides) against the whole
// programme, for every pair of rows and sides the corner accepts.
TEST(Lp2d, MaximumXCornerIsTheProgrammesOptimumWhereTheOtherRowsHold) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> coef(-1, 1);
    const Lp2dBox box{-1e4, 1e4, 0, 1e6};
    int accepted = 0;
    for (int trial = 0; trial < 400; ++trial) {
        std::vector<Lp2dRow> rows;
        rows.push_back({0.02 * (1.5 + coef(rng)), 1.0, 0.0, 2.0 + coef(rng)});
        rows.push_back({0.0, 1.0, -INFINITY, 2.0 + coef(rng)});
        rows.push_back({0.01 * (1.5 + coef(rng)), 1.0, -INFINITY, 2.0 + coef(rng)});
        for (int j = 0; j < 6; ++j) {
            const double a = 0.5 + std::abs(coef(rng));
            rows.push_back({coef(rng), coef(rng), -a, a});
        }
        std::vector<double> au, ax, lo, hi;
        for (const Lp2dRow& r : rows) au.push_back(r.au), ax.push_back(r.ax), lo.push_back(r.lo), hi.push_back(r.hi);
        const auto n = static_cast<int>(rows.size());
        const Lp2dSolution whole = solve_lp2d_ranged(0.0, 1.0, au.data(), ax.data(), lo.data(), hi.data(), n, box, 1e-12);
        ASSERT_TRUE(whole.feasible);  // u = x = 0 meets every row
        for (int p = 0; p < n; ++p) {
            for (int q = 0; q < n; ++q) {
                for (int sides = 0; sides < 4; ++sides) {
                    if (p == q) continue;
                    const auto corner = maximum_x_corner(rows[p], sides & 1, rows[q], sides & 2);
                    if (!corner) continue;
                    bool holds = corner->x >= box.x_min && corner->x <= box.x_max && std::abs(corner->u) <= box.u_max;
                    for (int k = 0; k < n && holds; ++k) {
                        if (k == p || k == q) continue;
                        const double value = au[k] * corner->u + ax[k] * corner->x;
                        holds = value <= hi[k] && value >= lo[k];
                    }
                    if (!holds) continue;
                    ++accepted;
                    EXPECT_NEAR(corner->x, whole.x, 1e-12 * std::max(1.0, whole.x)) << trial << " " << p << " " << q;
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tarvelkin::toppra
