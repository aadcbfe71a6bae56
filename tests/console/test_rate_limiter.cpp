// The rate limiter on a hand-stepped clock: exact deadlines, dropped ticks after a late loop, and
// the inert limiter for rates that cannot pace anything.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvelkin/console/rate_limiter.hpp"

namespace tarvelkin::console {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::milliseconds;

// A clock that moves only when the limiter sleeps or the test advances it.
struct ManualClock {
    Clock::time_point now{};
    std::vector<Clock::time_point> waits;

    RateLimiter::TimeSource source() {
        return {.now = [this] { return now; },
                .sleep_until = [this](Clock::time_point t) {
                    waits.push_back(t);
                    if (t > now) now = t;
                }};
    }
};

TEST(RateLimiter, WaitsUntilEachPeriodHasPassedSinceThePreviousTick) {
    ManualClock clock;
    RateLimiter rate(50.0, clock.source());
    EXPECT_DOUBLE_EQ(rate.period(), 0.02);
    const auto start = clock.now;
    // Work of 5 ms per loop: the limiter fills each period up to 20 ms.
    for (int i = 1; i <= 3; ++i) {
        clock.now += milliseconds(5);
        rate.sleep();
        EXPECT_EQ(clock.now, start + milliseconds(20 * i));
    }
    ASSERT_EQ(clock.waits.size(), 3u);
}

TEST(RateLimiter, ALateLoopDropsTheMissedTicksInsteadOfBursting) {
    ManualClock clock;
    RateLimiter rate(100.0, clock.source());
    const auto start = clock.now;
    clock.now += milliseconds(35);  // three and a half periods of work
    rate.sleep();
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(clock.now, start + milliseconds(35));
    // The next tick is a whole period after the late one, not at 40 ms.
    rate.sleep();
    ASSERT_EQ(clock.waits.size(), 1u);
    EXPECT_EQ(clock.waits.back(), start + milliseconds(45));
}

TEST(RateLimiter, ResetStartsTheScheduleFromNow) {
    ManualClock clock;
    RateLimiter rate(10.0, clock.source());
    clock.now += milliseconds(70);
    rate.reset();
    rate.sleep();
    ASSERT_EQ(clock.waits.size(), 1u);
    EXPECT_EQ(clock.waits.back(), Clock::time_point{} + milliseconds(170));
}

TEST(RateLimiter, RatesThatCannotPaceMakeSleepANoOp) {
    for (const double rate_hz : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(rate_hz);
        ManualClock clock;
        RateLimiter rate(rate_hz, clock.source());
        EXPECT_FALSE(rate.limiting());
        EXPECT_EQ(rate.period(), 0.0);
        rate.sleep();
        rate.sleep();
        EXPECT_TRUE(clock.waits.empty());
        EXPECT_EQ(clock.now, Clock::time_point{});
        if (!std::isnan(rate_hz)) {
            EXPECT_EQ(rate.rate(), rate_hz);
        }
    }
}

TEST(RateLimiter, TheDefaultClockReallyWaits) {
    // Only a lower bound: a busy machine may wait longer, never shorter.
    RateLimiter rate(200.0);
    const auto start = Clock::now();
    rate.sleep();
    rate.sleep();
    EXPECT_GE(Clock::now() - start, milliseconds(10));
}

}  // namespace
}  // namespace tarvelkin::console
