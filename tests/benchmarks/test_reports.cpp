/*
 * Checks the text BenchmarkRunner prints: formatted times, group titles, the result tables and the
 * closing summary. The formatting helpers are called directly, while the tables and the summary
 * get hand-made TestRecords, so no benchmark runs and the expected numbers are fixed.
 * CapturedRunner points a runner's console at a memory stream; a test prints first and then takes
 * the output with text(), from which row_of cuts a single table line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "tarvelkin/benchmarks/benchmark_runner.hpp"

namespace tarvelkin::benchmarks {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BenchmarkReports, FormatTimeTable) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.00ns"},         {5e-07, "500.00ns"},   {1e-06, "1.00µs"},  {0.0005, "500.00µs"},
        {0.000999999, "1000.00µs"}, {0.001, "1.00ms"}, {0.9999, "999.90ms"}, {1.0, "1.00s"},
        {75.5, "75.50s"},        {kInf, "infs"},        {std::nan(""), "nans"}, {-2e-09, "-2.00ns"},
        // Every digit, however many: a fixed-size buffer cut these off.
        {1e70, "10000000000000000725314363815292351261583744096465219555182101554790400.00s"},
        {-1e60, "-999999999999999880969493773293127831364996015857874003175819882528768.00ns"},
        // A NaN made by arithmetic carries the sign bit on this machine; it reads "nan" all the same.
        {kInf - kInf, "nans"}, {std::copysign(std::nan(""), -1.0), "nans"}};
    for (const auto& [t, text] : cases) EXPECT_EQ(BenchmarkRunner::_format_time(t), text) << t;
}

// Underscores become spaces and each word gets a capital first letter; abbreviations are no
// exception, so ik gives Ik.
TEST(BenchmarkReports, DisplayTitles) {
    EXPECT_EQ(BenchmarkRunner::_display_title("basic"), "Basic");
    EXPECT_EQ(BenchmarkRunner::_display_title("ik"), "Ik");
    EXPECT_EQ(BenchmarkRunner::_display_title("global_ik"), "Global Ik");
    EXPECT_EQ(BenchmarkRunner::_display_title("smooth_trajectory"), "Smooth Trajectory");
}

// A runner whose console writes into memory, with or without ANSI styles.
struct CapturedRunner {
    // open_memstream keeps these two addresses and updates the variables on a flush or close.
    // Members are initialised in declaration order, so both must stay above the stream.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    BenchmarkRunner runner{"quilo-1", 2, std::filesystem::path("out.json"), true};

    explicit CapturedRunner(bool ansi) { runner.console = Console(stream, ansi); }
    // Closing comes first because fclose still updates the buffer pointer; the memory belongs to
    // the caller of open_memstream and is freed afterwards.
    ~CapturedRunner() {
        std::fclose(stream);
        std::free(buffer);
    }
    // Without the flush, buffer and size could lag behind what was printed. The result is a copy,
    // since later output may move the buffer.
    std::string text() {
        std::fflush(stream);
        return std::string(buffer, size);
    }
};

// The table line of `test` in `text`.
std::string row_of(const std::string& text, const std::string& test) {
    // The bar before the name and the space after it match a whole first cell, so a longer name
    // that merely begins with the wanted one is passed over. No match gives an empty string, which
    // the never_ran check relies on.
    const auto at = text.find("│ " + test + " ");
    if (at == std::string::npos) return {};
    return text.substr(at, text.find('\n', at) - at);
}

// Failed iterations weigh on the figures: for half_failed, with 2 ms and infinity, the mean and
// the median are infinite, the minimum is 2.00ms, and the deviation is NaN because infinity is
// subtracted from infinity.
TEST(BenchmarkReports, GroupTableStatisticsIncludeFailedIterations) {
    CapturedRunner captured(false);
    GroupResults group;
    group.insert_or_assign("half_failed", TestRecord{{0.002, kInf}, {true, false}, 2});
    group.insert_or_assign("all_failed", TestRecord{{kInf, kInf}, {false, false}, 2});
    group.insert_or_assign("single", TestRecord{{0.5}, {true}, 1});
    // The times are unsorted: taking the middle element as it stands would give 1.00ms instead of
    // the median 2.00ms.
    group.insert_or_assign("three", TestRecord{{0.003, 0.001, 0.002}, {true, true, false}, 3});
    group.insert_or_assign("never_ran", TestRecord{{}, {}, 0});
    captured.runner._print_group_results("global_ik", group);
    const std::string text = captured.text();
    EXPECT_NE(text.find("Global Ik Results"), std::string::npos);
    EXPECT_NE(text.find("│ Test                                     │       Mean │     Median │        Min │        Max │     StdDev │ Success Rate │"),
              std::string::npos)
        << text;
    EXPECT_EQ(row_of(text, "half_failed"),
              "│ half_failed                              │       infs │       infs │     2.00ms │       infs │       nans │        50.0% │");
    EXPECT_EQ(row_of(text, "all_failed"),
              "│ all_failed                               │       infs │       infs │       infs │       infs │       nans │         0.0% │");
    EXPECT_EQ(row_of(text, "single"),
              "│ single                                   │   500.00ms │   500.00ms │   500.00ms │   500.00ms │     0.00ns │       100.0% │");
    // Mean 2 ms, median the middle value, population standard deviation sqrt(2/3) ms.
    EXPECT_EQ(row_of(text, "three"),
              "│ three                                    │     2.00ms │     2.00ms │     1.00ms │     3.00ms │   816.50µs │        66.7% │");
    EXPECT_EQ(row_of(text, "never_ran"), "");
}

TEST(BenchmarkReports, EmptyGroupPrintsNothingAndComprehensiveTableSkipsIt) {
    CapturedRunner captured(false);
    captured.runner._print_group_results("global_ik", GroupResults{});
    EXPECT_EQ(captured.text(), "");
    GroupResults basic;
    basic.insert_or_assign("forward_kinematics", TestRecord{{1e-05, 3e-05}, {true, true}, 2});
    captured.runner.results.insert_or_assign("basic", basic);
    captured.runner.results.insert_or_assign("global_ik", GroupResults{});
    captured.runner._print_comprehensive_table();
    const std::string text = captured.text();
    EXPECT_EQ(text.rfind("\n🌟 Comprehensive Results Summary\n", 0), 0u) << text;
    EXPECT_NE(text.find("All Benchmark Results"), std::string::npos);
    // The test column is 50 wide in the table of all tests.
    EXPECT_NE(row_of(text, "forward_kinematics").find("forward_kinematics" + std::string(32, ' ') + " │    20.00µs │"),
              std::string::npos)
        << text;
}

// The colour code sits between the label and the rate. The cases hold 95.0% to green, 90.0% to
// yellow, and 75.0% and 0.0% to red.
TEST(BenchmarkReports, SummaryRatesAndColours) {
    struct Case {
        int successes, iterations;
        std::string rate, ansi_colour;
    };
    for (const Case& c : std::vector<Case>{{9, 10, "90.0%", "\x1b[33m"},
                                           {3, 4, "75.0%", "\x1b[31m"},
                                           {19, 20, "95.0%", "\x1b[32m"},
                                           {0, 5, "0.0%", "\x1b[31m"}}) {
        CapturedRunner captured(true);
        TestRecord record;
        for (int i = 0; i < c.iterations; ++i) {
            record.times.push_back(0.001);
            record.successes.push_back(i < c.successes);
        }
        GroupResults group;
        group.insert_or_assign("t", record);
        captured.runner.results.insert_or_assign("basic", group);
        captured.runner._print_summary();
        const std::string text = captured.text();
        EXPECT_NE(text.find("Overall Success Rate: " + c.ansi_colour + c.rate), std::string::npos) << c.rate << text;
        EXPECT_NE(text.find("Total Duration: 0.00s"), std::string::npos);
    }
}

// With no iterations there is nothing to divide by, and comparing the whole output shows that no
// rate line appears.
TEST(BenchmarkReports, SummaryWithoutIterationsEndsAfterTheSavedLine) {
    CapturedRunner captured(false);
    captured.runner._print_summary();
    EXPECT_EQ(captured.text(), "\n📊 Benchmark Summary\n" + [] {
        std::string rule;
        for (int i = 0; i < 50; ++i) rule += "─";
        return rule;
    }() + "\nTotal Duration: 0.00s\nResults saved to: out.json\n");
}

}  // namespace
}  // namespace tarvelkin::benchmarks
