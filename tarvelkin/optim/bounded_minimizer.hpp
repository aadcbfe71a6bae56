// Bounded quasi-Newton minimisation (limited-memory BFGS within box bounds) of a smooth objective
// with an analytic gradient.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <string>

namespace tarvelkin::optim {

// Returns f(x); fills `gradient` (same size as x) when it is not null.
using ObjectiveWithGradient = std::function<double(const Eigen::VectorXd& x, Eigen::VectorXd* gradient)>;

struct MinimizeOptions {
    int max_iterations = 15000;
    // Stop once an iteration lowers f by less than ftol * max(|f|, 1) ...
    double ftol = 2.220446049250313e-09;
    // ... or once the largest component of the projected gradient is at most gtol.
    double gtol = 1e-05;
    int history = 10;  // stored correction pairs
};

struct MinimizeResult {
    Eigen::VectorXd x;  // within the bounds
    double fun = 0.0;   // f(x)
    bool success = false;  // a convergence test was met (not the iteration limit, not a failed line search)
    int nit = 0;        // iterations taken
    int nfev = 0;       // objective evaluations
    std::string message;
};

// Minimises f over lower <= x <= upper from x0 (clipped into the box first). Infinite bounds are
// allowed. InvalidArgumentError for sizes that differ, NaN bounds or lower > upper. A failure of
// the objective propagates.
MinimizeResult minimize_bounded(const ObjectiveWithGradient& f, const Eigen::VectorXd& x0, const Eigen::VectorXd& lower,
                                const Eigen::VectorXd& upper, const MinimizeOptions& options = {});

}  // namespace tarvelkin::optim
