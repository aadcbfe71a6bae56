// Ctrl+C during a benchmark run. The signal handler only sets a flag; the run looks at it at safe
// points (between groups, tests and iterations, and inside the longer tests) and leaves through
// KeyboardInterrupt, which no test's error guard catches because it is not a std::exception.
#pragma once

namespace tarvelkin::benchmarks {

struct KeyboardInterrupt {};

// Routes SIGINT to the flag (once per process; later calls do nothing).
void install_interrupt_handler();
// Throws KeyboardInterrupt (and clears the flag) when an interruption is pending.
void check_interrupt();
// What the signal handler does; for callers that stop a run on their own.
void request_interrupt() noexcept;

}  // namespace tarvelkin::benchmarks
