// The benchmark command line with Ctrl+C pressed while a joint-space NLP solve runs: a log sink
// raises SIGINT on the solve's first line, so the signal arrives once the solve is under way,
// whatever the machine's speed.
#include <csignal>
#include <memory>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string_view>

#include "tarvelkin/benchmarks/benchmark_cli.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace {

class InterruptOnSolve final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()) == "Starting CasADi solver...") std::raise(SIGINT);
    }
    void flush_() override {}
};

}  // namespace

int main(int argc, char** argv) {
    tarvelkin::ensure_started();
    tarvelkin::logging::log().sinks().push_back(std::make_shared<InterruptOnSolve>());
    return tarvelkin::benchmarks::benchmark_main(argc, argv);
}
