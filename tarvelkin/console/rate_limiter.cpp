#include "tarvelkin/console/rate_limiter.hpp"

#include <cmath>

namespace tarvelkin::console {

RateLimiter::RateLimiter(double rate_hz, TimeSource time_source)
    : rate_hz_(rate_hz), limiting_(std::isfinite(rate_hz) && rate_hz > 0.0), time_(std::move(time_source)) {
    if (limiting_) {
        // A rate so high that its period rounds to nothing cannot pace anything.
        period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz_));
        if (period_ <= Clock::duration::zero()) limiting_ = false;
    }
    next_tick_ = time_.now();
}

double RateLimiter::period() const {
    return limiting_ ? std::chrono::duration<double>(period_).count() : 0.0;
}

void RateLimiter::sleep() {
    if (!limiting_) return;
    next_tick_ += period_;
    const auto now = time_.now();
    if (now < next_tick_) {
        time_.sleep_until(next_tick_);
    } else {
        // Late: the missed ticks are dropped, and the next period counts from now.
        next_tick_ = now;
    }
}

void RateLimiter::reset() { next_tick_ = time_.now(); }

}  // namespace tarvelkin::console
