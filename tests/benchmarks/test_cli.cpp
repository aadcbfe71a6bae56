#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/subprocess.hpp"

namespace tarvelkin::benchmarks {
namespace {

namespace fs = std::filesystem;
using test_support::probe_path;
using test_support::run_process;

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("tarvelkin_cli_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The command line run in `dir`.
test_support::ProcessResult run_cli(const fs::path& dir, const std::string& args) {
    return run_process("/bin/sh", {"-c", "cd '" + dir.string() + "' && '" + probe_path("benchmark_cli_probe") + "' " + args});
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(BenchmarkCli, ParserRejectsBeforeAnythingRuns) {
    const fs::path dir = fresh_dir("reject");
    for (const std::string args : {"--groups basic warp", "--robot-type quilo-9", "--iterations two", "--groups",
                                   "--output", "--verbose yes", "--iterations -1"}) {
        const auto result = run_cli(dir, args + " --iterations 1");
        EXPECT_NE(result.exit_code, 0) << args << result.output;
        EXPECT_EQ(result.output.find("Starting Tarvelkin Benchmarks"), std::string::npos) << args;
        EXPECT_FALSE(fs::exists(dir / "benchmark_results.json")) << args;
    }
    const auto help = run_cli(dir, "--help");
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"Run tarvelkin performance benchmarks", "Robot type to benchmark (default: quilo-1)",
                             "Output JSON file for results (default: benchmark_results.json)",
                             "Number of iterations per benchmark test (default: 2)", "Benchmark groups to run (default: all)",
                             "Enable verbose output", "An --output path that is a symbolic link is followed"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    const auto negative = run_cli(dir, "--iterations -1");
    EXPECT_NE(negative.output.find("the iteration count must be 0 or more, not -1"), std::string::npos) << negative.output;
    fs::remove_all(dir);
}

// An output that cannot be written is reported with its real cause before any group runs.
TEST(BenchmarkCli, AnUnwritableOutputIsRefusedBeforeAnythingRuns) {
    const fs::path dir = fresh_dir("unwritable");
    fs::create_directories(dir / "sub");
    struct Case {
        std::string output, cause;
    };
    const std::vector<Case> cases = {
        {"missing/out.json", "Cannot write the results file 'missing/out.json': the directory 'missing' does not exist"},
        {"sub", "Cannot write the results file 'sub': it is a directory"},
        {"''", "Cannot write the results file '': the path is empty"},
        {"/proc/tarvelkin.json", "Cannot write the results file '/proc/tarvelkin.json': the directory '/proc' does not accept new files"},
        {"/dev/null", "Cannot write the results file '/dev/null': it is not a regular file"},
    };
    for (const Case& c : cases) {
        const auto result = run_cli(dir, "--groups basic --iterations 1 --output " + c.output);
        EXPECT_EQ(result.exit_code, 1) << c.output;
        EXPECT_NE(result.output.find("Error running benchmarks: " + c.cause + "\n"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("Starting Tarvelkin Benchmarks"), std::string::npos) << c.output;
        EXPECT_EQ(result.output.find("Benchmark results saved to"), std::string::npos) << c.output;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);  // only sub/, nothing created
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    fs::remove_all(dir);
}

TEST(BenchmarkCli, EndToEndBasicAndIkWritesTheTabledResults) {
    const fs::path dir = fresh_dir("e2e");
    const auto result = run_cli(dir, "--groups basic ik --iterations 1");
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string& out = result.output;
    EXPECT_NE(out.find("Robot: quilo-1 | Iterations: 1"), std::string::npos);
    EXPECT_NE(out.find("Comprehensive Results Summary"), std::string::npos);
    // The default output path, in the working directory, named once, by the summary.
    EXPECT_EQ(occurrences(out, "saved to"), 1u) << out;
    EXPECT_NE(out.find("\nResults saved to: benchmark_results.json\nOverall Success Rate: "), std::string::npos) << out;
    // Piped, the output shows the progress as one line per finished test, before the group's table.
    const auto fk_line = out.find("\n  forward_kinematics: 1/1 iterations passed\n  collision_checking: 1/1 iterations passed\n");
    ASSERT_NE(fk_line, std::string::npos) << out;
    EXPECT_LT(fk_line, out.find("Basic Results"));
    const auto ik_line = out.find("\n  pink_ik_local: 1/1 iterations passed\n");
    ASSERT_NE(ik_line, std::string::npos) << out;
    EXPECT_LT(out.find("Running Ik Benchmarks"), ik_line);
    EXPECT_LT(ik_line, out.find("Ik Results"));
    EXPECT_EQ(out.find('\r'), std::string::npos);  // no bar drawn into a pipe
    std::ifstream in(dir / "benchmark_results.json");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (auto at = text.find("Infinity"); at != std::string::npos; at = text.find("Infinity")) text.replace(at, 8, "1e308");
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "robot_type", "iterations", "total_duration", "results"}));
    EXPECT_EQ(json["robot_type"], "quilo-1");
    EXPECT_EQ(json["iterations"], 1);
    std::vector<std::string> tests;
    for (const auto& group : json["results"].items())
        for (const auto& test : group.value().items()) {
            tests.push_back(group.key() + "/" + test.key());
            // Each test row of the table of all tests shows the file's success rate.
            const bool success = test.value()["successes"][0];
            const auto row = out.rfind("│ " + test.key() + " ");
            ASSERT_NE(row, std::string::npos) << test.key();
            const std::string line = out.substr(row, out.find('\n', row) - row);
            EXPECT_NE(line.find(success ? "100.0% │" : "0.0% │"), std::string::npos) << line;
        }
    EXPECT_EQ(tests, (std::vector<std::string>{"basic/forward_kinematics", "basic/collision_checking", "ik/pink_ik_local"}));
    fs::remove_all(dir);
}

TEST(BenchmarkCli, RepeatedGroupRunsTwiceAndUnknownRobotIsAnError) {
    const fs::path dir = fresh_dir("twice");
    const auto twice = run_cli(dir, "--groups ik ik --iterations 1 --output twice.json");
    ASSERT_EQ(twice.exit_code, 0) << twice.output;
    EXPECT_EQ(occurrences(twice.output, "Running Ik Benchmarks"), 2u);
    EXPECT_EQ(occurrences(twice.output, "Ik Results"), 2u);
    EXPECT_NE(twice.output.find("Comprehensive Results Summary"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "twice.json"));

    const auto single = run_cli(dir, "--groups ik --iterations 1 --output single.json");
    EXPECT_EQ(single.output.find("Comprehensive Results Summary"), std::string::npos);

    // An output directory that does not exist: the error is reported and no saved-to line follows.
    const auto bad_output = run_cli(dir, "--groups ik --iterations 1 --output missing/out.json");
    EXPECT_EQ(bad_output.exit_code, 1);
    EXPECT_NE(bad_output.output.find("Error running benchmarks: "), std::string::npos) << bad_output.output;
    EXPECT_EQ(bad_output.output.find("Benchmark results saved to"), std::string::npos);
    fs::remove_all(dir);
}

// Ctrl+C during a joint-space NLP solve (set to run up to 10,000 iterations at 1e-12 tolerances)
// stops it at its next iteration and the run at once: the interruption line, status 1, no
// results file and no line of the solve finishing.
TEST(BenchmarkCli, CtrlCDuringAGlobalIkSolveStopsTheRun) {
    const fs::path dir = fresh_dir("interrupt");
    const auto result = run_process("/bin/sh", {"-c", "cd '" + dir.string() + "' && '" + probe_path("benchmark_interrupt_probe") +
                                                          "' --groups global_ik --iterations 3 --verbose"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    const std::string& out = result.output;
    const auto started = out.find("Starting CasADi solver...");
    ASSERT_NE(started, std::string::npos) << out;
    EXPECT_NE(out.find("\nBenchmark interrupted by user\n", started), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "Starting CasADi solver..."), 1u) << out;
    EXPECT_EQ(out.find("CasADi solver completed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error in global_ik_casadi"), std::string::npos) << out;
    EXPECT_EQ(out.find("Benchmark Summary"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "benchmark_results.json"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelkin::benchmarks
