// The player on its own: a plan loaded the way the viewer loads one, on a scene server of its own,
// with a hand-driven clock and the rows it shows recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/visualizer/motion_plan_player.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin::visualizer {
namespace {

using Lock = MotionPlanPlayer::Lock;

class MotionPlanPlayerTest : public ::testing::Test {
protected:
    MotionPlanPlayerTest() { player_ = make_player(); }
    ~MotionPlanPlayerTest() override {
        if (!player_) return;
        Lock lock(mutex_);
        player_->stop_thread(lock);
    }

    std::unique_ptr<MotionPlanPlayer> make_player() {
        auto player = std::make_unique<MotionPlanPlayer>(
            [this] { return clock_.load(); },
            [this] {
                ticks_begun_.fetch_add(1);
                {
                    Lock lock(mutex_);
                    if (ticking_) ticking_->advance();
                }
                ticks_ended_.fetch_add(1);
            },
            [this](long row, bool record_hands) { shown_.emplace_back(row, record_hands); });
        ticking_ = player.get();
        return player;
    }

    // As the viewer loads a plan of `rows` rows of one joint over `duration` seconds.
    void load(long rows, double duration) { load(*player_, rows, duration); }
    void load(MotionPlanPlayer& player, long rows, double duration) {
        Lock lock(mutex_);
        player.forget(lock);
        auto& p = player.playback();
        p.plan = Eigen::MatrixXd::Zero(rows, 1);
        p.joint_names = {"j"};
        p.duration = duration;
        player.restart_timing();
        p.folder = server_.add_folder("Motion Plan");
        p.duration_input = server_.add_number("Duration (seconds)", {.initial_value = duration, .parent = p.folder});
        p.timeline_slider = server_.add_slider("Timeline", {.max = static_cast<double>(rows - 1), .step = 1.0, .parent = p.folder});
        player.start_thread();
    }
    bool has_folder() const {
        for (const auto& w : server_.gui_widgets())
            if (w.kind == scene_server::GuiKind::Folder && w.label == "Motion Plan") return true;
        return false;
    }
    std::vector<std::pair<long, bool>> shown() {
        Lock lock(mutex_);
        return shown_;
    }

    std::mutex mutex_;
    std::atomic<double> clock_{50.0};
    std::atomic<int> ticks_begun_{0};  // ticks the playback thread has started and ended
    std::atomic<int> ticks_ended_{0};
    std::vector<std::pair<long, bool>> shown_;
    scene_server::SceneServer server_{scene_server::ServerOptions{.port = 0}};
    MotionPlanPlayer* ticking_ = nullptr;
    std::unique_ptr<MotionPlanPlayer> player_;
};

void expect_fresh(const MotionPlayback& p) {
    EXPECT_FALSE(p.plan.has_value());
    EXPECT_TRUE(p.joint_names.empty());
    EXPECT_EQ(p.duration, 0.0);
    EXPECT_EQ(p.dt, 0.0);
    EXPECT_EQ(p.current_step, 0);
    EXPECT_FALSE(p.is_playing);
    EXPECT_FALSE(p.motion_completed);
    EXPECT_FALSE(p.last_update_time.has_value());
    EXPECT_FALSE(p.folder.has_value());
    EXPECT_FALSE(p.duration_input.has_value());
    EXPECT_FALSE(p.timeline_slider.has_value());
}

TEST_F(MotionPlanPlayerTest, ForgettingAPlanInAnyStateLeavesThePlayerAsNew) {
    expect_fresh(player_->playback());
    struct Case {
        const char* state;
        double played;  // seconds of playback before the forget
        bool pause;
    };
    const Case cases[] = {
        {"just loaded", 0.0, false},
        {"mid-plan, playing", 0.35, false},
        {"mid-plan, paused", 0.35, true},
        {"completed", 5.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        load(11, 1.0);
        clock_.store(clock_.load() + c.played);
        {
            Lock lock(mutex_);
            player_->advance();
            if (c.pause) player_->on_play_pause();
            player_->forget(lock);
            expect_fresh(player_->playback());
            EXPECT_FALSE(player_->thread_running());
        }
        EXPECT_TRUE(server_.gui_widgets().empty());  // the folder went with its widgets

        // Nothing of the forgotten plan is shown any more, whatever the clock or the controls do.
        const auto before = shown();
        clock_.store(clock_.load() + 3.0);
        {
            Lock lock(mutex_);
            player_->advance();
            player_->on_timeline_move();
            player_->on_duration_edit();
            EXPECT_EQ(player_->playback().dt, 0.0);
            EXPECT_EQ(player_->playback().current_step, 0);
        }
        EXPECT_EQ(shown(), before);
    }

    // The next plan plays from row 0 on a thread of its own.
    load(3, 0.2);
    EXPECT_TRUE(player_->thread_running());
    clock_.store(clock_.load() + 0.1001);
    Lock lock(mutex_);
    player_->advance();
    ASSERT_FALSE(shown_.empty());
    EXPECT_EQ(shown_.back(), std::make_pair(1L, false));
    EXPECT_EQ(player_->playback().timeline_slider->value(), 1.0);
}

// Polls `done` until it holds or a deadline that a working player meets many times over passes,
// so that a player that never lets go fails an assertion instead of hanging the test.
template <class Done>
bool within_generous_deadline(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Clearing a plan stops its playback thread before the folder goes; replacing it by a new plan
// removes the folder first. Seen from a tick that waits until the stop is asked and then looks at
// the panel: the thread cannot end (so neither call can go on past its wait) before that look.
TEST_F(MotionPlanPlayerTest, ClearingStopsTheThreadBeforeTheFolderGoesLoadingAfter) {
    struct Case {
        const char* what;
        void (MotionPlanPlayer::*end)(Lock&);
        bool folder_at_stop;
    };
    for (const Case& c : {Case{"clear", &MotionPlanPlayer::clear, true}, Case{"forget for a new plan", &MotionPlanPlayer::forget, false}}) {
        SCOPED_TRACE(c.what);
        MotionPlanPlayer* self = nullptr;
        std::atomic<bool> ticking{false};
        std::optional<bool> folder_at_stop;  // written by the playback thread before it ends
        MotionPlanPlayer player([this] { return clock_.load(); },
                                [&] {
                                    ticking.store(true);
                                    while (self->thread_running()) std::this_thread::yield();
                                    if (!folder_at_stop) folder_at_stop = has_folder();
                                },
                                [](long, bool) {});
        self = &player;
        load(player, 11, 1.0);
        ASSERT_TRUE(has_folder());
        // A stop asked before the first tick would end the thread without one.
        ASSERT_TRUE(within_generous_deadline([&] { return ticking.load(); })) << "the playback thread never ticked";
        test_support::LogCapture log;
        {
            Lock lock(mutex_);
            (player.*c.end)(lock);
            EXPECT_FALSE(player.thread_running());
            expect_fresh(player.playback());
            player.join_outlived_threads(lock);
        }
        EXPECT_FALSE(has_folder());
        ASSERT_TRUE(folder_at_stop.has_value());
        // A thread that missed its second to end has no order left to show.
        if (!log.contains("did not stop within 1 s")) {
            EXPECT_EQ(*folder_at_stop, c.folder_at_stop);
        }
    }
}

TEST_F(MotionPlanPlayerTest, APlayerEndedWhilePlayingWaitsForItsThread) {
    load(1000, 1000.0);
    ASSERT_TRUE(player_->thread_running());
    ASSERT_TRUE(within_generous_deadline([&] { return ticks_begun_.load() > 0; })) << "the playback thread never ticked";

    // No stop first: ending the player must end and join the thread, not leave it running. It is
    // ended on a thread of its own, which the test only waits for within the deadline.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread ender([player = std::move(player_), ended]() mutable {
        player.reset();
        ended->store(true);
    });
    if (!within_generous_deadline([&] { return ended->load(); })) {
        ender.detach();
        FAIL() << "ending a playing player did not return";
    }
    ender.join();

    // Joined: no tick is under way once the player is gone.
    Lock lock(mutex_);
    ticking_ = nullptr;
    EXPECT_EQ(ticks_ended_.load(), ticks_begun_.load());
}

}  // namespace
}  // namespace tarvelkin::visualizer
