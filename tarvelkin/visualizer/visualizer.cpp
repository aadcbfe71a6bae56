/*
 * Serves a robot loaded from a URDF as an interactive 3D scene in the browser, with joint sliders,
 * link frames, hand paths and motion-plan playback. Poses from sliders, callers and plan rows
 * reach the scene through `update_cfg`, after which the displayed frame is rebuilt. One mutex
 * guards the state shared by callers, GUI handlers and the playback thread: public calls and
 * handlers take it, while helpers with a leading underscore leave it to their caller, since one
 * thread cannot lock it twice. `player_` keeps the playback time and calls back into `update` for
 * a tick and `_apply_motion_plan_step` for a row.
 */
#include "tarvelkin/visualizer/visualizer.hpp"

#include <CLI/CLI.hpp>
#include <Eigen/Geometry>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <numbers>
#include <thread>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

// POSIX leaves the declaration of `environ` to the program; `open_browser` hands it to the child
// so that the browser sees the same desktop session variables.
extern char** environ;

namespace tarvelkin {

namespace ss = scene_server;

namespace {

// Seconds as a double, the unit the player expects. Playback works on differences between two
// readings, so the epoch itself does not matter.
double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ss::Rgb rgb(const std::array<int, 3>& c) { return {c[0], c[1], c[2]}; }

// Opens the address in the desktop's browser; the outcome is not awaited or reported.
void open_browser(const std::string& url) {
    pid_t pid = 0;
    // The spawn call wants `char*` but does not modify the strings, hence the casts. The address
    // is passed as one argument without a shell, so no character in it needs quoting.
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) == 0) {
        // A child that ends stays a zombie until its parent waits for it. The detached thread does
        // that waiting, so construction goes on at once; it captures the pid by value because this
        // function returns before it is done.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
}

// A signal handler receives no context pointer, so the flag has to be global. It is shared by
// every viewer in the process.
std::atomic<bool> g_interrupted{false};
// Only stores to the atomic: locking, allocating or printing is not allowed in a signal handler.
// The loop in `run_server` does the actual shutdown.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

// ---- construction, scene and lifecycle ----

RobotVisualizer::RobotVisualizer(const std::filesystem::path& urdf_path, const RobotVisualizerOptions& options)
    : RobotVisualizer(urdf_path, options, VisualizerRuntime{}) {}

// The player is given lambdas that capture `this` before the rest of the viewer exists. That works
// because it calls them only for a loaded plan or from a playback thread, and both start with
// `update_motion_plan`. An empty `wall_clock` falls back to the system clock; a caller's own clock
// must also give seconds.
RobotVisualizer::RobotVisualizer(const std::filesystem::path& urdf_path, const RobotVisualizerOptions& options, VisualizerRuntime runtime)
    : player_(runtime.wall_clock ? std::move(runtime.wall_clock) : std::function<double()>(system_wall_clock), [this] { update(); },
              [this](long row, bool record_hands) { _apply_motion_plan_step(row, record_hands); }) {
    ensure_started();
    dark_theme_ = options.dark_theme;
    enable_motion_plan_ = options.enable_motion_plan;
    server_ = std::make_unique<ss::SceneServer>(runtime.server);
    {
        // The server exists before the robot does, so the mutex is held for the whole setup: a GUI
        // handler that fires early waits until the sliders, frames and model it uses are complete.
        // The robot must be loaded before `_setup_gui`, which builds its widgets from the joints
        // and links.
        std::lock_guard lock(mutex_);
        _configure_theme();
        _setup_scene_environment();
        _load_robot(urdf_path, options.load_meshes, options.load_collision_meshes);
        _initialize_coordinate_frame_state();
        _setup_gui();
    }
    // Only a viewer that has its robot and serves it is announced: a missing or malformed URDF
    // ends construction before any address is printed or a browser opened.
    const std::string address = server_->url();
    std::cout << "\x1b[1;33mOPEN THE FOLLOWING LINK IN YOUR BROWSER: " << address << " \x1b[0m\n" << std::flush;
    if (_can_show_gui()) open_browser(address);
}

// The order matters: the playback thread is stopped, then the server, and only then are threads
// that outlived their stop awaited, when no handler can start another. `join_outlived_threads`
// returns with the lock released, as the player's own destructor requires. Exceptions are logged
// here because one leaving a destructor would terminate the process.
RobotVisualizer::~RobotVisualizer() {
    try {
        cleanup();
        // No GUI handler may run once the members below start to go.
        server_->stop();
        Lock lock(mutex_);
        player_.join_outlived_threads(lock);
    } catch (const std::exception& e) {
        logging::log().error("Shutting the viewer down failed: {}", e.what());
    }
}

// True when an X11 or Wayland display is named. A variable that is set but empty counts as absent,
// so on a headless machine the address is only printed.
bool RobotVisualizer::_can_show_gui() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && wayland[0] != '\0';
}

void RobotVisualizer::_configure_theme() { server_->configure_theme(dark_theme_); }

void RobotVisualizer::_setup_scene_environment() {
    server_->add_grid("/grid", ss::GridOptions{.width = DEFAULT_GRID_SIZE, .height = DEFAULT_GRID_SIZE, .position = Eigen::Vector3d::Zero()});
    server_->add_box("/ground", ss::BoxOptions{.dimensions = Eigen::Vector3d(DEFAULT_GROUND_SIZE, DEFAULT_GROUND_SIZE, DEFAULT_GROUND_THICKNESS),
                                              .position = Eigen::Vector3d(0.0, 0.0, DEFAULT_GROUND_OFFSET),
                                              .color = rgb(GROUND_COLOR)});
    _setup_lighting();
}

void RobotVisualizer::_setup_lighting() {
    // Two lights mirrored across the x axis, at y = 2 and y = -2; the index plus one gives the
    // scene names `/light1` and `/light2`.
    const std::array<Eigen::Vector3d, 2> positions{Eigen::Vector3d(2.0, 2.0, 2.0), Eigen::Vector3d(2.0, -2.0, 2.0)};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        server_->add_point_light("/light" + std::to_string(i + 1), ss::PointLightOptions{.position = positions[i],
                                                                                         .color = rgb(LIGHT_COLOR),
                                                                                         .intensity = DEFAULT_LIGHT_INTENSITY,
                                                                                         .cast_shadow = false});
    }
}

void RobotVisualizer::_load_robot(const std::filesystem::path& urdf_path, bool load_meshes, bool load_collision_meshes) {
    urdf_ = ss::UrdfModel::load(urdf_path, ss::UrdfLoadOptions{.load_meshes = load_meshes,
                                                               .build_scene_graph = load_meshes,
                                                               .load_collision_meshes = load_collision_meshes});
    // The scene and `urdf_` share one model: posing through `scene_urdf_` is what lets
    // `urdf_->get_transform` give the displayed link poses later.
    scene_urdf_ = std::make_unique<ss::SceneUrdf>(*server_, urdf_,
                                                  ss::SceneUrdfOptions{.load_meshes = load_meshes,
                                                                       .load_collision_meshes = load_collision_meshes,
                                                                       .collision_mesh_color = COLLISION_MESH_COLOR});
    // The order of this list defines the index of a joint everywhere: `_setup_joint_control_gui`
    // walks the same limits, so slider i, `joint_names_[i]` and entry i of a configuration vector
    // belong together. Changing one walk without the other would move the wrong joints.
    joint_names_.clear();
    for (const auto& [name, limits] : scene_urdf_->get_actuated_joint_limits()) joint_names_.push_back(name);
}

void RobotVisualizer::_setup_theme_gui() {
    const auto folder = server_->add_folder("Theme");
    dark_theme_checkbox_ = server_->add_checkbox("Dark Theme", {.initial_value = dark_theme_, .parent = folder});
    // The handler reads the checkbox through the member, so the handle is stored before the
    // handler is attached. The chosen value is kept in `dark_theme_` as well, for `dark_theme()`.
    dark_theme_checkbox_->on_update([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        dark_theme_ = dark_theme_checkbox_->checked();
        server_->configure_theme(dark_theme_);
    });
}

void RobotVisualizer::run_server() {
    // Clears an interrupt left from an earlier run, which would otherwise end this one before its
    // first update.
    g_interrupted.store(false);
    auto previous = std::signal(SIGINT, on_interrupt);
    const auto pause = std::chrono::duration<double>(DEFAULT_ANIMATION_SLEEP);
    {
        // Puts the earlier SIGINT handler back even when `update` throws. The scope closes before
        // `cleanup`, so a second Ctrl+C during the shutdown already meets the earlier handler.
        ScopeGuard restore_handler([previous] { std::signal(SIGINT, previous); });
        while (!g_interrupted.load()) {
            // The playback thread calls `update` too. The mutex keeps the two apart, and since the
            // player advances by elapsed time rather than by tick count, the extra ticks do not
            // speed the plan up.
            update();
            std::this_thread::sleep_for(pause);
        }
    }
    std::cout << "Shutting down visualizer..." << std::endl;
    cleanup();
}

// Stops only the playback thread; the server keeps running until the destructor. Calling it again
// is harmless, which matters because `run_server` calls it and the destructor does so once more.
// The mutex is released while the thread is awaited, since its last tick may need it.
void RobotVisualizer::cleanup() {
    Lock lock(mutex_);
    player_.stop_thread(lock);
}

bool RobotVisualizer::dark_theme() const {
    std::lock_guard lock(mutex_);
    return dark_theme_;
}

// ---- joint display and joint controls ----

void RobotVisualizer::_setup_gui() {
    // Needs the loaded robot: the sliders come from the actuated joints and the frame buttons from
    // the link map.
    _setup_joint_control_gui();
    _setup_reset_gui();
    _setup_coordinate_frames_gui();
    _setup_theme_gui();
}

void RobotVisualizer::_setup_joint_control_gui() {
    const auto folder = server_->add_folder("Joint Control", {.expand_by_default = false});
    slider_handles_.clear();
    for (const auto& [name, limits] : scene_urdf_->get_actuated_joint_limits()) {
        // A joint without a lower or upper limit, such as a continuous one, gets -pi or pi on that
        // side, because a slider needs finite ends.
        const double lower = limits.first.value_or(-std::numbers::pi);
        const double upper = limits.second.value_or(std::numbers::pi);
        // Starts at zero only when the range reaches more than 0.1 past zero on both sides,
        // otherwise in the middle. Limits of -2 and 2 give 0, 0 and 2 give 1, and -0.05 and 1 give
        // 0.475.
        const double initial = (lower < -0.1 && upper > 0.1) ? 0.0 : (lower + upper) / 2.0;
        auto slider = server_->add_slider(name, {.min = lower, .max = upper, .step = DEFAULT_SLIDER_STEP, .initial_value = initial, .parent = folder});
        slider.on_update([this](const ss::GuiEvent&) {
            Lock lock(mutex_);
            _on_slider_update();
        });
        slider_handles_.push_back(slider);
    }
}

void RobotVisualizer::_setup_reset_gui() {
    const auto folder = server_->add_folder("Reset");
    const auto button = server_->add_button("Zero Position", {.parent = folder});
    button.on_click([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        // Goes through the unlocked variant because the handler already holds the mutex. Passing
        // true also appends the hand positions of the zero pose to the recorded paths.
        _set_joint_pos(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(joint_names_.size())), true);
    });
}

void RobotVisualizer::_on_slider_update() {
    // Reads all sliders, not just the one that moved, because the scene takes a whole
    // configuration. Moving a slider by hand records no hand positions.
    Eigen::VectorXd q(static_cast<Eigen::Index>(slider_handles_.size()));
    for (std::size_t i = 0; i < slider_handles_.size(); ++i) q(static_cast<Eigen::Index>(i)) = slider_handles_[i].value();
    scene_urdf_->update_cfg(q);
    _update_coordinate_frames();
}

void RobotVisualizer::set_joint_pos(const Eigen::Ref<const Eigen::VectorXd>& qpos, bool show_ee_lines) {
    Lock lock(mutex_);
    _set_joint_pos(qpos, show_ee_lines);
}

void RobotVisualizer::_set_joint_pos(const Eigen::Ref<const Eigen::VectorXd>& qpos, bool show_ee_lines) {
    // The model is posed first: the frame and the hand positions below are read from it, and if
    // this throws, the sliders stay as they were.
    scene_urdf_->update_cfg(qpos);
    // Copies no more values than there are both sliders and entries: with 3 sliders and 5 entries
    // the first 3 are used, so neither range is overrun.
    const std::size_t n = std::min(slider_handles_.size(), static_cast<std::size_t>(qpos.size()));
    const std::vector<ss::GuiHandle> sliders(slider_handles_.begin(), slider_handles_.begin() + static_cast<std::ptrdiff_t>(n));
    server_->set_values(sliders, std::vector<double>(qpos.data(), qpos.data() + n));
    _update_coordinate_frames();
    // Only appends to the recorded paths; the lines are drawn from them when `_set_ee_lines` runs.
    if (show_ee_lines) _record_ee_positions();
}

void RobotVisualizer::set_joint_positions(const JointMap& joint_name_to_value_dict) {
    // Reorders the named values into the index order of `joint_names_`. Names that are not
    // actuated joints are never looked up, so they have no effect. The mutex is taken only in
    // `set_joint_pos`, so it must not be held here.
    Eigen::VectorXd q(static_cast<Eigen::Index>(joint_names_.size()));
    for (std::size_t i = 0; i < joint_names_.size(); ++i) q(static_cast<Eigen::Index>(i)) = joint_name_to_value_dict.at(joint_names_[i]);
    set_joint_pos(q);
}

std::vector<double> RobotVisualizer::slider_values() const {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (const auto& slider : slider_handles_) out.push_back(slider.value());
    return out;
}

// ---- coordinate frames ----

void RobotVisualizer::_initialize_coordinate_frame_state() {
    frame_handles_.clear();
    current_frame_.reset();
}

void RobotVisualizer::_setup_coordinate_frames_gui() {
    const auto folder = server_->add_folder("Coordinate Frames", {.expand_by_default = false});
    for (const auto& [link_name, link] : urdf_->link_map()) {
        const auto button = server_->add_button(link_name, {.parent = folder});
        button.on_click([this, name = link_name](const ss::GuiEvent&) {
            Lock lock(mutex_);
            // Names are copied out first because `_remove_coordinate_frame` erases from
            // `frame_handles_`, which must not happen while that container is being walked.
            std::vector<std::string> shown;
            for (const auto& [frame, handle] : frame_handles_) shown.push_back(frame);
            for (const auto& frame : shown) _remove_coordinate_frame(frame);
            _add_coordinate_frame(name);
            // Set even when the frame could not be added, as that failure is only printed; the
            // next pose change then tries the same link again.
            current_frame_ = name;
        });
    }
}

void RobotVisualizer::_add_coordinate_frame(const std::string& frame_name) {
    try {
        const Eigen::Matrix4d T = urdf_->get_transform(frame_name);
        const Eigen::Vector3d position = T.topRightCorner<3, 1>();
        const Eigen::Quaterniond q(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
        // Components are picked one by one because Eigen stores a quaternion as x, y, z, w while
        // the scene wants w first. A quarter turn about z becomes about (0.707, 0, 0, 0.707).
        auto handle = server_->add_frame("/" + frame_name + "_frame", ss::FrameOptions{.wxyz = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()),
                                                                                  .position = position,
                                                                                  .axes_length = DEFAULT_AXES_LENGTH,
                                                                                  .axes_radius = DEFAULT_AXES_RADIUS});
        frame_handles_.insert_or_assign(frame_name, std::move(handle));
    } catch (const std::exception& e) {
        std::cout << "Could not add coordinate frame for " << frame_name << ": " << e.what() << std::endl;
    }
}

void RobotVisualizer::_remove_coordinate_frame(const std::string& frame_name) {
    if (const auto* handle = frame_handles_.find(frame_name)) {
        // The handle points into the container, so it is used before the erase that invalidates
        // it. A frame that is not shown is left alone.
        handle->remove();
        frame_handles_.erase(frame_name);
    }
}

// Called after each pose change, since a frame is placed once from the link's pose and does not
// follow it. Removing and adding again moves it; without a selected frame nothing happens.
void RobotVisualizer::_update_coordinate_frames() {
    if (!current_frame_) return;
    const std::string frame = *current_frame_;
    _remove_coordinate_frame(frame);
    _add_coordinate_frame(frame);
}

std::optional<std::string> RobotVisualizer::current_frame() const {
    std::lock_guard lock(mutex_);
    return current_frame_;
}

std::vector<std::string> RobotVisualizer::shown_frames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [frame, handle] : frame_handles_) out.push_back(frame);
    return out;
}

// ---- motion-plan loading and end-effector paths ----

void RobotVisualizer::update_motion_plan(const Eigen::Ref<const Eigen::MatrixXd>& motion_plan, const std::vector<std::string>& joint_names,
                                         double duration, bool show_ee_lines) {
    // All checks run before the lock and before `forget`, so a rejected plan leaves the one being
    // played untouched. Extra columns are accepted: with 8 columns and 7 names, the first 7 are
    // used. A zero duration is valid too and makes the whole plan elapse at the first tick.
    if (!enable_motion_plan_) throw InvalidArgumentError("Motion plan is not enabled. Please set enable_motion_plan to True.");
    if (motion_plan.rows() == 0) throw InvalidArgumentError("The motion plan has no rows");
    if (motion_plan.cols() < static_cast<Eigen::Index>(joint_names.size())) {
        throw InvalidArgumentError("The motion plan's rows have " + std::to_string(motion_plan.cols()) + " values for " +
                                   std::to_string(joint_names.size()) + " joint names");
    }
    if (!motion_plan.allFinite()) throw InvalidArgumentError("The motion plan has a non-finite value");
    if (!std::isfinite(duration) || duration < 0.0) {
        throw InvalidArgumentError("The motion plan's duration must be finite and not negative, got " + std::to_string(duration));
    }
    Eigen::MatrixXd plan = motion_plan;
    Lock lock(mutex_);
    // `forget` releases the mutex while it waits for the old thread and then resets the playback
    // value, so everything about the new plan has to be stored after it.
    player_.forget(lock);
    auto& playback = player_.playback();
    playback.plan = std::move(plan);
    playback.joint_names = joint_names;
    playback.duration = duration;
    if (show_ee_lines) {
        _compute_ee_trajectory(*playback.plan, joint_names);
        _set_ee_lines();
    }
    // Needs the plan and duration stored above: 101 rows over 5 seconds give 0.05 seconds per row.
    // The thread starts last, and its first tick waits for the mutex held here, so it finds the
    // timing and the controls complete.
    player_.restart_timing();
    _create_motion_plan_gui(playback.rows(), duration);
    player_.start_thread();
}

void RobotVisualizer::_compute_ee_trajectory(const Eigen::MatrixXd& motion_plan, const std::vector<std::string>& joint_names) {
    // The pass poses the shared model row by row, then puts back the pose on display: left at the
    // plan's last row, the model would show a frame clicked before the first advance where the
    // robot is not, and the next plan's path would take the joints it does not name from this
    // plan's last row rather than from the robot as shown (a line where no hand goes).
    const Eigen::VectorXd shown = urdf_->cfg();
    // Collected in locals and moved into the members only after the last row, so a row that throws
    // leaves the earlier paths whole.
    std::vector<Eigen::Vector3d> lee, ree;
    const Eigen::Index n = std::min<Eigen::Index>(static_cast<Eigen::Index>(joint_names.size()), motion_plan.cols());
    {
        // Cannot fail: the model's own configuration has its size and finite values.
        ScopeGuard put_back_shown([&] { urdf_->update_cfg(shown); });
        for (Eigen::Index i = 0; i < motion_plan.rows(); ++i) {
            JointMap row;
            for (Eigen::Index j = 0; j < n; ++j) row.insert_or_assign(joint_names[static_cast<std::size_t>(j)], motion_plan(i, j));
            urdf_->update_cfg(row);
            // The hands are the links named exactly `L_ee` and `R_ee`; the last column of the
            // transform holds the position.
            lee.push_back(urdf_->get_transform("L_ee").topRightCorner<3, 1>());
            ree.push_back(urdf_->get_transform("R_ee").topRightCorner<3, 1>());
        }
    }
    lee_positions_ = std::move(lee);
    ree_positions_ = std::move(ree);
}

void RobotVisualizer::_record_ee_positions() {
    lee_positions_.push_back(urdf_->get_transform("L_ee").topRightCorner<3, 1>());
    ree_positions_.push_back(urdf_->get_transform("R_ee").topRightCorner<3, 1>());
}

void RobotVisualizer::set_ee_lines() {
    Lock lock(mutex_);
    _set_ee_lines();
}

void RobotVisualizer::_set_ee_lines() {
    _set_ee_line_for_arm("L", lee_positions_);
    _set_ee_line_for_arm("R", ree_positions_);
}

void RobotVisualizer::_set_ee_line_for_arm(const std::string& arm_prefix, const std::vector<Eigen::Vector3d>& positions) {
    // A line needs two points. The early return also keeps `size() - 1` below from wrapping around
    // for an empty path. Three positions give two segments, each starting where the one before
    // ends.
    if (positions.size() < 2) return;
    std::vector<ss::Segment> segments;
    segments.reserve(positions.size() - 1);
    for (std::size_t k = 0; k + 1 < positions.size(); ++k) segments.push_back({positions[k], positions[k + 1]});
    server_->add_line_segments("/ee_line_" + arm_prefix, segments, ss::LineSegmentsOptions{.color = rgb(EE_LINE_COLOR), .line_width = DEFAULT_LINE_WIDTH});
}

void RobotVisualizer::clear_motion_plan() {
    Lock lock(mutex_);
    // The paths are cleared after this call because it releases the mutex while waiting, and a
    // timeline move handled in that time can still append positions.
    player_.clear(lock);
    lee_positions_.clear();
    ree_positions_.clear();
}

std::vector<Eigen::Vector3d> RobotVisualizer::lee_positions() const {
    std::lock_guard lock(mutex_);
    return lee_positions_;
}

std::vector<Eigen::Vector3d> RobotVisualizer::ree_positions() const {
    std::lock_guard lock(mutex_);
    return ree_positions_;
}

// ---- motion-plan playback controls ----

void RobotVisualizer::_create_motion_plan_gui(long n_steps, double duration) {
    // The folder comes first, as the widgets below name it as their parent. Its handle is kept in
    // the playback value so that the player can remove it with the plan.
    player_.playback().folder = server_->add_folder("Motion Plan", {.expand_by_default = true});
    _create_motion_plan_info_display(duration, n_steps);
    _create_motion_plan_controls();
    _create_timeline_slider(n_steps);
}

void RobotVisualizer::_create_motion_plan_info_display(double duration, long n_steps) {
    auto& playback = player_.playback();
    playback.duration_input = server_->add_number("Duration (seconds)", {.initial_value = duration, .min = 0.1, .max = 100.0, .step = 0.1,
                                                                         .parent = playback.folder});
    // The player reads the new duration from the stored handle and restarts the plan from row 0
    // with new seconds per row.
    playback.duration_input->on_update([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        player_.on_duration_edit();
    });
    server_->add_text("Steps", {.initial_value = std::to_string(n_steps), .parent = playback.folder});
}

void RobotVisualizer::_create_motion_plan_controls() {
    const auto play = server_->add_button("Play/Pause", {.parent = player_.playback().folder});
    play.on_click([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        player_.on_play_pause();
    });
    const auto reset = server_->add_button("Reset", {.parent = player_.playback().folder});
    reset.on_click([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        player_.on_reset();
    });
}

void RobotVisualizer::_create_timeline_slider(long n_steps) {
    auto& playback = player_.playback();
    // Slider positions are row indices, so 50 rows give 0 to 49 and a single row gives 0 to 0.
    const double max = n_steps > 1 ? static_cast<double>(n_steps - 1) : 0.0;
    playback.timeline_slider = server_->add_slider("Timeline", {.min = 0.0, .max = max, .step = 1.0, .initial_value = 0.0, .parent = playback.folder});
    playback.timeline_slider->on_update([this](const ss::GuiEvent&) {
        Lock lock(mutex_);
        player_.on_timeline_move();
    });
}

// ---- playback ----

void RobotVisualizer::update() {
    // One playback tick, run by both the playback thread and `run_server`. It must be called
    // without the mutex held.
    Lock lock(mutex_);
    player_.advance();
}

void RobotVisualizer::_apply_motion_plan_step(long step, bool show_ee_lines) {
    const auto& playback = player_.playback();
    // Reached through the player with the mutex held. An exception thrown during a tick of the
    // playback thread is logged there and ends that thread.
    if (!playback.plan) throw RuntimeError("No motion plan is loaded");
    if (step < 0 || step >= playback.rows()) {
        throw InvalidArgumentError("Motion plan step " + std::to_string(step) + " is out of range for a plan of " +
                                   std::to_string(playback.rows()) + " rows");
    }
    // Starts from the current slider values so that joints the plan does not name keep their
    // position. With sliders a, b, c at 0.1, 0.2, 0.3 and a row giving c 0.9 and an unknown x 5,
    // the result is 0.1, 0.2, 0.9. If a name occurs twice, the later column wins.
    Eigen::VectorXd q(static_cast<Eigen::Index>(slider_handles_.size()));
    for (std::size_t i = 0; i < slider_handles_.size(); ++i) q(static_cast<Eigen::Index>(i)) = slider_handles_[i].value();
    for (std::size_t i = 0; i < playback.joint_names.size(); ++i) {
        const auto it = std::find(joint_names_.begin(), joint_names_.end(), playback.joint_names[i]);
        if (it == joint_names_.end()) continue;
        q(it - joint_names_.begin()) = (*playback.plan)(step, static_cast<Eigen::Index>(i));
    }
    _set_joint_pos(q, show_ee_lines);
}

RobotVisualizer::PlaybackState RobotVisualizer::playback_state() const {
    // All fields are copied under one lock, so they describe the same moment.
    std::lock_guard lock(mutex_);
    const auto& playback = player_.playback();
    return PlaybackState{.has_plan = playback.plan.has_value(),
                         .rows = playback.rows(),
                         .current_step = playback.current_step,
                         .is_playing = playback.is_playing,
                         .motion_completed = playback.motion_completed,
                         .dt = playback.dt,
                         .motion_plan_duration = playback.duration,
                         .last_update_time = playback.last_update_time,
                         .animation_running = player_.thread_running(),
                         .has_gui_folder = playback.folder.has_value()};
}

// ---- stand-alone viewer ----

namespace visualizer {

void main(const std::string& urdf_path, bool load_meshes, bool load_collision_meshes, bool dark_theme) {
    // The viewer is local to this call, so returning destroys it and stops its server. To keep
    // serving, a caller has to hold a viewer and call `run_server`, as `run_command_line` does.
    RobotVisualizer viewer(urdf_path, RobotVisualizerOptions{.load_meshes = load_meshes,
                                                             .load_collision_meshes = load_collision_meshes,
                                                             .dark_theme = dark_theme});
}

int run_command_line(int argc, char** argv) {
    CLI::App app{"Main function to run the robot visualizer."};
    std::string urdf_path;
    bool load_meshes = true, load_collision_meshes = false, dark_theme = true;
    app.add_option("--urdf_path", urdf_path, "Path to the URDF file.")->required();
    // These are options with a value rather than flags, so the default of true can be turned off
    // with `--load_meshes false`.
    app.add_option("--load_meshes", load_meshes, "Whether to load visual meshes.")->capture_default_str();
    app.add_option("--load_collision_meshes", load_collision_meshes, "Whether to load collision meshes.")->capture_default_str();
    app.add_option("--dark_theme", dark_theme, "Whether to use dark theme.")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a request for help as a parse error too. `exit` prints the help or the
        // message and returns the matching exit code, zero for help.
        return app.exit(e);
    }
    // The library's `main` returns as soon as the viewer is built; the program keeps serving.
    RobotVisualizer viewer(urdf_path, RobotVisualizerOptions{.load_meshes = load_meshes,
                                                             .load_collision_meshes = load_collision_meshes,
                                                             .dark_theme = dark_theme});
    viewer.run_server();
    return 0;
}

}  // namespace visualizer

}  // namespace tarvelkin
