// The Goldfarb-Idnani dual active-set method for the problems of qp.hpp, as a reusable object
// whose workspace is kept between calls: once it has solved a problem of given sizes, solving
// another of the same sizes allocates nothing.
//
// The method starts at the unconstrained minimum -H^-1 g and adds violated constraints one at a
// time, keeping every intermediate point optimal for the constraints in its active set (dropping
// those whose multipliers would turn negative). It works on J = L^-T Q, where H = L L' and
// L^-1 N = Q [R; 0] for the active normals N; adding or dropping a constraint updates J and R by
// Givens rotations instead of refactoring.
//
// Every answer is checked against the KKT conditions before it is returned. When H is nearly
// singular and g points along its near-null directions, the unconstrained start lies far away and
// the updates lose the answer to cancellation; the check then fails and the problem is solved again
// directly on the final active set (a null-space solve that never forms H^-1), adjusting that set
// until the conditions hold. The same loss of accuracy can make a constraint that holds at the
// optimum look violated and dependent, which the dual method reads as infeasibility: a claim of
// infeasibility made after such cancellation goes through the same rescue before it is believed.
// Only this rescue allocates.
#pragma once

#include <Eigen/Cholesky>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/qp/qp.hpp"

namespace tarvelkin::qp {

class GoldfarbIdnaniSolver {
public:
    // The result lives in the solver and is overwritten by the next call. Throws NoSolutionError;
    // after a throw the previous result is no longer meaningful.
    Result& solve(const Problem& problem);

    // Relative feasibility tolerance: a constraint a'x <= b counts as violated when
    // a'x - b > kFeasibilityTolerance * (1 + |b| + |a| |x|).
    static constexpr double kFeasibilityTolerance = 1e-9;
    // A new normal whose component outside the span of the active normals (in the metric of H)
    // is below this fraction of its length counts as linearly dependent on them.
    static constexpr double kDependenceTolerance = 1e-10;
    // Stationarity: |Hx + g + sum mu_k a_k| <= kOptimalityTolerance * (1 + |g| + |H| |x| + sum |mu_k| |a_k|).
    static constexpr double kOptimalityTolerance = 1e-10;
    // An infeasibility claim is re-examined when some iterate was this many times farther from the
    // origin than the final point (1 + |x|): that many digits of the final point were lost to
    // cancellation, enough to turn a tight constraint into a violated one.
    static constexpr double kCancellationRatio = 1e4;

private:
    void validate(const Problem& problem) const;
    void prepare(const Problem& problem);
    // Equality rows, then the most violated constraint until none is left.
    void run_dual_method(const Problem& problem);
    // a'x - b and the tolerance for constraint `id` in its own orientation (a'x <= b).
    double violation(const Problem& problem, int id, int sign) const;
    double tolerance(const Problem& problem, int id, double x_norm) const;
    // d = J' n for the inward normal n = -sign * a of constraint `id`.
    void load_normal_product(int id, int sign);
    // Steps until `id` joins the active set; returns false when it is redundant (equality rows only).
    bool add_violated(const Problem& problem, int id, int sign);
    void append_active(int id, int sign, double multiplier);
    void drop_active(int position);
    [[noreturn]] void throw_infeasible(int id);
    void finish(const Problem& problem);
    // The KKT conditions of result_ (feasibility, tight active set, stationarity); nullptr when they
    // hold, else what fails. Allocates nothing.
    const char* kkt_failure(const Problem& problem);
    // Row a'x <= b (or = b) of constraint `id` as written in qp.hpp.
    double row_dot(const Problem& problem, int id, const Eigen::VectorXd& x) const;
    double row_bound(const Problem& problem, int id) const;
    double row_norm(int id) const;
    void resolve_on_active_set(const Problem& problem);

    int n_ = 0, me_ = 0, mi_ = 0;
    int q_ = 0;            // size of the active set
    int q_equality_ = 0;   // its first q_equality_ entries are equality rows
    int iterations_ = 0;
    int max_iterations_ = 0;

    Eigen::LLT<Eigen::MatrixXd> llt_;
    Eigen::MatrixXd J_;        // n x n
    Eigen::MatrixXd R_;        // n x n, upper triangle of the leading q x q block used
    Eigen::MatrixXd normals_;  // n x (me + mi): the rows of A_eq and C as columns
    Eigen::VectorXd normal_norms_;  // me + mi
    Eigen::VectorXd row_values_;    // me + mi: a'x for every row
    double h_norm_ = 0.0;
    double x_peak_ = 0.0;            // largest |x| of the dual iterates
    bool infeasibility_claimed_ = false;
    Eigen::VectorXd x_, dvec_, z_, r_, u_, tmp_;
    std::vector<int> active_id_, active_sign_;
    std::vector<char> is_active_;  // me + mi + 2n
    Result result_;
};

}  // namespace tarvelkin::qp
