// Work that must happen when a scope ends, however it ends: put something back after a call that
// borrowed it, or undo a half-done change when a later step throws. `dismiss()` keeps the change
// (the "undo on failure" form: dismiss once every step has succeeded).
#pragma once

#include <type_traits>
#include <utility>

namespace tarvelkin {

template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F action) noexcept(std::is_nothrow_move_constructible_v<F>) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    // The action runs while an exception may be in flight, so it must not throw: a second
    // exception during unwinding would end the process.
    ~ScopeGuard() {
        if (active_) action_();
    }

    void dismiss() noexcept { active_ = false; }

private:
    F action_;
    bool active_ = true;
};

}  // namespace tarvelkin
