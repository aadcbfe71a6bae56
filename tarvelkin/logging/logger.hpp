// The process-wide logger. Every component logs through `log()`; start-up gives it exactly one
// console sink that renders markup and formats each record as the bare message.
#pragma once

#include <memory>
#include <spdlog/spdlog.h>

namespace tarvelkin::logging {

inline constexpr const char* kLoggerName = "tarvelkin";

// Replaces every sink of the library's logger with the markup console sink. Called by start-up.
void configure_logger();

// The library's logger (configured by start-up; usable before it, with spdlog's defaults).
spdlog::logger& log();
std::shared_ptr<spdlog::logger> logger_ptr();

}  // namespace tarvelkin::logging
