/*
 * Pins down how render_markup treats square brackets: known style tags vanish, turning into ANSI
 * escapes only when the second argument is true, and other bracketed text comes out unchanged.
 */
#include <gtest/gtest.h>

#include "tarvelkin/logging/markup.hpp"

using tarvelkin::logging::render_markup;

TEST(Markup, KnownTagsStyleAndDisappear) {
    EXPECT_EQ(render_markup("[bold red]Failed[/bold red] to plan", false), "Failed to plan");
    EXPECT_EQ(render_markup("[green]ok[/]", false), "ok");
    EXPECT_EQ(render_markup("[bold]x[/]", true), "\x1b[1mx\x1b[0m");
    // The tag is never closed, yet the output still ends with the reset, and both styles share one
    // sequence.
    EXPECT_EQ(render_markup("[bold red]x", true), "\x1b[1;31mx\x1b[0m");
}

TEST(Markup, EverythingElseInBracketsIsVerbatim) {
    const char* verbatim[] = {
        "index [3] out of range",
        "path /tmp/[robot]/quilo.urdf",
        "Error: vector::_M_range_check: __n (which is 5) >= this->size() [with T = double]",
        "[/] closes nothing",
        "[/bold] closes nothing",
        "unterminated [bold",
        "[]",
        "[bold-ish]",
    };
    // Styling is on, so a wrongly recognised tag would add an escape.
    for (const char* text : verbatim) EXPECT_EQ(render_markup(text, true), text) << text;
    EXPECT_EQ(render_markup("\\[bold] literal", false), "[bold] literal");
    EXPECT_EQ(tarvelkin::logging::escape_markup("[bold]"), "\\[bold]");
    EXPECT_EQ(render_markup(tarvelkin::logging::escape_markup("[red]x"), false), "[red]x");
}
