// The viewer's serving loop, its stand-alone command line, and a playback tick that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "tarvelkin/core/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/visualizer/viewer_fixture.hpp"

namespace tarvelkin {
namespace {

using test_support::ViewerTest;

// One column, so callers name one joint; the last row, 0.8, is the value to look for once the plan
// has advanced.
Eigen::MatrixXd two_rows() {
    Eigen::MatrixXd plan(2, 1);
    plan << 0.0, 0.8;
    return plan;
}

int count(const std::string& text, const std::string& part) {
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST_F(ViewerTest, RunServerTicksUntilCtrlCThenCleansUp) {
    // The clock interrupts the loop from inside its own tick, so the handler is surely installed.
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> armed{false};
    VisualizerRuntime runtime;
    runtime.server.port = 0;
    runtime.wall_clock = [&] {
        // The playback thread reads this clock too, so the thread test comes first: it keeps that
        // thread from using up the flag. The exchange then lets the signal be raised once.
        if (std::this_thread::get_id() == main_thread && armed.exchange(false)) std::raise(SIGINT);
        return now();
    };
    RobotVisualizer viewer(test_support::two_arms_urdf(), {}, runtime);
    viewer.update_motion_plan(two_rows(), {"j_c"}, 100.0);
    // std::signal reports the current handler only by replacing it, so the handler is swapped out
    // and put straight back.
    const auto previous = std::signal(SIGINT, SIG_DFL);
    std::signal(SIGINT, previous);

    testing::internal::CaptureStdout();
    // Armed only now, because a clock read during construction or loading would raise the signal
    // before run_server could handle it.
    armed = true;
    viewer.run_server();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "Shutting down visualizer..."), 1) << out;
    EXPECT_FALSE(viewer.playback_state().animation_running);
    EXPECT_EQ(std::signal(SIGINT, previous), previous);  // the earlier handler is back
    // Still serving after the loop.
    EXPECT_NO_THROW(viewer.set_joint_pos(Eigen::VectorXd::Zero(5)));
}

TEST_F(ViewerTest, AFailingTickIsLoggedAndTheNextPlanPlays) {
    // Atomic because the test thread sets it while the playback thread reads it through the clock.
    std::atomic<bool> fail{false};
    VisualizerRuntime runtime;
    runtime.server.port = 0;
    runtime.wall_clock = [&] {
        if (fail.load()) throw std::runtime_error("clock broke");
        return now();
    };
    RobotVisualizer viewer(test_support::two_arms_urdf(), {}, runtime);
    test_support::LogCapture log;
    viewer.update_motion_plan(two_rows(), {"j_c"}, 1.0);
    // Set after loading, which reads the clock on this thread; thrown there, the error would reach
    // the test instead of a playback tick.
    fail = true;
    // The wait is bounded by real time, apart from the viewer's own clock, so a missing log entry
    // fails the check below instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log.contains("clock broke") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("Motion plan playback stopped: clock broke"));
    fail = false;
    viewer.update_motion_plan(two_rows(), {"j_c"}, 1.0);
    // Two rows over 1 s give a step of 1 s, so 1.5 s advances one whole row to 0.8. Slider 3 is
    // j_c.
    advance_clock(1.5);
    viewer.update();
    EXPECT_DOUBLE_EQ(viewer.slider_values()[3], 0.8);
    EXPECT_TRUE(viewer.playback_state().animation_running);
}

TEST_F(ViewerTest, StandAloneEntryPoints) {
    // `main` builds the viewer and returns at once.
    testing::internal::CaptureStdout();
    visualizer::main(test_support::two_arms_urdf(), true, true, false);
    EXPECT_EQ(count(testing::internal::GetCapturedStdout(), "OPEN THE FOLLOWING LINK IN YOUR BROWSER: "), 1);

    // The command line needs the URDF path, and builds no viewer without it.
    const char* missing[] = {"tarvelkin-viewer", "--load_meshes", "false"};
    // Both streams are captured and joined, so the check holds whichever one the usage error is
    // written to.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_NE(visualizer::run_command_line(3, const_cast<char**>(missing)), 0);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("urdf_path"), std::string::npos) << out;
    EXPECT_EQ(out.find("OPEN THE FOLLOWING LINK"), std::string::npos);

    const char* help[] = {"tarvelkin-viewer", "--help"};
    testing::internal::CaptureStdout();
    // Asking for help succeeds without a URDF path, unlike the call above.
    EXPECT_EQ(visualizer::run_command_line(2, const_cast<char**>(help)), 0);
    const std::string usage = testing::internal::GetCapturedStdout();
    for (const char* text : {"Main function to run the robot visualizer.", "Path to the URDF file.", "Whether to load visual meshes.",
                             "Whether to load collision meshes.", "Whether to use dark theme."}) {
        EXPECT_NE(usage.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarvelkin
