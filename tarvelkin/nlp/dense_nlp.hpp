// A small nonlinear program interface and its interior-point solver run.
//
//   minimise f(x)  subject to  x_L <= x <= x_U,  g_L <= g(x) <= g_U
//
// The problem supplies values and exact first derivatives; the Jacobian has a fixed sparsity
// pattern given once. Second derivatives are optional: without them the solver builds a
// limited-memory quasi-Newton approximation of the Lagrangian's Hessian.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::nlp {

// Bounds at or beyond this magnitude count as infinite.
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

class DenseNlp {
public:
    virtual ~DenseNlp() = default;

    virtual int num_variables() const = 0;
    virtual int num_constraints() const = 0;
    virtual void variable_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const = 0;
    virtual void constraint_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const = 0;
    virtual Eigen::VectorXd starting_point() const = 0;

    // The Jacobian's nonzero positions (row, column), fixed for the problem's life.
    virtual void jacobian_structure(std::vector<int>& rows, std::vector<int>& cols) const = 0;

    virtual double objective(const Eigen::VectorXd& x) = 0;
    virtual void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) = 0;
    virtual void constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) = 0;
    // The nonzeros in jacobian_structure order.
    virtual void jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& values) = 0;

    // Optional exact Hessian of sigma f + sum_i lambda_i g_i, lower triangle.
    virtual bool has_hessian() const { return false; }
    virtual void hessian_structure(std::vector<int>& /*rows*/, std::vector<int>& /*cols*/) const {}
    virtual void hessian_values(const Eigen::VectorXd& /*x*/, double /*sigma*/, const Eigen::VectorXd& /*lambda*/,
                                Eigen::VectorXd& /*values*/) {}
};

struct IpoptOptions {
    int max_iterations = 3000;
    double tol = 1e-8;
    double constr_viol_tol = 1e-4;
    double acceptable_tol = 1e-6;
    // Ipopt relaxes every bound by this factor (times max(1, |bound|), at most constr_viol_tol)
    // before it solves; Ipopt's own default (1e-8) when absent.
    std::optional<double> bound_relax_factor;
    // "monotone" or "adaptive" barrier-parameter update; Ipopt's own default (monotone) when absent.
    std::optional<std::string> mu_strategy;
    // Use the problem's exact Hessian when it offers one.
    bool exact_hessian = false;
    // Ipopt's own console output (0 = silent).
    int print_level = 0;
};

struct IpoptResult {
    // Ipopt's return status, by its name ("Solve_Succeeded", "Maximum_Iterations_Exceeded", ...).
    std::string status;
    // Converged, or stopped at an acceptable point.
    bool success = false;
    // The last iterate Ipopt handed back; absent when the run ended before producing one.
    std::optional<Eigen::VectorXd> x;
    double objective = std::numeric_limits<double>::quiet_NaN();
    int iterations = 0;
};

// One Ipopt run on `problem` from its starting point, ended by Ipopt's own stopping criteria (or
// an interrupt). Options files in the working directory are never read. Throws RuntimeError when Ipopt cannot be set up; problem callbacks that throw end
// the run and the exception is passed on. A pending interrupt request (core/interrupt.hpp) ends
// the run within one iteration with KeyboardInterrupt.
// On glibc the first call raises the process's malloc mmap and trim thresholds (32 and 64 MB) so
// that the linear solver's per-factorization workspace is reused instead of mapped afresh: freed
// blocks below 32 MB then stay in the heap for the life of the process.
IpoptResult solve_with_ipopt(DenseNlp& problem, const IpoptOptions& options = {});

}  // namespace tarvelkin::nlp
