#include "tarvelkin/benchmarks/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace tarvelkin::benchmarks {
namespace {
volatile std::sig_atomic_t g_interrupted = 0;
std::atomic<bool> g_installed{false};

extern "C" void on_sigint(int) { g_interrupted = 1; }
}  // namespace

void install_interrupt_handler() {
    if (g_installed.exchange(true)) return;
    std::signal(SIGINT, on_sigint);
}

void check_interrupt() {
    if (g_interrupted) {
        g_interrupted = 0;
        throw KeyboardInterrupt{};
    }
}

void request_interrupt() noexcept { g_interrupted = 1; }

}  // namespace tarvelkin::benchmarks
