// Console markup: "[bold red]text[/]" styles text. Only a fixed set of style words is a tag;
// anything else in brackets (a path, an index "[3]", an exception text) is printed as it stands.
// Rendering never throws.
#pragma once

#include <string>
#include <string_view>

namespace tarvelkin::logging {

// `ansi` true: tags become ANSI escape sequences; false: tags are dropped (plain text).
std::string render_markup(std::string_view text, bool ansi) noexcept;

// "\[" so that `text` prints verbatim even where it looks like a tag.
std::string escape_markup(std::string_view text);

}  // namespace tarvelkin::logging
