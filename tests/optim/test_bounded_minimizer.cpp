// The bounded quasi-Newton minimiser: interior and bound-constrained minima, the iteration limit,
// start points outside the box, failing objectives and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/optim/bounded_minimizer.hpp"

using namespace tarvelkin;
using optim::minimize_bounded;

namespace {

// Rosenbrock in n dimensions; minimum 0 at (1, ..., 1).
double rosenbrock(const Eigen::VectorXd& x, Eigen::VectorXd* g) {
    double f = 0.0;
    // The gradient is sized and cleared first because the loop adds to it: an inner coordinate
    // receives a share from two neighbouring terms. A null pointer asks for the value only.
    if (g) g->setZero(x.size());
    for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
        // At x(i) = x(i + 1) = -1.2, a is -1.2 - 1.44 = -2.64 and b is 2.2, so the term is 696.96
        // + 4.84 = 701.8. Its gradient shares are -1271.6 for i and -528 for i + 1.
        const double a = x(i + 1) - x(i) * x(i), b = 1.0 - x(i);
        f += 100.0 * a * a + b * b;
        if (g) {
            (*g)(i) += -400.0 * a * x(i) - 2.0 * b;
            (*g)(i + 1) += 200.0 * a;
        }
    }
    return f;
}

// Used as a bound, it leaves that side of a coordinate open.
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(BoundedMinimizer, FindsInteriorAndBoundMinima) {
    struct Case {
        const char* name;
        Eigen::VectorXd x0, lower, upper, expected;
    };
    const Eigen::VectorXd inf4 = Eigen::VectorXd::Constant(4, kInf);
    // At (0.5, 0.25) the squared term in a vanishes, since 0.25 = 0.5 * 0.5, and 0.25 remains from
    // b, the least that x0 <= 0.5 permits.
    const std::vector<Case> cases = {
        {"interior", Eigen::VectorXd::Constant(4, -1.2), -inf4, inf4, Eigen::VectorXd::Ones(4)},
        // With x <= 0.5 everywhere, the constrained minimum of the 2-D function is (0.5, 0.25).
        {"upper bound active", Eigen::Vector2d(-1.0, 0.0), Eigen::Vector2d(-2.0, -2.0), Eigen::Vector2d(0.5, 2.0),
         Eigen::Vector2d(0.5, 0.25)},
        // Start outside the box: clipped in first.
        {"start outside", Eigen::Vector2d(5.0, -5.0), Eigen::Vector2d(-2.0, -2.0), Eigen::Vector2d(0.5, 2.0),
         Eigen::Vector2d(0.5, 0.25)},
    };
    for (const auto& c : cases) {
        // The function is very flat along its curved valley, so a loose ftol could end the run
        // before x is within 1e-4 of the minimum.
        const auto r = minimize_bounded(rosenbrock, c.x0, c.lower, c.upper, {.max_iterations = 1000, .ftol = 1e-15});
        EXPECT_TRUE(r.success) << c.name << " " << r.message;
        EXPECT_LT((r.x - c.expected).norm(), 1e-4) << c.name << " x = " << r.x.transpose();
        // A tolerance of zero demands that fun is exactly the value at the returned x, not that of
        // another trial point.
        EXPECT_NEAR(r.fun, rosenbrock(r.x, nullptr), 0.0) << c.name;
        // The bounds hold without any slack, also when the minimum lies on one of them.
        EXPECT_TRUE((r.x.array() >= c.lower.array()).all() && (r.x.array() <= c.upper.array()).all()) << c.name;
    }
}

TEST(BoundedMinimizer, IterationLimitIsNotConvergence) {
    const Eigen::VectorXd x0 = Eigen::VectorXd::Constant(6, -1.2);
    const Eigen::VectorXd inf = Eigen::VectorXd::Constant(6, kInf);
    for (int limit : {0, 1, 5}) {
        const auto r = minimize_bounded(rosenbrock, x0, -inf, inf, {.max_iterations = limit});
        EXPECT_FALSE(r.success) << limit;
        EXPECT_EQ(r.nit, limit);
        EXPECT_NEAR(r.fun, rosenbrock(r.x, nullptr), 0.0);
        // With no iterations allowed the start comes back unchanged, as the infinite bounds clip
        // nothing. Even a single iteration has to lower the value.
        if (limit == 0) EXPECT_EQ(r.x, x0);
        else EXPECT_LT(r.fun, rosenbrock(x0, nullptr));
    }
}

TEST(BoundedMinimizer, ObjectiveFailurePropagatesAndBadInputIsRejected) {
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto failing = [](const Eigen::VectorXd&, Eigen::VectorXd*) -> double { throw std::runtime_error("boom"); };
    EXPECT_THROW(minimize_bounded(failing, Eigen::Vector2d::Zero(), Eigen::Vector2d(-1, -1), Eigen::Vector2d(1, 1)),
                 std::runtime_error);
    EXPECT_THROW(minimize_bounded(rosenbrock, Eigen::Vector2d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector2d(1, 1)),
                 InvalidArgumentError);
    // One crossed pair is enough: the first coordinate has 1 as lower and 0 as upper bound, while
    // the second is valid.
    EXPECT_THROW(minimize_bounded(rosenbrock, Eigen::Vector2d::Zero(), Eigen::Vector2d(1, 0), Eigen::Vector2d(0, 1)),
                 InvalidArgumentError);
    // NaN compares false with both bounds, so clipping into the box could not repair such a start.
    EXPECT_THROW(minimize_bounded(rosenbrock, Eigen::Vector2d(NAN, 0), Eigen::Vector2d(-1, -1), Eigen::Vector2d(1, 1)),
                 InvalidArgumentError);
}
