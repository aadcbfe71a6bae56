// The forward-mode scalar against closed-form derivatives, and the Ipopt adapter on a small
// program with a known optimum, with and without second derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tarvelkin/nlp/dense_nlp.hpp"
#include "tarvelkin/nlp/dual.hpp"

namespace tarvelkin::nlp {
namespace {

using D = Dual<double, 2>;
using DD = Dual<Dual<double, 2>, 2>;

TEST(Dual, FirstAndSecondDerivativesMatchClosedForms) {
    // f(x, y) = sin(x) * y^2 / cos(y) + sqrt(x) + acos(x * y)
    const double x = 0.4, y = 0.7;
    // A generic lambda lets the same formula run on the first-order and on the nested scalar; the
    // unqualified calls pick the overload that belongs to the argument type.
    auto f = [](auto a, auto b) { return sin(a) * b * b / cos(b) + sqrt(a) + acos(a * b); };
    const D r = f(D::variable(x, 0), D::variable(y, 1));
    // This is the factor shared by both derivatives of acos(x * y). Here x * y = 0.28, so s = 1 /
    // sqrt(0.9216) = 1 / 0.96, and the derivative by x is -y * s, about -0.729.
    const double s = 1.0 / std::sqrt(1.0 - x * x * y * y);
    EXPECT_NEAR(r.v, std::sin(x) * y * y / std::cos(y) + std::sqrt(x) + std::acos(x * y), 1e-15);
    EXPECT_NEAR(r.d[0], std::cos(x) * y * y / std::cos(y) + 0.5 / std::sqrt(x) - y * s, 1e-13);
    EXPECT_NEAR(r.d[1], std::sin(x) * (2 * y / std::cos(y) + y * y * std::sin(y) / (std::cos(y) * std::cos(y))) - x * s,
                1e-13);

    // Second derivatives against central differences of the first.
    auto grad = [&](double a, double b) {
        const D g = f(D::variable(a, 0), D::variable(b, 1));
        return Eigen::Vector2d(g.d[0], g.d[1]);
    };
    // Each variable is seeded at both levels: in the derivative part of the value and in the value
    // part of the derivative. h.d[i].d[j] then holds the second derivative by variables i and j.
    // Without the outer seed h.d would stay zero, and without the inner one its derivative parts
    // would.
    DD a(x), b(y);
    a.v.d[0] = 1.0;
    a.d[0].v = 1.0;
    b.v.d[1] = 1.0;
    b.d[1].v = 1.0;
    const DD h = f(a, b);
    // The truncation error of a central difference falls with eps squared and its rounding error
    // is around 1e-10 here, so both stay well below the tolerance of 1e-6.
    const double eps = 1e-6;
    const Eigen::Vector2d hx = (grad(x + eps, y) - grad(x - eps, y)) / (2 * eps);
    const Eigen::Vector2d hy = (grad(x, y + eps) - grad(x, y - eps)) / (2 * eps);
    EXPECT_NEAR(h.d[0].d[0], hx(0), 1e-6);
    EXPECT_NEAR(h.d[0].d[1], hx(1), 1e-6);
    EXPECT_NEAR(h.d[1].d[0], hy(0), 1e-6);
    EXPECT_NEAR(h.d[1].d[1], hy(1), 1e-6);
    // Both mixed derivatives come from the dual arithmetic and not from differences, so they must
    // agree far more closely.
    EXPECT_NEAR(h.d[0].d[1], h.d[1].d[0], 1e-12);
}

TEST(Dual, Atan2MatchesClosedFormsInEveryQuadrantAndIsFiniteAtTheOrigin) {
    // d atan2(y, x) = (x dy - y dx) / r^2; second derivatives 2xy / r^4 (xx), -2xy / r^4 (yy),
    // (y^2 - x^2) / r^4 (xy).
    const struct {
        // The third point lies just below the negative x axis, where the angle is close to -pi,
        // the fourth almost on the positive axis, and the last has x = 0, where a formula built on
        // y / x would divide by zero.
        double x, y;
    } points[] = {{0.7, 0.2}, {-0.5, 0.3}, {-0.4, -1e-9}, {1.0, 1e-12}, {0.0, 2.0}};
    for (const auto& p : points) {
        SCOPED_TRACE(::testing::Message() << p.x << ", " << p.y);
        DD a(p.x), b(p.y);
        a.v.d[0] = 1.0;
        a.d[0].v = 1.0;
        b.v.d[1] = 1.0;
        b.d[1].v = 1.0;
        // atan2 takes y first, but slot 0 still belongs to x and slot 1 to y.
        const DD h = atan2(b, a);
        // First derivatives grow like 1 / r and second ones like 1 / r^2, and the tolerances below
        // are scaled by r2 and r4. For (0.7, 0.2), r2 is 0.53 and the derivative by x is -0.2 /
        // 0.53, about -0.377.
        const double r2 = p.x * p.x + p.y * p.y, r4 = r2 * r2;
        EXPECT_EQ(h.v.v, std::atan2(p.y, p.x));
        EXPECT_NEAR(h.v.d[0], -p.y / r2, 1e-15 / r2);
        EXPECT_NEAR(h.v.d[1], p.x / r2, 1e-15 / r2);
        EXPECT_NEAR(h.d[0].d[0], 2 * p.x * p.y / r4, 1e-14 / r4);
        EXPECT_NEAR(h.d[1].d[1], -2 * p.x * p.y / r4, 1e-14 / r4);
        EXPECT_NEAR(h.d[0].d[1], (p.y * p.y - p.x * p.x) / r4, 1e-14 / r4);
        EXPECT_NEAR(h.d[1].d[0], h.d[0].d[1], 1e-14 / r4);
    }
    // At the origin the angle has no derivative: it is taken as 0 at both orders.
    DD a(0.0), b(0.0);
    a.v.d[0] = a.d[0].v = 1.0;
    b.v.d[1] = b.d[1].v = 1.0;
    const DD o = atan2(b, a);
    EXPECT_TRUE(isfinite(o) && isfinite(o.v) && isfinite(o.d[0]) && isfinite(o.d[1]));
    EXPECT_EQ(o.v.v, 0.0);
    EXPECT_EQ(o.v.d[0], 0.0);
    EXPECT_EQ(o.d[1].d[1], 0.0);
}

TEST(Dual, EdgesOfTheDomainGiveFiniteDerivatives) {
    // sqrt at 0 and acos at +-1 have infinite slopes; they are taken as 0 so no NaN spreads.
    for (double v : {1.0, -1.0}) {
        const D r = acos(D::variable(v, 0));
        EXPECT_TRUE(isfinite(r)) << v;
        EXPECT_EQ(r.d[0], 0.0);
    }
    const D z = sqrt(D::variable(0.0, 1));
    EXPECT_TRUE(isfinite(z));
    EXPECT_EQ(z.v, 0.0);
    // fmin / fmax follow the branch their values pick.
    const D a = D::variable(2.0, 0), b = D::variable(3.0, 1);
    // The variables occupy different slots, so the slope of 1 shows which argument was picked:
    // fmin takes the 2 with slot 0, fmax the 3 with slot 1.
    EXPECT_EQ(fmin(a, b).d[0], 1.0);
    EXPECT_EQ(fmax(a, b).d[1], 1.0);
    EXPECT_EQ(fabs(D::variable(-2.0, 0)).d[0], -1.0);
}

// min (x0 - 1)^2 + (x1 - 2)^2  s.t.  x0 + x1 <= 2,  x0 * x1 >= 0.5,  0 <= x <= 10.
// Optimum on x0 + x1 = 2: x = (0.5, 1.5), objective 0.5.
class SmallProgram : public DenseNlp {
public:
    // When set, the Jacobian callback throws in the middle of a solve.
    bool throw_in_jacobian = false;
    int num_variables() const override { return 2; }
    int num_constraints() const override { return 2; }
    void variable_bounds(Eigen::VectorXd& lo, Eigen::VectorXd& up) const override {
        lo = Eigen::Vector2d(0, 0);
        up = Eigen::Vector2d(10, 10);
    }
    void constraint_bounds(Eigen::VectorXd& lo, Eigen::VectorXd& up) const override {
        // An infinite entry leaves that side of a row open: the sum has only an upper limit, the
        // product only a lower one.
        lo = Eigen::Vector2d(-kInfinity, 0.5);
        up = Eigen::Vector2d(2.0, kInfinity);
    }
    // The start is inside the box but breaks the first constraint, since 3 + 3 = 6 is above 2, so
    // the solver has to regain feasibility as well.
    Eigen::VectorXd starting_point() const override { return Eigen::Vector2d(3.0, 3.0); }
    void jacobian_structure(std::vector<int>& r, std::vector<int>& c) const override {
        // Entry k of the value vector belongs to row r[k] and column c[k], so jacobian_values must
        // fill its four numbers in this order.
        r = {0, 0, 1, 1};
        c = {0, 1, 0, 1};
    }
    double objective(const Eigen::VectorXd& x) override { return std::pow(x(0) - 1, 2) + std::pow(x(1) - 2, 2); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { g = Eigen::Vector2d(2 * (x(0) - 1), 2 * (x(1) - 2)); }
    void constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { g = Eigen::Vector2d(x(0) + x(1), x(0) * x(1)); }
    void jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& v) override {
        if (throw_in_jacobian) throw std::domain_error("jacobian exploded");
        // The first row is constant; the second is the derivative of x0 * x1, which swaps the
        // variables. At (3, 2) the values are 1, 1, 2, 3.
        v = Eigen::Vector4d(1, 1, x(1), x(0));
    }
    bool has_hessian() const override { return true; }
    void hessian_structure(std::vector<int>& r, std::vector<int>& c) const override {
        // Only the lower triangle is listed, (0,0), (1,0) and (1,1), because the matrix is
        // symmetric.
        r = {0, 1, 1};
        c = {0, 0, 1};
    }
    void hessian_values(const Eigen::VectorXd&, double sigma, const Eigen::VectorXd& lambda, Eigen::VectorXd& v) override {
        // sigma scales the objective's constant second derivative of 2. The sum is linear and adds
        // nothing, so lambda(0) is not used; the product contributes its mixed derivative of 1
        // times lambda(1).
        v = Eigen::Vector3d(2 * sigma, lambda(1), 2 * sigma);
    }
};

TEST(IpoptAdapter, ReachesTheKnownOptimumWithEitherHessian) {
    for (bool exact : {false, true}) {
        SmallProgram p;
        // A bound_relax_factor of 0 keeps Ipopt from widening the bounds. The sum's limit is
        // active at the optimum, where raising it by 1e-8 would lower the objective by about 1e-8,
        // more than the 1e-9 allowed below.
        const IpoptResult r = solve_with_ipopt(p, {.tol = 1e-10, .constr_viol_tol = 1e-10, .bound_relax_factor = 0.0, .exact_hessian = exact});
        EXPECT_TRUE(r.success) << r.status;
        EXPECT_EQ(r.status, "Solve_Succeeded");
        ASSERT_TRUE(r.x.has_value());
        EXPECT_NEAR((*r.x)(0), 0.5, 1e-6);
        EXPECT_NEAR((*r.x)(1), 1.5, 1e-6);
        EXPECT_NEAR(r.objective, 0.5, 1e-9);
        EXPECT_GT(r.iterations, 0);
    }
}

TEST(IpoptAdapter, IterationLimitReturnsTheLastIterateAsNoSuccess) {
    SmallProgram p;
    const IpoptResult r = solve_with_ipopt(p, {.max_iterations = 1});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.status, "Maximum_Iterations_Exceeded");
    // An iterate is returned even without success, so callers have to look at success and cannot
    // take the presence of x as convergence.
    ASSERT_TRUE(r.x.has_value());
    EXPECT_TRUE(r.x->allFinite());
}

TEST(IpoptAdapter, ACallbackExceptionReachesTheCaller) {
    SmallProgram p;
    p.throw_in_jacobian = true;
    // The original exception type must come through the solver, not a failure status in the
    // result.
    EXPECT_THROW(solve_with_ipopt(p), std::domain_error);
}

}  // namespace
}  // namespace tarvelkin::nlp
