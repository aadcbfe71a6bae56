// How much a browser's socket has spoken lately, by which the scene server chooses the socket that
// gives way when a new one arrives at the cap on sockets.
//
// Time is cut into slots of `kSlot`; a socket's level is the number of the last `kWindowSlots`
// slots in which it sent a message (its opening counts as one), up to `kFullLevel`. The page sends a
// keep-alive every 100 ms, so a page that has been open a moment is at the full level. The socket
// that gives way is the one of the lowest level: a socket held open without a word loses to any
// page, and so does one that speaks now and then (once a second is a level of 2). Among sockets of
// equal level the one silent longest gives way, except at the full level: there the most recently
// opened one does, and as levels are capped, speaking more often than the page buys a newcomer
// nothing against a page that was there first.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvelkin::scene_server::detail {

class SocketActivity {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kSlot = std::chrono::milliseconds(100);
    static constexpr int kWindowSlots = 20;  // 2 s
    static constexpr int kFullLevel = 15;

    // `opened` is the socket's opening; `order` numbers openings and messages across all sockets
    // (a later event has a larger number).
    SocketActivity(Clock::time_point opened, std::uint64_t order);

    void heard(Clock::time_point when, std::uint64_t order);
    int level(Clock::time_point now) const;
    std::uint64_t opened_order() const { return opened_order_; }
    std::uint64_t last_heard_order() const { return last_heard_order_; }

    // True when `a` gives way before `b` at `now`.
    static bool gives_way_before(const SocketActivity& a, const SocketActivity& b, Clock::time_point now);

private:
    static std::int64_t slot_of(Clock::time_point t);

    std::uint32_t slots_ = 0;  // bit k: heard in the slot k before last_slot_
    std::int64_t last_slot_ = 0;
    std::uint64_t opened_order_;
    std::uint64_t last_heard_order_;
};

}  // namespace tarvelkin::scene_server::detail
