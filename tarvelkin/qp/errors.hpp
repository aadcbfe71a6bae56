// The one error of an optimisation step that has no solution, shared by the QP solver and the
// differential-IK layer built on it.
#pragma once

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::qp {

// The problem has no solution: infeasible, not strictly convex, non-finite or ill-fitting data, an
// iteration limit reached, or an answer that fails its optimality check. It is an assertion-kind
// error, so callers that treat an unsolvable step as "no motion" catch AssertionError; a wrapping
// layer attaches the inner error as the cause.
class NoSolutionError : public AssertionError {
public:
    using AssertionError::AssertionError;
};

}  // namespace tarvelkin::qp
