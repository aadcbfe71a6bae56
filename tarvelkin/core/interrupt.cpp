/*
 * Keeps a pending stop request in one process-wide flag, of a type a signal handler may write,
 * until raise_interrupt consumes it.
 */
#include "tarvelkin/core/interrupt.hpp"

#include <csignal>

namespace tarvelkin {
namespace {
volatile std::sig_atomic_t g_interrupted = 0;
}  // namespace

void request_interrupt() noexcept { g_interrupted = 1; }

bool interrupt_requested() noexcept { return g_interrupted != 0; }

void check_interrupt() {
    if (g_interrupted) raise_interrupt();
}

void raise_interrupt() {
    // Cleared before the throw, since nothing after it runs.
    g_interrupted = 0;
    throw KeyboardInterrupt{};
}

}  // namespace tarvelkin
