/*
 * Runs the requested benchmark groups on a newly built motion manager and reports their timings
 * and success flags as console tables, a JSON file and a closing summary. run_groups drives the
 * whole sequence: it stamps the start time, builds the manager and the suite, runs the groups in
 * the order given, then saves and summarises. The member results links the steps, since the
 * combined table, the file and the summary all read it. It is not cleared between calls, so a
 * second run on the same runner also reports the groups of the first.
 */
#include "tarvelkin/benchmarks/benchmark_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>

#include "tarvelkin/benchmarks/interrupt.hpp"
#include "tarvelkin/benchmarks/group_progress.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/logging/markup.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin::benchmarks {

double wall_time_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// std::endl flushes each line, so progress shows at once even when the output is redirected.
void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

BenchmarkRunner::BenchmarkRunner(std::string robot_type_, int iterations_, std::optional<std::filesystem::path> output_path_,
                                 bool verbose_)
    : robot_type(std::move(robot_type_)),
      iterations(iterations_),
      output_path(output_path_ ? *output_path_ : std::filesystem::path("benchmark_results.json")),
      verbose(verbose_),
      console(stdout) {
    if (!verbose) {
        // Start-up configures the logger; do it first so that it cannot switch the output back on.
        ensure_started();
        logging::log().set_level(spdlog::level::off);
    }
}

// run_groups calls this at the start of each run, before it creates the suite that uses the
// manager. If construction throws, motion_manager is left null, because the old one has already
// been released.
void BenchmarkRunner::setup_motion_manager() {
    if (verbose) say("Initializing MotionManager for " + robot_type + "...");
    MotionManagerOptions options{
        .robot_type = robot_type,
        .init_visualizer = false,
        .apply_initial_joint_configuration = true,
        .joint_regions_to_lock = std::vector<std::string>{"RIGHT_HAND", "LEFT_HAND", "BASE", "HEAD"},
    };
    motion_manager.reset();  // the previous manager goes before the next one is built
    motion_manager = std::make_shared<MotionManager>(options);
    if (verbose) say("✓ MotionManager initialized successfully");
}

void BenchmarkRunner::run_all() { run_groups(BenchmarkSuite::group_names()); }

// Underscores become spaces and each word gets one capital, so "smooth_trajectory" gives "Smooth
// Trajectory" and "global_ik" gives "Global Ik".
std::string BenchmarkRunner::_display_title(const std::string& group) {
    std::string title;
    bool word_start = true;
    for (char c : group) {
        if (c == '_' || c == ' ') {
            title += ' ';
            word_start = true;
            continue;
        }
        // std::toupper and std::tolower are undefined for negative values, which a plain char may
        // hold, hence the unsigned cast.
        const auto uc = static_cast<unsigned char>(c);
        title += static_cast<char>(word_start ? std::toupper(uc) : std::tolower(uc));
        word_start = false;
    }
    return title;
}

void BenchmarkRunner::run_groups(const std::vector<std::string>& groups) {
    // Stamped before the manager is built, so the total duration includes the set-up time.
    start_time = wall_time_seconds();
    setup_motion_manager();
    BenchmarkSuite suite(motion_manager, iterations, verbose);

    console.print("\n[bold blue]🚀 Starting Tarvelkin Benchmarks[/bold blue]");
    console.print("Robot: " + robot_type + " | Iterations: " + std::to_string(iterations));
    console.print(repeat("─", 80));

    for (const auto& group : groups) {
        check_interrupt();
        // An unknown name costs only a warning, and the remaining groups still run.
        if (!BenchmarkSuite::has_group(group)) {
            console.print("[red]Warning: Unknown group '" + group + "'[/red]");
            continue;
        }
        console.print("\n[bold yellow]Running " + _display_title(group) + " Benchmarks[/bold yellow]");
        GroupResults group_results;
        {
            // The verbose lines show the progress themselves; without them a bar on a terminal and
            // nothing elsewhere. The bar's line is ended before the group's table.
            std::unique_ptr<GroupProgress> progress;
            // A negative iteration count is clamped to 0 before the multiplication, since
            // converting it to an unsigned size would give a huge planned total.
            if (!verbose)
                progress = make_group_progress(
                    console, _display_title(group),
                    suite.planned_test_count(group) * static_cast<std::size_t>(std::max(iterations, 0)));
            // The suite borrows this pointer, which is null in verbose mode. Locals are destroyed
            // in reverse order, so the guard below clears it before the progress object itself is
            // destroyed.
            suite.progress = progress.get();
            // The bar goes when the group ends, however it ends: the suite must not keep it.
            ScopeGuard forget_progress([&] { suite.progress = nullptr; });
            group_results = suite.run_group(group);
        }
        // A group named twice runs twice, and the later results replace the earlier ones.
        results.insert_or_assign(group, group_results);
        _print_group_results(group, group_results);
    }
    // The size is that of the request, so unknown and repeated names count towards the two.
    if (groups.size() >= 2) _print_comprehensive_table();
    // An interrupted run leaves no results file, whenever the Ctrl+C came before it is written.
    check_interrupt();
    _save_results();
    _print_summary();
    // A Ctrl+C during the saving or the summary is still noticed here, although the file has been
    // written by then.
    check_interrupt();
}

// The unit is chosen before rounding: 0.0005 gives "500.00µs" and exactly 1.0 gives "1.00s", but
// 0.9999999 stays in milliseconds and prints as "1000.00ms".
std::string BenchmarkRunner::_format_time(double t) {
    if (t < 0.000001) return py::fixed(t * 1000000000.0, 2) + "ns";
    if (t < 0.001) return py::fixed(t * 1000000.0, 2) + "µs";
    if (t < 1.0) return py::fixed(t * 1000.0, 2) + "ms";
    return py::fixed(t, 2) + "s";
}

// The record must hold at least one time and one success flag, because both counts are divisors
// and the sorted times are indexed. The table builders skip records without times.
std::vector<std::string> BenchmarkRunner::row_cells(const std::string& name, const TestRecord& record) {
    const auto& times = record.times;
    const double n = static_cast<double>(times.size());
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / n;
    // Sorting works on a copy, so the record keeps its times in the order they were stored.
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    // With four times mid is 2, and the elements at 1 and 2 are averaged; with three, mid is 1 and
    // that element is the median.
    const double median = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
    double squares = 0.0;
    for (double t : times) squares += (t - mean) * (t - mean);
    // This is the population deviation, dividing by n and not n - 1. Times of 1 and 3 have mean 2
    // and squares summing to 2, which gives 1.0, and a single time gives 0 instead of a division
    // by zero.
    const double stddev = std::sqrt(squares / n);
    const double successes = static_cast<double>(std::count(record.successes.begin(), record.successes.end(), true));
    const double rate = successes / static_cast<double>(record.successes.size()) * 100.0;
    return {name,
            _format_time(mean),
            _format_time(median),
            _format_time(sorted.front()),
            _format_time(sorted.back()),
            _format_time(stddev),
            py::fixed(rate, 1) + "%"};
}

// The columns must keep the order of the cells that row_cells returns: name, mean, median,
// minimum, maximum, deviation, success rate.
Table BenchmarkRunner::results_table(const std::string& title, std::size_t test_width) const {
    Table table{.title = title};
    table.add_column({.header = "Test", .style = "cyan", .no_wrap = true, .min_width = test_width});
    for (const char* header : {"Mean", "Median", "Min", "Max", "StdDev"})
        table.add_column({.header = header, .right_justify = true, .style = "green", .min_width = 10});
    table.add_column({.header = "Success Rate", .right_justify = true, .style = "magenta", .min_width = 12});
    return table;
}

void BenchmarkRunner::_print_group_results(const std::string& group, const GroupResults& group_results) const {
    if (group_results.empty()) return;
    Table table = results_table(_display_title(group) + " Results", 40);
    for (const auto& [name, record] : group_results)
        if (!record.times.empty()) table.add_row(row_cells(name, record));
    console.print(table);
}

void BenchmarkRunner::_print_comprehensive_table() const {
    console.print("\n[bold magenta]🌟 Comprehensive Results Summary[/bold magenta]");
    Table table = results_table("All Benchmark Results", 50);
    for (const auto& [group, group_results] : results)
        for (const auto& [name, record] : group_results)
            if (!record.times.empty()) table.add_row(row_cells(name, record));
    console.print(table);
}

RunRecord BenchmarkRunner::_run_record() const {
    RunRecord record;
    record.timestamp = local_timestamp();
    record.robot_type = robot_type;
    record.iterations = iterations;
    // Without a start time the total keeps its default. The value is taken before the file is
    // written, so it leaves out the writing itself.
    if (start_time && *start_time != 0.0) record.total_duration = wall_time_seconds() - *start_time;
    record.results = results;
    return record;
}

void BenchmarkRunner::_save_results() const { write_text_file_atomically(output_path, format_results_json(_run_record())); }

void BenchmarkRunner::_print_summary() const {
    // Measured again after the save, so it also covers writing the file and can differ slightly
    // from the total stored there.
    const double total = start_time && *start_time != 0.0 ? wall_time_seconds() - *start_time : 0.0;
    console.print("\n[bold green]📊 Benchmark Summary[/bold green]");
    console.print(repeat("─", 50));
    console.print("Total Duration: " + py::fixed(total, 2) + "s");
    // The path is escaped because square brackets in a directory name would otherwise be read as
    // console markup.
    console.print("Results saved to: [cyan]" + logging::escape_markup(output_path.string()) + "[/cyan]");
    std::size_t total_iterations = 0;
    std::size_t total_successes = 0;
    for (const auto& [group, group_results] : results)
        for (const auto& [name, record] : group_results) {
            total_iterations += record.times.size();
            total_successes += static_cast<std::size_t>(std::count(record.successes.begin(), record.successes.end(), true));
        }
    // With no iterations there is no rate to show, and the division below would be by zero.
    if (total_iterations == 0) return;
    const double rate = static_cast<double>(total_successes) / static_cast<double>(total_iterations) * 100.0;
    // Both bounds are exclusive: 9 successes in 10 give exactly 90 and show yellow, and 3 in 4
    // give 75 and show red.
    const char* colour = rate > 90.0 ? "green" : rate > 75.0 ? "yellow" : "red";
    console.print(std::string("Overall Success Rate: [") + colour + "]" + py::fixed(rate, 1) + "%[/]");
}

}  // namespace tarvelkin::benchmarks
