// What a benchmark run shows while a group's tests run, when its verbose lines do not: on a
// terminal a progress bar that the tests' own lines never land on, elsewhere (output piped or
// written to a file) one line per finished test.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "tarvelkin/benchmarks/benchmark_suite.hpp"

namespace tarvelkin::benchmarks {

class Console;

class GroupProgress {
public:
    virtual ~GroupProgress() = default;
    // One iteration of a test has finished.
    virtual void iteration_done() {}
    // Every iteration of `test` has finished, with `record`.
    virtual void test_done(const std::string& /*test*/, const TestRecord& /*record*/) {}
    // Prints one line of the tests' own output (and a line feed).
    virtual void print_line(const std::string& line) = 0;
};

// For `total` iterations of the group titled `title`: the bar when `console` writes to a
// terminal, the line per test otherwise. Both write to the console's stream.
std::unique_ptr<GroupProgress> make_group_progress(const Console& console, const std::string& title, std::size_t total);

// The line of a finished test: "  <test>: <passed>/<iterations> iterations passed".
std::string finished_test_line(const std::string& test, const TestRecord& record);

}  // namespace tarvelkin::benchmarks
