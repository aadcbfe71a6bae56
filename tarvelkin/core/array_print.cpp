/*
 * Turns doubles into aligned text in two passes: each value is first split into its integer and
 * fraction digits, then all are padded to widths shared by the whole array, so the decimal points
 * line up. The finished cells are joined into bracketed rows that wrap at the line width. A matrix
 * is formatted as one flat list and then cut into rows, and the shared options are read afresh on
 * each call.
 */
#include "tarvelkin/core/array_print.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {
namespace {

struct Cell {
    std::string integral;  // sign and integer digits, or the whole text of nan/inf/scientific
    std::string fraction;  // digits after the point (trailing zeros removed)
    bool special = false;
};

Cell make_cell(double v, const ArrayPrintOptions& opts) {
    Cell cell;
    if (!std::isfinite(v)) {
        cell.integral = std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf");
        cell.special = true;
        return cell;
    }
    const double mag = std::fabs(v);
    // Zero is excluded because its magnitude is below 1e-4 and it would otherwise print in
    // scientific form.
    const bool scientific = !opts.suppress_small && v != 0.0 && (mag < 1e-4 || mag >= 1e16);
    if (scientific) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.*e", opts.precision, v);
        cell.integral = buf;
        cell.special = true;
        return cell;
    }
    // Fixed-point text of the largest double has 309 integer digits, so a small buffer would cut
    // it short.
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%.*f", opts.precision, v);
    std::string text = buf;
    // A value that rounds to zero prints unsigned, as zero.
    if (text.find_first_of("123456789") == std::string::npos && text[0] == '-') text.erase(0, 1);
    const auto dot = text.find('.');
    // At precision 0 there is no point: substr with npos then takes the whole text and the
    // fraction stays empty.
    cell.integral = text.substr(0, dot);
    cell.fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    while (!cell.fraction.empty() && cell.fraction.back() == '0') cell.fraction.pop_back();
    return cell;
}

std::vector<std::string> format_cells(const std::vector<double>& values) {
    const auto& opts = array_print_options();
    std::vector<Cell> cells;
    cells.reserve(values.size());
    std::size_t int_width = 0, frac_width = 0;
    for (double v : values) {
        cells.push_back(make_cell(v, opts));
        if (!cells.back().special) {
            int_width = std::max(int_width, cells.back().integral.size());
            frac_width = std::max(frac_width, cells.back().fraction.size());
        }
    }
    std::size_t width = int_width + 1 + frac_width;
    for (const auto& c : cells)
        if (c.special) width = std::max(width, c.integral.size());
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const auto& c : cells) {
        std::string text;
        if (c.special) {
            text = std::string(width - c.integral.size(), ' ') + c.integral;
        } else {
            text = std::string(int_width - c.integral.size(), ' ') + c.integral + "." + c.fraction +
                   std::string(frac_width - c.fraction.size(), ' ');
            // Applies when a special cell such as "-inf" or a scientific number is wider than the
            // numeric columns.
            if (text.size() < width) text = std::string(width - text.size(), ' ') + text;
        }
        out.push_back(std::move(text));
    }
    return out;
}

std::string join_row(const std::vector<std::string>& cells, std::size_t begin, std::size_t end,
                     const std::string& indent) {
    const auto& opts = array_print_options();
    std::string out = "[";
    std::size_t line_len = indent.size() + 1;
    for (std::size_t i = begin; i < end; ++i) {
        const std::string& cell = cells[i];
        const bool first = i == begin;
        // The last 1 reserves room for the closing bracket. With 6-character cells, no indent and
        // a width of 75, ten cells fill 70 columns and the eleventh wraps. The first cell never
        // wraps, however wide it is.
        if (!first && line_len + 1 + cell.size() + 1 > static_cast<std::size_t>(opts.line_width)) {
            out += "\n" + indent + " ";
            line_len = indent.size() + 1;
        } else if (!first) {
            out += " ";
            line_len += 1;
        }
        out += cell;
        line_len += cell.size();
    }
    return out + "]";
}

}  // namespace

ArrayPrintOptions& array_print_options() {
    static ArrayPrintOptions options;
    return options;
}

std::string format_array(const Eigen::Ref<const Eigen::VectorXd>& values) {
    // Ref's default inner stride is 1, so the values are contiguous and a pointer range covers
    // them.
    std::vector<double> v(values.data(), values.data() + values.size());
    const auto cells = format_cells(v);
    return join_row(cells, 0, cells.size(), "");
}

std::string format_matrix(const Eigen::Ref<const Eigen::MatrixXd>& values) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(values.size()));
    // Eigen stores this matrix by columns, while join_row slices by rows, so the values are copied
    // element by element in row order.
    for (Eigen::Index r = 0; r < values.rows(); ++r)
        for (Eigen::Index c = 0; c < values.cols(); ++c) v.push_back(values(r, c));
    const auto cells = format_cells(v);
    std::string out = "[";
    const auto cols = static_cast<std::size_t>(values.cols());
    for (Eigen::Index r = 0; r < values.rows(); ++r) {
        if (r) out += "\n ";
        out += join_row(cells, static_cast<std::size_t>(r) * cols, static_cast<std::size_t>(r + 1) * cols, " ");
    }
    return out + "]";
}

}  // namespace tarvelkin
