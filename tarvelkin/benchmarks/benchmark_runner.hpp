// One benchmark run for one robot model: a fresh motion manager per run of groups, a suite on it,
// the groups in the order asked, a table per group, the table of all tests, the results file and
// a closing summary.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/benchmarks/benchmark_suite.hpp"
#include "tarvelkin/benchmarks/console_table.hpp"
#include "tarvelkin/benchmarks/results_file.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin::benchmarks {

class BenchmarkRunner {
public:
    // Checks nothing: a robot type without a configuration fails when the manager is built.
    // Without `verbose` the library's log output is switched off for the rest of the process.
    explicit BenchmarkRunner(std::string robot_type = "quilo-1", int iterations = 2,
                             std::optional<std::filesystem::path> output_path = std::nullopt, bool verbose = false);
    virtual ~BenchmarkRunner() = default;

    // A new manager (arms and torso active; hands, base and head locked; no viewer).
    virtual void setup_motion_manager();
    void run_all();
    // Catches nothing; the results file is written only when every group has run.
    void run_groups(const std::vector<std::string>& groups);

    void _print_group_results(const std::string& group, const GroupResults& results) const;
    void _print_comprehensive_table() const;
    void _print_summary() const;
    void _save_results() const;
    // The run map as the results file holds it, with the timestamp and duration of now.
    RunRecord _run_record() const;
    static std::string _format_time(double time_seconds);
    // "global_ik" -> "Global Ik"
    static std::string _display_title(const std::string& group);

    std::string robot_type;
    int iterations;
    std::filesystem::path output_path;
    bool verbose;
    Console console;
    RunResults results;
    std::optional<double> start_time;  // wall-clock seconds since the epoch
    std::shared_ptr<MotionManager> motion_manager;

private:
    Table results_table(const std::string& title, std::size_t test_width) const;
    static std::vector<std::string> row_cells(const std::string& name, const TestRecord& record);
};

// Wall-clock seconds since the epoch.
double wall_time_seconds();

}  // namespace tarvelkin::benchmarks
