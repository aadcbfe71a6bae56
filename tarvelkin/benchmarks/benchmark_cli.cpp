/*
 * Turns command-line arguments into a benchmark run and its exit status, and offers a fixed
 * example run beside it. benchmark_main parses and validates first, then installs the interrupt
 * handler, checks the output path and hands over to BenchmarkRunner, which does the measuring and
 * writes the file. Rejected arguments therefore end the program before any robot model is loaded.
 */
#include "tarvelkin/benchmarks/benchmark_cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/benchmarks/benchmark_runner.hpp"
#include "tarvelkin/benchmarks/interrupt.hpp"
#include "tarvelkin/benchmarks/results_file.hpp"

namespace tarvelkin::benchmarks {

namespace {

// The count in decimal digits, optionally signed and surrounded by blanks, rewritten as plain
// digits for the integer conversion, which would otherwise read "010" as octal 8 and "0x10" as 16.
std::string decimal_iteration_count(std::string& text) {
    // Both searches give npos for blank or empty text, which becomes an empty string here and is
    // rejected below as not a whole number.
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    // The sign is skipped only when something other than '-' follows, so "+5" gives 5, while "+-5"
    // and a lone "+" keep their '+' and fail the conversion.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;  // from_chars takes no '+'
    long long value = 0;
    const auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec == std::errc::result_out_of_range) return "the iteration count is too large: " + text;
    // The conversion must also consume the whole text: "3x" stops at the 'x' and is refused rather
    // than read as 3.
    if (ec != std::errc() || stop != end) return "the iteration count must be a whole number in decimal digits, not " + text;
    if (value < 0) return "the iteration count must be 0 or more, not " + text;
    // The text is replaced in place, so " 010 " reaches the option as "10". The empty string
    // returned next tells CLI11 that the value is accepted.
    text = std::to_string(value);
    return std::string();
}

}  // namespace

int benchmark_main(int argc, char** argv) {
    CLI::App app{"Run tarvelkin performance benchmarks"};
    std::string robot_type = "quilo-1";
    std::string output = "benchmark_results.json";
    int iterations = 2;
    std::vector<std::string> groups;
    bool verbose = false;
    app.add_option("--robot-type", robot_type, "Robot type to benchmark (default: quilo-1)")
        ->check(CLI::IsMember({"quilo-1", "quilo-rc1", "quilo-rc2"}));
    app.add_option("--output", output, "Output JSON file for results (default: benchmark_results.json)");
    app.add_option("--iterations", iterations, "Number of iterations per benchmark test (default: 2)")
        ->transform(CLI::Validator(decimal_iteration_count, "INT >= 0"));
    // The option is kept so that its count can tell later whether --groups was given at all. At
    // least one name must follow it, and repeated names are passed on as they are.
    CLI::Option* groups_option =
        app.add_option("--groups", groups, "Benchmark groups to run (default: all)")
            ->check(CLI::IsMember({"basic", "ik", "global_ik", "plan", "smooth_trajectory"}))
            ->expected(1, -1);
    app.add_flag("--verbose", verbose, "Enable verbose output");
    app.footer("An --output path that is a symbolic link is followed when the link and its directory are yours: the "
               "link stays and the file it points to receives the results; another user's link is refused. The "
               "output is checked for writability before any benchmark runs.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help by throwing, so this one path prints either the help or the
        // error and returns the matching status.
        return app.exit(e);
    }

    install_interrupt_handler();
    try {
        check_output_writable(output);  // before anything runs, not after every group has
        BenchmarkRunner runner(robot_type, iterations, std::filesystem::path(output), verbose);
        if (groups_option->count() > 0) {
            runner.run_groups(groups);
        } else {
            runner.run_all();
        }
        std::cout << "\nBenchmark results saved to: " << std::filesystem::path(output).string() << std::endl;
        // The interruption has its own handler ahead of the general one, so it is reported as the
        // user's doing and not as a failed benchmark.
        return 0;
    } catch (const KeyboardInterrupt&) {
        std::cout << "\nBenchmark interrupted by user" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "Error running benchmarks: " << e.what() << std::endl;
        return 1;
    }
}

void example_usage_main() {
    std::cout << "🚀 Tarvelkin Benchmark Example" << std::endl;
    std::cout << std::string(50, '=') << std::endl;
    // With verbose on, the runner leaves the logger's level alone and shows no progress bar.
    BenchmarkRunner runner("quilo-1", 3, std::filesystem::path("example_benchmark_results.json"), true);
    std::cout << "\nRunning basic benchmarks..." << std::endl;
    runner.run_groups({"basic", "ik", "global_ik", "plan", "smooth_trajectory"});
    std::cout << "\n✅ Benchmark completed!" << std::endl;
    std::cout << "Check example_benchmark_results.json for detailed results." << std::endl;
}

}  // namespace tarvelkin::benchmarks
