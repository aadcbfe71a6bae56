#include "tarvelkin/visualizer/motion_plan_player.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"

namespace tarvelkin::visualizer {

namespace {
constexpr auto kJoinTimeout = std::chrono::milliseconds(1000);
}  // namespace

// One playback thread with its own run flag, so a thread that outlives its join never holds up
// the next one.
struct MotionPlanPlayer::Run {
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::thread thread;

    bool is_finished() {
        std::lock_guard lock(mutex);
        return finished;
    }
    bool wait_finished(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return finished; });
    }
    void join_when_finished() {
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return finished; });
        }
        if (thread.joinable()) thread.join();
    }
};

MotionPlanPlayer::MotionPlanPlayer(std::function<double()> wall_clock, std::function<void()> tick, ShowRow show_row)
    : wall_clock_(std::move(wall_clock)), tick_(std::move(tick)), show_row_(std::move(show_row)) {}

MotionPlanPlayer::~MotionPlanPlayer() {
    // The owner normally stops and joins every thread first; this only keeps a thread from
    // outliving the player when that shutdown failed half-way.
    std::vector<std::shared_ptr<Run>> runs = std::move(outlived_);
    if (run_) runs.push_back(run_);
    for (const auto& run : runs) {
        run->running.store(false);
        run->cv.notify_all();
        run->join_when_finished();
    }
}

// ---- the plan's timing and controls ----

void MotionPlanPlayer::forget(Lock& lock) {
    // The folder goes first, so that no control of the plan being replaced acts while the thread
    // is awaited.
    if (auto folder = std::exchange(playback_.folder, std::nullopt)) folder->remove();
    stop_thread(lock);
    playback_ = MotionPlayback{};
}

void MotionPlanPlayer::clear(Lock& lock) {
    // The thread goes first: its last tick still finds the plan's controls in place, and a control
    // used while it is awaited acts on the plan that is still loaded, whose state is dropped below.
    stop_thread(lock);
    if (auto folder = std::exchange(playback_.folder, std::nullopt)) folder->remove();
    playback_ = MotionPlayback{};
}

void MotionPlanPlayer::restart_timing() {
    const long n_steps = playback_.rows();
    playback_.dt = n_steps > 1 ? playback_.duration / static_cast<double>(n_steps - 1) : playback_.duration;
    playback_.current_step = 0;
    playback_.is_playing = true;
    playback_.last_update_time = wall_clock_();
    playback_.motion_completed = false;
}

void MotionPlanPlayer::advance() {
    MotionPlayback& p = playback_;
    if (!p.is_playing || !p.plan) return;
    const double now = wall_clock_();
    if (!p.last_update_time) return;
    const double elapsed = now - *p.last_update_time;
    long steps_to_advance;
    if (p.dt > 0.0) {
        const double steps = std::trunc(elapsed / p.dt);
        steps_to_advance = steps > 1e12 ? static_cast<long>(1e12) : static_cast<long>(steps);
    } else {
        // A zero duration: the whole plan has elapsed at once.
        steps_to_advance = p.rows();
    }
    if (steps_to_advance > 0) {
        advance_steps(steps_to_advance);
        // The clock moves on by the rows shown, not to now: the part of a row that had already
        // passed counts toward the next one, so the plan keeps its duration whatever the ticks'
        // spacing (restarting the clock at each advance would make every row last up to a tick longer).
        p.last_update_time = p.dt > 0.0 ? *p.last_update_time + static_cast<double>(steps_to_advance) * p.dt : now;
    }
}

void MotionPlanPlayer::advance_steps(long steps_to_advance) {
    MotionPlayback& p = playback_;
    const long n = p.rows();
    p.current_step += steps_to_advance;
    if (p.current_step >= n) {
        p.current_step = n - 1;
        p.is_playing = false;
        p.motion_completed = true;
    }
    show_row_(p.current_step, false);
    if (p.timeline_slider) p.timeline_slider->set_value(static_cast<double>(p.current_step));
}

void MotionPlanPlayer::on_duration_edit() {
    if (!playback_.duration_input) return;
    playback_.duration = playback_.duration_input->value();
    if (playback_.plan) restart_timing();
}

void MotionPlanPlayer::on_play_pause() {
    playback_.is_playing = !playback_.is_playing;
    if (playback_.is_playing) {
        playback_.last_update_time = wall_clock_();
        playback_.motion_completed = false;
    }
}

void MotionPlanPlayer::on_reset() {
    playback_.current_step = 0;
    playback_.is_playing = true;
    playback_.last_update_time = wall_clock_();
    playback_.motion_completed = false;
    if (playback_.plan) show_row_(0, false);
    if (playback_.timeline_slider) playback_.timeline_slider->set_value(0.0);
}

void MotionPlanPlayer::on_timeline_move() {
    if (!playback_.plan || !playback_.timeline_slider) return;
    const long step = static_cast<long>(std::trunc(playback_.timeline_slider->value()));
    if (step < 0 || step >= playback_.rows()) return;  // the slider of an earlier plan
    playback_.current_step = step;
    show_row_(step, true);
}

// ---- playback thread ----

void MotionPlanPlayer::start_thread() {
    if (run_) {
        const bool finished = run_->is_finished();
        if (!finished && run_->running.load()) return;  // still playing
        // Stopped but not yet ended: it ends on its own (its flag is down); keep it to join later.
        if (finished) {
            if (run_->thread.joinable()) run_->thread.join();
        } else {
            outlived_.push_back(run_);
        }
    }
    auto run = std::make_shared<Run>();
    run_ = run;
    run->thread = std::thread([this, run] { run_loop(run); });
}

void MotionPlanPlayer::stop_thread(Lock& lock) {
    const std::shared_ptr<Run> run = run_;
    if (!run) return;
    run->running.store(false);
    run->cv.notify_all();
    // A tick needs the owner's mutex: never hold it while waiting for the thread.
    lock.unlock();
    const bool finished = run->wait_finished(kJoinTimeout);
    lock.lock();
    if (finished) {
        if (run->thread.joinable() && std::this_thread::get_id() != run->thread.get_id()) run->thread.join();
    } else if (std::find(outlived_.begin(), outlived_.end(), run) == outlived_.end()) {
        logging::log().warn("The motion plan playback thread did not stop within 1 s; it ends after its tick");
        outlived_.push_back(run);
    }
}

bool MotionPlanPlayer::thread_running() const { return run_ && run_->running.load(); }

void MotionPlanPlayer::join_outlived_threads(Lock& lock) {
    auto outlived = std::move(outlived_);
    outlived_.clear();
    lock.unlock();
    for (const auto& run : outlived) run->join_when_finished();
}

void MotionPlanPlayer::run_loop(const std::shared_ptr<Run>& run) {
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(DEFAULT_ANIMATION_SLEEP));
    while (run->running.load()) {
        try {
            tick_();
        } catch (const std::exception& e) {
            logging::log().error("Motion plan playback stopped: {}", full_message(e));
            break;
        }
        std::unique_lock run_lock(run->mutex);
        run->cv.wait_for(run_lock, pause, [&] { return !run->running.load(); });
    }
    std::lock_guard run_lock(run->mutex);
    run->finished = true;
    run->cv.notify_all();
}

}  // namespace tarvelkin::visualizer
