// The failure of a differential-IK step that has no solution.
#pragma once

#include "tarvelkin/qp/errors.hpp"

namespace tarvelkin::diffik {

// The step's quadratic program has no solution, or its data (targets, configuration, damping) are
// not finite. The same type as the QP solver's error; the QP's own error is attached as the cause
// when there is one.
using NoSolutionError = qp::NoSolutionError;

}  // namespace tarvelkin::diffik
