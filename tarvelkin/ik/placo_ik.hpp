// The whole-body local IK solver. Its back-end library (placo) is not part of this build, so the
// solver is offered as a placeholder of the same name whose construction always fails with
// MissingComponentError; the IK solver registry still lists it as "local_placo".
#pragma once

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

namespace placo_ik {
// Whether the whole-body back-end is available to this unit. It never is in this build; the IK
// package still offers LocalPlacoIKSolver, so the registry's PLACO_AVAILABLE() is true.
inline constexpr bool PLACO_AVAILABLE = false;
}  // namespace placo_ik

class LocalPlacoIKSolver {
public:
    // Fails with MissingComponentError "placo is required for LocalPlacoIKSolver but is not
    // installed", whatever the arguments.
    template <typename... Args>
    explicit LocalPlacoIKSolver(Args&&...) {
        raise_missing();
    }

private:
    [[noreturn]] static void raise_missing();
};

}  // namespace tarvelkin
