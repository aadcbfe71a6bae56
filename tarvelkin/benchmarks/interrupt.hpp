// Ctrl+C during a benchmark run: SIGINT sets the process's interrupt flag, which the run looks at
// between groups, tests and iterations and the interior-point solver once per iteration, so a run
// stops within an iteration of whatever it is doing and leaves through KeyboardInterrupt.
#pragma once

#include "tarvelkin/core/interrupt.hpp"

namespace tarvelkin::benchmarks {

using tarvelkin::check_interrupt;
using tarvelkin::KeyboardInterrupt;
using tarvelkin::request_interrupt;

// Routes SIGINT to the flag (once per process; later calls do nothing). A second SIGINT while the
// first is still pending ends the process as SIGINT does by default.
void install_interrupt_handler();

}  // namespace tarvelkin::benchmarks
