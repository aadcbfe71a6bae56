/*
 * Checks the strictly convex QP solver, minimising 1/2 x'Hx + g'x under equality rows, inequality
 * rows and box bounds. Small helpers build problems and check that a refusal carries the right
 * message; solutions are judged by closed-form answers, by exhaustive enumeration, by a direct
 * linear solve, or by optimality conditions alone where the problems are too large or too badly
 * conditioned for the others. Some tests call the free function, which needs no solver object,
 * while others keep one solver object across many problems, so that state left by an earlier size
 * or a failed solve would show. The random tests use fixed seeds, so a failing trial number can be
 * run again.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <functional>
#include <random>
#include <string>

#include "tarvelkin/qp/goldfarb_idnani.hpp"
#include "tarvelkin/qp/qp.hpp"
#include "tests/qp/qp_checks.hpp"

namespace qp = tarvelkin::qp;
using qp_checks::expect_kkt;
using qp_checks::kInf;

namespace {

// Fills row by row, so mat(2, 2, {1, 2, 3, 4}) has 1, 2 as its first row. The list must hold at
// least rows * cols values, because the iterator advances without a bounds check.
Eigen::MatrixXd mat(int rows, int cols, std::initializer_list<double> values) {
    Eigen::MatrixXd m(rows, cols);
    auto it = values.begin();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = *it++;
    return m;
}

// The length comes from the list alone, which lets the size tests build vectors that are too short
// or too long on purpose.
Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    int i = 0;
    for (double value : values) v(i++) = value;
    return v;
}

// min 1/2 |x - target|^2 in n dimensions.
qp::Problem projection(const Eigen::VectorXd& target) {
    qp::Problem p;
    p.H = Eigen::MatrixXd::Identity(target.size(), target.size());
    p.g = -target;
    return p;
}

// Compares only the start of the message, which leaves the solver free to append details. An
// exception of another type is not caught here and fails the calling test through GoogleTest.
void expect_message_starts_with(const std::function<void()>& call, const std::string& prefix) {
    try {
        call();
        // Reached only when the call returned normally. The failure is non-fatal, so a loop over
        // cases goes on to the next one.
        ADD_FAILURE() << "no NoSolutionError, expected \"" << prefix << "...\"";
    } catch (const qp::NoSolutionError& e) {
        // Searching backwards from position 0 can match only at the very start: the result is 0
        // for a prefix and npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
}

}  // namespace

TEST(QpSolver, RandomProblemsAgreeWithActiveSetEnumeration) {
    std::mt19937 rng(20240611);
    qp::GoldfarbIdnaniSolver reused;  // one solver across all sizes: workspace reuse must not leak state
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Even trials have no equality rows and odd ones may have up to two, so both kinds of
        // problem are covered.
        const qp::Problem p = qp_checks::random_problem(rng, trial % 2 == 0 ? 0 : 2);
        const auto reference = qp_checks::brute_force(p);
        if (!reference) {
            expect_message_starts_with([&] { qp::solve(p); }, "QP is infeasible");
            expect_message_starts_with([&] { reused.solve(p); }, "QP is infeasible");
            continue;
        }
        const qp::Result fresh = qp::solve(p);
        const qp::Result& again = reused.solve(p);
        EXPECT_LE((fresh.x - reference->x).norm(), 1e-7 * (1.0 + reference->x.norm()));
        EXPECT_NEAR(fresh.objective, reference->objective, 1e-8 * (1.0 + std::abs(reference->objective)));
        expect_kkt(p, fresh);
        // Exact comparison on purpose: the reused solver must repeat the same arithmetic as a new
        // one, so even a last-bit difference points to leftover state.
        EXPECT_EQ(fresh.x, again.x);
        EXPECT_EQ(fresh.active_set, again.active_set);
        EXPECT_EQ(fresh.multipliers, again.multipliers);
    }
}

// Active ids count equality rows first, then rows of C, then n lower bounds, then n upper bounds.
// Multipliers are listed in the same order as the ids and satisfy Hx + g + sum(mu * a) = 0, with a
// lower bound entering as -x <= -lb.
TEST(QpSolver, AnalyticCases) {
    struct Case {
        const char* name;
        qp::Problem problem;
        Eigen::VectorXd x;
        std::vector<int> active_set;
        std::vector<double> multipliers;
    };
    std::vector<Case> cases;
    {
        qp::Problem p;  // unconstrained: x = -H^-1 g
        // The determinant is 11 and H^-1 = (1/11) [3 -1; -1 4], so H^-1 g = (3 - 2, -1 + 8) / 11 =
        // (1, 7) / 11.
        p.H = mat(2, 2, {4, 1, 1, 3});
        p.g = vec({1, 2});
        cases.push_back({"unconstrained", p, vec({-1.0 / 11.0, -7.0 / 11.0}), {}, {}});
    }
    {
        // (2, 1) projected on x + y <= 1 lands on (1, 0); Hx + g = (-1, -1) is balanced by mu = 1.
        qp::Problem p = projection(vec({2, 1}));
        p.C = mat(1, 2, {1, 1});
        p.d = vec({1});
        cases.push_back({"halfspace", p, vec({1, 0}), {0}, {1.0}});
    }
    {
        // Inactive halfspace: the unconstrained minimum is already inside.
        qp::Problem p = projection(vec({0.2, 0.3}));
        p.C = mat(1, 2, {1, 1});
        p.d = vec({1});
        cases.push_back({"inactive halfspace", p, vec({0.2, 0.3}), {}, {}});
    }
    {
        // A box projection clamps; infinite sides never bind. Numbering: lb at 0..2, ub at 3..5.
        qp::Problem p = projection(vec({3, -3, 0.5}));
        p.lb = vec({-1, -kInf, -1});
        p.ub = vec({1, kInf, 1});
        // Only x[0] is clamped, from 3 to 1, so its upper bound (id 3) carries the multiplier 3 -
        // 1 = 2. The second variable keeps -3 because both of its sides are infinite.
        cases.push_back({"box", p, vec({1, -3, 0.5}), {3}, {2.0}});
    }
    {
        // min |x|^2/2 on x1 + x2 + x3 = 3 with x1 <= 0.5: x1 = 0.5, x2 = x3 = 1.25;
        // stationarity x + lambda (1,1,1) + mu e1 = 0 gives lambda = -1.25, mu = 0.75.
        qp::Problem p = projection(vec({0, 0, 0}));
        p.A_eq = mat(1, 3, {1, 1, 1});
        p.b_eq = vec({3});
        p.ub = vec({0.5, kInf, kInf});
        // The bound on x1 has id 4 = 1 equality + 0 rows + 3 lower bounds + index 0: the lower
        // bounds keep their numbers even though lb is empty. The equality multiplier may be
        // negative; only inequality multipliers must be nonnegative.
        cases.push_back({"equality and bound", p, vec({0.5, 1.25, 1.25}), {0, 4}, {-1.25, 0.75}});
    }
    {
        // Scaled rows must give the same point; the multiplier scales inversely.
        qp::Problem p = projection(vec({2, 1}));
        p.C = mat(1, 2, {1000, 1000});
        p.d = vec({1000});
        // The gradient at (1, 0) is (-1, -1), and 1e-3 * (1000, 1000) cancels it.
        cases.push_back({"scaled halfspace", p, vec({1, 0}), {0}, {1e-3}});
    }
    {
        // A lower bound holding a variable up: x = max(target, lb).
        qp::Problem p = projection(vec({-2, 0.5}));
        p.lb = vec({0, 0});
        // At x = (0, 0.5) the gradient is (2, 0), and the bound's normal is (-1, 0), hence the
        // multiplier 2.
        cases.push_back({"lower bound", p, vec({0, 0.5}), {0}, {2.0}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qp::Result r = qp::solve(c.problem);
        EXPECT_LE((r.x - c.x).norm(), 1e-12);
        EXPECT_EQ(r.active_set, c.active_set);
        // Fatal, unlike the other checks, because the next loop indexes both vectors up to the
        // expected size.
        ASSERT_EQ(r.multipliers.size(), c.multipliers.size());
        for (std::size_t k = 0; k < c.multipliers.size(); ++k) EXPECT_NEAR(r.multipliers[k], c.multipliers[k], 1e-12);
        expect_kkt(c.problem, r);
    }
}

// With equalities only, the optimum solves one linear system, [H A'; A 0] [x; lambda] = [-g; b].
// Its lambda has the same sign convention as the solver's multipliers, so the two can be compared
// directly.
TEST(QpSolver, EqualityOnlyProblemEqualsKktSolution) {
    std::mt19937 rng(7);
    std::normal_distribution<double> N(0.0, 1.0);
    const int n = 6, me = 3;
    Eigen::MatrixXd M(n, n), A(me, n);
    Eigen::VectorXd g(n), b(me);
    for (int i = 0; i < n; ++i) {
        g(i) = N(rng);
        for (int j = 0; j < n; ++j) M(i, j) = N(rng);
    }
    for (int i = 0; i < me; ++i) {
        b(i) = N(rng);
        for (int j = 0; j < n; ++j) A(i, j) = N(rng);
    }
    qp::Problem p;
    // Adding the identity keeps the eigenvalues of H at 1 or more, whatever M was drawn.
    p.H = M * M.transpose() + Eigen::MatrixXd::Identity(n, n);
    p.g = g;
    p.A_eq = A;
    p.b_eq = b;

    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n + me, n + me);
    K.topLeftCorner(n, n) = p.H;
    K.topRightCorner(n, me) = A.transpose();
    K.bottomLeftCorner(me, n) = A;
    Eigen::VectorXd rhs(n + me);
    rhs << -g, b;
    const Eigen::VectorXd sol = K.partialPivLu().solve(rhs);

    const qp::Result r = qp::solve(p);
    EXPECT_LE((r.x - sol.head(n)).norm(), 1e-10);
    // Equalities belong to the active set whatever the sign of their multiplier, so all three ids
    // must appear.
    EXPECT_EQ(r.active_set, (std::vector<int>{0, 1, 2}));
    for (int i = 0; i < me; ++i) EXPECT_NEAR(r.multipliers[i], sol(n + i), 1e-10);
    expect_kkt(p, r);
}

// Dependent active constraints leave the multipliers ambiguous, so the table fixes only x, and the
// KKT check accepts whichever valid multipliers the solver returns.
TEST(QpSolver, DegenerateAndRedundantConstraintsStillSolve) {
    struct Case {
        const char* name;
        qp::Problem problem;
        Eigen::VectorXd x;
    };
    std::vector<Case> cases;
    {
        qp::Problem p = projection(vec({2, 1}));  // the same halfspace three times
        p.C = mat(3, 2, {1, 1, 1, 1, 2, 2});
        // The third row is twice the first. Multipliers that satisfy mu0 + mu1 + 2 mu2 = 1 all
        // balance the gradient (-1, -1) at (1, 0).
        p.d = vec({1, 1, 2});
        cases.push_back({"duplicate rows", p, vec({1, 0})});
    }
    {
        // x <= 0, y <= 0 and their sum all pass through the optimum (0, 0).
        qp::Problem p = projection(vec({1, 1}));
        p.C = mat(3, 2, {1, 0, 0, 1, 1, 1});
        p.d = vec({0, 0, 0});
        cases.push_back({"dependent active rows", p, vec({0, 0})});
    }
    {
        // Sum row first, so the dependent rows meet an active set they are combinations of.
        qp::Problem p = projection(vec({3, 1}));
        p.C = mat(3, 2, {1, 1, 1, 0, 0, 1});
        p.d = vec({0, 0, 0});
        // At the origin the gradient is (-3, -1). Both mu = (1, 2, 0) and mu = (0, 3, 1) cancel
        // it, so the solver may stop with either pair of rows active.
        cases.push_back({"dependent rows, other order", p, vec({0, 0})});
    }
    {
        // The same equality written twice (once scaled) and once more as two opposite inequalities.
        qp::Problem p = projection(vec({2, 0}));
        p.A_eq = mat(2, 2, {1, 1, 2, 2});
        p.b_eq = vec({1, 2});
        p.C = mat(2, 2, {1, 1, -1, -1});
        p.d = vec({1, -1});
        // (2, 0) exceeds x + y = 1 by 1, so each coordinate moves by 0.5. The check after the loop
        // picks this entry as cases[3], so new cases belong after it.
        cases.push_back({"repeated equality", p, vec({1.5, -0.5})});
    }
    {
        qp::Problem p = projection(vec({2, 2}));  // lb == ub pins x[0]
        p.lb = vec({0.5, -1});
        p.ub = vec({0.5, 1});
        // Equal bounds become two opposite inequalities through the same point. The target's x[0]
        // = 2 is pulled down to 0.5, and x[1] is clamped to 1.
        cases.push_back({"pinned variable", p, vec({0.5, 1})});
    }
    {
        qp::Problem p = projection(vec({2, 2}));  // a zero row that holds trivially
        // The first row reads 0 <= 0 and its normal has length zero, so scaling it by that length
        // would divide by zero.
        p.C = mat(2, 2, {0, 0, 1, 0});
        p.d = vec({0, 1});
        cases.push_back({"zero row", p, vec({1, 2})});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qp::Result r = qp::solve(c.problem);
        EXPECT_LE((r.x - c.x).norm(), 1e-10);
        expect_kkt(c.problem, r);
    }
    // Only one copy of the repeated equality enters the active set.
    EXPECT_EQ(qp::solve(cases[3].problem).active_set, std::vector<int>{0});
}

TEST(QpSolver, InfeasibleProblemsRaise) {
    std::vector<std::pair<const char*, qp::Problem>> cases;
    {
        qp::Problem p = projection(vec({0, 0}));  // x <= 0 and x >= 1
        // The second row, -x <= -1, means x >= 1.
        p.C = mat(2, 2, {1, 0, -1, 0});
        p.d = vec({0, -1});
        cases.emplace_back("contradicting rows", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));
        p.lb = vec({1, 0});
        p.ub = vec({0, 1});
        cases.emplace_back("crossed bounds", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));
        // Only -inf means "no lower bound". A lower bound of +inf excludes every real value and
        // must count as infeasible rather than be skipped as unbounded.
        p.lb = vec({kInf, 0});
        cases.emplace_back("lower bound +inf", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));  // x <= 0 by a row, x >= 1 by a bound
        p.C = mat(1, 2, {1, 0});
        p.d = vec({0});
        p.lb = vec({1, -kInf});
        cases.emplace_back("row against bound", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));  // x + y = 1 with x <= 0, y <= 0
        p.A_eq = mat(1, 2, {1, 1});
        p.b_eq = vec({1});
        p.C = mat(2, 2, {1, 0, 0, 1});
        p.d = vec({0, 0});
        cases.emplace_back("equality against inequalities", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));
        p.A_eq = mat(2, 2, {1, 1, 2, 2});
        // Halving the second row gives x + y = 1.5 against x + y = 1. The rows are parallel like
        // those of the repeated equality that solves, so the right-hand side decides between
        // redundant and infeasible.
        p.b_eq = vec({1, 3});
        cases.emplace_back("inconsistent equalities", p);
    }
    {
        qp::Problem p = projection(vec({0, 0}));
        p.C = mat(1, 2, {0, 0});
        p.d = vec({-1});
        cases.emplace_back("zero row with negative bound", p);
    }
    {
        // Three halfspaces of a triangle turned outward: each pair is feasible, all three are not.
        qp::Problem p = projection(vec({0, 0}));
        p.C = mat(3, 2, {-1, 0, 0, -1, 1, 1});
        // The rows mean x >= 1, y >= 1 and x + y <= 1, but the first two already force a sum of at
        // least 2.
        p.d = vec({-1, -1, 1});
        cases.emplace_back("empty triangle", p);
    }
    qp::GoldfarbIdnaniSolver solver;
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        expect_message_starts_with([&] { solver.solve(p); }, "QP is infeasible");
    }
    // The solver is still usable after a failure.
    const qp::Problem ok = projection(vec({1, 2}));
    EXPECT_EQ(solver.solve(ok).x, vec({1, 2}));
}

TEST(QpSolver, HessianThatIsNotPositiveDefiniteRaises) {
    // The indefinite matrix has a positive diagonal but eigenvalues 3 and -1, so looking at the
    // diagonal would not reveal it. The singular one has eigenvalues 2 and 0: semidefinite is
    // refused as well.
    const std::vector<std::pair<const char*, Eigen::MatrixXd>> hessians = {
        {"indefinite", mat(2, 2, {1, 2, 2, 1})},
        {"negative definite", mat(2, 2, {-1, 0, 0, -2})},
        {"singular", mat(2, 2, {1, 1, 1, 1})},
        {"zero", Eigen::MatrixXd::Zero(2, 2)},
    };
    for (const auto& [name, H] : hessians) {
        SCOPED_TRACE(name);
        qp::Problem p = projection(vec({1, 1}));
        p.H = H;
        expect_message_starts_with([&] { qp::solve(p); }, "QP Hessian is not positive definite");
    }
    qp::Problem p = projection(vec({1, 1}));
    // The symmetric part [2 0.5; 0.5 2] is positive definite, so asymmetry is the only reason to
    // refuse this matrix.
    p.H = mat(2, 2, {2, 1, 0, 2});
    expect_message_starts_with([&] { qp::solve(p); }, "QP Hessian is not symmetric");
    // Rounding-level asymmetry, as products like J'WJ give, is accepted.
    p.H = mat(2, 2, {2, 1, 1 + 1e-15, 2});
    EXPECT_NO_THROW(qp::solve(p));
}

TEST(QpSolver, NonFiniteInputRaises) {
    qp::Problem base = projection(vec({1, 1}));
    base.A_eq = mat(1, 2, {1, 1});
    base.b_eq = vec({1});
    base.C = mat(1, 2, {1, -1});
    base.d = vec({1});
    base.lb = vec({-1, -1});
    base.ub = vec({1, 1});
    // The unedited problem must solve, at (0.5, 0.5) for instance no row is violated, so that a
    // later exception can come only from the one value that was changed.
    ASSERT_NO_THROW(qp::solve(base));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Edit = std::function<void(qp::Problem&, double)>;
    // Infinities are refused in these fields as well as NaN. The bounds are tested separately with
    // NaN only, since an infinite bound has a meaning.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"H", [](qp::Problem& p, double v) { p.H(1, 1) = v; }},
        {"g", [](qp::Problem& p, double v) { p.g(0) = v; }},
        {"A_eq", [](qp::Problem& p, double v) { p.A_eq(0, 1) = v; }},
        {"b_eq", [](qp::Problem& p, double v) { p.b_eq(0) = v; }},
        {"C", [](qp::Problem& p, double v) { p.C(0, 0) = v; }},
        {"d", [](qp::Problem& p, double v) { p.d(0) = v; }},
    };
    for (const auto& [field, edit] : edits) {
        for (double bad : {nan, kInf, -kInf}) {
            SCOPED_TRACE(std::string(field) + " = " + std::to_string(bad));
            qp::Problem p = base;
            edit(p, bad);
            expect_message_starts_with([&] { qp::solve(p); },
                                       std::string("QP problem has non-finite values in ") + field);
        }
    }
    for (const char* field : {"lb", "ub"}) {
        qp::Problem p = base;
        (field[0] == 'l' ? p.lb : p.ub)(1) = nan;
        expect_message_starts_with([&] { qp::solve(p); }, std::string("QP problem has non-finite values in ") + field);
    }
}

TEST(QpSolver, MismatchedSizesRaise) {
    using Edit = std::function<void(qp::Problem&)>;
    // Where an edit sets both a matrix and its right-hand side, just one of their sizes is wrong.
    // "A_eq columns", for example, has one row and one value but three columns for two variables.
    const std::vector<std::pair<const char*, Edit>> edits = {
        {"H not square", [](qp::Problem& p) { p.H = Eigen::MatrixXd::Identity(3, 2); }},
        {"g too short", [](qp::Problem& p) { p.g = vec({1}); }},
        {"A_eq columns", [](qp::Problem& p) { p.A_eq = mat(1, 3, {1, 1, 1}); p.b_eq = vec({0}); }},
        {"b_eq length", [](qp::Problem& p) { p.A_eq = mat(1, 2, {1, 1}); p.b_eq = vec({0, 1}); }},
        {"C columns", [](qp::Problem& p) { p.C = mat(1, 1, {1}); p.d = vec({0}); }},
        {"d length", [](qp::Problem& p) { p.C = mat(2, 2, {1, 0, 0, 1}); p.d = vec({0}); }},
        {"d without C", [](qp::Problem& p) { p.d = vec({0}); }},
        {"lb length", [](qp::Problem& p) { p.lb = vec({0}); }},
        {"ub length", [](qp::Problem& p) { p.ub = vec({0, 0, 0}); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        qp::Problem p = projection(vec({1, 1}));
        edit(p);
        expect_message_starts_with([&] { qp::solve(p); }, "QP problem has inconsistent sizes");
    }
    // No constraints given with zero rows and n columns is fine too.
    qp::Problem p = projection(vec({1, 1}));
    p.C.resize(0, 2);
    p.A_eq.resize(0, 2);
    EXPECT_EQ(qp::solve(p).x, vec({1, 1}));
}

// The shape of a differential-IK step: nearly singular H (a rank-deficient task Jacobian plus tiny
// damping), box velocity limits and a few dozen general rows, many of them binding.
TEST(QpSolver, IllConditionedProblemsOfIkSizeSatisfyKkt) {
    std::mt19937 rng(99);
    std::normal_distribution<double> N(0.0, 1.0);
    // Twelve task rows in 14 variables leave Jt'Jt with at least two zero eigenvalues, which only
    // the damping term lifts.
    const int n = 14, tasks = 12, rows = 60;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Eigen::MatrixXd Jt(tasks, n), C(rows, n);
        Eigen::VectorXd e(tasks), d(rows);
        for (int i = 0; i < tasks; ++i) {
            e(i) = 3.0 * N(rng);
            for (int j = 0; j < n; ++j) Jt(i, j) = N(rng);
        }
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < n; ++j) C(i, j) = N(rng);
            d(i) = std::abs(N(rng));  // x = 0 is feasible
        }
        qp::Problem p;
        p.H = Jt.transpose() * Jt + (trial % 2 == 0 ? 1e-12 : 1e-3) * Eigen::MatrixXd::Identity(n, n);
        // From 1/2 |Jt x - e|^2, whose linear term is -(Jt'e)'x.
        p.g = -Jt.transpose() * e;
        p.C = C;
        p.d = d;
        p.lb = Eigen::VectorXd::Constant(n, -0.5);
        p.ub = Eigen::VectorXd::Constant(n, 0.5);
        const qp::Result r = qp::solve(p);
        // Guards the test itself: if no constraint were binding, the KKT check would say nothing
        // about active-set handling.
        EXPECT_FALSE(r.active_set.empty());
        expect_kkt(p, r, 1e-7);
    }
}

// Nearly singular H whose linear term points along the near-null directions: the unconstrained
// minimum lies 1e9-1e13 away, so the answer is all cancellation unless the solver re-solves on the
// final active set. Judged by the KKT conditions, not by another run of this solver.
TEST(QpSolver, NearlySingularHessianWithTheLinearTermInItsNullSpaceSatisfiesKkt) {
    {
        qp::Problem p;
        p.H = mat(2, 2, {0.16000000000100004, 0, 0, 1e-12});
        // Unconstrained, x[1] would be about -2 / 1e-12 = -2e12, so its bound at -1 holds it. x[0]
        // = 0.1312 / 0.16 = 0.82 stays inside the box, and the objective is about -0.053792 - 2.
        p.g = vec({-0.13120000000082002, 2.000000000001});
        p.lb = vec({-1, -1});
        p.ub = vec({1, 1});
        const qp::Result r = qp::solve(p);
        expect_kkt(p, r, 1e-10);
        EXPECT_NEAR(r.x(0), 0.82, 1e-12);
        // Exact, because a variable held by a bound should equal that bound rather than carry
        // rounding from the huge unconstrained step.
        EXPECT_EQ(r.x(1), -1.0);
        EXPECT_NEAR(r.objective, -2.0537920000008, 1e-12);
    }
    std::mt19937 rng(7041);
    std::normal_distribution<double> N(0.0, 1.0);
    std::uniform_real_distribution<double> U01(0.0, 1.0);
    qp::GoldfarbIdnaniSolver solver;
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Sizes cycle through 2 to 8, so the shared solver changes size from one trial to the
        // next.
        const int n = 2 + trial % 7;
        const int tiny = 1 + trial % (n - 1 > 0 ? n - 1 : 1);  // near-null directions, at least one kept large
        Eigen::MatrixXd M(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) M(i, j) = N(rng);
        const Eigen::HouseholderQR<Eigen::MatrixXd> qr(M);
        // Q is orthogonal, so Q diag(eig) Q' has the chosen eigenvalues, and g = Q g_eig sets the
        // linear term separately along each eigenvector.
        const Eigen::MatrixXd Q = qr.householderQ();
        Eigen::VectorXd eig(n), g_eig(n);
        for (int i = 0; i < n; ++i) {
            const bool small = i < tiny;
            eig(i) = small ? std::pow(10.0, -12.0 + 2.0 * U01(rng)) : 0.1 + U01(rng);
            g_eig(i) = (small ? 1.0 : 0.5) * N(rng);
        }
        qp::Problem p;
        p.H = Q * eig.asDiagonal() * Q.transpose();
        // Rounding leaves the product slightly asymmetric; averaging it with its transpose removes
        // that. The eval() is needed because p.H is read transposed while being assigned, and
        // without a temporary, entries already overwritten could be read.
        p.H = 0.5 * (p.H + p.H.transpose()).eval();
        p.g = Q * g_eig;
        p.lb = Eigen::VectorXd::Constant(n, -1.0);
        p.ub = Eigen::VectorXd::Constant(n, 1.0);
        if (trial % 3 == 0) {  // a few general rows through the box too, x = 0 feasible
            const int rows = 1 + trial % 4;
            p.C.resize(rows, n);
            p.d.resize(rows);
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < n; ++j) p.C(i, j) = N(rng);
                p.d(i) = 0.2 + U01(rng);
            }
        }
        // Tighter than the default tolerance of 1e-8, although H is conditioned worse here than in
        // the random comparison.
        expect_kkt(p, solver.solve(p), 1e-9);
    }
}

TEST(QpSolver, OffersOnlyTheQuadprogBackEnd) {
    EXPECT_EQ(qp::available_solvers(), std::vector<std::string>{"quadprog"});
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(qp::kQuadprogName, "quadprog");
}
