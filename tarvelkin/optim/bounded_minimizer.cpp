// Projected limited-memory BFGS. Variables at a bound whose gradient pushes outward are held
// fixed for the iteration; the quasi-Newton direction moves the others, and a backtracking search
// along the projected path (Armijo test on the projected step) keeps every iterate in the box.
#include "tarvelkin/optim/bounded_minimizer.hpp"

#include <cmath>
#include <deque>
#include <limits>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::optim {
namespace {

constexpr double kArmijo = 1e-4;
constexpr int kMaxBacktracks = 40;

Eigen::VectorXd clip(const Eigen::VectorXd& x, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
    return x.cwiseMax(lower).cwiseMin(upper);
}

// Largest component of the projected gradient step clip(x - g) - x.
double projected_gradient_norm(const Eigen::VectorXd& x, const Eigen::VectorXd& g, const Eigen::VectorXd& lower,
                               const Eigen::VectorXd& upper) {
    return (clip(x - g, lower, upper) - x).cwiseAbs().maxCoeff();
}

struct Pair {
    Eigen::VectorXd s, y;
    double rho;
};

}  // namespace

MinimizeResult minimize_bounded(const ObjectiveWithGradient& f, const Eigen::VectorXd& x0, const Eigen::VectorXd& lower,
                                const Eigen::VectorXd& upper, const MinimizeOptions& options) {
    const Eigen::Index n = x0.size();
    if (lower.size() != n || upper.size() != n)
        throw InvalidArgumentError("Bounds must have one entry per variable: " + std::to_string(n) + " variables, " +
                                   std::to_string(lower.size()) + " lower and " + std::to_string(upper.size()) +
                                   " upper bounds");
    for (Eigen::Index i = 0; i < n; ++i) {
        if (std::isnan(lower(i)) || std::isnan(upper(i)) || lower(i) > upper(i))
            throw InvalidArgumentError("Invalid bounds for variable " + std::to_string(i) + ": lower " +
                                       std::to_string(lower(i)) + ", upper " + std::to_string(upper(i)));
        if (!std::isfinite(x0(i))) throw InvalidArgumentError("The start point has a non-finite entry at " + std::to_string(i));
    }

    MinimizeResult result;
    Eigen::VectorXd x = clip(x0, lower, upper);
    Eigen::VectorXd g(n);
    double fx = f(x, &g);
    result.nfev = 1;
    std::deque<Pair> memory;
    auto finish = [&](bool success, std::string message) {
        result.x = std::move(x);
        result.fun = fx;
        result.success = success;
        result.message = std::move(message);
        return result;
    };
    if (n == 0) return finish(true, "CONVERGENCE: NO_VARIABLES");

    Eigen::VectorXd d(n), x_new(n), g_new(n);
    while (true) {
        if (!std::isfinite(fx) || !g.allFinite()) return finish(false, "ABNORMAL: NON_FINITE_OBJECTIVE");
        if (projected_gradient_norm(x, g, lower, upper) <= options.gtol)
            return finish(true, "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL");
        if (result.nit >= options.max_iterations) return finish(false, "STOP: TOTAL NO. OF ITERATIONS REACHED LIMIT");

        // Variables held at their bound this iteration.
        std::vector<bool> held(static_cast<std::size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i)
            held[static_cast<std::size_t>(i)] = (x(i) <= lower(i) && g(i) > 0.0) || (x(i) >= upper(i) && g(i) < 0.0);
        auto mask = [&](Eigen::VectorXd& v) {
            for (Eigen::Index i = 0; i < n; ++i)
                if (held[static_cast<std::size_t>(i)]) v(i) = 0.0;
        };

        bool line_search_done = false;
        double fx_new = fx;
        for (int attempt = 0; attempt < 2 && !line_search_done; ++attempt) {
            // Two-loop recursion over the stored pairs.
            Eigen::VectorXd q = g;
            mask(q);
            std::vector<double> alpha(memory.size());
            for (std::size_t k = memory.size(); k-- > 0;) {
                alpha[k] = memory[k].rho * memory[k].s.dot(q);
                q -= alpha[k] * memory[k].y;
            }
            double gamma = 1.0;
            if (!memory.empty()) gamma = memory.back().s.dot(memory.back().y) / memory.back().y.squaredNorm();
            d = gamma * q;
            for (std::size_t k = 0; k < memory.size(); ++k) {
                const double beta = memory[k].rho * memory[k].y.dot(d);
                d += (alpha[k] - beta) * memory[k].s;
            }
            d = -d;
            mask(d);
            double slope = g.dot(d);
            if (!(slope < 0.0) || !d.allFinite()) {
                memory.clear();
                d = -g;
                mask(d);
                slope = g.dot(d);
            }
            if (!(slope < 0.0)) return finish(true, "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL");

            // The first step without curvature information is kept to unit length.
            double step = memory.empty() ? std::min(1.0, 1.0 / d.norm()) : 1.0;
            for (int b = 0; b < kMaxBacktracks; ++b, step *= 0.5) {
                x_new = clip(x + step * d, lower, upper);
                const Eigen::VectorXd dx = x_new - x;
                if (dx.cwiseAbs().maxCoeff() == 0.0) break;
                fx_new = f(x_new, &g_new);
                ++result.nfev;
                if (std::isfinite(fx_new) && fx_new <= fx + kArmijo * g.dot(dx)) {
                    line_search_done = true;
                    break;
                }
            }
            // A failed search with curvature information is retried once along the gradient.
            if (!line_search_done) {
                if (memory.empty()) break;
                memory.clear();
            }
        }
        if (!line_search_done) return finish(false, "ABNORMAL_TERMINATION_IN_LNSRCH");

        ++result.nit;
        Pair pair{x_new - x, g_new - g, 0.0};
        const double sy = pair.s.dot(pair.y);
        if (sy > std::numeric_limits<double>::epsilon() * pair.y.squaredNorm()) {
            pair.rho = 1.0 / sy;
            memory.push_back(std::move(pair));
            if (static_cast<int>(memory.size()) > options.history) memory.pop_front();
        }
        const double reduction = (fx - fx_new) / std::max({std::abs(fx), std::abs(fx_new), 1.0});
        x = x_new;
        g = g_new;
        fx = fx_new;
        if (reduction <= options.ftol) return finish(true, "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH");
    }
}

}  // namespace tarvelkin::optim
