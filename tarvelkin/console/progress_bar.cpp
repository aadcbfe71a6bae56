/*
 * Redraws a single terminal line in place: each draw returns the cursor to the line's start and
 * writes the whole bar in one buffer. Whether to draw is settled at construction, and counting
 * goes on even when nothing is drawn.
 */
#include "tarvelkin/console/progress_bar.hpp"

#include <algorithm>
#include <unistd.h>

namespace tarvelkin::console {
namespace {

constexpr std::size_t kBarWidth = 40;
constexpr const char* kCell = "\u2501";  // heavy horizontal line

}  // namespace

ProgressBar::ProgressBar(std::string label, std::size_t total, std::FILE* stream)
    : label_(std::move(label)), total_(total), stream_(stream),
      drawing_(stream != nullptr && ::isatty(::fileno(stream)) != 0) {
    draw();
}

ProgressBar::~ProgressBar() {
    if (!drawing_) return;
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

void ProgressBar::advance(std::size_t steps) {
    // Clamping to the remainder keeps completed_ at or below total_, so this subtraction cannot
    // wrap.
    completed_ += std::min(steps, total_ - completed_);
    draw();
}

void ProgressBar::clear() {
    if (!drawing_) return;
    std::fputs("\r\x1b[K", stream_);
    std::fflush(stream_);
}

void ProgressBar::draw() {
    if (!drawing_) return;
    // Multiplying first keeps the integer division useful: 3 of 11 gives 120 / 11 = 10 cells. A
    // total of zero shows a full bar.
    const std::size_t filled = total_ == 0 ? kBarWidth : completed_ * kBarWidth / total_;
    line_.clear();
    line_ += '\r';
    line_ += label_;
    line_ += " \x1b[35m";
    for (std::size_t i = 0; i < filled; ++i) line_ += kCell;
    line_ += "\x1b[90m";
    for (std::size_t i = filled; i < kBarWidth; ++i) line_ += kCell;
    line_ += "\x1b[0m ";
    line_ += std::to_string(completed_);
    line_ += '/';
    line_ += std::to_string(total_);
    line_ += "\x1b[K";
    std::fwrite(line_.data(), 1, line_.size(), stream_);
    std::fflush(stream_);
}

}  // namespace tarvelkin::console
