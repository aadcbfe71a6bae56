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
    Eigen::VectorXd barrier_values;  // h(q) of every barrier row
    Eigen::VectorXd barrier_gain_dt;  // gain dt of the row's barrier
    Eigen::VectorXd next_values;      // h at the step's end
    Eigen::VectorXd correction;       // how far each row's bound was tightened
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

// The true barrier values at the end of the step `displacement`, into ws.next_values.
void true_values_after(const Configuration& configuration, const std::vector<std::shared_ptr<Barrier>>& barriers,
                       double dt, const Eigen::VectorXd& displacement, Workspace& ws) {
    const Eigen::VectorXd q_next = configuration.integrate(displacement / dt, dt);
    ws.next_values.resize(ws.barrier_values.size());
    Eigen::Index offset = 0;
    for (const auto& barrier : barriers) {
        const Eigen::Index m = barrier->dimension(configuration);
        if (m == 0) continue;
        barrier->values_at(configuration, q_next, ws.next_values.segment(offset, m));
        offset += m;
    }
}

// The least true value row r may take after the step: the linearised rows' promise
// h(q + dq) >= (1 - gain dt) h(q) (to rounding), and for a row that starts feasible also a value
// that stays strictly feasible, so the step's end is never at the margin itself.
double required_value(const Workspace& ws, Eigen::Index r) {
    const double h = ws.barrier_values(r);
    const double promised = (1.0 - ws.barrier_gain_dt(r)) * h - 1e-12 * (1.0 + std::abs(h));
    return h >= 0.0 ? std::max(promised, std::min(h, 1e-9)) : promised;
}

// Whether every row (for `only_feasible`, every row with h(q) >= 0) reaches its required value.
bool promises_kept(const Workspace& ws, bool only_feasible) {
    for (Eigen::Index r = 0; r < ws.barrier_values.size(); ++r) {
        if (only_feasible && ws.barrier_values(r) < 0.0) continue;
        if (!(ws.next_values(r) >= required_value(ws, r))) return false;
    }
    return true;
}

// The rows are first-order: a step that curves a collision pair toward each other lands short of
// the promised value (a pair driven onto d_min lands a hair inside it, and every later step would
// propose the same rejected point). Each failing row is tightened by the error the step showed
// and the program solved again; should that not settle in a few rounds, the step is shortened
// until every row that started feasible keeps its promise (true for a short enough step).
template <typename SolveQp>
void keep_barrier_promises(const Configuration& configuration, const std::vector<std::shared_ptr<Barrier>>& barriers,
                           double dt, Workspace& ws, Eigen::VectorXd& displacement, SolveQp&& solve_qp) {
    constexpr int kRounds = 4;
    qp::Problem& p = ws.problem;
    ws.correction.setZero(ws.barrier_values.size());
    for (int round = 0;; ++round) {
        true_values_after(configuration, barriers, dt, displacement, ws);
        if (promises_kept(ws, false)) return;
        if (round == kRounds) break;
        for (Eigen::Index r = 0; r < ws.barrier_values.size(); ++r) {
            const double h = ws.barrier_values(r);
            const double required = required_value(ws, r);
            if (ws.next_values(r) >= required) continue;
            // Linear prediction (rows are stored as -grad h dq <= gain dt h) minus the true value,
            // and what is missing to the required value.
            const double predicted = h - p.C.row(r).dot(displacement);
            const double error = std::max(predicted - ws.next_values(r), required - ws.next_values(r));
            ws.correction(r) = std::max(ws.correction(r), 1.25 * error + 1e-12 * (1.0 + std::abs(h)));
            p.d(r) = ws.barrier_gain_dt(r) * h - ws.correction(r);
        }
        try {
            displacement = solve_qp();
        } catch (const NoSolutionError&) {
            break;  // the tightened rows ask too much: shorten the last step instead
        }
    }
    const Eigen::VectorXd full = displacement;
    double scale = 1.0;
    for (int halving = 0; halving < 40; ++halving) {
        true_values_after(configuration, barriers, dt, displacement, ws);
        if (promises_kept(ws, true)) return;
        scale *= 0.5;
        displacement = scale * full;
    }
    displacement.setZero();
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
    ws.barrier_values.resize(rows);
    ws.barrier_gain_dt.resize(rows);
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
        ws.barrier_values.segment(offset, m) = values;
        ws.barrier_gain_dt.segment(offset, m).setConstant(barrier->gain() * dt);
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

    auto solve_qp = [&]() -> const Eigen::VectorXd& {
        try {
            return ws.solver.solve(p).x;
        } catch (const qp::NoSolutionError& e) {
            std::throw_with_nested(NoSolutionError(std::string("The differential-IK step has no solution: ") + e.what()));
        }
    };
    Eigen::VectorXd displacement = solve_qp();
    if (rows > 0) keep_barrier_promises(configuration, barriers, dt, ws, displacement, solve_qp);
    Eigen::VectorXd velocity = displacement / dt;
    if (!velocity.allFinite()) throw NoSolutionError("The differential-IK step gave a non-finite velocity");
    return velocity;
}

}  // namespace tarvelkin::diffik
