// What a benchmark run shows on a terminal while a group's tests run, when its verbose lines do
// not: a progress bar that the tests' own lines never land on. Elsewhere (output piped or written
// to a file) nothing is added to the run's own lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace tarvelkin::benchmarks {

class Console;

class GroupProgress {
public:
    virtual ~GroupProgress() = default;
    // One iteration of a test has finished.
    virtual void iteration_done() {}
    // Prints one line of the tests' own output (and a line feed).
    virtual void print_line(const std::string& line) = 0;
};

// For `total` iterations of the group titled `title`: the bar, on the console's stream, when
// `console` writes to a terminal; none otherwise.
std::unique_ptr<GroupProgress> make_group_progress(const Console& console, const std::string& title, std::size_t total);

}  // namespace tarvelkin::benchmarks
