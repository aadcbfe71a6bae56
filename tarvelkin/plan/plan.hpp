// The motion-planning package: its start-up, which reports once per process whether the
// sampling-based planner's library (OMPL) is there. The planners live in their own headers:
// base_planner.hpp, interpolation_planner.hpp and ompl_planner.hpp.
#pragma once

namespace tarvelkin::plan::detail {

// Runs the package start-up once per process (registered to run at library start-up); later calls
// return at once.
void load_package();

// The warning "OMPL dependencies not available" and the four lines on how to install OMPL.
void log_ompl_missing();

}  // namespace tarvelkin::plan::detail
