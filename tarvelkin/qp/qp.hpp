// Dense strictly convex quadratic programs: the problem and result records, the error raised when
// a problem has no solution, the one-call solve, and the names of the back-ends on offer.
//
//   minimise    1/2 x'Hx + g'x
//   subject to  A_eq x  = b_eq
//               C x    <= d
//               lb     <= x <= ub
//
// H must be symmetric positive definite. The box bounds are optional (leave lb/ub empty); an entry
// of -inf in lb or +inf in ub means that side is unbounded. Everything else must be finite.
//
// Constraints are numbered in one sequence, used by Result::active_set (me = rows of A_eq,
// mi = rows of C, n = number of variables):
//   [0, me)                 equality row i                 A_eq.row(i) x = b_eq(i)
//   [me, me + mi)           inequality row i - me          C.row(i) x <= d(i)
//   [me + mi, me + mi + n)  lower bound of x[i - me - mi]
//   [me + mi + n, ... + 2n) upper bound of x[i - me - mi - n]
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/qp/errors.hpp"

namespace tarvelkin::qp {

struct Problem {
    Eigen::MatrixXd H;     // n x n, symmetric positive definite
    Eigen::VectorXd g;     // n
    Eigen::MatrixXd A_eq;  // me x n (0 x 0 when there are none)
    Eigen::VectorXd b_eq;  // me
    Eigen::MatrixXd C;     // mi x n (0 x 0 when there are none)
    Eigen::VectorXd d;     // mi
    Eigen::VectorXd lb;    // n, or empty for no lower bounds
    Eigen::VectorXd ub;    // n, or empty for no upper bounds
};

struct Result {
    Eigen::VectorXd x;
    double objective = 0.0;  // 1/2 x'Hx + g'x at x
    // Constraints held with equality at x by the final active set, ascending, numbered as above.
    // Equality rows implied by earlier ones are left out.
    std::vector<int> active_set;
    // One per active_set entry, such that  Hx + g + sum_k multipliers[k] * a_k = 0, where a_k is
    // the constraint's row as written above (e_i for an upper bound, -e_i for a lower bound).
    // Inequality multipliers are >= 0.
    std::vector<double> multipliers;
    int iterations = 0;  // constraints added to or dropped from the active set
};

inline constexpr const char* kQuadprogName = "quadprog";

// Names of the back-ends this library really offers.
std::vector<std::string> available_solvers();

// Solves with a fresh Goldfarb-Idnani solver; throws NoSolutionError.
Result solve(const Problem& problem);

}  // namespace tarvelkin::qp
