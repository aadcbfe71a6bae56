/*
 * Runs Ipopt on a DenseNlp and turns the outcome into an IpoptResult. An adapter copies the
 * problem's sizes and sparsity pattern once, then answers Ipopt's evaluation callbacks by copying
 * the iterate into an Eigen vector, calling the problem and copying its answer into Ipopt's
 * arrays. Failures and interrupts during the run are recorded in the adapter and raised only after
 * the optimiser returns. The solver function therefore checks those records before it reads
 * status, solution or statistics.
 */
#include <IpIpoptApplication.hpp>
#include <IpSolveStatistics.hpp>
#include <IpTNLP.hpp>

#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/interrupt.hpp"
#include "tarvelkin/nlp/dense_nlp.hpp"

namespace tarvelkin::nlp {
namespace {

using Ipopt::Index;
using Ipopt::Number;

// Ipopt reads bounds at or beyond 1e19 in magnitude as absent.
constexpr double kIpoptInfinity = 1e20;

// Maps infinities to the finite limit and leaves ordinary bounds alone: +infinity becomes 1e20 and
// 2.5 stays 2.5. A value such as 3e19 also passes unchanged, yet Ipopt still reads it as absent.
double to_ipopt_bound(double b) {
    if (b >= kIpoptInfinity) return kIpoptInfinity;
    if (b <= -kIpoptInfinity) return -kIpoptInfinity;
    return b;
}

std::string status_name(Ipopt::ApplicationReturnStatus s) {
    switch (s) {
        case Ipopt::Solve_Succeeded: return "Solve_Succeeded";
        case Ipopt::Solved_To_Acceptable_Level: return "Solved_To_Acceptable_Level";
        case Ipopt::Infeasible_Problem_Detected: return "Infeasible_Problem_Detected";
        case Ipopt::Search_Direction_Becomes_Too_Small: return "Search_Direction_Becomes_Too_Small";
        case Ipopt::Diverging_Iterates: return "Diverging_Iterates";
        case Ipopt::User_Requested_Stop: return "User_Requested_Stop";
        case Ipopt::Feasible_Point_Found: return "Feasible_Point_Found";
        case Ipopt::Maximum_Iterations_Exceeded: return "Maximum_Iterations_Exceeded";
        case Ipopt::Restoration_Failed: return "Restoration_Failed";
        case Ipopt::Error_In_Step_Computation: return "Error_In_Step_Computation";
        case Ipopt::Maximum_CpuTime_Exceeded: return "Maximum_CpuTime_Exceeded";
        case Ipopt::Not_Enough_Degrees_Of_Freedom: return "Not_Enough_Degrees_Of_Freedom";
        case Ipopt::Invalid_Problem_Definition: return "Invalid_Problem_Definition";
        case Ipopt::Invalid_Option: return "Invalid_Option";
        case Ipopt::Invalid_Number_Detected: return "Invalid_Number_Detected";
        case Ipopt::Unrecoverable_Exception: return "Unrecoverable_Exception";
        case Ipopt::NonIpopt_Exception_Thrown: return "NonIpopt_Exception_Thrown";
        case Ipopt::Insufficient_Memory: return "Insufficient_Memory";
        case Ipopt::Internal_Error: return "Internal_Error";
    }
    return "Unknown_Status_" + std::to_string(static_cast<int>(s));
}

// Forwards Ipopt's callbacks to a DenseNlp. An exception of a callback is kept, the callback
// reports failure and the next iteration callback stops the run, so the exception is passed on to
// the caller instead of unwinding through Ipopt.
class Adapter final : public Ipopt::TNLP {
public:
    // Runs before Ipopt calls back, so an exception here goes straight to the caller. The problem
    // is held by reference and must outlive the adapter, and its sizes and patterns must not
    // change afterwards.
    Adapter(DenseNlp& problem, bool exact_hessian) : problem_(problem), exact_hessian_(exact_hessian) {
        n_ = problem_.num_variables();
        m_ = problem_.num_constraints();
        problem_.jacobian_structure(jac_rows_, jac_cols_);
        // eval_jac_g indexes both lists with one count, so unequal lengths could read past the
        // shorter one.
        if (jac_rows_.size() != jac_cols_.size())
            throw RuntimeError("Jacobian structure lists different numbers of rows and columns");
        // Without an exact Hessian the lists stay empty and get_nlp_info reports zero Hessian
        // entries.
        if (exact_hessian_) problem_.hessian_structure(hess_rows_, hess_cols_);
        x_.resize(n_);
        lambda_.resize(m_);
    }

    bool get_nlp_info(Index& n, Index& m, Index& nnz_jac_g, Index& nnz_h_lag, IndexStyleEnum& index_style) override {
        n = n_;
        m = m_;
        nnz_jac_g = static_cast<Index>(jac_rows_.size());
        nnz_h_lag = static_cast<Index>(hess_rows_.size());
        // Row and column indices count from zero, so the problem's patterns must do the same.
        index_style = C_STYLE;
        return true;
    }

    bool get_bounds_info(Index n, Number* x_l, Number* x_u, Index m, Number* g_l, Number* g_u) override {
        return guarded([&] {
            Eigen::VectorXd xl(n), xu(n), gl(m), gu(m);
            problem_.variable_bounds(xl, xu);
            problem_.constraint_bounds(gl, gu);
            for (Index i = 0; i < n; ++i) {
                x_l[i] = to_ipopt_bound(xl(i));
                x_u[i] = to_ipopt_bound(xu(i));
            }
            for (Index i = 0; i < m; ++i) {
                g_l[i] = to_ipopt_bound(gl(i));
                g_u[i] = to_ipopt_bound(gu(i));
            }
        });
    }

    bool get_starting_point(Index n, bool init_x, Number* x, bool /*init_z*/, Number* /*z_L*/, Number* /*z_U*/,
                            Index /*m*/, bool /*init_lambda*/, Number* /*lambda*/) override {
        return guarded([&] {
            if (!init_x) return;
            const Eigen::VectorXd x0 = problem_.starting_point();
            // The copy below reads n entries, so a shorter vector must be stopped here.
            if (x0.size() != n) throw RuntimeError("starting point has the wrong size");
            for (Index i = 0; i < n; ++i) x[i] = x0(i);
        });
    }

    bool eval_f(Index /*n*/, const Number* x, bool /*new_x*/, Number& obj_value) override {
        return guarded([&] { obj_value = problem_.objective(load(x)); });
    }

    bool eval_grad_f(Index n, const Number* x, bool /*new_x*/, Number* grad_f) override {
        return guarded([&] {
            Eigen::Map<Eigen::VectorXd> out(grad_f, n);
            // The problem's interface takes a VectorXd, which cannot bind to Ipopt's raw array, so
            // the result goes through a member buffer that is reused while the size stays the
            // same.
            grad_.resize(n);
            problem_.gradient(load(x), grad_);
            out = grad_;
        });
    }

    bool eval_g(Index /*n*/, const Number* x, bool /*new_x*/, Index m, Number* g) override {
        return guarded([&] {
            g_.resize(m);
            problem_.constraints(load(x), g_);
            Eigen::Map<Eigen::VectorXd>(g, m) = g_;
        });
    }

    bool eval_jac_g(Index /*n*/, const Number* x, bool /*new_x*/, Index /*m*/, Index nele_jac, Index* iRow, Index* jCol,
                    Number* values) override {
        return guarded([&] {
            // Ipopt asks for the pattern with values null, and x may then be null too, so this
            // branch must return before load reads x.
            if (values == nullptr) {
                for (Index k = 0; k < nele_jac; ++k) {
                    iRow[k] = jac_rows_[static_cast<std::size_t>(k)];
                    jCol[k] = jac_cols_[static_cast<std::size_t>(k)];
                }
                return;
            }
            jac_.resize(nele_jac);
            problem_.jacobian_values(load(x), jac_);
            Eigen::Map<Eigen::VectorXd>(values, nele_jac) = jac_;
        });
    }

    bool eval_h(Index /*n*/, const Number* x, bool /*new_x*/, Number obj_factor, Index m, const Number* lambda,
                bool /*new_lambda*/, Index nele_hess, Index* iRow, Index* jCol, Number* values) override {
        if (!exact_hessian_) return false;
        return guarded([&] {
            if (values == nullptr) {
                for (Index k = 0; k < nele_hess; ++k) {
                    iRow[k] = hess_rows_[static_cast<std::size_t>(k)];
                    jCol[k] = hess_cols_[static_cast<std::size_t>(k)];
                }
                return;
            }
            // Ipopt's obj_factor becomes sigma and these multipliers become the lambda_i, in
            // constraint order. The values must follow hessian_structure order, one per listed
            // entry.
            lambda_ = Eigen::Map<const Eigen::VectorXd>(lambda, m);
            hess_.resize(nele_hess);
            problem_.hessian_values(load(x), obj_factor, lambda_, hess_);
            Eigen::Map<Eigen::VectorXd>(values, nele_hess) = hess_;
        });
    }

    bool intermediate_callback(Ipopt::AlgorithmMode /*mode*/, Index /*iter*/, Number /*obj_value*/, Number /*inf_pr*/,
                               Number /*inf_du*/, Number /*mu*/, Number /*d_norm*/, Number /*regularization_size*/,
                               Number /*alpha_du*/, Number /*alpha_pr*/, Index /*ls_trials*/,
                               const Ipopt::IpoptData* /*ip_data*/, Ipopt::IpoptCalculatedQuantities* /*ip_cq*/) override {
        // Ipopt calls this once per iteration, and false makes it stop. The error is tested first,
        // so a failed callback takes precedence over an interrupt seen in the same iteration.
        if (error_) return false;
        if (interrupt_requested()) {
            interrupted_ = true;
            return false;
        }
        return true;
    }

    void finalize_solution(Ipopt::SolverReturn /*status*/, Index n, const Number* x, const Number* /*z_L*/,
                           const Number* /*z_U*/, Index /*m*/, const Number* /*g*/, const Number* /*lambda*/,
                           Number obj_value, const Ipopt::IpoptData* /*ip_data*/,
                           Ipopt::IpoptCalculatedQuantities* /*ip_cq*/) override {
        // With no iterate, solution_ stays empty and objective_ stays NaN, and the result reports
        // both that way.
        if (x == nullptr) return;
        solution_ = Eigen::Map<const Eigen::VectorXd>(x, n);
        objective_ = obj_value;
    }

    std::exception_ptr error() const { return error_; }
    bool interrupted() const { return interrupted_; }
    const std::optional<Eigen::VectorXd>& solution() const { return solution_; }
    double objective() const { return objective_; }

private:
    // Turns an exception from the callback body into a false return, keeping the exception for the
    // caller.
    template <typename F>
    bool guarded(F&& f) {
        // After a failed evaluation Ipopt may try a shorter step and call again; refusing here
        // keeps the first exception and leaves the problem uncalled.
        if (error_) return false;
        try {
            f();
            return true;
        } catch (...) {
            error_ = std::current_exception();
            return false;
        }
    }

    // The reference points at x_, which the next load overwrites, so a problem must not keep it
    // between calls. The copy is made on each call because new_x is ignored.
    const Eigen::VectorXd& load(const Number* x) {
        x_ = Eigen::Map<const Eigen::VectorXd>(x, n_);
        return x_;
    }

    DenseNlp& problem_;
    bool exact_hessian_;
    bool interrupted_ = false;
    Index n_ = 0;
    Index m_ = 0;
    std::vector<int> jac_rows_, jac_cols_, hess_rows_, hess_cols_;
    Eigen::VectorXd x_, grad_, g_, jac_, hess_, lambda_;
    std::exception_ptr error_;
    std::optional<Eigen::VectorXd> solution_;
    double objective_ = std::numeric_limits<double>::quiet_NaN();
};

// The overload is picked by the C++ type of the value, which must match the type Ipopt registered
// for the option; an int passed for a numeric option would be refused.
void set_option(Ipopt::IpoptApplication& app, const std::string& key, const std::string& value) {
    if (!app.Options()->SetStringValue(key, value)) throw RuntimeError("Ipopt refused option " + key + " = " + value);
}
void set_option(Ipopt::IpoptApplication& app, const std::string& key, int value) {
    if (!app.Options()->SetIntegerValue(key, value))
        throw RuntimeError("Ipopt refused option " + key + " = " + std::to_string(value));
}
void set_option(Ipopt::IpoptApplication& app, const std::string& key, double value) {
    if (!app.Options()->SetNumericValue(key, value))
        throw RuntimeError("Ipopt refused option " + key + " = " + std::to_string(value));
}

// MUMPS allocates its factorization workspace (megabytes) afresh for every factorization, and
// Ipopt factorizes several times per iteration. With glibc's default thresholds each of those
// blocks is either mapped and unmapped or taken from the heap top and trimmed back to the system
// when freed, so every factorization pays for page faults and page-table work: more than half of a
// run's time on a small program. Keeping blocks of that size in the heap (and not trimming it
// below that) makes the memory reusable; it stays with the process, bounded by the thresholds.
void keep_factorization_memory() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        // Requests below 32 MB are served from the heap and larger ones may still be mapped: a 20
        // MB workspace can be reused, a 40 MB one need not be. Setting these values also turns off
        // glibc's own adjustment of them.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    });
#endif
}

}  // namespace

IpoptResult solve_with_ipopt(DenseNlp& problem, const IpoptOptions& options) {
    // The option and the problem must agree; if either says no, the run uses the limited-memory
    // approximation without an error.
    const bool exact = options.exact_hessian && problem.has_hessian();
    keep_factorization_memory();
    Ipopt::SmartPtr<Adapter> adapter = new Adapter(problem, exact);
    Ipopt::SmartPtr<Ipopt::IpoptApplication> app = IpoptApplicationFactory();

    // Console settings first: Initialize opens the console journal with them.
    set_option(*app, "print_level", options.print_level);
    set_option(*app, "sb", std::string("yes"));
    // An empty file name: no ipopt.opt of the working directory can change the run.
    if (app->Initialize("") != Ipopt::Solve_Succeeded) throw RuntimeError("Ipopt could not be initialised");
    set_option(*app, "max_iter", options.max_iterations);
    set_option(*app, "tol", options.tol);
    set_option(*app, "constr_viol_tol", options.constr_viol_tol);
    set_option(*app, "acceptable_tol", options.acceptable_tol);
    if (options.mu_strategy) set_option(*app, "mu_strategy", *options.mu_strategy);
    if (options.bound_relax_factor) set_option(*app, "bound_relax_factor", *options.bound_relax_factor);
    // Ipopt uses the exact Hessian unless told otherwise.
    if (!exact) set_option(*app, "hessian_approximation", std::string("limited-memory"));

    // Ipopt's smart pointers count references inside the object, so this second pointer shares its
    // count with adapter, and the adapter survives the run to be queried below.
    const Ipopt::ApplicationReturnStatus status = app->OptimizeTNLP(Ipopt::SmartPtr<Ipopt::TNLP>(GetRawPtr(adapter)));
    // Both checks come before the status is used, since after a stop caused by the adapter it
    // would name only the stop or an evaluation failure, not the cause.
    if (adapter->error()) std::rethrow_exception(adapter->error());
    if (adapter->interrupted()) raise_interrupt();

    IpoptResult result;
    result.status = status_name(status);
    // Other outcomes can still carry a point: a run that reaches max_iter reports success false
    // but normally has x set.
    result.success = status == Ipopt::Solve_Succeeded || status == Ipopt::Solved_To_Acceptable_Level;
    result.x = adapter->solution();
    result.objective = adapter->objective();
    // Statistics may be missing when a run ends early; iterations then stays 0.
    if (Ipopt::SmartPtr<Ipopt::SolveStatistics> stats = app->Statistics(); Ipopt::IsValid(stats))
        result.iterations = stats->IterationCount();
    return result;
}

}  // namespace tarvelkin::nlp
