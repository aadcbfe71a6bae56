// A request from the user to stop (Ctrl+C in a program that routes SIGINT here). The signal
// handler only sets a flag; long computations look at it at safe points (the benchmark between
// its tests and iterations, the interior-point solver once per iteration) and leave through
// KeyboardInterrupt, which no ordinary error guard catches because it is not a std::exception.
#pragma once

namespace tarvelkin {

struct KeyboardInterrupt {};

// Sets the flag; safe to call from a signal handler.
void request_interrupt() noexcept;
// Whether a request is pending (the flag stays set).
bool interrupt_requested() noexcept;
// Throws KeyboardInterrupt, clearing the flag, when a request is pending.
void check_interrupt();
// Clears the flag and throws KeyboardInterrupt: for a computation that has seen the request and
// stopped.
[[noreturn]] void raise_interrupt();

}  // namespace tarvelkin
