/*
 * Checks that a ScopeGuard runs its callable when the scope ends, normally or by an exception, and
 * that dismiss() cancels it.
 */
#include "tarvelkin/core/scope_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvelkin {
namespace {

TEST(ScopeGuard, RunsOnNormalExitAndWhenAnExceptionLeavesTheScope) {
    int runs = 0;
    { ScopeGuard guard([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(
        {
            ScopeGuard guard([&] { ++runs; });
            throw std::runtime_error("step failed");
        },
        std::runtime_error);
    // Reaches 2 only if unwinding ran the second guard.
    EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, DismissedGuardKeepsTheChange) {
    int value = 1;
    {
        value = 2;
        ScopeGuard undo([&] { value = 1; });
        undo.dismiss();
    }
    EXPECT_EQ(value, 2);
    try {
        // The undo must run during unwinding, putting 2 back before the handler is entered.
        value = 3;
        ScopeGuard undo([&] { value = 2; });
        throw std::runtime_error("later step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(value, 2);
}

}  // namespace
}  // namespace tarvelkin
