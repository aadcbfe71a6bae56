/*
 * Turns bracketed style tags into ANSI escape sequences, or drops them for plain output.
 * render_markup scans the text once and keeps a stack of open styles, asking codes_of whether the
 * words in a bracket pair are all styles from the table; escape_markup is the counterpart that
 * makes text print unchanged.
 */
#include "tarvelkin/logging/markup.hpp"

#include <map>
#include <sstream>
#include <vector>

namespace tarvelkin::logging {
namespace {

const std::map<std::string, std::string, std::less<>>& style_codes() {
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"bold", "1"},           {"dim", "2"},          {"italic", "3"},        {"underline", "4"},
        {"blink", "5"},          {"reverse", "7"},      {"strike", "9"},        {"black", "30"},
        {"red", "31"},           {"green", "32"},       {"yellow", "33"},       {"blue", "34"},
        {"magenta", "35"},       {"cyan", "36"},        {"white", "37"},        {"bright_black", "90"},
        {"bright_red", "91"},    {"bright_green", "92"}, {"bright_yellow", "93"}, {"bright_blue", "94"},
        {"bright_magenta", "95"}, {"bright_cyan", "96"}, {"bright_white", "97"},
    };
    return codes;
}

// The ANSI parameters of a tag body such as "bold red", or empty when a word is not a style.
std::string codes_of(std::string_view body) {
    std::istringstream words{std::string(body)};
    std::string word, out;
    int count = 0;
    while (words >> word) {
        auto it = style_codes().find(word);
        // One unknown word spoils the whole tag: bold red gives 1;31, while bold 3 gives nothing
        // and is printed with its brackets.
        if (it == style_codes().end()) return {};
        if (!out.empty()) out += ';';
        out += it->second;
        ++count;
    }
    return count ? out : std::string{};
}

}  // namespace

std::string render_markup(std::string_view text, bool ansi) noexcept {
    try {
        std::string out;
        out.reserve(text.size());
        std::vector<std::string> open;  // ANSI parameters of the styles in force, innermost last
        // ANSI has no way to close just the innermost style, so everything is reset and the styles
        // still open are sent again: closing red inside bold sends the reset, then 1.
        auto reapply = [&] {
            out += "\x1b[0m";
            for (const auto& codes : open) out += "\x1b[" + codes + "m";
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size() && text[i + 1] == '[') {
                out += '[';
                ++i;
                continue;
            }
            if (c != '[') {
                out += c;
                continue;
            }
            const auto close = text.find(']', i + 1);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            std::string_view body = text.substr(i + 1, close - i - 1);
            if (!body.empty() && body[0] == '/') {
                std::string_view name = body.substr(1);
                // The name is not compared with the open style; a known name, or none, closes the
                // innermost. An unknown one such as [/usr], or a close with nothing open, is
                // printed.
                const bool known = name.empty() || !codes_of(name).empty();
                if (known && !open.empty()) {
                    open.pop_back();
                    if (ansi) reapply();
                    i = close;
                    continue;
                }
                out += c;
                continue;
            }
            std::string codes = codes_of(body);
            if (codes.empty()) {
                // Only the bracket is copied and the scan goes on behind it, so in [a [bold] the
                // tag bold still takes effect.
                out += c;
                continue;
            }
            open.push_back(codes);
            if (ansi) out += "\x1b[" + codes + "m";
            i = close;
        }
        // Closes styles left open, so they do not run into later output.
        if (ansi && !open.empty()) out += "\x1b[0m";
        return out;
    } catch (...) {
        // Out of memory while styling: fall back to the raw text rather than lose the message.
        try {
            return std::string(text);
        } catch (...) {
            return {};
        }
    }
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '[') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tarvelkin::logging
