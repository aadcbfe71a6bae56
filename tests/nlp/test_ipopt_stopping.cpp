// How an interior-point run ends: by Ipopt's own criteria (an answer its tolerances can never
// confirm uses the whole iteration budget), and early only on the user's interrupt request. Both
// are judged by iteration and evaluation counts.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelkin/core/interrupt.hpp"
#include "tarvelkin/nlp/dense_nlp.hpp"

namespace tarvelkin::nlp {
namespace {

// min |x - c|^2  s.t.  (|x - c|^2 - t^2) / t <= 0,  -pi <= x <= pi: the shape of the joint-space IK
// program's pose rows. Its gradient carries an error of `gradient_error` in alternating sign, as
// derivatives rounded near 1e-12 do: Ipopt finds x = c but its 1e-12 tolerances can never confirm
// it, and the run goes on to the iteration cap.
class RoundedGradientProgram : public DenseNlp {
public:
    static constexpr int kN = 14;
    double gradient_error = 1e-9;
    double t = 1e-4;
    Eigen::VectorXd c = Eigen::VectorXd::LinSpaced(kN, 0.1, 0.7);
    int gradient_calls = 0;
    int interrupt_at_gradient_call = -1;  // request an interrupt on this call
    int gradient_calls_after_interrupt = 0;

    int num_variables() const override { return kN; }
    int num_constraints() const override { return 1; }
    void variable_bounds(Eigen::VectorXd& lo, Eigen::VectorXd& up) const override {
        lo = Eigen::VectorXd::Constant(kN, -M_PI);
        up = Eigen::VectorXd::Constant(kN, M_PI);
    }
    void constraint_bounds(Eigen::VectorXd& lo, Eigen::VectorXd& up) const override {
        lo = Eigen::VectorXd::Constant(1, -kInfinity);
        up = Eigen::VectorXd::Constant(1, 0.0);
    }
    Eigen::VectorXd starting_point() const override { return Eigen::VectorXd::Zero(kN); }
    void jacobian_structure(std::vector<int>& rows, std::vector<int>& cols) const override {
        rows.assign(kN, 0);
        cols.clear();
        for (int i = 0; i < kN; ++i) cols.push_back(i);
    }
    double objective(const Eigen::VectorXd& x) override { return (x - c).squaredNorm(); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        if (interrupt_at_gradient_call >= 0 && gradient_calls > interrupt_at_gradient_call) ++gradient_calls_after_interrupt;
        if (gradient_calls++ == interrupt_at_gradient_call) request_interrupt();
        g = 2 * (x - c);
        for (int i = 0; i < kN; ++i) g(i) += (gradient_calls + i) % 2 ? gradient_error : -gradient_error;
    }
    void constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        g.resize(1);
        g(0) = ((x - c).squaredNorm() - t * t) / t;
    }
    void jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& v) override { v = 2 * (x - c) / t; }
};

// The joint-space IK solver's options: silent, tolerances of 1e-12, Ipopt's defaults otherwise.
IpoptOptions record_options(int max_iterations) {
    return {.max_iterations = max_iterations, .tol = 1e-12, .constr_viol_tol = 1e-12, .acceptable_tol = 1e-12};
}

// Nothing ends a run at an answer the tolerances cannot confirm: it takes every iteration it is
// given, and its last iterate is still the answer to the rounding of the gradient.
TEST(IpoptStopping, AnAnswerTheTolerancesCannotConfirmUsesTheWholeBudget) {
    for (const double error : {1e-10, 1e-9, 1e-8}) {
        for (const int budget : {60, 100}) {
            SCOPED_TRACE(testing::Message() << "gradient error " << error << ", budget " << budget);
            RoundedGradientProgram program;
            program.gradient_error = error;
            const IpoptResult r = solve_with_ipopt(program, record_options(budget));
            EXPECT_EQ(r.status, "Maximum_Iterations_Exceeded");
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.iterations, budget);
            ASSERT_TRUE(r.x.has_value());
            EXPECT_LT((*r.x - program.c).norm(), 1e3 * error);
            Eigen::VectorXd g;
            program.constraints(*r.x, g);
            EXPECT_LE(g(0), 1e-12);
        }
    }
}

// A run whose derivatives are exact converges by Ipopt's test, well inside its budget.
TEST(IpoptStopping, AConvergingRunEndsByIpoptsOwnTest) {
    RoundedGradientProgram exact;
    exact.gradient_error = 0.0;
    const IpoptResult r = solve_with_ipopt(exact, record_options(10000));
    EXPECT_EQ(r.status, "Solve_Succeeded");
    EXPECT_TRUE(r.success);
    EXPECT_LT(r.iterations, 10000);
    ASSERT_TRUE(r.x.has_value());
    EXPECT_LT((*r.x - exact.c).norm(), 1e-6);
}

// An interrupt requested while the run is under way (here from its own gradient evaluations, as
// the signal handler would at any moment) ends it within the iteration: KeyboardInterrupt, which
// is no std::exception, and the request is consumed.
TEST(IpoptStopping, AnInterruptEndsTheRunWithinAnIteration) {
    for (const int at_call : {0, 5, 40}) {
        SCOPED_TRACE(at_call);
        RoundedGradientProgram program;
        program.interrupt_at_gradient_call = at_call;
        bool interrupted = false;
        try {
            solve_with_ipopt(program, record_options(10000));
        } catch (const KeyboardInterrupt&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted);
        EXPECT_LE(program.gradient_calls_after_interrupt, 1);
        EXPECT_LE(program.gradient_calls, at_call + 2);
        EXPECT_FALSE(interrupt_requested());
    }
}

}  // namespace
}  // namespace tarvelkin::nlp
