#include "tarvelkin/scene_server/scene_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/scene_server/transport.hpp"

namespace tarvelkin::scene_server {

using json = nlohmann::json;
using detail::Message;

namespace {

constexpr std::size_t kMaxTextLength = 4096;

const char* kind_name(GuiKind kind) {
    switch (kind) {
        case GuiKind::Folder: return "folder";
        case GuiKind::Slider: return "slider";
        case GuiKind::Number: return "number";
        case GuiKind::Text: return "text";
        case GuiKind::Button: return "button";
        case GuiKind::Checkbox: return "checkbox";
    }
    return "folder";
}

// JSON string literal of `text`; link and widget names rarely need escaping, so the common case is a copy.
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    } else {
        out.append(json(std::string(text)).dump());
    }
}

bool finite(const Eigen::Ref<const Eigen::VectorXd>& v) { return v.allFinite(); }

// Pose values to a micrometre (a millionth for quaternions), written as integers with a decimal
// point: the pose stream is the server's hot path, and shortest round-trip printing of every double
// costs more than the kinematics behind it. Values too large for this fall back to fmt.
void append_fixed6(std::string& out, double v) {
    if (!(std::abs(v) < 1e12)) {
        fmt::format_to(std::back_inserter(out), "{}", v);
        return;
    }
    long long scaled = std::llround(v * 1e6);
    if (scaled < 0) {
        out.push_back('-');
        scaled = -scaled;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + scaled % 10);
        scaled /= 10;
    } while (scaled > 0 || n < 7);
    for (int i = n - 1; i >= 6; --i) out.push_back(digits[i]);
    int last = 0;  // drop trailing zeros of the fraction
    while (last < 6 && digits[last] == '0') ++last;
    if (last < 6) {
        out.push_back('.');
        for (int i = 5; i >= last; --i) out.push_back(digits[i]);
    }
}

void check_finite_pose(const std::string& name, const Pose& pose) {
    if (!pose.wxyz.allFinite() || !pose.position.allFinite()) {
        throw InvalidArgumentError("Pose of scene node '" + name + "' has a non-finite value");
    }
}

json rgb_json(const Rgb& c) {
    for (int v : c) {
        if (v < 0 || v > 255) throw InvalidArgumentError("Colour components must lie in 0..255");
    }
    return json::array({c[0], c[1], c[2]});
}

void check_opacity(double opacity) {
    if (!(opacity >= 0.0 && opacity <= 1.0)) throw InvalidArgumentError("Opacity must lie in 0..1");
}

json vec_json(const Eigen::Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); }

void check_positive(const char* what, double value) {
    if (!(std::isfinite(value) && value >= 0.0)) {
        throw InvalidArgumentError(std::string(what) + " must be finite and not negative, got " + fmt::format("{}", value));
    }
}

}  // namespace

struct Node {
    std::string kind;
    json props;
    Pose pose;
};

struct Widget {
    std::string id;
    GuiKind kind = GuiKind::Folder;
    std::string label;
    std::string parent;
    double value = 0.0;
    bool checked = false;
    std::string text;
    std::optional<double> min, max;
    double step = 0.0;
    bool expanded = true;
    std::vector<GuiCallback> callbacks;
    std::uint64_t last_client = 0;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerOptions options;
    mutable std::mutex mutex;
    bool dark = true;
    OrderedMap<std::string, Node> nodes;
    OrderedMap<std::string, Widget> widgets;
    std::unordered_map<std::string, detail::HttpAsset> assets;
    std::uint64_t next_widget = 1;
    std::uint64_t sequence = 0;
    std::unique_ptr<detail::Transport> transport;

    // Callback thread.
    mutable std::condition_variable callback_cv;
    std::deque<std::string> queue;
    std::unordered_set<std::string> queued;
    bool callback_running = false;
    bool stopping = false;
    std::thread callback_thread;
    std::mutex stop_mutex;
    bool stopped = false;

    // ---- messages (built under `mutex`) ----

    static std::string pose_array(const Pose& p) {
        return fmt::format("[{},{},{},{},{},{},{}]", p.wxyz[0], p.wxyz[1], p.wxyz[2], p.wxyz[3], p.position[0],
                           p.position[1], p.position[2]);
    }

    static std::string node_message(const std::string& name, const Node& node) {
        std::string out = R"({"type":"node","name":)";
        append_json_string(out, name);
        out += R"(,"kind":)";
        append_json_string(out, node.kind);
        out += R"(,"props":)";
        out += node.props.dump();
        out += R"(,"pose":)";
        out += pose_array(node.pose);
        out += '}';
        return out;
    }

    static json widget_json(const Widget& w) {
        json props = json::object();
        if (w.min) props["min"] = *w.min;
        if (w.max) props["max"] = *w.max;
        if (w.kind == GuiKind::Slider || w.kind == GuiKind::Number) props["step"] = w.step;
        if (w.kind == GuiKind::Folder) props["expanded"] = w.expanded;
        json msg = {{"type", "gui_add"}, {"id", w.id},      {"kind", kind_name(w.kind)},
                    {"label", w.label},  {"parent", w.parent}, {"props", props}};
        msg["value"] = value_json(w);
        return msg;
    }

    static json value_json(const Widget& w) {
        switch (w.kind) {
            case GuiKind::Slider:
            case GuiKind::Number: return w.value;
            case GuiKind::Checkbox: return w.checked;
            case GuiKind::Text: return w.text;
            default: return nullptr;
        }
    }

    static std::string value_message(const Widget& w) {
        return json{{"type", "gui_value"}, {"id", w.id}, {"value", value_json(w)}}.dump();
    }

    void broadcast_locked(std::string text, std::uint64_t exclude_client = 0) {
        ++sequence;
        if (transport) transport->broadcast(std::make_shared<const std::string>(std::move(text)), sequence, exclude_client);
    }

    detail::Snapshot snapshot() {
        std::lock_guard lock(mutex);
        detail::Snapshot snap;
        auto push = [&](std::string text) { snap.messages.push_back(std::make_shared<const std::string>(std::move(text))); };
        push(json{{"type", "theme"}, {"dark", dark}}.dump());
        for (const auto& [name, node] : nodes) push(node_message(name, node));
        for (const auto& [id, widget] : widgets) push(widget_json(widget).dump());
        push(R"({"type":"snapshot_end"})");
        snap.sequence = sequence;
        return snap;
    }

    std::optional<detail::HttpAsset> find_asset(std::string_view path) {
        if (path == "/" || path == "/index.html") {
            static const auto html = std::make_shared<const std::string>(page_html());
            return detail::HttpAsset{"text/html; charset=utf-8", html};
        }
        if (path == "/app.js") {
            static const auto script = std::make_shared<const std::string>(page_script());
            return detail::HttpAsset{"text/javascript; charset=utf-8", script};
        }
        std::lock_guard lock(mutex);
        const auto it = assets.find(std::string(path));
        if (it == assets.end()) return std::nullopt;
        return it->second;
    }

    // ---- scene ----

    SceneNodeHandle add_node(const std::string& name, std::string kind, json props, const Pose& pose);

    bool remove_node(const std::string& name) {
        std::lock_guard lock(mutex);
        if (!nodes.contains(name)) return false;
        const std::string prefix = name + "/";
        std::vector<std::string> doomed{name};
        for (const auto& [other, node] : nodes)
            if (other.compare(0, prefix.size(), prefix) == 0) doomed.push_back(other);
        for (const auto& n : doomed) nodes.erase(n);
        std::string msg = R"({"type":"remove_node","name":)";
        append_json_string(msg, name);
        msg += '}';
        broadcast_locked(std::move(msg));
        return true;
    }

    // ---- GUI ----

    Widget& widget_or_throw(const std::string& id) {
        Widget* w = widgets.find(id);
        if (w == nullptr) throw InvalidArgumentError("GUI widget '" + id + "' does not exist");
        return *w;
    }

    void remove_widget(const std::string& id) {
        std::lock_guard lock(mutex);
        if (!widgets.contains(id)) return;
        // A folder takes everything below it along.
        std::vector<std::string> doomed{id};
        for (std::size_t i = 0; i < doomed.size(); ++i)
            for (const auto& [other, widget] : widgets)
                if (widget.parent == doomed[i]) doomed.push_back(other);
        for (const auto& d : doomed) widgets.erase(d);
        broadcast_locked(json{{"type", "gui_remove"}, {"id", id}}.dump());
    }

    void enqueue_callback_locked(const std::string& id) {
        if (stopping) return;
        if (queued.insert(id).second) {
            queue.push_back(id);
            callback_cv.notify_all();
        }
    }

    void callback_loop() {
        std::unique_lock lock(mutex);
        while (true) {
            callback_cv.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) break;
            const std::string id = queue.front();
            queue.pop_front();
            queued.erase(id);
            const Widget* w = widgets.find(id);
            if (w == nullptr) continue;  // removed while it waited
            const std::vector<GuiCallback> callbacks = w->callbacks;
            const std::string label = w->label;
            const GuiEvent event{id, w->last_client};
            callback_running = true;
            lock.unlock();
            for (const auto& callback : callbacks) {
                try {
                    callback(event);
                } catch (const std::exception& e) {
                    logging::log().error("GUI callback of '{}' failed: {}", label, full_message(e));
                } catch (...) {
                    logging::log().error("GUI callback of '{}' failed with an unknown error", label);
                }
            }
            lock.lock();
            callback_running = false;
            callback_cv.notify_all();
        }
        callback_running = false;
        callback_cv.notify_all();
    }

    void drop(std::string_view reason) { logging::log().warn("Scene server dropped a browser message: {}", reason); }

    void handle_client_message(std::string_view text, std::uint64_t client_id) {
        if (text.size() > options.max_message_bytes) return drop("too large");
        json msg;
        try {
            msg = json::parse(text);
        } catch (const std::exception&) {
            return drop("not valid JSON");
        }
        if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return drop("no message type");
        const std::string type = msg["type"].get<std::string>();
        if (type == "ping") {
            json reply = {{"type", "pong"}};
            if (msg.contains("token") && (msg["token"].is_number() || msg["token"].is_string())) reply["token"] = msg["token"];
            std::lock_guard lock(mutex);
            if (transport && client_id != 0) transport->send_to(client_id, std::make_shared<const std::string>(reply.dump()));
            return;
        }
        if (type != "gui_value" && type != "gui_click") return drop("unknown message type");
        if (!msg.contains("id") || !msg["id"].is_string()) return drop("no widget id");
        const std::string id = msg["id"].get<std::string>();

        std::lock_guard lock(mutex);
        Widget* w = widgets.find(id);
        if (w == nullptr) return drop("unknown widget id");
        if (type == "gui_click") {
            if (w->kind != GuiKind::Button) return drop("click on a widget that is not a button");
            w->last_client = client_id;
            enqueue_callback_locked(id);
            return;
        }
        if (!msg.contains("value")) return drop("no value");
        const json& value = msg["value"];
        bool clamped = false;
        switch (w->kind) {
            case GuiKind::Slider:
            case GuiKind::Number: {
                if (!value.is_number()) return drop("value is not a number");
                double v = value.get<double>();
                if (!std::isfinite(v)) return drop("value is not finite");
                const double raw = v;
                if (w->min) v = std::max(v, *w->min);
                if (w->max) v = std::min(v, *w->max);
                clamped = v != raw;
                w->value = v;
                break;
            }
            case GuiKind::Checkbox:
                if (!value.is_boolean()) return drop("value is not a boolean");
                w->checked = value.get<bool>();
                break;
            case GuiKind::Text:
                if (!value.is_string()) return drop("value is not text");
                if (value.get_ref<const std::string&>().size() > kMaxTextLength) return drop("text too long");
                w->text = value.get<std::string>();
                break;
            default: return drop("widget has no value");
        }
        w->last_client = client_id;
        // The sender shows its own value already, unless it had to be clamped.
        broadcast_locked(value_message(*w), clamped ? 0 : client_id);
        enqueue_callback_locked(id);
    }

    void stop() {
        std::lock_guard stop_lock(stop_mutex);
        if (stopped) return;
        if (callback_thread.joinable() && std::this_thread::get_id() == callback_thread.get_id()) {
            throw RuntimeError("The scene server cannot be stopped from one of its GUI callbacks");
        }
        if (transport) transport->stop();
        {
            std::lock_guard lock(mutex);
            stopping = true;
            queue.clear();
            queued.clear();
        }
        callback_cv.notify_all();
        if (callback_thread.joinable()) callback_thread.join();
        stopped = true;
    }
};

SceneNodeHandle ServerCore::add_node(const std::string& name, std::string kind, json props, const Pose& pose) {
    if (name.empty() || name.front() != '/') throw InvalidArgumentError("Scene node names begin with '/': '" + name + "'");
    check_finite_pose(name, pose);
    std::lock_guard lock(mutex);
    Node node{std::move(kind), std::move(props), pose};
    std::string msg = node_message(name, node);
    nodes.insert_or_assign(name, std::move(node));
    broadcast_locked(std::move(msg));
    return SceneNodeHandle(weak_from_this(), name);
}

std::string encode_triangle_mesh(const std::vector<Eigen::Vector3f>& vertices,
                                 const std::vector<std::array<std::uint32_t, 3>>& triangles) {
    std::string out;
    out.resize(8 + vertices.size() * 12 + triangles.size() * 12);
    char* p = out.data();
    const auto put_u32 = [&](std::uint32_t v) {
        for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((v >> (8 * b)) & 0xffu);
    };
    const auto put_f32 = [&](float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(bits);
    };
    put_u32(static_cast<std::uint32_t>(vertices.size()));
    put_u32(static_cast<std::uint32_t>(triangles.size()));
    for (const auto& v : vertices) {
        put_f32(v.x());
        put_f32(v.y());
        put_f32(v.z());
    }
    for (const auto& t : triangles) {
        for (std::uint32_t i : t) {
            if (i >= vertices.size()) throw InvalidArgumentError("Triangle index past the vertex list");
            put_u32(i);
        }
    }
    return out;
}

// ---- handles ----

void SceneNodeHandle::remove() const {
    if (auto core = core_.lock()) core->remove_node(name_);
}

namespace {
template <typename F>
auto with_widget(const std::weak_ptr<ServerCore>& weak, const std::string& id, F&& f) {
    auto core = weak.lock();
    if (!core) throw RuntimeError("The scene server of GUI widget '" + id + "' is gone");
    std::lock_guard lock(core->mutex);
    return f(*core, core->widgets.find(id));
}
}  // namespace

double GuiHandle::value() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + id_ + "' has no number value");
        return w ? w->value : 0.0;
    });
}

void GuiHandle::set_value(double value) const {
    if (!std::isfinite(value)) throw InvalidArgumentError("GUI value of '" + id_ + "' must be finite");
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        if (w == nullptr) return;
        if (w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + id_ + "' has no number value");
        // The program's value is kept as given: it may be the program's record of a state that
        // lies outside the widget's range (the page shows it at the nearest end).
        w->value = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

bool GuiHandle::checked() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Checkbox) throw TypeError("GUI widget '" + id_ + "' is not a checkbox");
        return w ? w->checked : false;
    });
}

void GuiHandle::set_checked(bool value) const {
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        if (w == nullptr) return;
        if (w->kind != GuiKind::Checkbox) throw TypeError("GUI widget '" + id_ + "' is not a checkbox");
        w->checked = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

std::string GuiHandle::text() const {
    return with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w && w->kind != GuiKind::Text) throw TypeError("GUI widget '" + id_ + "' is not a text field");
        return w ? w->text : std::string();
    });
}

void GuiHandle::set_text(const std::string& value) const {
    with_widget(core_, id_, [&](ServerCore& core, Widget* w) {
        if (w == nullptr) return;
        if (w->kind != GuiKind::Text) throw TypeError("GUI widget '" + id_ + "' is not a text field");
        w->text = value;
        core.broadcast_locked(ServerCore::value_message(*w));
    });
}

void GuiHandle::on_update(GuiCallback callback) const {
    if (!callback) return;
    with_widget(core_, id_, [&](ServerCore&, Widget* w) {
        if (w) w->callbacks.push_back(std::move(callback));
    });
}

void GuiHandle::remove() const {
    if (auto core = core_.lock()) core->remove_widget(id_);
}

// ---- server ----

SceneServer::SceneServer(ServerOptions options) : core_(std::make_shared<ServerCore>()) {
    if (options.port < 0 || options.port > 65535) throw InvalidArgumentError(fmt::format("Port {} is out of range", options.port));
    if (options.port_attempts < 1) options.port_attempts = 1;
    if (options.max_websockets < 1 || options.max_websockets >= options.max_connections) {
        throw InvalidArgumentError(fmt::format("The scene server's WebSocket cap ({}) must be at least 1 and below its connection cap ({})",
                                               options.max_websockets, options.max_connections));
    }
    core_->options = options;
    ServerCore* core = core_.get();
    core_->callback_thread = std::thread([core] { core->callback_loop(); });
    detail::TransportHooks hooks;
    hooks.snapshot = [core] { return core->snapshot(); };
    hooks.on_message = [core](std::string_view text, std::uint64_t client) { core->handle_client_message(text, client); };
    hooks.find_asset = [core](std::string_view path) { return core->find_asset(path); };
    try {
        auto transport = detail::start_transport(options, std::move(hooks));
        std::lock_guard lock(core_->mutex);
        core_->transport = std::move(transport);
    } catch (...) {
        core_->stop();
        throw;
    }
}

SceneServer::~SceneServer() {
    try {
        core_->stop();
    } catch (const std::exception& e) {
        logging::log().error("Stopping the scene server failed: {}", e.what());
    }
}

void SceneServer::stop() { core_->stop(); }

int SceneServer::get_port() const { return core_->transport->port(); }
const std::string& SceneServer::host() const { return core_->options.host; }

std::string SceneServer::url() const {
    const std::string& h = core_->options.host;
    const bool wildcard = h.empty() || h == "0.0.0.0" || h == "::";
    const bool v6 = !wildcard && h.find(':') != std::string::npos;
    return fmt::format("http://{}:{}", wildcard ? "localhost" : (v6 ? "[" + h + "]" : h), get_port());
}

void SceneServer::configure_theme(bool dark_mode) {
    std::lock_guard lock(core_->mutex);
    core_->dark = dark_mode;
    core_->broadcast_locked(json{{"type", "theme"}, {"dark", dark_mode}}.dump());
}

bool SceneServer::dark_mode() const {
    std::lock_guard lock(core_->mutex);
    return core_->dark;
}

SceneNodeHandle SceneServer::add_grid(const std::string& name, const GridOptions& o) {
    check_positive("Grid width", o.width);
    check_positive("Grid height", o.height);
    if (!(std::isfinite(o.cell_size) && o.cell_size > 0.0)) throw InvalidArgumentError("Grid cell size must be positive");
    Pose pose;
    pose.position = o.position;
    return core_->add_node(name, "grid", {{"width", o.width}, {"height", o.height}, {"cell_size", o.cell_size}}, pose);
}

SceneNodeHandle SceneServer::add_box(const std::string& name, const BoxOptions& o) {
    if (!finite(o.dimensions) || (o.dimensions.array() < 0.0).any()) throw InvalidArgumentError("Box dimensions must be finite and not negative");
    check_opacity(o.opacity);
    Pose pose{o.wxyz, o.position};
    return core_->add_node(name, "box", {{"dimensions", vec_json(o.dimensions)}, {"color", rgb_json(o.color)}, {"opacity", o.opacity}}, pose);
}

SceneNodeHandle SceneServer::add_cylinder(const std::string& name, const CylinderOptions& o) {
    check_positive("Cylinder radius", o.radius);
    check_positive("Cylinder length", o.length);
    check_opacity(o.opacity);
    return core_->add_node(name, "cylinder",
                           {{"radius", o.radius}, {"length", o.length}, {"color", rgb_json(o.color)}, {"opacity", o.opacity}}, o.pose);
}

SceneNodeHandle SceneServer::add_sphere(const std::string& name, const SphereOptions& o) {
    check_positive("Sphere radius", o.radius);
    check_opacity(o.opacity);
    return core_->add_node(name, "sphere", {{"radius", o.radius}, {"color", rgb_json(o.color)}, {"opacity", o.opacity}}, o.pose);
}

SceneNodeHandle SceneServer::add_mesh(const std::string& name, const MeshOptions& o) {
    check_opacity(o.opacity);
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->assets.count(o.asset)) throw InvalidArgumentError("Mesh asset '" + o.asset + "' is not registered");
    }
    return core_->add_node(name, "mesh", {{"asset", o.asset}, {"color", rgb_json(o.color)}, {"opacity", o.opacity}}, o.pose);
}

SceneNodeHandle SceneServer::add_point_light(const std::string& name, const PointLightOptions& o) {
    check_positive("Light intensity", o.intensity);
    Pose pose;
    pose.position = o.position;
    return core_->add_node(name, "point_light",
                           {{"color", rgb_json(o.color)}, {"intensity", o.intensity}, {"cast_shadow", o.cast_shadow}}, pose);
}

SceneNodeHandle SceneServer::add_frame(const std::string& name, const FrameOptions& o) {
    check_positive("Axes length", o.axes_length);
    check_positive("Axes radius", o.axes_radius);
    return core_->add_node(name, "frame", {{"axes_length", o.axes_length}, {"axes_radius", o.axes_radius}}, Pose{o.wxyz, o.position});
}

SceneNodeHandle SceneServer::add_line_segments(const std::string& name, const std::vector<Segment>& segments,
                                               const LineSegmentsOptions& o) {
    check_positive("Line width", o.line_width);
    json points = json::array();
    for (const auto& segment : segments) {
        for (const auto& p : segment) {
            if (!p.allFinite()) throw InvalidArgumentError("Line segments of '" + name + "' have a non-finite point");
            points.push_back(p.x());
            points.push_back(p.y());
            points.push_back(p.z());
        }
    }
    return core_->add_node(name, "line_segments", {{"points", std::move(points)}, {"color", rgb_json(o.color)}, {"line_width", o.line_width}}, Pose{});
}

SceneNodeHandle SceneServer::add_group(const std::string& name, const Pose& pose) {
    return core_->add_node(name, "group", json::object(), pose);
}

void SceneServer::set_poses(const std::vector<std::pair<std::string, Pose>>& poses) {
    for (const auto& [name, pose] : poses) check_finite_pose(name, pose);
    std::lock_guard lock(core_->mutex);
    std::vector<Node*> targets;
    targets.reserve(poses.size());
    for (const auto& [name, pose] : poses) {
        Node* node = core_->nodes.find(name);
        if (node == nullptr) throw InvalidArgumentError("Scene node '" + name + "' does not exist");
        targets.push_back(node);
    }
    std::string msg;
    msg.reserve(32 + poses.size() * 160);
    msg += R"({"type":"poses","poses":[)";
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const auto& [name, pose] = poses[i];
        targets[i]->pose = pose;
        if (i) msg.push_back(',');
        msg.push_back('[');
        append_json_string(msg, name);
        for (int k = 0; k < 4; ++k) {
            msg.push_back(',');
            append_fixed6(msg, pose.wxyz[k]);
        }
        for (int k = 0; k < 3; ++k) {
            msg.push_back(',');
            append_fixed6(msg, pose.position[k]);
        }
        msg.push_back(']');
    }
    msg += "]}";
    core_->broadcast_locked(std::move(msg));
}

bool SceneServer::remove_node(const std::string& name) { return core_->remove_node(name); }

std::vector<std::string> SceneServer::node_names() const {
    std::lock_guard lock(core_->mutex);
    std::vector<std::string> names;
    for (const auto& [name, node] : core_->nodes) names.push_back(name);
    return names;
}

std::optional<std::string> SceneServer::node_kind(const std::string& name) const {
    std::lock_guard lock(core_->mutex);
    const Node* node = core_->nodes.find(name);
    if (node == nullptr) return std::nullopt;
    return node->kind;
}

std::optional<Pose> SceneServer::node_pose(const std::string& name) const {
    std::lock_guard lock(core_->mutex);
    const Node* node = core_->nodes.find(name);
    if (node == nullptr) return std::nullopt;
    return node->pose;
}

void SceneServer::add_asset(const std::string& url_path, const std::string& content_type, std::string data) {
    if (url_path.empty() || url_path.front() != '/' || url_path == "/" || url_path == "/index.html" || url_path == "/app.js" ||
        url_path == "/ws") {
        throw InvalidArgumentError("Asset path '" + url_path + "' is not allowed");
    }
    std::lock_guard lock(core_->mutex);
    core_->assets[url_path] = detail::HttpAsset{content_type, std::make_shared<const std::string>(std::move(data))};
}

namespace {
std::string parent_id_of(ServerCore& core, const std::optional<GuiHandle>& parent) {
    if (!parent) return {};
    if (!core.widgets.contains(parent->id()) || core.widgets.at(parent->id()).kind != GuiKind::Folder) {
        throw InvalidArgumentError("GUI parent '" + parent->id() + "' is not a folder");
    }
    return parent->id();
}

GuiHandle add_widget(const std::shared_ptr<ServerCore>& core, Widget w, const std::optional<GuiHandle>& parent) {
    std::lock_guard lock(core->mutex);
    w.parent = parent_id_of(*core, parent);
    w.id = fmt::format("w{}", core->next_widget++);
    const std::string id = w.id;
    const GuiKind kind = w.kind;
    std::string msg = ServerCore::widget_json(w).dump();
    core->widgets.insert_or_assign(id, std::move(w));
    core->broadcast_locked(std::move(msg));
    return GuiHandle(core, id, kind);
}

void check_range(const std::string& label, std::optional<double> lo, std::optional<double> hi, double step, double initial) {
    if ((lo && !std::isfinite(*lo)) || (hi && !std::isfinite(*hi)) || !std::isfinite(initial) || !(std::isfinite(step) && step > 0.0)) {
        throw InvalidArgumentError("GUI widget '" + label + "' needs finite bounds, a finite initial value and a positive step");
    }
    if (lo && hi && *lo > *hi) throw InvalidArgumentError("GUI widget '" + label + "' has a minimum above its maximum");
}
}  // namespace

GuiHandle SceneServer::add_folder(const std::string& label, const FolderOptions& o) {
    Widget w;
    w.kind = GuiKind::Folder;
    w.label = label;
    w.expanded = o.expand_by_default;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_slider(const std::string& label, const SliderOptions& o) {
    check_range(label, o.min, o.max, o.step, o.initial_value);
    Widget w;
    w.kind = GuiKind::Slider;
    w.label = label;
    w.min = o.min;
    w.max = o.max;
    w.step = o.step;
    w.value = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_number(const std::string& label, const NumberOptions& o) {
    check_range(label, o.min, o.max, o.step, o.initial_value);
    Widget w;
    w.kind = GuiKind::Number;
    w.label = label;
    w.min = o.min;
    w.max = o.max;
    w.step = o.step;
    w.value = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_text(const std::string& label, const TextOptions& o) {
    Widget w;
    w.kind = GuiKind::Text;
    w.label = label;
    w.text = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_button(const std::string& label, const ButtonOptions& o) {
    Widget w;
    w.kind = GuiKind::Button;
    w.label = label;
    return add_widget(core_, std::move(w), o.parent);
}

GuiHandle SceneServer::add_checkbox(const std::string& label, const CheckboxOptions& o) {
    Widget w;
    w.kind = GuiKind::Checkbox;
    w.label = label;
    w.checked = o.initial_value;
    return add_widget(core_, std::move(w), o.parent);
}

std::vector<GuiWidgetInfo> SceneServer::gui_widgets() const {
    std::lock_guard lock(core_->mutex);
    std::vector<GuiWidgetInfo> out;
    for (const auto& [id, w] : core_->widgets) {
        GuiWidgetInfo info;
        info.id = id;
        info.kind = w.kind;
        info.label = w.label;
        info.parent_id = w.parent;
        info.value = w.kind == GuiKind::Checkbox ? (w.checked ? 1.0 : 0.0) : w.value;
        info.text = w.text;
        info.min = w.min.value_or(0.0);
        info.max = w.max.value_or(0.0);
        info.step = w.step;
        info.expanded = w.expanded;
        out.push_back(std::move(info));
    }
    return out;
}

void SceneServer::set_values(const std::vector<GuiHandle>& widgets, const std::vector<double>& values) {
    if (widgets.size() != values.size()) throw InvalidArgumentError("set_values needs one value per widget");
    for (double v : values)
        if (!std::isfinite(v)) throw InvalidArgumentError("GUI values must be finite");
    std::lock_guard lock(core_->mutex);
    std::vector<Widget*> targets(widgets.size(), nullptr);
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        Widget* w = core_->widgets.find(widgets[i].id());
        if (w == nullptr) continue;
        if (w->kind != GuiKind::Slider && w->kind != GuiKind::Number) throw TypeError("GUI widget '" + w->id + "' has no number value");
        targets[i] = w;
    }
    std::string msg = R"({"type":"gui_values","values":[)";
    bool first = true;
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        if (targets[i] == nullptr) continue;
        targets[i]->value = values[i];
        if (!first) msg.push_back(',');
        first = false;
        msg.push_back('[');
        append_json_string(msg, targets[i]->id);
        fmt::format_to(std::back_inserter(msg), ",{}]", values[i]);
    }
    msg += "]}";
    core_->broadcast_locked(std::move(msg));
}

void SceneServer::handle_client_message(std::string_view text, std::uint64_t client_id) {
    core_->handle_client_message(text, client_id);
}

bool SceneServer::wait_for_callbacks(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->callback_cv.wait_for(lock, timeout, [&] {
        return core_->stopping || (core_->queue.empty() && !core_->callback_running);
    });
}

std::size_t SceneServer::client_count() const { return core_->transport ? core_->transport->client_count() : 0; }
NetworkStats SceneServer::network_stats() const { return core_->transport ? core_->transport->stats() : NetworkStats{}; }

}  // namespace tarvelkin::scene_server
