/*
 * Keeps a socket's recent activity as a bit window anchored at its latest slot, and ranks sockets
 * by it. Recording moves the anchor forward, while reading a level shifts only a copy up to the
 * current slot, so silence lowers the level without a timer or a write.
 */
#include "tarvelkin/scene_server/socket_activity.hpp"

#include <algorithm>
#include <bit>

namespace tarvelkin::scene_server::detail {

namespace {
static_assert(SocketActivity::kWindowSlots < 32 && SocketActivity::kFullLevel <= SocketActivity::kWindowSlots);
constexpr std::uint32_t kWindowMask = (std::uint32_t{1} << SocketActivity::kWindowSlots) - 1;

// The slot bits as seen from `slot`, `slots` having been recorded up to `last`.
std::uint32_t shifted(std::uint32_t slots, std::int64_t last, std::int64_t slot) {
    const std::int64_t age = slot - last;
    if (age <= 0) return slots;
    // Shifting a 32-bit value by 32 or more is undefined, so a long silence ends here.
    if (age >= 32) return 0;
    return slots << age;
}
}  // namespace

std::int64_t SocketActivity::slot_of(Clock::time_point t) { return t.time_since_epoch() / kSlot; }

SocketActivity::SocketActivity(Clock::time_point opened, std::uint64_t order)
    : slots_(1), last_slot_(slot_of(opened)), opened_order_(order), last_heard_order_(order) {}

void SocketActivity::heard(Clock::time_point when, std::uint64_t order) {
    const std::int64_t slot = slot_of(when);
    if (slot >= last_slot_) {
        // From last slot 100 with bits 0b1, a message in slot 103 gives 0b1001; a second one in
        // that slot changes nothing.
        slots_ = shifted(slots_, last_slot_, slot) | 1u;
        last_slot_ = slot;
    } else if (last_slot_ - slot < 32) {
        slots_ |= std::uint32_t{1} << (last_slot_ - slot);  // stamped before the latest message
    }
    last_heard_order_ = std::max(last_heard_order_, order);
}

int SocketActivity::level(Clock::time_point now) const {
    const int heard = std::popcount(shifted(slots_, last_slot_, slot_of(now)) & kWindowMask);
    return std::min(heard, kFullLevel);
}

bool SocketActivity::gives_way_before(const SocketActivity& a, const SocketActivity& b, Clock::time_point now) {
    const int la = a.level(now), lb = b.level(now);
    if (la != lb) return la < lb;
    // Both levels are equal here, so testing one is enough.
    if (la == kFullLevel) return a.opened_order_ > b.opened_order_;
    return a.last_heard_order_ < b.last_heard_order_;
}

}  // namespace tarvelkin::scene_server::detail
