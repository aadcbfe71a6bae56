/*
 * Collects log output by adding an in-memory sink to the library's logger for the lifetime of the
 * object. The queries copy the sink's raw messages and filter them by level or text, so reading
 * does not clear them. The sink keeps the latest 4096 messages, and older ones are overwritten.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>

namespace tarvelkin::test_support {

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    ensure_started();
    sink_->set_pattern("%v");
    logging::log().sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logging::log().sinks();
    // Compares pointers, so only this object's sink is removed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<LogLine> LogCapture::lines() const {
    std::vector<LogLine> out;
    for (const auto& msg : sink_->last_raw())
        out.push_back(LogLine{msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    return out;
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.level == level) out.push_back(line.message);
    return out;
}

std::vector<std::string> LogCapture::warnings() const {
    static const std::string turn_wait = "Waiting up to ";
    static const std::string for_the_lock = " for the lock on ";
    std::vector<std::string> out;
    // A message is dropped only if it starts with the first text and also contains the second;
    // either one alone keeps it.
    for (auto& message : all_warnings())
        if (message.rfind(turn_wait, 0) != 0 || message.find(for_the_lock) == std::string::npos) out.push_back(std::move(message));
    return out;
}

bool LogCapture::contains(const std::string& fragment) const {
    for (const auto& line : lines())
        if (line.message.find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace tarvelkin::test_support
