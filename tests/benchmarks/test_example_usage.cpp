// The benchmark example program, run as a user runs it: once it has run it ends with status 0,
// whatever its tests measured (a failed iteration is a result in its tables and file); an error
// that ends the run itself ends the program unhandled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/subprocess.hpp"

namespace tarvelkin::benchmarks {
namespace {

namespace fs = std::filesystem;
using test_support::run_process;

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("tarvelkin_example_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The example run in `dir`, reading its robot descriptions from `robots_root`.
test_support::ProcessResult run_example(const fs::path& dir, const fs::path& robots_root) {
    return run_process("/bin/sh", {"-c", "cd '" + dir.string() + "' && '" TARVELKIN_BENCHMARK_EXAMPLE "'"},
                       {{"HALVORN_URDF_ROOT", robots_root.string()}});
}

// A copy of the quilo-1 descriptions whose left elbow (L_arm_j4) stops at -0.6 rad: the planning
// tests' goal (-1.0 rad) lies outside its range, while the start, the initial configuration and
// the smoothing tests' goal (0 and -0.5 rad) lie inside it.
fs::path quilo_1_with_a_short_elbow(const fs::path& dir) {
    const fs::path source = fs::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf" / "robots" / "humanoid" / "quilo_1";
    const fs::path target = dir / "robots" / "humanoid" / "quilo_1";
    fs::create_directories(target);
    for (const char* name : {"quilo.urdf", "quilo.collision_spheres.urdf", "quilo.srdf"}) {
        std::string text = read_file(source / name);
        const auto joint = text.find("<joint name=\"L_arm_j4\"");
        if (joint != std::string::npos) {
            const std::string limit = "lower=\"-2.4\"";
            const auto at = text.find(limit, joint);
            EXPECT_LT(at, text.find("</joint>", joint)) << name;
            text.replace(at, limit.size(), "lower=\"-0.6\"");
        }
        std::ofstream(target / name) << text;
    }
    return dir;
}

TEST(BenchmarkExample, FailedIterationsAreMeasurementsAndTheProgramEndsWithZero) {
    const fs::path dir = fresh_dir("failures");
    const fs::path robots = quilo_1_with_a_short_elbow(dir / "package");
    fs::create_directories(dir / "run");
    const auto result = run_example(dir / "run", robots);
    const std::string& out = result.output;
    EXPECT_EQ(result.exit_code, 0) << out;
    EXPECT_EQ(out.rfind("🚀 Tarvelkin Benchmark Example\n" + std::string(50, '=') + "\n", 0), 0u) << out;
    const auto announced = out.find("\nRunning basic benchmarks...\n");
    ASSERT_NE(announced, std::string::npos) << out;
    EXPECT_LT(announced, out.find("Starting Tarvelkin Benchmarks"));
    const std::string end = "\n✅ Benchmark completed!\nCheck example_benchmark_results.json for detailed results.\n";
    ASSERT_GE(out.size(), end.size());
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;

    std::string text = read_file(dir / "run" / "example_benchmark_results.json");
    for (auto at = text.find("Infinity"); at != std::string::npos; at = text.find("Infinity")) text.replace(at, 8, "1e308");
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> groups;
    for (const auto& group : json["results"].items()) groups.push_back(group.key());
    EXPECT_EQ(groups, (std::vector<std::string>{"basic", "ik", "global_ik", "plan", "smooth_trajectory"}));
    // Every iteration of the planning tests failed, and each is in the file with its flag.
    for (const char* test : {"plan_ompl", "plan_interpolation"}) {
        const auto& record = json["results"]["plan"][test];
        EXPECT_EQ(record["iterations"], 3) << test;
        EXPECT_EQ(record["successes"], nlohmann::ordered_json::array({false, false, false})) << test;
        EXPECT_EQ(record["times"].size(), 3u) << test;
    }
    fs::remove_all(dir);
}

// A quilo-1 entry without its description files: building the manager fails inside the run, the
// error is left unhandled, and nothing after the failing step is printed or written.
TEST(BenchmarkExample, AnErrorOfTheRunEndsTheProgram) {
    const fs::path dir = fresh_dir("error");
    const auto result = run_example(dir, fs::path(TARVELKIN_TEST_FIXTURES) / "halvorn" / "only_quilo_1");
    const std::string& out = result.output;
    EXPECT_NE(result.exit_code, 0) << out;
    EXPECT_NE(out.find("\nRunning basic benchmarks...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("File not found: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting Tarvelkin Benchmarks"), std::string::npos) << out;
    EXPECT_EQ(out.find("Benchmark completed!"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "example_benchmark_results.json"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelkin::benchmarks
