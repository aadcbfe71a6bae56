/*
 * Lays out benchmark tables as markup text and writes them to a stream. Table::render measures the
 * columns first, then pads and escapes the cells, and Console::print turns the markup into
 * terminal styles or drops it. Widths are counted on the plain text, so the tags add nothing to
 * the layout.
 */
#include "tarvelkin/benchmarks/console_table.hpp"

#include <unistd.h>

#include <iostream>

#include "tarvelkin/logging/markup.hpp"

namespace tarvelkin::benchmarks {

std::size_t display_width(const std::string& text) {
    std::size_t width = 0;
    // Skips UTF-8 continuation bytes, whose top bits are 10. "é" is C3 A9: C3 counts, A9 does not,
    // giving 1.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

namespace {

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string pad(const std::string& text, std::size_t width, bool right) {
    const std::size_t w = display_width(text);
    // The guard matters because the sizes are unsigned: a text wider than the column would wrap to
    // a huge fill.
    const std::string fill(w < width ? width - w : 0, ' ');
    return right ? fill + text : text + fill;
}

// Takes text that is already padded; escaping first would let the escape characters count as
// width.
std::string styled(const std::string& text, const std::string& style) {
    if (style.empty()) return logging::escape_markup(text);
    return "[" + style + "]" + logging::escape_markup(text) + "[/" + style + "]";
}

}  // namespace

std::string Table::render() const {
    std::vector<std::size_t> widths;
    for (const auto& column : columns) widths.push_back(std::max(column.min_width, display_width(column.header)));
    // Cells beyond the last column are ignored, and a short row is filled with blanks when drawn.
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));

    auto border = [&](const char* left, const char* mid, const char* right) {
        std::string line = left;
        for (std::size_t c = 0; c < widths.size(); ++c) {
            line += repeat("─", widths[c] + 2);
            line += c + 1 < widths.size() ? mid : right;
        }
        return line;
    };
    // One left edge, then text, two spaces and a bar per column. Widths 4 and 6 give 1 + 7 + 9 =
    // 17, so a title of 7 is indented by 5.
    std::size_t total = 1;
    for (std::size_t w : widths) total += w + 3;

    std::string out;
    if (!title.empty()) {
        const std::size_t tw = display_width(title);
        const std::size_t indent = tw < total ? (total - tw) / 2 : 0;
        out += std::string(indent, ' ') + "[italic]" + logging::escape_markup(title) + "[/italic]\n";
    }
    out += border("┌", "┬", "┐") + "\n│";
    for (std::size_t c = 0; c < columns.size(); ++c)
        out += " [bold]" + logging::escape_markup(pad(columns[c].header, widths[c], columns[c].right_justify)) + "[/bold] │";
    out += '\n';
    out += border("├", "┼", "┤");
    for (const auto& row : rows) {
        out += "\n│";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::string cell = c < row.size() ? row[c] : std::string();
            out += ' ';
            out += styled(pad(cell, widths[c], columns[c].right_justify), columns[c].style);
            out += " │";
        }
    }
    out += '\n';
    out += border("└", "┴", "┘");
    return out;
}

Console::Console(std::FILE* stream) : stream_(stream), ansi_(stream && ::isatty(::fileno(stream)) == 1) {}

void Console::print(const std::string& text) const {
    // std::cout and this stream share standard output; keep their order.
    std::cout.flush();
    const std::string rendered = logging::render_markup(text, ansi_) + "\n";
    std::fwrite(rendered.data(), 1, rendered.size(), stream_);
    std::fflush(stream_);
}

}  // namespace tarvelkin::benchmarks
