#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// `out` with each table (its centred title, then its lines from the top border to the bottom
// one) written as "[table <title>]", and each run of digits in the duration and success-rate
// lines as one #.
std::string skeleton(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string result;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && first > 0 && i + 1 < lines.size() && lines[i + 1].rfind("┌", 0) == 0) {
            while (i + 1 < lines.size() && lines[i].rfind("└", 0) != 0) ++i;
            result += "[table " + line.substr(first) + "]\n";
            continue;
        }
        if (line.rfind("Total Duration: ", 0) == 0 || line.rfind("Overall Success Rate: ", 0) == 0) {
            std::string masked;
            for (char c : line)
                if (!std::isdigit(static_cast<unsigned char>(c))) masked += c;
                else if (masked.empty() || masked.back() != '#') masked += '#';
            line = masked;
        }
        result += line + "\n";
    }
    return result;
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

// The count is read in decimal whatever its leading zeros or sign: "010" is ten iterations, not
// eight (octal), in the banner and in every record of the results file.
TEST(BenchmarkCli, IterationCountsAreDecimal) {
    const fs::path dir = fresh_dir("decimal");
    for (const auto& [text, count] : std::vector<std::pair<std::string, int>>{{"010", 10}, {"+3", 3}, {"' 4 '", 4}, {"00", 0}}) {
        const auto result = run_cli(dir, "--groups basic --iterations " + text);
        ASSERT_EQ(result.exit_code, 0) << text << result.output;
        EXPECT_NE(result.output.find("Robot: quilo-1 | Iterations: " + std::to_string(count) + "\n"), std::string::npos)
            << text << result.output;
        std::ifstream in(dir / "benchmark_results.json");
        const auto json = nlohmann::ordered_json::parse(in);
        EXPECT_EQ(json["iterations"], count) << text;
        for (const auto& test : json["results"]["basic"].items()) {
            EXPECT_EQ(test.value()["iterations"], count) << text;
            EXPECT_EQ(test.value()["times"].size(), static_cast<std::size_t>(count)) << text;
        }
    }
    // Other spellings of numbers are refused before anything runs.
    fs::remove(dir / "benchmark_results.json");
    for (const std::string text : {"0x10", "0b11", "1e1", "2.0", "+-1", "1_0", "''"}) {
        const auto result = run_cli(dir, "--groups basic --iterations " + text);
        EXPECT_NE(result.exit_code, 0) << text << result.output;
        EXPECT_NE(result.output.find("the iteration count must be a whole number in decimal digits"), std::string::npos)
            << text << result.output;
        EXPECT_EQ(result.output.find("Starting Tarvelkin Benchmarks"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir / "benchmark_results.json")) << text;
    }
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
    // Piped and without --verbose, the output is start-up's log line (the checkout's package
    // offers quilo-rc1), the runner's lines, its tables and summary and the command line's own
    // last line, naming the default output path in the working directory; nothing else (no
    // progress display, no line per test, no other log line).
    EXPECT_EQ(skeleton(out),
              "INFO     Using internal version of tarvelkin\n"
              "\n🚀 Starting Tarvelkin Benchmarks\n"
              "Robot: quilo-1 | Iterations: 1\n" +
                  repeat("─", 80) +
                  "\n"
                  "\nRunning Basic Benchmarks\n"
                  "[table Basic Results]\n"
                  "\nRunning Ik Benchmarks\n"
                  "[table Ik Results]\n"
                  "\n🌟 Comprehensive Results Summary\n"
                  "[table All Benchmark Results]\n"
                  "\n📊 Benchmark Summary\n" +
                  repeat("─", 50) +
                  "\n"
                  "Total Duration: #.#s\n"
                  "Results saved to: benchmark_results.json\n"
                  "Overall Success Rate: #.#%\n"
                  "\nBenchmark results saved to: benchmark_results.json\n")
        << out;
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
    // The summary and then the last line name the path as it was given.
    EXPECT_NE(twice.output.find("\nResults saved to: twice.json\n"), std::string::npos) << twice.output;
    const std::string saved = "\n\nBenchmark results saved to: twice.json\n";
    ASSERT_GE(twice.output.size(), saved.size());
    EXPECT_EQ(twice.output.substr(twice.output.size() - saved.size()), saved) << twice.output;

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
