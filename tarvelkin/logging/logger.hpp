// The process-wide logger. Every component logs through `log()`; start-up gives it exactly one
// console sink that renders markup and formats each record as the bare message.
//
// Its level is the program's: start-up never sets it, and the library reads no environment for
// it. A new logger takes the level spdlog gives new loggers (spdlog::set_level, or the levels a
// program loads with spdlog::cfg::load_env_levels() or load_argv_levels()); a level set with
// `log().set_level(...)`, before or after start-up, stays.
#pragma once

#include <memory>
#include <spdlog/spdlog.h>

namespace tarvelkin::logging {

inline constexpr const char* kLoggerName = "tarvelkin";

// Replaces every sink of the library's logger with the markup console sink, keeping its level.
// Called by start-up.
void configure_logger();

// The library's logger (configured by start-up; usable before it, with spdlog's defaults).
spdlog::logger& log();
std::shared_ptr<spdlog::logger> logger_ptr();

}  // namespace tarvelkin::logging
