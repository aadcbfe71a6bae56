/*
 * Each call runs on its own GoldfarbIdnaniSolver object, so no solver instance outlives a solve.
 */
#include "tarvelkin/qp/qp.hpp"

#include "tarvelkin/qp/goldfarb_idnani.hpp"

namespace tarvelkin::qp {

std::vector<std::string> available_solvers() { return {kQuadprogName}; }

Result solve(const Problem& problem) {
    GoldfarbIdnaniSolver solver;
    return solver.solve(problem);
}

}  // namespace tarvelkin::qp
