// Bounded quasi-Newton minimisation (limited-memory BFGS within box bounds, NLopt's LD_LBFGS) of a
// smooth objective with an analytic gradient.
#pragma once

#include <functional>
#include <string>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::optim {

// Returns f(x); fills `gradient` (resized to x's size) when it is not null.
using ObjectiveWithGradient = std::function<double(const Eigen::VectorXd& x, Eigen::VectorXd* gradient)>;

struct MinimizeOptions {
    // An iteration is an evaluation that lowers the best value found so far (the start point is not
    // one): the search stops, unconverged, at the point of the max_iterations-th such evaluation.
    int max_iterations = 15000;
    // Converged once a step changes f by at most ftol * max(|f|, 1).
    double ftol = 2.220446049250313e-09;
    int max_evaluations = 15000;
    int history = 20;  // stored correction pairs (more than 10 helps the pose-error searches markedly)
};

struct MinimizeResult {
    Eigen::VectorXd x;      // the best point found, within the bounds
    double fun = 0.0;       // f(x)
    bool success = false;   // the tolerance test was met (not a limit, not a round-off stop)
    int nit = 0;            // iterations taken
    int nfev = 0;           // objective evaluations
    std::string message;
};

// Minimises f over lower <= x <= upper from x0 (clipped into the box first). Infinite bounds are
// allowed. InvalidArgumentError for sizes that differ, NaN bounds, lower > upper or a non-finite
// start. A failure of the objective propagates unchanged.
MinimizeResult minimize_bounded(const ObjectiveWithGradient& f, const Eigen::VectorXd& x0, const Eigen::VectorXd& lower,
                                const Eigen::VectorXd& upper, const MinimizeOptions& options = {});

}  // namespace tarvelkin::optim
