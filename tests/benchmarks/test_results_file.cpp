#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "tarvelkin/benchmarks/results_file.hpp"
#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::benchmarks {
namespace {

namespace fs = std::filesystem;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("tarvelkin_results_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(ResultsFile, GoldenTextOfAFixtureRun) {
    RunRecord record{.timestamp = "2026-03-04T05:06:07.000123", .robot_type = "quilo-1", .iterations = 2, .total_duration = 12.0};
    GroupResults basic;
    basic.insert_or_assign("forward_kinematics", TestRecord{{1.5e-05, 0.0015}, {true, true}, 2});
    basic.insert_or_assign("collision_checking", TestRecord{{2.5e-07, kInf}, {true, false}, 2});
    record.results.insert_or_assign("basic", basic);
    record.results.insert_or_assign("global_ik", GroupResults{});
    GroupResults plan;
    plan.insert_or_assign("plan_ompl", TestRecord{{1e16, 3.0}, {false, true}, 2});
    record.results.insert_or_assign("plan", plan);
    const std::string expected = R"({
  "timestamp": "2026-03-04T05:06:07.000123",
  "robot_type": "quilo-1",
  "iterations": 2,
  "total_duration": 12.0,
  "results": {
    "basic": {
      "forward_kinematics": {
        "times": [
          1.5e-05,
          0.0015
        ],
        "successes": [
          true,
          true
        ],
        "iterations": 2
      },
      "collision_checking": {
        "times": [
          2.5e-07,
          Infinity
        ],
        "successes": [
          true,
          false
        ],
        "iterations": 2
      }
    },
    "global_ik": {},
    "plan": {
      "plan_ompl": {
        "times": [
          1e+16,
          3.0
        ],
        "successes": [
          false,
          true
        ],
        "iterations": 2
      }
    }
  }
})";
    EXPECT_EQ(format_results_json(record), expected);
}

TEST(ResultsFile, ZeroIterationsNoStartTimeAndEmptyResults) {
    RunRecord record{.timestamp = "2026-03-04T05:06:07", .robot_type = "quilo-rc1", .iterations = 0};
    GroupResults ik;
    ik.insert_or_assign("pink_ik_local", TestRecord{{}, {}, 0});
    record.results.insert_or_assign("ik", ik);
    EXPECT_EQ(format_results_json(record), R"({
  "timestamp": "2026-03-04T05:06:07",
  "robot_type": "quilo-rc1",
  "iterations": 0,
  "total_duration": 0,
  "results": {
    "ik": {
      "pink_ik_local": {
        "times": [],
        "successes": [],
        "iterations": 0
      }
    }
  }
})");
    record.results = {};
    EXPECT_NE(format_results_json(record).find("\"results\": {}\n}"), std::string::npos);
}

TEST(ResultsFile, StringsAreAsciiWithUtf16Escapes) {
    EXPECT_EQ(json_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(json_string("µ"), "\"\\u00b5\"");
    EXPECT_EQ(json_string("🚀"), "\"\\ud83d\\ude80\"");
    EXPECT_EQ(json_string(std::string("\x01", 1)), "\"\\u0001\"");
}

TEST(ResultsFile, TimestampDropsAZeroFraction) {
    const std::time_t t = 1700000000;
    const std::string whole = local_timestamp(t, 0);
    EXPECT_EQ(whole.size(), 19u);
    EXPECT_EQ(whole[10], 'T');
    EXPECT_EQ(local_timestamp(t, 42), whole + ".000042");
}

TEST(ResultsFile, ReplacesAnExistingFileWhole) {
    const fs::path dir = fresh_dir("replace");
    const fs::path path = dir / "out.json";
    { std::ofstream(path) << std::string(1000, 'x'); }
    write_text_file_atomically(path, "{}");
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);  // no temporary left
    fs::remove_all(dir);
}

TEST(ResultsFile, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
    const fs::path dir = fresh_dir("failed");
    const fs::path path = dir / "benchmark_results.json";
    { std::ofstream(path) << "previous results"; }
    const FileWriter half_then_fail = [](std::FILE* file, const std::string& text) {
        std::fwrite(text.data(), 1, text.size() / 2, file);
        throw std::runtime_error("disk full");
    };
    try {
        write_text_file_atomically(path, "{\n  \"new\": 1\n}", half_then_fail);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(path), "previous results");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    fs::remove_all(dir);
}

TEST(ResultsFile, MissingDirectoryIsAnErrorAndCreatesNothing) {
    const fs::path dir = fresh_dir("missing");
    const fs::path path = dir / "no_such_dir" / "out.json";
    EXPECT_THROW(write_text_file_atomically(path, "{}"), RuntimeError);
    EXPECT_FALSE(fs::exists(dir / "no_such_dir"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelkin::benchmarks
