#include "tarvelkin/benchmarks/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace tarvelkin::benchmarks {
namespace {
std::atomic<bool> g_installed{false};

// A user who presses Ctrl+C twice does not want to wait for the first one to be seen.
extern "C" void on_sigint(int) {
    if (interrupt_requested()) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        return;
    }
    request_interrupt();
}
}  // namespace

void install_interrupt_handler() {
    if (g_installed.exchange(true)) return;
    std::signal(SIGINT, on_sigint);
}

}  // namespace tarvelkin::benchmarks
