// NLopt counts evaluations, not iterations; the wrapper counts an iteration at every evaluation
// that improves on the best value and stops NLopt once the limit is passed, returning the point
// of the last counted iteration. It keeps the best point itself, so the result never depends on
// what NLopt hands back after a forced stop.
#include "tarvelkin/optim/bounded_minimizer.hpp"

#include <nlopt.h>

#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::optim {
namespace {

// State shared between minimize_bounded and the callback, which receives it through NLopt's
// untyped data pointer. The objective and the optimiser are borrowed, so both must outlive the
// nlopt_optimize call.
struct Search {
    const ObjectiveWithGradient* f;
    nlopt_opt opt;
    int max_iterations;
    Eigen::VectorXd x, gradient;
    Eigen::VectorXd best_x;
    double best_f = std::numeric_limits<double>::infinity();
    int nit = 0, nfev = 0;
    bool limit_reached = false;
    std::exception_ptr failure;
};

// NLopt's callback: runs the objective, copies its gradient out and records the best point.
// Exceptions must not unwind through NLopt's C frames, so they are stored here and rethrown by
// minimize_bounded.
double evaluate(unsigned n, const double* x, double* grad, void* data) {
    auto& s = *static_cast<Search*>(data);
    try {
        s.x = Eigen::Map<const Eigen::VectorXd>(x, n);
        const double value = (*s.f)(s.x, grad ? &s.gradient : nullptr);
        ++s.nfev;
        if (grad) {
            // Checked before the copy because NLopt's array has room for exactly n entries.
            if (s.gradient.size() != static_cast<Eigen::Index>(n))
                throw InvalidArgumentError("The objective's gradient has " + std::to_string(s.gradient.size()) +
                                           " entries for " + std::to_string(n) + " variables");
            Eigen::Map<Eigen::VectorXd>(grad, n) = s.gradient;
        }
        // The first evaluation is the baseline and is not counted as an iteration, so a limit of 0
        // still yields a result.
        if (s.nfev == 1) {
            s.best_x = s.x;
            s.best_f = value;
        } else if (value < s.best_f) {
            // Tested before recording: with a limit of 2, the third improvement stops the search
            // and is discarded, leaving best_x at the second, although nfev includes the extra
            // call.
            if (s.nit >= s.max_iterations) {
                s.limit_reached = true;
                nlopt_force_stop(s.opt);
                return value;
            }
            ++s.nit;
            s.best_x = s.x;
            s.best_f = value;
        }
        return value;
    } catch (...) {
        s.failure = std::current_exception();
        nlopt_force_stop(s.opt);
        return std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace

MinimizeResult minimize_bounded(const ObjectiveWithGradient& f, const Eigen::VectorXd& x0, const Eigen::VectorXd& lower,
                                const Eigen::VectorXd& upper, const MinimizeOptions& options) {
    const Eigen::Index n = x0.size();
    if (lower.size() != n || upper.size() != n)
        throw InvalidArgumentError("Bounds must have one entry per variable: " + std::to_string(n) + " variables, " +
                                   std::to_string(lower.size()) + " lower and " + std::to_string(upper.size()) +
                                   " upper bounds");
    for (Eigen::Index i = 0; i < n; ++i) {
        // NaN is tested explicitly because lower > upper is false when either side is NaN.
        if (std::isnan(lower(i)) || std::isnan(upper(i)) || lower(i) > upper(i))
            throw InvalidArgumentError("Invalid bounds for variable " + std::to_string(i) + ": lower " +
                                       std::to_string(lower(i)) + ", upper " + std::to_string(upper(i)));
        if (!std::isfinite(x0(i))) throw InvalidArgumentError("The start point has a non-finite entry at " + std::to_string(i));
    }

    MinimizeResult result;
    Eigen::VectorXd start = x0.cwiseMax(lower).cwiseMin(upper);
    // With no variables there is nothing to search, so the objective is evaluated once without a
    // gradient and NLopt is bypassed.
    if (n == 0) {
        result.x = start;
        result.fun = f(start, nullptr);
        result.nfev = 1;
        result.success = true;
        result.message = "CONVERGENCE: NO_VARIABLES";
        return result;
    }

    // The smart pointer destroys the optimiser on every exit path, including the throws below.
    std::unique_ptr<nlopt_opt_s, decltype(&nlopt_destroy)> opt(nlopt_create(NLOPT_LD_LBFGS, static_cast<unsigned>(n)),
                                                               &nlopt_destroy);
    if (!opt) throw RuntimeError("NLopt could not create an L-BFGS optimiser");
    Search search{&f, opt.get(), std::max(options.max_iterations, 0), {}, {}, {}};
    std::vector<double> lo(lower.data(), lower.data() + n), hi(upper.data(), upper.data() + n);
    std::vector<double> x(start.data(), start.data() + n);
    nlopt_set_lower_bounds(opt.get(), lo.data());
    nlopt_set_upper_bounds(opt.get(), hi.data());
    nlopt_set_min_objective(opt.get(), &evaluate, &search);
    // NLopt stops when either tolerance is met: the relative one governs for large |f|, the
    // absolute one near zero, where a relative test would become very strict.
    nlopt_set_ftol_rel(opt.get(), options.ftol);
    nlopt_set_ftol_abs(opt.get(), options.ftol);
    // NLopt reads a non-positive evaluation limit as no limit, hence the floor of 1. Likewise, a
    // storage size of 0 below would let NLopt choose its own.
    nlopt_set_maxeval(opt.get(), std::max(options.max_evaluations, 1));
    nlopt_set_vector_storage(opt.get(), static_cast<unsigned>(std::max(options.history, 1)));

    double fmin = 0.0;
    const nlopt_result code = nlopt_optimize(opt.get(), x.data(), &fmin);
    // Must precede the nfev test: an objective that throws on its first call leaves nfev at 0, and
    // its own exception would otherwise be replaced by the generic error.
    if (search.failure) std::rethrow_exception(search.failure);
    if (search.nfev == 0) throw RuntimeError("NLopt failed before evaluating the objective (code " + std::to_string(code) + ")");

    result.x = search.best_x;
    result.fun = search.best_f;
    result.nit = search.nit;
    result.nfev = search.nfev;
    // The iteration limit is decided from the recorded state first, since NLopt itself reports
    // just a forced stop, which the switch would label abnormal.
    if (search.limit_reached || (code == NLOPT_FORCED_STOP && search.nit >= search.max_iterations)) {
        result.message = "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT";
    } else {
        // Only the first group of codes sets success; the others keep its default of false, yet
        // the best point found is still returned.
        switch (code) {
            case NLOPT_SUCCESS:
            case NLOPT_STOPVAL_REACHED:
            case NLOPT_FTOL_REACHED:
            case NLOPT_XTOL_REACHED:
                result.success = true;
                result.message = "CONVERGENCE: REL_REDUCTION_OF_F_<=_FTOL";
                break;
            case NLOPT_MAXEVAL_REACHED: result.message = "STOP: TOTAL NO. OF EVALUATIONS REACHED LIMIT"; break;
            case NLOPT_ROUNDOFF_LIMITED: result.message = "ABNORMAL_TERMINATION: ROUNDOFF_LIMITED"; break;
            default: result.message = "ABNORMAL_TERMINATION: NLOPT CODE " + std::to_string(code); break;
        }
    }
    return result;
}

}  // namespace tarvelkin::optim
