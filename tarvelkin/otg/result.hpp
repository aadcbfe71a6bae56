// Result codes of one cycle of the online trajectory generator.
#pragma once

namespace tarvelkin::otg {

enum class Result : int {
    Working = 0,   // the sampled state is still on its way to the target
    Finished = 1,  // the sampled time reached the end; the sampled state is the target
    Error = -1,
    ErrorInvalidInput = -100,                // sizes, non-finite values, limits, control cycle
    ErrorExecutionTimeCalculation = -110,    // no motion of a joint could be found
    ErrorSynchronizationCalculation = -111,  // no motion of the common duration could be found
};

}  // namespace tarvelkin::otg
