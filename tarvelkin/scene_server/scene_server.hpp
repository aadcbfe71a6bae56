// A small browser 3D scene server: an HTTP + WebSocket server that holds a scene (named nodes) and a
// GUI panel (folders and widgets with server-side callbacks) and mirrors them to every connected
// browser. The page and its script are built into the library; nothing is fetched at run time.
//
// The server owns the state: a browser that connects receives the whole current scene and panel,
// then every change. Values changed by the program are broadcast without running callbacks; values
// changed in a browser are validated, clamped to the widget's range, stored, echoed to the other
// browsers, and then reported to the widget's callbacks on the server's one callback thread (an
// update that arrives while an earlier one for the same widget still waits is merged into it, so a
// slider drag runs the callback with its latest value). A callback that throws is logged.
//
// Threads: one IO thread (network), one callback thread (GUI handlers, serially). Every public
// operation may be called from any thread, callbacks included.
//
// Safety: binds 127.0.0.1 unless a host is given; answers only requests whose Host names this
// machine (a loopback name or address, or the given host, with any port, so that the viewer can be
// reached through a tunnel or a forwarded port), so a page on a domain that resolves to this machine
// gets nothing (421); opens the WebSocket for the server's own pages only (a browser's Origin must
// be the very scheme, host and port that the request's Host names; a program that sends no Origin is
// let in); serves only the page, its script and the assets the program registered (never a path
// taken from a request); incoming frames are size-capped and every browser message is validated, a
// bad one dropped. It keeps a cap on open connections, a smaller one on browsers (so that page
// requests always find room) and a short deadline for requests, and waits a moment when the
// process runs out of file descriptors instead of retrying at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::scene_server {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                            // 0: a free port chosen by the system
    int port_attempts = 64;                     // a busy port is followed by the next ones, this many in all
    std::size_t max_message_bytes = 64 * 1024;  // larger incoming WebSocket messages close the connection
    std::size_t max_queued_bytes = 64 * 1024 * 1024;  // a browser this far behind is disconnected
    // Open connections (page requests and browsers) at most; one more replaces the connection that
    // has waited longest for a request, or is refused when none waits for one.
    std::size_t max_connections = 512;
    // Browsers (WebSockets) at most, fewer than max_connections: the rest stays for page requests,
    // so that sockets held open never keep a page from loading. One more replaces the browser that
    // has spoken least lately (the page keeps its own socket alive; one that lost it reconnects).
    std::size_t max_websockets = 128;
    std::chrono::milliseconds request_timeout{5000};  // for a request to arrive whole once the connection waits for one
    std::chrono::milliseconds accept_retry_delay{100};  // pause after the process ran out of file descriptors
};

// What the network side has done so far (for tools and tests).
struct NetworkStats {
    std::uint64_t accepts = 0;          // connections taken
    std::uint64_t accept_failures = 0;  // failed accepts (out of descriptors, mostly)
    std::uint64_t refused = 0;          // connections closed at once: over the cap with nothing to replace
    std::uint64_t replaced = 0;         // waiting connections closed to make room for a new one
    std::uint64_t sockets_replaced = 0;  // silent browsers closed to make room for a new one
    std::size_t connections = 0;        // open now
};

using Rgb = std::array<int, 3>;  // 0 to 255

struct Pose {
    Eigen::Vector4d wxyz = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct GridOptions {
    double width = 10.0;
    double height = 10.0;
    double cell_size = 0.5;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

struct BoxOptions {
    Eigen::Vector3d dimensions = Eigen::Vector3d::Ones();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d wxyz = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Rgb color{200, 200, 200};
    double opacity = 1.0;
};

struct CylinderOptions {
    double radius = 0.05;
    double length = 0.1;  // along the local z axis
    Pose pose;
    Rgb color{200, 200, 200};
    double opacity = 1.0;
};

struct SphereOptions {
    double radius = 0.05;
    Pose pose;
    Rgb color{200, 200, 200};
    double opacity = 1.0;
};

struct MeshOptions {
    std::string asset;  // URL path of a registered triangle-mesh asset
    Pose pose;
    Rgb color{200, 200, 200};
    double opacity = 1.0;
};

struct PointLightOptions {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Rgb color{255, 255, 255};
    double intensity = 1.0;
    bool cast_shadow = false;
};

struct FrameOptions {
    Eigen::Vector4d wxyz = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    double axes_length = 0.5;
    double axes_radius = 0.025;
};

struct LineSegmentsOptions {
    Rgb color{0, 0, 0};      // every segment
    double line_width = 1.0;  // in screen pixels
};

using Segment = std::array<Eigen::Vector3d, 2>;

// The triangle mesh format served for mesh assets: little-endian uint32 vertex count, uint32
// triangle count, float32 x y z per vertex, uint32 i j k per triangle.
std::string encode_triangle_mesh(const std::vector<Eigen::Vector3f>& vertices,
                                 const std::vector<std::array<std::uint32_t, 3>>& triangles);

class SceneServer;
struct ServerCore;

// A scene node by name. Removing is idempotent; a handle of a node that a later add replaced
// removes the replacement (nodes are known by name).
class SceneNodeHandle {
public:
    SceneNodeHandle() = default;
    const std::string& name() const { return name_; }
    void remove() const;

    // Made by the server.
    SceneNodeHandle(std::weak_ptr<ServerCore> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

private:
    std::weak_ptr<ServerCore> core_;
    std::string name_;
};

enum class GuiKind { Folder, Slider, Number, Text, Button, Checkbox };

// Given to GUI callbacks: which widget, and the browser connection it came from.
struct GuiEvent {
    std::string widget_id;
    std::uint64_t client_id = 0;
};
using GuiCallback = std::function<void(const GuiEvent&)>;

// A GUI folder or widget. Values are read and written whole; a number written by the program is
// kept as given (browser edits are clamped to the range). Writing a value of the wrong kind (a number into a checkbox) throws TypeError.
// After removal reads give the last value and writes change nothing.
class GuiHandle {
public:
    GuiHandle() = default;
    const std::string& id() const { return id_; }
    GuiKind kind() const { return kind_; }
    bool valid() const { return !id_.empty(); }

    double value() const;  // slider, number
    void set_value(double value) const;
    bool checked() const;  // checkbox
    void set_checked(bool value) const;
    std::string text() const;  // text field
    void set_text(const std::string& value) const;

    // Value updates from a browser (slider, number, text, checkbox) or clicks (button).
    void on_update(GuiCallback callback) const;
    void on_click(GuiCallback callback) const { on_update(std::move(callback)); }
    // Removes the widget; a folder removes its widgets with it. Idempotent.
    void remove() const;

    // Made by the server.
    GuiHandle(std::weak_ptr<ServerCore> core, std::string id, GuiKind kind)
        : core_(std::move(core)), id_(std::move(id)), kind_(kind) {}

private:
    std::weak_ptr<ServerCore> core_;
    std::string id_;
    GuiKind kind_ = GuiKind::Folder;
};

struct FolderOptions {
    bool expand_by_default = true;
    std::optional<GuiHandle> parent;
};
struct SliderOptions {
    double min = 0.0;
    double max = 1.0;
    double step = 0.01;
    double initial_value = 0.0;
    std::optional<GuiHandle> parent;
};
struct NumberOptions {
    double initial_value = 0.0;
    std::optional<double> min;
    std::optional<double> max;
    double step = 1.0;
    std::optional<GuiHandle> parent;
};
struct TextOptions {
    std::string initial_value;
    std::optional<GuiHandle> parent;
};
struct ButtonOptions {
    std::optional<GuiHandle> parent;
};
struct CheckboxOptions {
    bool initial_value = false;
    std::optional<GuiHandle> parent;
};

// What the panel holds, in creation order (for tools and tests).
struct GuiWidgetInfo {
    std::string id;
    GuiKind kind = GuiKind::Folder;
    std::string label;
    std::string parent_id;  // empty at the top level
    double value = 0.0;     // slider, number; checkbox as 0 or 1
    std::string text;       // text field
    double min = 0.0, max = 0.0, step = 0.0;
    bool expanded = true;   // folders
};

class SceneServer {
public:
    // Starts serving at once. Throws RuntimeError when no port could be bound, InvalidArgumentError
    // for a port out of range or a WebSocket cap that is 0 or not below the connection cap.
    explicit SceneServer(ServerOptions options = {});
    ~SceneServer();
    SceneServer(const SceneServer&) = delete;
    SceneServer& operator=(const SceneServer&) = delete;

    // Closes the connections, ends both threads (a running callback finishes first). Idempotent.
    // Must not be called from a GUI callback.
    void stop();

    int get_port() const;
    const std::string& host() const;
    // "http://<host>:<port>", with "localhost" for a wildcard host.
    std::string url() const;

    void configure_theme(bool dark_mode);
    bool dark_mode() const;

    // Scene nodes are named by "/"-separated paths; a node hangs under the node named by its path's
    // parent when there is one, and a pose is relative to that parent. Adding an existing name
    // replaces the node; removing a node removes the nodes below it.
    SceneNodeHandle add_grid(const std::string& name, const GridOptions& options = {});
    SceneNodeHandle add_box(const std::string& name, const BoxOptions& options = {});
    SceneNodeHandle add_cylinder(const std::string& name, const CylinderOptions& options = {});
    SceneNodeHandle add_sphere(const std::string& name, const SphereOptions& options = {});
    SceneNodeHandle add_mesh(const std::string& name, const MeshOptions& options);
    SceneNodeHandle add_point_light(const std::string& name, const PointLightOptions& options = {});
    SceneNodeHandle add_frame(const std::string& name, const FrameOptions& options = {});
    SceneNodeHandle add_line_segments(const std::string& name, const std::vector<Segment>& segments,
                                      const LineSegmentsOptions& options = {});
    SceneNodeHandle add_group(const std::string& name, const Pose& pose = {});
    // Moves existing nodes, all in one message; InvalidArgumentError (nothing moved) for a name that
    // is not a node or a non-finite value.
    void set_poses(const std::vector<std::pair<std::string, Pose>>& poses);
    // Idempotent: false when there was no such node.
    bool remove_node(const std::string& name);
    std::vector<std::string> node_names() const;
    std::optional<std::string> node_kind(const std::string& name) const;
    std::optional<Pose> node_pose(const std::string& name) const;

    // Registers data served at `url_path` (e.g. "/assets/mesh_3.bin"); the only way anything besides
    // the page and its script is ever served.
    void add_asset(const std::string& url_path, const std::string& content_type, std::string data);

    GuiHandle add_folder(const std::string& label, const FolderOptions& options = {});
    GuiHandle add_slider(const std::string& label, const SliderOptions& options = {});
    GuiHandle add_number(const std::string& label, const NumberOptions& options = {});
    GuiHandle add_text(const std::string& label, const TextOptions& options = {});
    GuiHandle add_button(const std::string& label, const ButtonOptions& options = {});
    GuiHandle add_checkbox(const std::string& label, const CheckboxOptions& options = {});
    std::vector<GuiWidgetInfo> gui_widgets() const;
    // Sets many slider or number values at once, sent as one message (widgets already removed are
    // skipped). InvalidArgumentError for unequal lengths or a non-finite value, TypeError for a
    // widget without a number value; nothing is set then.
    void set_values(const std::vector<GuiHandle>& widgets, const std::vector<double>& values);

    // One message as a browser would send it (the network hands every message here).
    void handle_client_message(std::string_view text, std::uint64_t client_id = 0);
    // Waits until no GUI callback is queued or running; false on time-out.
    bool wait_for_callbacks(std::chrono::milliseconds timeout) const;
    std::size_t client_count() const;
    NetworkStats network_stats() const;

private:
    std::shared_ptr<ServerCore> core_;
};

// The page and its bundled script, built into the library.
std::string_view page_html();
std::string_view page_script();

}  // namespace tarvelkin::scene_server
