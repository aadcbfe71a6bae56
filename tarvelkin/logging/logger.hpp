// The process-wide logger. Every component logs through `log()`; start-up gives it exactly one
// console sink that renders markup and formats each record as the bare message.
//
// Its level is the program's: start-up never sets it. A new logger takes the level spdlog gives
// new loggers (spdlog::set_level, or levels loaded with spdlog::cfg), then the one SPDLOG_LEVEL
// names for it, read as spdlog reads it ("warn", "tarvelkin=debug", "off,tarvelkin=info"; an
// entry for "tarvelkin" wins over the unnamed one, unknown level names are ignored); a level set
// with `log().set_level(...)` afterwards, before or after start-up, stays.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <spdlog/spdlog.h>

namespace tarvelkin::logging {

inline constexpr const char* kLoggerName = "tarvelkin";

// Replaces every sink of the library's logger with the markup console sink, keeping its level.
// Called by start-up.
void configure_logger();

// The level that an SPDLOG_LEVEL value gives the logger `logger_name`, or nothing when it names
// none for it (no unnamed entry, no entry of that name, or only unknown level names).
std::optional<spdlog::level::level_enum> level_from_spdlog_level(const std::string& value,
                                                                 const std::string& logger_name);

// The library's logger (configured by start-up; usable before it, with spdlog's defaults).
spdlog::logger& log();
std::shared_ptr<spdlog::logger> logger_ptr();

}  // namespace tarvelkin::logging
