// The record of dropped browser messages on a hand-stepped clock: the first few of a period are
// logged one by one, the rest counted by reason and summarised once the period is over, on flush,
// or before the next period's first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvelkin/scene_server/drop_log.hpp"

namespace tarvelkin::scene_server::detail {
namespace {

using std::chrono::seconds;

struct Recorder {
    DropLog::Clock::time_point now = DropLog::Clock::time_point{} + std::chrono::hours(1);
    std::vector<std::string> lines;
    DropLog log{DropLogSettings{.lines_per_period = 3, .period = seconds(10)}, [this] { return now; },
                [this](const std::string& line) { lines.push_back(line); }};
};

const std::string kOne = "Scene server dropped a browser message: ";

TEST(DropLogTest, TheFirstDropsOfAPeriodAreLoggedAndTheRestSummarisedByReason) {
    Recorder r;
    for (const char* reason : {"not valid JSON", "no message type", "not valid JSON", "not valid JSON", "unknown widget id",
                               "not valid JSON", "unknown widget id"})
        r.log.drop(reason);
    EXPECT_EQ(r.lines, (std::vector<std::string>{kOne + "not valid JSON", kOne + "no message type", kOne + "not valid JSON"}));
    r.now += seconds(9);
    r.log.poll();  // the period is not over
    EXPECT_EQ(r.lines.size(), 3u);
    r.now += seconds(1);
    r.log.poll();
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[3], "Scene server dropped 4 more browser messages without logging each: 2 not valid JSON, 2 unknown widget id");
    r.log.poll();
    r.log.flush();
    EXPECT_EQ(r.lines.size(), 4u);  // nothing twice
    // The new period logs its first drops again.
    r.log.drop("text too long");
    EXPECT_EQ(r.lines.back(), kOne + "text too long");
}

TEST(DropLogTest, WhatIsStillCountedComesOutBeforeTheNextPeriodsFirstLineOrOnFlush) {
    struct Case {
        const char* what;
        int drops;
        bool later_drop;  // a drop 10 s later (else a flush)
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"none counted, flushed", 3, false, {kOne + "too large"}},
        {"one counted, flushed", 4, false,
         {kOne + "too large", "Scene server dropped 1 more browser message without logging each: 1 too large"}},
        {"50,000 counted, then a drop", 50003, true,
         {"Scene server dropped 50000 more browser messages without logging each: 50000 too large", kOne + "no value"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        for (int i = 0; i < c.drops; ++i) r.log.drop("too large");
        if (c.later_drop) {
            r.now += seconds(10);
            r.log.drop("no value");
        } else {
            r.log.flush();
        }
        ASSERT_GE(r.lines.size(), c.tail.size()) << c.what;
        EXPECT_EQ(std::vector<std::string>(r.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), r.lines.end()), c.tail) << c.what;
        EXPECT_LE(r.lines.size(), 5u) << c.what;
    }
}

}  // namespace
}  // namespace tarvelkin::scene_server::detail
