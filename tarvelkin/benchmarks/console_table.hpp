// The benchmark console: prints texts with style markup ("[bold blue]...[/bold blue]") rendered as
// ANSI styles on a terminal and dropped elsewhere, and draws titled tables with fixed columns.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tarvelkin::benchmarks {

struct TableColumn {
    std::string header;
    bool right_justify = false;
    std::string style;  // markup style of the column's cells, e.g. "cyan"
    bool no_wrap = false;
    std::size_t min_width = 0;
};

struct Table {
    std::string title;
    std::vector<TableColumn> columns;
    std::vector<std::vector<std::string>> rows;

    void add_column(TableColumn column) { columns.push_back(std::move(column)); }
    void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }

    // The table as lines of markup text: the centred title, then a box with the header row and
    // one line per row. A column is as wide as its widest cell, never below its minimum width.
    std::string render() const;
};

class Console {
public:
    // Styles are written as ANSI sequences when `stream` is a terminal.
    explicit Console(std::FILE* stream = stdout);
    Console(std::FILE* stream, bool ansi) : stream_(stream), ansi_(ansi) {}

    // One print: the markup-rendered text and a line feed.
    void print(const std::string& text) const;
    void print(const Table& table) const { print(table.render()); }

    bool ansi() const { return ansi_; }
    std::FILE* stream() const { return stream_; }

private:
    std::FILE* stream_;
    bool ansi_;
};

// Display columns of UTF-8 text (one per code point; the benchmark texts hold no wide characters).
std::size_t display_width(const std::string& text);

}  // namespace tarvelkin::benchmarks
