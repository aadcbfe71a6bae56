/*
 * Limits how many log lines dropped messages can cause. drop() writes to the sink until the
 * period's quota is spent and then only counts; a later drop() or poll() past the period's end, or
 * a flush(), turns the counts into one line. The sink runs with the mutex held, so it must not
 * call back into the same log.
 */
#include "tarvelkin/scene_server/drop_log.hpp"

#include <fmt/format.h>

#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin::scene_server::detail {

DropLog::DropLog(Settings settings, std::function<Clock::time_point()> now, std::function<void(const std::string&)> sink)
    : settings_(settings), now_(std::move(now)), sink_(std::move(sink)) {
    if (!now_) now_ = [] { return Clock::now(); };
    if (!sink_) sink_ = [](const std::string& line) { logging::log().warn("{}", line); };
}

void DropLog::start_period_if_over_locked(Clock::time_point now) {
    // A period starts at the call that finds the old one over: with 10 s, one opened at 0 and next
    // looked at after 37 s is followed by 37 to 47.
    if (started_ && now - period_start_ < settings_.period) return;
    summarise_locked();
    started_ = true;
    period_start_ = now;
    logged_in_period_ = 0;
}

void DropLog::summarise_locked() {
    if (unlogged_ == 0) return;
    std::string reasons;
    for (const auto& [reason, count] : unlogged_by_reason_) {
        if (!reasons.empty()) reasons += ", ";
        reasons += fmt::format("{} {}", count, reason);
    }
    const std::uint64_t total = unlogged_;
    // Cleared before the sink runs, so that a throwing sink does not get the same drops reported
    // twice.
    unlogged_ = 0;
    pending_ = false;
    unlogged_by_reason_.clear();
    sink_(fmt::format("Scene server dropped {} more browser message{} without logging each: {}", total,
                      total == 1 ? "" : "s", reasons));
}

void DropLog::drop(std::string_view reason) {
    std::lock_guard lock(mutex_);
    start_period_if_over_locked(now_());
    if (logged_in_period_ < settings_.lines_per_period) {
        ++logged_in_period_;
        sink_(fmt::format("Scene server dropped a browser message: {}", reason));
        return;
    }
    ++unlogged_;
    pending_ = true;
    for (auto& [known, count] : unlogged_by_reason_) {
        // Compared by text, not by address.
        if (known == reason) {
            ++count;
            return;
        }
    }
    unlogged_by_reason_.emplace_back(reason, 1);
}

void DropLog::poll() {
    if (!pending_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    // Another thread may have written the summary between the flag test and the lock.
    if (unlogged_ == 0) return;
    start_period_if_over_locked(now_());
}

void DropLog::flush() {
    if (!pending_.load()) return;
    std::lock_guard lock(mutex_);
    summarise_locked();
}

}  // namespace tarvelkin::scene_server::detail
