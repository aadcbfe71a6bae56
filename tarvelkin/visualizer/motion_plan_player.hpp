// The viewer's motion-plan playback: the loaded plan with its timing and per-plan controls as one
// value, and the player that owns that value, the playback clock and the playback thread.
//
// The player takes no lock of its own. Its owner guards it with one mutex, holds that mutex around
// every call below, and takes it again for each tick inside the `tick` function the player runs on
// its thread; calls that must wait for the thread get the owner's lock and release it meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"

namespace tarvelkin::visualizer {

// Everything one loaded plan's playback is at a moment. A plain value: forgetting a plan is the
// assignment of a new one, so construction, loading and clearing all start from the same state.
struct MotionPlayback {
    std::optional<Eigen::MatrixXd> plan;  // rows = steps, columns in the order of joint_names
    std::vector<std::string> joint_names;
    double duration = 0.0;  // seconds for the whole plan
    double dt = 0.0;        // seconds per row
    long current_step = 0;
    bool is_playing = false;
    bool motion_completed = false;
    std::optional<double> last_update_time;  // wall clock of the last advance, start or resume
    // The plan's "Motion Plan" folder and the two widgets in it that playback reads or moves.
    std::optional<scene_server::GuiHandle> folder;
    std::optional<scene_server::GuiHandle> duration_input;
    std::optional<scene_server::GuiHandle> timeline_slider;

    long rows() const { return plan ? static_cast<long>(plan->rows()) : 0; }
};

class MotionPlanPlayer {
public:
    using Lock = std::unique_lock<std::mutex>;
    // Shows row `row` of the plan; `record_hands` also records the end-effector positions shown.
    using ShowRow = std::function<void(long row, bool record_hands)>;

    // `wall_clock` gives seconds; `tick` runs one tick under the owner's mutex (the owner's
    // `update`); `show_row` is called with that mutex held.
    MotionPlanPlayer(std::function<double()> wall_clock, std::function<void()> tick, ShowRow show_row);
    // Waits for any playback thread still alive; the owner's mutex must not be held.
    ~MotionPlanPlayer();
    MotionPlanPlayer(const MotionPlanPlayer&) = delete;
    MotionPlanPlayer& operator=(const MotionPlanPlayer&) = delete;

    MotionPlayback& playback() { return playback_; }
    const MotionPlayback& playback() const { return playback_; }

    // Before a new plan is loaded: removes the plan's folder, stops the playback thread and forgets
    // the plan; `lock` holds the owner's mutex and is released while the thread is awaited.
    void forget(Lock& lock);
    // Clearing the plan: stops the playback thread, then removes the plan's folder and forgets the
    // plan; `lock` as for `forget`.
    void clear(Lock& lock);
    // Row 0, playing, the clock started now, and the seconds per row from the rows and the duration.
    void restart_timing();

    // One tick: while playing, advances by the whole rows elapsed and shows the row it lands on.
    void advance();
    // The panel's controls of the loaded plan.
    void on_duration_edit();
    void on_play_pause();
    void on_reset();
    void on_timeline_move();

    // Starts a playback thread unless one is still playing.
    void start_thread();
    // Stops the playback thread; `lock` as for `forget`.
    void stop_thread(Lock& lock);
    bool thread_running() const;
    // For the owner's shutdown, once nothing starts threads any more: waits, with `lock` released,
    // for the threads that outlived their stop.
    void join_outlived_threads(Lock& lock);

private:
    struct Run;

    void run_loop(const std::shared_ptr<Run>& run);
    void advance_steps(long steps_to_advance);

    std::function<double()> wall_clock_;
    std::function<void()> tick_;
    ShowRow show_row_;
    MotionPlayback playback_;
    std::shared_ptr<Run> run_;                    // the thread last started, kept after it stops
    std::vector<std::shared_ptr<Run>> outlived_;  // stopped, not yet ended
};

}  // namespace tarvelkin::visualizer
