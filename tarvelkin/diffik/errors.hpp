// The failure of a differential-IK step that has no solution.
#pragma once

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::diffik {

// The step's quadratic program has no solution: its constraints cannot all hold, it is not
// strictly convex, or its data (targets, configuration, damping) are not finite. It is an
// assertion-kind error, so callers that treat an unsolvable step as "no motion" catch
// AssertionError; the QP back-end's own error is attached as the cause when there is one.
class NoSolutionError : public AssertionError {
public:
    using AssertionError::AssertionError;
};

}  // namespace tarvelkin::diffik
