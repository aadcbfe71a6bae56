// Motion-plan loading, the end-effector paths, the playback controls and the playback ticks, with
// the playback clock driven by hand (the playback thread ticks too, but sees the same clock, so a
// tick advances exactly once per clock step whichever thread runs it).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "tarvelkin/core/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/visualizer/viewer_fixture.hpp"

namespace tarvelkin {
namespace {

using test_support::ViewerTest;

// n rows; column 0 drives j_a (row i: i / 100 rad), column 1 drives j_b (-i / 100).
Eigen::MatrixXd ramp_plan(int rows) {
    Eigen::MatrixXd plan(rows, 2);
    for (int i = 0; i < rows; ++i) plan.row(i) << i / 100.0, -i / 100.0;
    return plan;
}
const std::vector<std::string> kPlanJoints{"j_a", "j_b"};

double slider(const RobotVisualizer& viewer, int index) { return viewer.slider_values()[static_cast<std::size_t>(index)]; }
constexpr int kJa = 1, kJb = 0, kJc = 3;  // slider indices

class PlaybackTest : public ViewerTest {
protected:
    // Loads an 11-row plan over 1 s (dt = 0.1 s).
    std::unique_ptr<RobotVisualizer> loaded(int rows = 11, double duration = 1.0) {
        auto viewer = make_viewer();
        viewer->update_motion_plan(ramp_plan(rows), kPlanJoints, duration);
        return viewer;
    }
    void tick(RobotVisualizer& viewer, double seconds) {
        advance_clock(seconds);
        viewer.update();
    }
    double timeline(RobotVisualizer& viewer) { return widget(viewer, "Timeline", "Motion Plan").value; }
};

TEST_F(PlaybackTest, LoadingSetsUpTimingPathsAndTheFolder) {
    auto viewer = loaded();
    const auto s = viewer->playback_state();
    EXPECT_TRUE(s.has_plan);
    EXPECT_DOUBLE_EQ(s.dt, 0.1);
    EXPECT_EQ(s.current_step, 0);
    EXPECT_TRUE(s.is_playing);
    EXPECT_FALSE(s.motion_completed);
    EXPECT_EQ(s.last_update_time, now());
    EXPECT_TRUE(s.animation_running);

    // One path point per row, from the model at that row; drawn as 10 segments per arm.
    const auto lee = viewer->lee_positions();
    ASSERT_EQ(lee.size(), 11u);
    EXPECT_TRUE(lee[10].isApprox(Eigen::Vector3d(std::cos(0.1) + 0.5, std::sin(0.1), 0.5), 1e-12));
    EXPECT_EQ(viewer->server().node_kind("/ee_line_L"), "line_segments");
    EXPECT_EQ(viewer->server().node_kind("/ee_line_R"), "line_segments");

    const auto duration = widget(*viewer, "Duration (seconds)", "Motion Plan");
    EXPECT_DOUBLE_EQ(duration.value, 1.0);
    EXPECT_DOUBLE_EQ(duration.min, 0.1);
    EXPECT_DOUBLE_EQ(duration.max, 100.0);
    EXPECT_EQ(widget(*viewer, "Steps", "Motion Plan").text, "11");
    EXPECT_DOUBLE_EQ(widget(*viewer, "Timeline", "Motion Plan").max, 10.0);
    std::vector<std::string> folders;
    for (const auto& w : viewer->server().gui_widgets())
        if (w.kind == scene_server::GuiKind::Folder) folders.push_back(w.label);
    EXPECT_EQ(folders.back(), "Motion Plan");
    // Loading shows no row: the robot keeps its pose.
    EXPECT_NEAR(slider(*viewer, kJa), 0.45, 1e-12);
}

TEST_F(PlaybackTest, TicksAdvanceWholeRowsAndCarryTheRemainder) {
    auto viewer = loaded();
    const double loaded_at = now();
    tick(*viewer, 0.05);  // less than a row: nothing, the clock is not restarted
    EXPECT_EQ(viewer->playback_state().current_step, 0);
    EXPECT_EQ(viewer->playback_state().last_update_time, loaded_at);
    tick(*viewer, 0.2);  // 0.25 s: two rows; the clock moves on by those two rows only
    EXPECT_EQ(viewer->playback_state().current_step, 2);
    EXPECT_NEAR(*viewer->playback_state().last_update_time, loaded_at + 0.2, 1e-9);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.02);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJb), -0.02);
    EXPECT_NEAR(slider(*viewer, kJc), 0.5, 1e-12);  // not in the plan: keeps its slider value
    EXPECT_DOUBLE_EQ(timeline(*viewer), 2.0);
    // 0.06 s later, 0.31 s in: the 0.05 s left over and these make row 3.
    tick(*viewer, 0.06);
    EXPECT_EQ(viewer->playback_state().current_step, 3);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.03);
    EXPECT_EQ(viewer->lee_positions().size(), 11u);  // playback records no path points
}

// A plan's rows follow the clock: ticks spaced like the playback thread's (10 ms plus the tick's
// own time, a little uneven) show the last row within one tick after the plan's duration, and end
// the plan within one tick after one more row's time, whether a row spans several ticks or a tick
// several rows.
TEST_F(PlaybackTest, APlanPlaysInItsDurationWithinOneTick) {
    struct Case {
        int rows;
        double duration;
        double tick;    // shortest tick spacing
        double jitter;  // spacings run from tick to tick + jitter
    };
    const Case cases[] = {
        {301, 3.0, 0.0102, 0.0},     // a row of 10 ms per tick of 10.2 ms
        {201, 3.0, 0.0101, 0.0006},  // rows of 15 ms: two ticks to the row without the remainder
        {151, 1.5, 0.0103, 0.0004},
        {1501, 3.0, 0.0101, 0.0},    // rows of 2 ms: five rows a tick
        {4, 3.0, 0.0104, 0.003},     // rows of 1 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows over " + std::to_string(c.duration) + " s");
        auto viewer = loaded(c.rows, c.duration);
        viewer->cleanup();  // only the ticks below advance the plan
        const double dt = c.duration / (c.rows - 1);
        const double start = now();
        std::optional<double> last_row_at, completed_at;
        for (int k = 0; k < 100000 && !completed_at; ++k) {
            tick(*viewer, c.tick + c.jitter * (k % 5) / 4.0);
            const auto s = viewer->playback_state();
            if (!last_row_at && s.current_step == c.rows - 1) last_row_at = now() - start;
            if (s.motion_completed) completed_at = now() - start;
        }
        const double longest_tick = c.tick + c.jitter;
        ASSERT_TRUE(last_row_at && completed_at);
        EXPECT_GE(*last_row_at, c.duration - 1e-9);
        EXPECT_LT(*last_row_at, c.duration + longest_tick);
        EXPECT_GE(*completed_at, c.duration + dt - 1e-9);
        EXPECT_LT(*completed_at, c.duration + dt + longest_tick);
        EXPECT_DOUBLE_EQ(slider(*viewer, kJa), (c.rows - 1) / 100.0);
    }
}

TEST_F(PlaybackTest, TheLastRowIsShownTwiceBeforeThePlanCompletes) {
    auto viewer = loaded();
    tick(*viewer, 1.0001);  // lands on row 10, the last: still playing
    EXPECT_EQ(viewer->playback_state().current_step, 10);
    EXPECT_TRUE(viewer->playback_state().is_playing);
    tick(*viewer, 0.1001);  // passes the end: clamps and completes
    auto s = viewer->playback_state();
    EXPECT_EQ(s.current_step, 10);
    EXPECT_FALSE(s.is_playing);
    EXPECT_TRUE(s.motion_completed);
    EXPECT_DOUBLE_EQ(timeline(*viewer), 10.0);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.1);
    tick(*viewer, 5.0);  // completed: nothing moves
    EXPECT_EQ(viewer->playback_state().current_step, 10);

    // A jump far past the end completes at once.
    auto other = loaded();
    tick(*other, 50.0);
    EXPECT_TRUE(other->playback_state().motion_completed);
    EXPECT_EQ(other->playback_state().current_step, 10);
}

TEST_F(PlaybackTest, PlayPauseResumesWithoutCatchingUp) {
    auto viewer = loaded();
    tick(*viewer, 0.3001);
    ASSERT_EQ(viewer->playback_state().current_step, 3);
    click(*viewer, "Play/Pause", "Motion Plan");
    EXPECT_FALSE(viewer->playback_state().is_playing);
    tick(*viewer, 2.0);
    EXPECT_EQ(viewer->playback_state().current_step, 3);
    click(*viewer, "Play/Pause", "Motion Plan");
    EXPECT_EQ(viewer->playback_state().last_update_time, now());
    tick(*viewer, 0.1001);
    EXPECT_EQ(viewer->playback_state().current_step, 4);

    // After the end, Play resumes at the last row and completes again one row later.
    tick(*viewer, 10.0);
    ASSERT_TRUE(viewer->playback_state().motion_completed);
    click(*viewer, "Play/Pause", "Motion Plan");
    EXPECT_TRUE(viewer->playback_state().is_playing);
    EXPECT_FALSE(viewer->playback_state().motion_completed);
    tick(*viewer, 0.1001);
    EXPECT_TRUE(viewer->playback_state().motion_completed);
    EXPECT_EQ(viewer->playback_state().current_step, 10);
}

TEST_F(PlaybackTest, ResetTimelineAndDurationSteerPlayback) {
    auto viewer = loaded();
    tick(*viewer, 20.0);
    ASSERT_TRUE(viewer->playback_state().motion_completed);

    click(*viewer, "Reset", "Motion Plan");  // row 0 at once, playing again
    auto s = viewer->playback_state();
    EXPECT_EQ(s.current_step, 0);
    EXPECT_TRUE(s.is_playing);
    EXPECT_FALSE(s.motion_completed);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.0);
    EXPECT_DOUBLE_EQ(timeline(*viewer), 0.0);

    click(*viewer, "Play/Pause", "Motion Plan");  // pause, then scrub: the row shows, playback stays paused
    set_widget(*viewer, "Timeline", 7.6, "Motion Plan");
    s = viewer->playback_state();
    EXPECT_EQ(s.current_step, 7);
    EXPECT_FALSE(s.is_playing);
    EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.07);
    EXPECT_EQ(viewer->lee_positions().size(), 12u);  // scrubbing records the shown hands

    // A duration edit restarts from row 0, playing, with the new step time.
    set_widget(*viewer, "Duration (seconds)", 2.0, "Motion Plan");
    s = viewer->playback_state();
    EXPECT_DOUBLE_EQ(s.motion_plan_duration, 2.0);
    EXPECT_DOUBLE_EQ(s.dt, 0.2);
    EXPECT_EQ(s.current_step, 0);
    EXPECT_TRUE(s.is_playing);
    tick(*viewer, 0.15);
    EXPECT_EQ(viewer->playback_state().current_step, 0);
    tick(*viewer, 0.1);
    EXPECT_EQ(viewer->playback_state().current_step, 1);
}

TEST_F(PlaybackTest, SpecialPlansPlayAsTheirTimingSays) {
    {  // One row: dt is the duration; the row shows once it has passed, and the plan completes.
        auto viewer = loaded(1, 0.5);
        EXPECT_DOUBLE_EQ(viewer->playback_state().dt, 0.5);
        EXPECT_DOUBLE_EQ(widget(*viewer, "Timeline", "Motion Plan").max, 0.0);
        EXPECT_EQ(widget(*viewer, "Steps", "Motion Plan").text, "1");
        EXPECT_FALSE(viewer->server().node_kind("/ee_line_L"));  // one point draws no line
        tick(*viewer, 0.6);
        EXPECT_TRUE(viewer->playback_state().motion_completed);
        EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.0);
    }
    {  // Zero duration: the first tick shows the last row and completes.
        auto viewer = loaded(11, 0.0);
        tick(*viewer, 0.0);
        EXPECT_TRUE(viewer->playback_state().motion_completed);
        EXPECT_DOUBLE_EQ(slider(*viewer, kJa), 0.1);
    }
    {  // Columns the viewer lacks are skipped; joints the plan lacks keep their values.
        auto viewer = make_viewer();
        Eigen::MatrixXd plan(2, 2);
        plan << 0.0, 0.0, 0.3, 0.9;
        viewer->update_motion_plan(plan, {"not_a_joint", "j_c"}, 0.1);
        tick(*viewer, 0.1001);
        EXPECT_DOUBLE_EQ(slider(*viewer, kJc), 0.9);
        EXPECT_NEAR(slider(*viewer, kJa), 0.45, 1e-12);
    }
}

TEST_F(PlaybackTest, BadPlansAreRejectedWithNothingChanged) {
    auto viewer = loaded();
    tick(*viewer, 0.3001);
    const auto before = viewer->playback_state();
    const double inf = std::numeric_limits<double>::infinity();
    Eigen::MatrixXd with_nan = ramp_plan(3);
    with_nan(1, 1) = std::nan("");
    struct Case {
        const char* what;
        Eigen::MatrixXd plan;
        std::vector<std::string> joints;
        double duration;
    };
    const Case cases[] = {
        {"no rows", Eigen::MatrixXd(0, 2), kPlanJoints, 1.0},
        {"rows shorter than the names", ramp_plan(3), {"j_a", "j_b", "j_c"}, 1.0},
        {"a NaN", with_nan, kPlanJoints, 1.0},
        {"negative duration", ramp_plan(3), kPlanJoints, -1.0},
        {"infinite duration", ramp_plan(3), kPlanJoints, inf},
        {"NaN duration", ramp_plan(3), kPlanJoints, std::nan("")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(viewer->update_motion_plan(c.plan, c.joints, c.duration), InvalidArgumentError) << c.what;
    }
    const auto after = viewer->playback_state();
    EXPECT_EQ(after.rows, 11);
    EXPECT_EQ(after.current_step, before.current_step);
    EXPECT_TRUE(after.animation_running);
    EXPECT_TRUE(after.has_gui_folder);

    auto disabled = make_viewer({.enable_motion_plan = false});
    try {
        disabled->update_motion_plan(ramp_plan(3), kPlanJoints, 1.0);
        ADD_FAILURE() << "a plan was accepted";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Motion plan is not enabled. Please set enable_motion_plan to True.");
    }
    EXPECT_FALSE(disabled->playback_state().has_gui_folder);
}

TEST_F(PlaybackTest, ASecondLoadReplacesFolderThreadAndPaths) {
    auto viewer = loaded();
    tick(*viewer, 0.5001);
    viewer->update_motion_plan(ramp_plan(4), kPlanJoints, 3.0);
    int plan_folders = 0;
    for (const auto& w : viewer->server().gui_widgets()) plan_folders += w.label == "Motion Plan";
    EXPECT_EQ(plan_folders, 1);
    EXPECT_EQ(widget(*viewer, "Steps", "Motion Plan").text, "4");
    EXPECT_DOUBLE_EQ(widget(*viewer, "Duration (seconds)", "Motion Plan").value, 3.0);
    const auto s = viewer->playback_state();
    EXPECT_EQ(s.current_step, 0);
    EXPECT_TRUE(s.is_playing);
    EXPECT_TRUE(s.animation_running);
    EXPECT_EQ(viewer->lee_positions().size(), 4u);
}

// The path pass poses the model row by row; afterwards the model is back at the pose on display,
// so a frame read before the first advance is where the robot is, and the next plan's path takes
// the joints it does not name from the robot as shown, not from the previous plan's last row.
TEST_F(PlaybackTest, LoadingLeavesTheModelAtTheShownPose) {
    auto viewer = make_viewer();
    viewer->set_joint_positions({{"j_a", 0.3}, {"j_b", -0.2}, {"j_free", 0.4}, {"j_c", 0.5}, {"j_d", -1.0}});
    const Eigen::Vector3d shown_lee = link_position(*viewer, "L_ee");
    const Eigen::Vector3d shown_ree = link_position(*viewer, "R_ee");
    // By hand: j_a turns link1 (1 m) and j_b link2 (0.5 m to L_ee), both about z, 0.5 m up.
    EXPECT_TRUE(shown_lee.isApprox(Eigen::Vector3d(std::cos(0.3) + 0.5 * std::cos(0.1), std::sin(0.3) + 0.5 * std::sin(0.1), 0.5), 1e-12));

    viewer->update_motion_plan(ramp_plan(11), kPlanJoints, 1.0);
    EXPECT_TRUE(link_position(*viewer, "L_ee").isApprox(shown_lee, 1e-12)) << link_position(*viewer, "L_ee").transpose();
    click(*viewer, "L_ee", "Coordinate Frames");
    EXPECT_TRUE(viewer->server().node_pose("/L_ee_frame")->position.isApprox(shown_lee, 1e-12));

    // Straight after, a plan of j_free alone: the left hand stays where it is shown all along.
    Eigen::MatrixXd swing(3, 1);
    swing << 0.0, 0.5, 1.0;
    viewer->update_motion_plan(swing, {"j_free"}, 1.0);
    const auto lee = viewer->lee_positions();
    const auto ree = viewer->ree_positions();
    ASSERT_EQ(lee.size(), 3u);
    for (const auto& p : lee) EXPECT_TRUE(p.isApprox(shown_lee, 1e-12)) << p.transpose();
    EXPECT_TRUE(ree[2].isApprox(Eigen::Vector3d(0.3 * std::sin(1.0), -0.3 * std::cos(1.0), 0.2), 1e-12)) << ree[2].transpose();
    EXPECT_TRUE(link_position(*viewer, "R_ee").isApprox(shown_ree, 1e-12));
}

TEST_F(PlaybackTest, ClearAndCleanupStopPlaybackAndMayRepeat) {
    auto viewer = make_viewer();
    viewer->clear_motion_plan();  // never loaded: only resets
    viewer->cleanup();
    viewer->update_motion_plan(ramp_plan(5), kPlanJoints, 1.0);
    viewer->clear_motion_plan();
    auto s = viewer->playback_state();
    EXPECT_FALSE(s.has_plan);
    EXPECT_FALSE(s.is_playing);
    EXPECT_FALSE(s.animation_running);
    EXPECT_FALSE(s.has_gui_folder);
    EXPECT_TRUE(viewer->lee_positions().empty());
    EXPECT_EQ(viewer->server().node_kind("/ee_line_L"), "line_segments");  // the lines stay
    tick(*viewer, 1.0);  // no plan: nothing happens
    viewer->cleanup();
    viewer->cleanup();

    // Plays again on a new thread after a clear.
    viewer->update_motion_plan(ramp_plan(5), kPlanJoints, 1.0);
    EXPECT_TRUE(viewer->playback_state().animation_running);
}

TEST_F(PlaybackTest, ThePlaybackThreadAdvancesOnItsOwn) {
    // Real time: rows of 1 ms, so the thread's first tick (within 10 ms) passes the end.
    VisualizerRuntime runtime;
    runtime.server.port = 0;
    RobotVisualizer real(test_support::two_arms_urdf(), {}, runtime);
    real.update_motion_plan(ramp_plan(3), kPlanJoints, 0.002);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!real.playback_state().motion_completed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(real.playback_state().motion_completed);
    EXPECT_DOUBLE_EQ(real.slider_values()[kJa], 0.02);
    real.cleanup();
    EXPECT_FALSE(real.playback_state().animation_running);
}

TEST_F(PlaybackTest, AFailingGuiHandlerIsLoggedAndTheServerGoesOn) {
    auto viewer = make_viewer();
    test_support::LogCapture log;
    auto button = viewer->server().add_button("Broken");
    button.on_click([](const scene_server::GuiEvent&) { throw RuntimeError("boom"); });
    click(*viewer, "Broken");
    EXPECT_TRUE(log.contains("boom"));
    click(*viewer, "Zero Position", "Reset");
    EXPECT_EQ(viewer->slider_values(), std::vector<double>(5, 0.0));
}

}  // namespace
}  // namespace tarvelkin
