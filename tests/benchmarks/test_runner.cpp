/*
 * These tests drive whole benchmark runs and check what they leave behind: console text, the JSON
 * results file, the recorded results and the interrupt flag. RunnerInDir gives a run its own
 * directory and sends the runner's console into memory, while set-up messages go to the process's
 * stdout and are captured by gtest. InterruptingConsole takes the place of that memory stream when
 * a test needs Ctrl+C at a chosen point of the output. The last test runs only the set-up step and
 * checks the joint order of the manager it builds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarvelkin/benchmarks/benchmark_runner.hpp"
#include "tarvelkin/benchmarks/interrupt.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::benchmarks {
namespace {

namespace fs = std::filesystem;

// Overlapping matches count, because each search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A runner writing into a fresh directory, its console text captured.
struct RunnerInDir {
    fs::path dir;
    char* buffer = nullptr;
    std::size_t size = 0;
    // Member order matters here: open_memstream keeps the addresses of buffer and size and updates
    // both later, so they must be declared, and so initialised, before the stream.
    std::FILE* stream = open_memstream(&buffer, &size);
    BenchmarkRunner runner;

    explicit RunnerInDir(const std::string& name, int iterations = 1)
        : dir(fs::temp_directory_path() / ("tarvelkin_runner_" + name + "_" + std::to_string(::getpid()))),
          runner("quilo-1", iterations, dir / "results.json", true) {
        // The process id keeps test processes running side by side apart; removing the directory
        // first clears anything left under the same name, so a results file found later comes from
        // this run.
        fs::remove_all(dir);
        fs::create_directories(dir);
        runner.console = Console(stream, false);
    }
    ~RunnerInDir() {
        // The stream must be closed before the buffer is freed, since closing flushes pending text
        // into that buffer and may move it.
        std::fclose(stream);
        std::free(buffer);
        fs::remove_all(dir);
    }
    std::string text() {
        // buffer and size are current only after a flush. Writing can go on afterwards, so a later
        // call returns the longer text.
        std::fflush(stream);
        return std::string(buffer, size);
    }
};

TEST(BenchmarkRunner, UnknownGroupWarnsAndTwoNamesGiveTheComprehensiveTable) {
    RunnerInDir r("unknown");
    testing::internal::CaptureStdout();
    r.runner.run_groups({"basic", "warp"});
    testing::internal::GetCapturedStdout();
    const std::string text = r.text();
    EXPECT_NE(text.find("\nRunning Basic Benchmarks\n"), std::string::npos);
    EXPECT_NE(text.find("Warning: Unknown group 'warp'"), std::string::npos);
    // The table depends on the two names asked for, not on the groups that ran: "warp" is skipped
    // and only "basic" has results, yet the table is printed.
    EXPECT_NE(text.find("Comprehensive Results Summary"), std::string::npos);
    EXPECT_EQ(r.runner.results.keys(), std::vector<std::string>{"basic"});
    EXPECT_EQ(read_file(r.dir / "results.json").find("warp"), std::string::npos);
}

TEST(BenchmarkRunner, EmptyListWritesFileAndSummaryOnly) {
    RunnerInDir r("empty");
    r.runner.run_groups({});
    const std::string text = r.text();
    EXPECT_EQ(text.find("Running "), std::string::npos);
    EXPECT_EQ(text.find("Comprehensive"), std::string::npos);
    EXPECT_NE(text.find("Benchmark Summary"), std::string::npos);
    EXPECT_NE(read_file(r.dir / "results.json").find("\"results\": {}"), std::string::npos);
}

// A console stream that presses Ctrl+C once the text printed so far holds `trigger`.
struct InterruptingConsole {
    std::string text;
    std::string trigger;
    std::FILE* stream = nullptr;

    explicit InterruptingConsole(std::string trigger_) : trigger(std::move(trigger_)) {
        cookie_io_functions_t io{};
        // A lambda without captures converts to the C function pointer that the stream needs, so
        // the object arrives through the cookie argument instead.
        io.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
            auto& console = *static_cast<InterruptingConsole*>(self);
            // Searching the whole text before and after the append raises the request once, in the
            // write that completes the trigger, even when the trigger is split over two writes.
            const bool before = console.text.find(console.trigger) != std::string::npos;
            console.text.append(data, size);
            if (!before && console.text.find(console.trigger) != std::string::npos) request_interrupt();
            // The full size must be reported, as stdio takes a smaller count for a write error.
            return static_cast<ssize_t>(size);
        };
        // The stream keeps this pointer as its cookie, so the object must stay at its address
        // until the stream is closed.
        stream = fopencookie(this, "w", io);
    }
    ~InterruptingConsole() { std::fclose(stream); }
};

// Ctrl+C at any moment of a run ends it as interrupted; the results file exists only when the
// file was written before the Ctrl+C.
TEST(BenchmarkRunner, AnInterruptedRunEndsAsInterruptedAndWritesNoFileAfterwards) {
    struct Case {
        std::vector<std::string> groups;
        std::string pressed_at;
        bool file_written;
    };
    const std::vector<Case> cases{
        {{}, "Starting Tarvelkin Benchmarks", false},           // no group looks for the request
        {{"warp", "drive"}, "Comprehensive Results", false},  // after the last group
        {{}, "Total Duration", true},                         // during the summary
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pressed_at);
        RunnerInDir r("interrupted");
        InterruptingConsole console(c.pressed_at);
        // This replaces the console set by RunnerInDir, so the run's text reaches the interrupting
        // stream and r.text() stays unused here.
        r.runner.console = Console(console.stream, false);
        testing::internal::CaptureStdout();
        EXPECT_THROW(r.runner.run_groups(c.groups), KeyboardInterrupt);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(fs::exists(r.dir / "results.json"), c.file_written);
        // The request must be used up by the time the exception arrives; a flag left set would
        // interrupt the next case before its own trigger.
        EXPECT_FALSE(interrupt_requested());
    }
}

TEST(BenchmarkRunner, SuccessiveRunsKeepEarlierGroupsAndBuildNewManagers) {
    RunnerInDir r("successive");
    r.runner.run_groups({"ik"});
    const auto first_manager = r.runner.motion_manager;
    const double first_start = *r.runner.start_time;
    r.runner.run_groups({"basic"});
    EXPECT_NE(r.runner.motion_manager, first_manager);
    EXPECT_GE(*r.runner.start_time, first_start);
    EXPECT_EQ(r.runner.results.keys(), (std::vector<std::string>{"ik", "basic"}));
    const std::string file = read_file(r.dir / "results.json");
    // The file of the second run holds the first run's group as well, in the order the groups were
    // run.
    EXPECT_LT(file.find("\"ik\": {"), file.find("\"basic\": {"));
    EXPECT_EQ(occurrences(r.text(), "Starting Tarvelkin Benchmarks"), 2u);
}

TEST(BenchmarkRunner, VerboseSetUpLinesAndUnknownRobotFailsBeforeTheBanner) {
    RunnerInDir r("verbose");
    r.runner.robot_type = "quilo-9";
    testing::internal::CaptureStdout();
    EXPECT_THROW(r.runner.run_groups({"basic"}), InvalidArgumentError);
    const std::string out = testing::internal::GetCapturedStdout();
    // The exact match also shows that the success line is missing after a failed set-up.
    EXPECT_EQ(out, "Initializing MotionManager for quilo-9...\n");
    EXPECT_EQ(r.text().find("Starting"), std::string::npos);
    EXPECT_FALSE(fs::exists(r.dir / "results.json"));

    // The same runner is usable again after the failure once its robot type is valid.
    r.runner.robot_type = "quilo-1";
    testing::internal::CaptureStdout();
    r.runner.setup_motion_manager();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initializing MotionManager for quilo-1...\n✓ MotionManager initialized successfully\n");
}

TEST(BenchmarkRunner, BenchmarkManagersKeepExactlyTheArmAndTorsoJointsTorsoFirst) {
    // The benchmark manager's active joints are the 17 arm and torso joints on every model, but the
    // model declares the torso before the arms, unlike the test data's fixed column order: the
    // smoothing test therefore builds its waypoint columns by name in the model's order.
    std::vector<std::string> types = {"quilo-1"};
    if (is_internal_version()) types = {"quilo-1", "quilo-rc1", "quilo-rc2"};
    std::vector<std::string> model_order = {"torso_j1", "torso_j2", "torso_j3"};
    // rfind with position 0 tests only the start of the name, so the torso joints already listed
    // are skipped and the arm joints follow in their fixed order.
    for (const auto& name : benchmark_joint_order())
        if (name.rfind("torso", 0) != 0) model_order.push_back(name);
    for (const auto& type : types) {
        BenchmarkRunner runner(type, 1, std::nullopt, true);
        runner.setup_motion_manager();
        EXPECT_EQ(get_joint_names(*runner.motion_manager->pin_robot), model_order) << type;
    }
}

}  // namespace
}  // namespace tarvelkin::benchmarks
