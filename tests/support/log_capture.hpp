// Captures what the library logs while the object lives, for tests that check messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin::test_support {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages(spdlog::level::level_enum level) const;
    // The warnings but for a construction's wait for its turn on an SRDF: under a parallel ctest
    // another test process may hold the turn on the robots' shared SRDF for a moment, so that line
    // comes from the scheduler, not from the code under test. Tests of the wait itself read
    // `all_warnings()`.
    std::vector<std::string> warnings() const;
    std::vector<std::string> all_warnings() const { return messages(spdlog::level::warn); }
    std::vector<std::string> infos() const { return messages(spdlog::level::info); }
    std::vector<std::string> errors() const { return messages(spdlog::level::err); }
    bool contains(const std::string& fragment) const;

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tarvelkin::test_support
