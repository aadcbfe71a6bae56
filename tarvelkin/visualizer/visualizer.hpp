// The browser 3D viewer of one robot model: a scene server with the robot of a URDF file, a floor,
// two lights, joint sliders, a zero-position button, coordinate frames per link, a theme switch,
// and motion-plan playback (on a background thread, 10 ms ticks) with the end-effector paths drawn.
//
// One viewer mutex serialises the caller's display calls, the GUI handlers and the playback ticks;
// it is never held while the playback thread is joined.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/scene_urdf.hpp"
#include "tarvelkin/scene_server/urdf_model.hpp"
#include "tarvelkin/visualizer/motion_plan_player.hpp"

namespace tarvelkin {

inline constexpr double DEFAULT_GRID_SIZE = 20.0;
inline constexpr double DEFAULT_GROUND_SIZE = 20.0;
inline constexpr double DEFAULT_GROUND_THICKNESS = 1e-06;
inline constexpr double DEFAULT_GROUND_OFFSET = -0.005;
inline constexpr double DEFAULT_AXES_LENGTH = 0.1;
inline constexpr double DEFAULT_AXES_RADIUS = 0.005;
inline constexpr double DEFAULT_LINE_WIDTH = 3.0;
inline constexpr double DEFAULT_LIGHT_INTENSITY = 2.0;
inline constexpr double DEFAULT_ANIMATION_SLEEP = 0.01;
inline constexpr double DEFAULT_SLIDER_STEP = 0.001;
inline constexpr std::array<int, 3> GROUND_COLOR{80, 80, 80};
inline constexpr std::array<int, 3> EE_LINE_COLOR{0, 0, 255};
inline constexpr std::array<int, 3> LIGHT_COLOR{255, 255, 255};
inline constexpr std::array<double, 4> COLLISION_MESH_COLOR{1.0, 0.0, 0.0, 0.5};

struct RobotVisualizerOptions {
    bool load_meshes = true;
    bool load_collision_meshes = false;
    bool dark_theme = true;
    bool enable_motion_plan = true;
};

// Where the viewer's scene server listens, and the wall clock that playback reads (seconds); the
// defaults are the server's own and the system clock. For programs that embed the viewer and tests.
struct VisualizerRuntime {
    scene_server::ServerOptions server;
    std::function<double()> wall_clock;
};

class RobotVisualizer {
public:
    // Prints "OPEN THE FOLLOWING LINK IN YOUR BROWSER: <address>" once the server serves, opens the
    // address in a browser when DISPLAY or WAYLAND_DISPLAY is set, then builds the scene and panel.
    explicit RobotVisualizer(const std::filesystem::path& urdf_path, const RobotVisualizerOptions& options = {});
    RobotVisualizer(const std::filesystem::path& urdf_path, const RobotVisualizerOptions& options, VisualizerRuntime runtime);
    ~RobotVisualizer();
    RobotVisualizer(const RobotVisualizer&) = delete;
    RobotVisualizer& operator=(const RobotVisualizer&) = delete;

    // qpos in joint_names() order. The robot takes the vector as it is (InvalidArgumentError for
    // another length or a non-finite value, before anything changes); the sliders follow it.
    void set_joint_pos(const Eigen::Ref<const Eigen::VectorXd>& qpos, bool show_ee_lines = true);
    // Every viewer joint must be in the map (KeyError naming the first missing one, nothing
    // changed); other names are ignored.
    void set_joint_positions(const JointMap& joint_name_to_value_dict);

    // Loads a plan (rows = steps, columns named by joint_names) and plays it over `duration`
    // seconds. InvalidArgumentError, with nothing changed, when plans are not enabled, for a plan
    // without rows, rows shorter than joint_names, a non-finite value, or a negative or non-finite
    // duration. A zero duration shows the last row at the first tick.
    void update_motion_plan(const Eigen::Ref<const Eigen::MatrixXd>& motion_plan, const std::vector<std::string>& joint_names,
                            double duration, bool show_ee_lines = true);
    void set_ee_lines();
    void clear_motion_plan();
    // One playback tick.
    void update();
    // Ticks every 10 ms until Ctrl+C, then prints "Shutting down visualizer..." and cleans up.
    void run_server();
    // Stops the playback thread; the viewer keeps serving.
    void cleanup();

    // ---- what the viewer shows (copies, taken under the viewer mutex) ----
    struct PlaybackState {
        bool has_plan = false;
        long rows = 0;
        long current_step = 0;
        bool is_playing = false;
        bool motion_completed = false;
        double dt = 0.0;
        double motion_plan_duration = 0.0;
        std::optional<double> last_update_time;
        bool animation_running = false;
        bool has_gui_folder = false;
    };
    PlaybackState playback_state() const;
    const std::vector<std::string>& joint_names() const { return joint_names_; }
    std::vector<double> slider_values() const;
    std::optional<std::string> current_frame() const;
    std::vector<std::string> shown_frames() const;
    std::vector<Eigen::Vector3d> lee_positions() const;
    std::vector<Eigen::Vector3d> ree_positions() const;
    bool dark_theme() const;
    bool enable_motion_plan() const { return enable_motion_plan_; }
    std::string url() const { return server_->url(); }
    scene_server::SceneServer& server() { return *server_; }
    const scene_server::UrdfModel& urdf() const { return *urdf_; }

    // DISPLAY, else WAYLAND_DISPLAY, holds a non-empty text.
    static bool _can_show_gui();

private:
    using Lock = std::unique_lock<std::mutex>;

    void _configure_theme();
    void _setup_scene_environment();
    void _setup_lighting();
    void _load_robot(const std::filesystem::path& urdf_path, bool load_meshes, bool load_collision_meshes);
    void _setup_theme_gui();
    void _setup_gui();
    void _setup_joint_control_gui();
    void _setup_reset_gui();
    void _on_slider_update();
    void _initialize_coordinate_frame_state();
    void _setup_coordinate_frames_gui();
    void _add_coordinate_frame(const std::string& frame_name);
    void _remove_coordinate_frame(const std::string& frame_name);
    void _update_coordinate_frames();
    void _set_joint_pos(const Eigen::Ref<const Eigen::VectorXd>& qpos, bool show_ee_lines);
    void _compute_ee_trajectory(const Eigen::MatrixXd& motion_plan, const std::vector<std::string>& joint_names);
    void _record_ee_positions();
    void _set_ee_lines();
    void _set_ee_line_for_arm(const std::string& arm_prefix, const std::vector<Eigen::Vector3d>& positions);
    void _create_motion_plan_gui(long n_steps, double duration);
    void _create_motion_plan_info_display(double duration, long n_steps);
    void _create_motion_plan_controls();
    void _create_timeline_slider(long n_steps);
    void _apply_motion_plan_step(long step, bool show_ee_lines = false);

    mutable std::mutex mutex_;
    bool dark_theme_ = true;
    bool enable_motion_plan_ = true;
    std::unique_ptr<scene_server::SceneServer> server_;
    std::shared_ptr<scene_server::UrdfModel> urdf_;
    std::unique_ptr<scene_server::SceneUrdf> scene_urdf_;
    std::vector<std::string> joint_names_;

    // End-effector paths: those of the loaded plan, and the hands of every configuration shown
    // with its paths recorded.
    std::vector<Eigen::Vector3d> lee_positions_;
    std::vector<Eigen::Vector3d> ree_positions_;

    // Coordinate frames.
    OrderedMap<std::string, scene_server::SceneNodeHandle> frame_handles_;
    std::optional<std::string> current_frame_;

    std::vector<scene_server::GuiHandle> slider_handles_;
    std::optional<scene_server::GuiHandle> dark_theme_checkbox_;

    // Last, so that it goes first: a playback thread still alive at its end ticks on the members above.
    visualizer::MotionPlanPlayer player_;
};

namespace visualizer {

// Builds a viewer for the URDF and returns (the viewer ends with it).
void main(const std::string& urdf_path, bool load_meshes = true, bool load_collision_meshes = false, bool dark_theme = true);

// The stand-alone viewer command line: options --urdf_path (required), --load_meshes,
// --load_collision_meshes, --dark_theme (true or false). Builds the viewer and serves until
// Ctrl+C. Returns the process exit status.
int run_command_line(int argc, char** argv);

}  // namespace visualizer

}  // namespace tarvelkin
