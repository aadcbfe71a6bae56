// A one-line console progress bar ("Solving IK ━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━ 3/11") for loops whose
// length is known. It draws only on a terminal, so logs written to files and pipes stay clean.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarvelkin::console {

class ProgressBar {
public:
    // Draws the empty bar at once when `stream` is a terminal; otherwise the bar stays silent.
    // The library's logger writes to stderr, so the bar does too by default.
    ProgressBar(std::string label, std::size_t total, std::FILE* stream = stderr);
    // Ends the bar's line, also when the loop was left early.
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Counts `steps` more items done (never past the total) and redraws.
    void advance(std::size_t steps = 1);
    // Erases the bar's line, leaving the cursor at its start, so that a line of text can take its
    // place; redraw() puts the bar back (on the line below that text).
    void clear();
    void redraw() { draw(); }

    std::size_t completed() const { return completed_; }
    std::size_t total() const { return total_; }
    bool drawing() const { return drawing_; }

private:
    void draw();

    std::string label_;
    std::size_t total_;
    std::size_t completed_ = 0;
    std::FILE* stream_;
    bool drawing_;
    std::string line_;  // reused between redraws
};

}  // namespace tarvelkin::console
