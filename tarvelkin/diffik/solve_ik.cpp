#include "tarvelkin/diffik/solve_ik.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/qp/goldfarb_idnani.hpp"
#include "tarvelkin/qp/qp.hpp"

namespace tarvelkin::diffik {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Workspace {
    qp::GoldfarbIdnaniSolver solver;
    qp::Problem problem;
    Eigen::VectorXd error;
    Eigen::VectorXd cost;
    Eigen::MatrixXd jacobian;
};

Workspace& workspace() {
    thread_local Workspace ws;
    return ws;
}

std::string solver_list() {
    std::string text;
    for (const auto& name : available_solvers()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void add_task(const Configuration& configuration, const Task& task, Workspace& ws) {
    const Eigen::Index nv = configuration.model().nv;
    const Eigen::Index m = task.dimension(configuration);
    ws.error.resize(m);
    ws.cost.resize(m);
    ws.jacobian.resize(m, nv);
    task.compute(configuration, ws.error, ws.jacobian);
    task.weights(configuration, ws.cost);
    if (!ws.error.allFinite() || !ws.jacobian.allFinite())
        throw NoSolutionError("A task of the differential-IK step has a non-finite residual or Jacobian");
    // Weighted residual and Jacobian: r = diag(cost) (J dq + gain e).
    ws.jacobian = ws.cost.asDiagonal() * ws.jacobian;
    ws.error = ws.cost.cwiseProduct(ws.error);
    qp::Problem& p = ws.problem;
    p.H.noalias() += ws.jacobian.transpose() * ws.jacobian;
    p.g.noalias() += task.gain() * (ws.jacobian.transpose() * ws.error);
    if (task.lm_damping() > 0.0) p.H.diagonal().array() += task.lm_damping() * ws.error.squaredNorm();
}

void set_limits(const Configuration& configuration, double dt, qp::Problem& p) {
    const auto& model = configuration.model();
    const auto& q = configuration.q();
    const double buffer = configuration.config_limit_safety_buffer();
    const Eigen::Index nv = model.nv;
    p.lb.resize(nv);
    p.ub.resize(nv);
    for (Eigen::Index i = 0; i < nv; ++i) {
        double lower = model.lowerPositionLimit(i) + buffer;
        double upper = model.upperPositionLimit(i) - buffer;
        if (std::isfinite(lower) && std::isfinite(upper) && lower > upper)
            lower = upper = 0.5 * (model.lowerPositionLimit(i) + model.upperPositionLimit(i));
        double lo = std::isfinite(lower) ? std::min(0.0, lower - q(i)) : -kInf;
        double hi = std::isfinite(upper) ? std::max(0.0, upper - q(i)) : kInf;
        const double vmax = model.velocityLimit.size() == nv ? model.velocityLimit(i) : kInf;
        if (std::isfinite(vmax)) {
            const double step = std::max(0.0, vmax) * dt;
            lo = std::max(lo, -step);
            hi = std::min(hi, step);
        }
        p.lb(i) = lo;
        p.ub(i) = hi;
    }
}

}  // namespace

std::vector<std::string> available_solvers() { return qp::available_solvers(); }

Eigen::VectorXd solve_ik(const Configuration& configuration, const std::vector<std::shared_ptr<Task>>& tasks, double dt,
                         const std::string& solver, const Eigen::VectorXd& damping,
                         const std::vector<std::shared_ptr<Barrier>>& barriers) {
    const auto names = available_solvers();
    if (std::find(names.begin(), names.end(), solver) == names.end())
        throw InvalidArgumentError("Unknown QP solver '" + solver + "'; available: " + solver_list());
    if (!std::isfinite(dt) || dt <= 0.0) throw InvalidArgumentError("Time step dt must be finite and positive");
    const Eigen::Index nv = configuration.model().nv;
    if (damping.size() != nv)
        throw InvalidArgumentError("Damping has " + std::to_string(damping.size()) + " entries, the model has nv = " +
                                   std::to_string(nv));
    if (!damping.allFinite()) throw NoSolutionError("Damping of the differential-IK step is not finite");
    if (!configuration.q().allFinite()) throw NoSolutionError("Configuration of the differential-IK step is not finite");

    Workspace& ws = workspace();
    qp::Problem& p = ws.problem;
    p.H.setZero(nv, nv);
    p.g.setZero(nv);
    p.A_eq.resize(0, 0);
    p.b_eq.resize(0);

    for (const auto& task : tasks) {
        if (!task) throw InvalidArgumentError("Null task given to solve_ik");
        add_task(configuration, *task, ws);
    }

    Eigen::Index rows = 0;
    for (const auto& barrier : barriers) {
        if (!barrier) throw InvalidArgumentError("Null barrier given to solve_ik");
        rows += barrier->dimension(configuration);
    }
    if (rows > 0) {
        p.C.resize(rows, nv);
        p.d.resize(rows);
    } else {
        p.C.resize(0, 0);
        p.d.resize(0);
    }
    double regularisation = 0.0;
    Eigen::Index offset = 0;
    for (const auto& barrier : barriers) {
        const Eigen::Index m = barrier->dimension(configuration);
        if (m == 0) continue;
        auto values = p.d.segment(offset, m);
        auto gradients = p.C.middleRows(offset, m);
        barrier->compute(configuration, values, gradients);
        if (!values.allFinite() || !gradients.allFinite())
            throw NoSolutionError("A barrier of the differential-IK step has non-finite values or gradients");
        regularisation += barrier->regularisation(values, gradients);
        // h(q + dq) >= (1 - gain dt) h(q)  ->  -grad h dq <= gain dt h(q).
        gradients = -gradients;
        values *= barrier->gain() * dt;
        offset += m;
    }

    p.H.diagonal() += damping;
    p.H.diagonal().array() += regularisation;
    set_limits(configuration, dt, p);
    if (!p.H.allFinite() || !p.g.allFinite())
        throw NoSolutionError("The differential-IK step's quadratic program has non-finite terms");

    const qp::Result* result = nullptr;
    try {
        result = &ws.solver.solve(p);
    } catch (const qp::NoSolutionError& e) {
        std::throw_with_nested(NoSolutionError(std::string("The differential-IK step has no solution: ") + e.what()));
    }
    Eigen::VectorXd velocity = result->x / dt;
    if (!velocity.allFinite()) throw NoSolutionError("The differential-IK step gave a non-finite velocity");
    return velocity;
}

}  // namespace tarvelkin::diffik
