// A rate limiter for loops that must run at a fixed frequency (a task paced at its control rate).
// It keeps a schedule on a monotonic clock, so changes of the wall clock never stretch or shorten
// a period; a loop that falls behind starts a fresh schedule instead of bursting to catch up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvelkin::console {

// The clock and the wait behind a rate limiter; tests replace them to step time by hand.
struct RateLimiterTimeSource {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(Clock::time_point)> sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
};

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using TimeSource = RateLimiterTimeSource;

    // `rate_hz` at or below zero, or not finite, makes the limiter inert: sleep() returns at once.
    explicit RateLimiter(double rate_hz) : RateLimiter(rate_hz, TimeSource{}) {}
    RateLimiter(double rate_hz, TimeSource time_source);

    double rate() const { return rate_hz_; }
    bool limiting() const { return limiting_; }
    // Seconds per tick; zero when the limiter is inert.
    double period() const;

    // Waits until one period has passed since the previous tick (or since construction or reset).
    void sleep();
    // Starts the schedule afresh from now.
    void reset();

private:
    double rate_hz_;
    bool limiting_;
    Clock::duration period_{};
    TimeSource time_;
    Clock::time_point next_tick_;
};

}  // namespace tarvelkin::console
