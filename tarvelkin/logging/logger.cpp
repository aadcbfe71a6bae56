/*
 * Keeps one named spdlog logger for the process and gives it a stderr sink that renders markup.
 * logger_ptr() finds or creates the logger on first use, log() and configure_logger() both go
 * through it, and configure_logger() swaps the sinks. Each record is then formatted as its bare
 * message, rendered, prefixed with its level and written as one line.
 */
#include "tarvelkin/logging/logger.hpp"

#include <cstdio>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include "tarvelkin/logging/markup.hpp"

namespace tarvelkin::logging {
namespace {

// Writes to stderr, so a program's own standard output (tables, results) stays clean.
class MarkupConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text(formatted.data(), formatted.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // Asked anew for each record; with stderr sent to a file or pipe, neither the prefix nor
        // the markup produces escape sequences.
        const bool ansi = ::isatty(::fileno(stderr)) != 0;
        std::string line = level_prefix(msg.level, ansi) + render_markup(text, ansi) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }

private:
    static std::string level_prefix(spdlog::level::level_enum level, bool ansi) {
        // Names are padded to 8 characters so messages line up; info is the default.
        const char* name = "INFO    ";
        const char* color = "34";
        switch (level) {
            case spdlog::level::warn: name = "WARNING "; color = "33"; break;
            case spdlog::level::err: name = "ERROR   "; color = "31"; break;
            case spdlog::level::critical: name = "CRITICAL"; color = "31;1"; break;
            case spdlog::level::debug: name = "DEBUG   "; color = "2"; break;
            case spdlog::level::trace: name = "TRACE   "; color = "2"; break;
            default: break;
        }
        if (!ansi) return std::string(name) + " ";
        return std::string("\x1b[") + color + "m" + name + "\x1b[0m ";
    }
};

}  // namespace

std::shared_ptr<spdlog::logger> logger_ptr() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto existing = spdlog::get(kLoggerName);
        if (existing) return existing;
        auto created = std::make_shared<spdlog::logger>(kLoggerName);
        // The level spdlog gives every new logger; the formatter is replaced at start-up.
        spdlog::initialize_logger(created);
        // register_logger throws on a name already taken, and initialize_logger has registered it
        // when automatic registration is on.
        if (!spdlog::get(kLoggerName)) spdlog::register_logger(created);  // automatic registration off
        return created;
    }();
    return logger;
}

spdlog::logger& log() { return *logger_ptr(); }

void configure_logger() {
    auto logger = logger_ptr();
    auto sink = std::make_shared<MarkupConsoleSink>();
    // Message only, since the sink adds the level itself.
    sink->set_pattern("%v");
    logger->sinks().clear();
    logger->sinks().push_back(std::move(sink));
}

}  // namespace tarvelkin::logging
