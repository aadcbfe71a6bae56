// The scene server's record of the browser messages it drops. A page or a program gone wrong can
// send thousands of bad messages a second; one warning line each would cost the log far more than
// the messages cost the server. So the first few drops of each period are logged as they happen and
// the rest only counted, by reason, and reported in one summary line once the period is over (at
// the next message after it, or when the server stops).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelkin::scene_server::detail {

struct DropLogSettings {
    std::size_t lines_per_period = 5;
    std::chrono::steady_clock::duration period = std::chrono::seconds(10);
};

class DropLog {
public:
    using Clock = std::chrono::steady_clock;
    using Settings = DropLogSettings;
    // Tests give their own clock and sink; by default the steady clock and the library's logger
    // (warning level).
    explicit DropLog(Settings settings = {}, std::function<Clock::time_point()> now = {},
                     std::function<void(const std::string&)> sink = {});

    // One dropped message. `reason` is a fixed text (it is kept by reference while counted).
    void drop(std::string_view reason);
    // Writes the summary of the period that ended, if it left drops unlogged; cheap when none wait.
    void poll();
    // Writes the summary of everything still unlogged, whatever the period.
    void flush();

private:
    void summarise_locked();
    void start_period_if_over_locked(Clock::time_point now);

    Settings settings_;
    std::function<Clock::time_point()> now_;
    std::function<void(const std::string&)> sink_;
    std::mutex mutex_;
    Clock::time_point period_start_{};
    bool started_ = false;
    std::size_t logged_in_period_ = 0;
    std::uint64_t unlogged_ = 0;
    std::atomic<bool> pending_{false};  // unlogged_ > 0, read without the lock
    std::vector<std::pair<std::string_view, std::uint64_t>> unlogged_by_reason_;  // first seen first
};

}  // namespace tarvelkin::scene_server::detail
