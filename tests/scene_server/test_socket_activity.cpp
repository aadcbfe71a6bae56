// Which socket gives way at the cap on sockets, on a simulated clock: levels of speech by slot, the
// rule between two sockets, and whole runs of the load that used to keep a watching page
// disconnected (local sockets pinging once a second, newcomers arriving twice a second).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tarvelkin/scene_server/socket_activity.hpp"

namespace tarvelkin::scene_server::detail {
namespace {

using Clock = SocketActivity::Clock;
using std::chrono::milliseconds;

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);
Clock::time_point at_ms(std::int64_t ms) { return kT0 + milliseconds(ms); }

// A socket opened at `opened_ms` that speaks every `every_ms` (0: never) until `until_ms`.
SocketActivity speaking(std::int64_t opened_ms, std::int64_t every_ms, std::int64_t until_ms, std::uint64_t& order) {
    SocketActivity s(at_ms(opened_ms), ++order);
    if (every_ms > 0)
        for (std::int64_t t = opened_ms + every_ms; t <= until_ms; t += every_ms) s.heard(at_ms(t), ++order);
    return s;
}

TEST(SocketActivityTest, TheLevelCountsTheSlotsSpokenInOfTheLastTwoSecondsUpToTheFullLevel) {
    struct Case {
        const char* what;
        std::int64_t every_ms;  // from 0 to 10 s
        std::int64_t now_ms;
        int level;
    };
    const Case cases[] = {
        {"silent, just opened", 0, 0, 1},
        {"silent, opened 1.95 s ago", 0, 1950, 1},
        {"silent, opened 2 s ago", 0, 2000, 0},
        {"once a second", 1000, 10000, 2},
        {"twice a second", 500, 10000, 4},
        {"every 100 ms (the page)", 100, 10000, SocketActivity::kFullLevel},
        {"every millisecond: no more than the page", 1, 10000, SocketActivity::kFullLevel},
        {"every 100 ms, then silent for 1 s", 100, 11000, 10},
        {"every 100 ms, then silent for 3 s", 100, 13000, 0},
        {"every 100 ms, then silent for a day", 100, 86400000, 0},
    };
    for (const auto& c : cases) {
        std::uint64_t order = 0;
        const auto s = speaking(0, c.every_ms, std::min<std::int64_t>(c.now_ms, 10000), order);
        EXPECT_EQ(s.level(at_ms(c.now_ms)), c.level) << c.what;
    }
    // A message stamped before the latest one (another thread's clock read) still counts.
    std::uint64_t order = 0;
    SocketActivity s(at_ms(0), ++order);
    s.heard(at_ms(500), ++order);
    s.heard(at_ms(250), ++order);
    EXPECT_EQ(s.level(at_ms(600)), 3);
}

// Two sockets, each opened at `opened_ms` and speaking every `every_ms` (0: never) until `until_ms`,
// their events numbered in time order as the server numbers them.
struct Speaker {
    std::int64_t opened_ms, every_ms;
};
std::pair<SocketActivity, SocketActivity> two_sockets(const Speaker& a, const Speaker& b, std::int64_t until_ms) {
    std::vector<std::pair<std::int64_t, int>> events;  // time, which (0: a, 1: b)
    const Speaker both[] = {a, b};
    for (int k = 0; k < 2; ++k) {
        events.emplace_back(both[k].opened_ms, k);
        if (both[k].every_ms > 0)
            for (std::int64_t t = both[k].opened_ms + both[k].every_ms; t <= until_ms; t += both[k].every_ms) events.emplace_back(t, k);
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::optional<SocketActivity> s[2];
    std::uint64_t order = 0;
    for (const auto& [t, k] : events) {
        if (!s[k]) s[k].emplace(at_ms(t), ++order);
        else s[k]->heard(at_ms(t), ++order);
    }
    return {*s[0], *s[1]};
}

TEST(SocketActivityTest, TheSocketThatHasSpokenLeastGivesWayAndAtTheFullLevelTheNewest) {
    struct Case {
        const char* what;
        Speaker a, b;
        std::int64_t now_ms;
        bool a_first;  // a gives way before b
    };
    const Case cases[] = {
        {"a silent socket, not the page", {0, 0}, {5000, 100}, 10000, true},
        {"a socket pinging once a second, not the page", {0, 1000}, {5000, 100}, 10000, true},
        {"the page, not a silent socket opened before it", {5000, 100}, {0, 0}, 10000, false},
        {"a page open 0.5 s, not an old socket pinging once a second", {9500, 100}, {0, 1000}, 10000, false},
        {"two silent sockets: the one silent longest", {0, 0}, {100, 0}, 10000, true},
        {"two sockets pinging once a second: the one silent longest", {50, 1000}, {0, 1000}, 9500, false},
        {"two sockets pinging once a second, the other way round", {0, 1000}, {50, 1000}, 9500, true},
        {"two at the full level: the one opened last", {3000, 1}, {1000, 100}, 10000, true},
        {"two at the full level, the page opened first", {1000, 100}, {3000, 1}, 10000, false},
    };
    for (const auto& c : cases) {
        const auto [a, b] = two_sockets(c.a, c.b, c.now_ms);
        EXPECT_EQ(SocketActivity::gives_way_before(a, b, at_ms(c.now_ms)), c.a_first) << c.what;
        EXPECT_EQ(SocketActivity::gives_way_before(b, a, at_ms(c.now_ms)), !c.a_first) << c.what;
    }
}

// 30 s of the server's cap of 128 under a local load: `load` sockets, opened at 0 s, that each
// speak every `load_every_ms` (all in the same millisecond when `in_step`, else spread over the
// period), and from then on two newcomers a second that speak as the load does. The page (speaking
// every 100 ms) opens at `page_opens_ms` (before the load when negative); a page whose socket gave
// way reopens 1 s later. Returns how often the page's socket gave way.
struct LoadRun {
    std::int64_t load_every_ms = 1000;
    bool in_step = false;
    std::int64_t page_opens_ms = -5000;
};

int page_socket_closures(const LoadRun& run) {
    constexpr std::size_t kCap = 128;
    struct Socket {
        SocketActivity activity;
        bool page;
        std::int64_t phase_ms;
    };
    std::uint64_t order = 0;
    std::vector<Socket> open;
    int closures = 0;
    std::int64_t page_opens = run.page_opens_ms;
    const auto admit = [&](std::int64_t t, bool page, std::int64_t phase) {
        if (open.size() >= kCap) {
            const auto now = at_ms(t);
            const auto it = std::min_element(open.begin(), open.end(), [&](const Socket& a, const Socket& b) {
                return SocketActivity::gives_way_before(a.activity, b.activity, now);
            });
            if (it->page) {
                ++closures;
                page_opens = t + 1000;
            }
            open.erase(it);
        }
        open.push_back(Socket{SocketActivity(at_ms(t), ++order), page, phase});
    };
    const auto page_is_open = [&] { return std::any_of(open.begin(), open.end(), [](const Socket& s) { return s.page; }); };
    for (std::int64_t t = std::min<std::int64_t>(run.page_opens_ms, 0); t <= 30000; ++t) {
        if (t >= page_opens && !page_is_open()) admit(t, true, t);
        if (t == 0) {
            for (std::size_t i = 0; i < kCap; ++i) admit(t, false, run.in_step ? 0 : static_cast<std::int64_t>(i) * run.load_every_ms / 128);
        }
        if (t > 0 && t % 500 == 250) admit(t, false, t);
        for (auto& s : open) {
            const std::int64_t every = s.page ? 100 : run.load_every_ms;
            if (t != s.phase_ms && ((t - s.phase_ms) % every + every) % every == 0) s.activity.heard(at_ms(t), ++order);
        }
    }
    return closures;
}

TEST(SocketActivityTest, APageKeepsItsSocketWhileLocalSocketsPingAndNewOnesArrive) {
    struct Case {
        const char* what;
        LoadRun run;
    };
    const Case cases[] = {
        {"once a second, spread, the page open before", {}},
        {"once a second, in step, the page open before", {.in_step = true}},
        {"once a second, the page opening into the full cap", {.page_opens_ms = 5000}},
        {"once a second, in step, the page opening into the full cap", {.in_step = true, .page_opens_ms = 5000}},
        {"twice a second, the page opening into the full cap", {.load_every_ms = 500, .page_opens_ms = 5000}},
        {"every 10 ms, in step, the page open before", {.load_every_ms = 10, .in_step = true}},
        {"every millisecond, the page open before", {.load_every_ms = 1}},
        {"silent, the page open before", {.load_every_ms = 1000000}},
        {"silent, the page opening into the full cap", {.load_every_ms = 1000000, .page_opens_ms = 5000}},
    };
    for (const auto& c : cases) EXPECT_EQ(page_socket_closures(c.run), 0) << c.what;
}

}  // namespace
}  // namespace tarvelkin::scene_server::detail
