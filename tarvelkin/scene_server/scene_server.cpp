/*
 * Validates the program's scene calls and passes them on to the shared ServerCore, which holds the
 * nodes, assets, options and transport. The add functions check their options and then call
 * add_node with a kind name, JSON properties and a pose; set_poses instead writes its message as
 * text by hand, since it is called far more often. The constructor starts the callback thread and
 * then the transport, whose hooks lead back into the core. Nodes, assets and the theme are
 * accessed here under the core's mutex.
 */
#include "tarvelkin/scene_server/scene_server.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/scene_server/server_core.hpp"
#include "tarvelkin/scene_server/transport.hpp"

namespace tarvelkin::scene_server {

using detail::append_json_string;
using detail::check_finite_pose;
using detail::Message;

namespace {

bool finite(const Eigen::Ref<const Eigen::VectorXd>& v) { return v.allFinite(); }

// Pose values to a micrometre (a millionth for quaternions), written as integers with a decimal
// point: the pose stream is the server's hot path, and shortest round-trip printing of every double
// costs more than the kinematics behind it. Values too large for this fall back to fmt.
void append_fixed6(std::string& out, double v) {
    // Written as a negated comparison so that NaN takes the fallback too. Below the limit the
    // scaled value stays within about 1e18, which fits a long long and needs at most 19 digits of
    // the buffer.
    if (!(std::abs(v) < 1e12)) {
        fmt::format_to(std::back_inserter(out), "{}", v);
        return;
    }
    long long scaled = std::llround(v * 1e6);
    // The sign is taken after rounding, so -0.0000001 becomes 0 and is written without a minus.
    if (scaled < 0) {
        out.push_back('-');
        scaled = -scaled;
    }
    char digits[24];
    int n = 0;
    // Collects digits lowest first, padded to at least seven: six for the fraction and one before
    // the point. 0.05 scales to 50000 and is stored as 0,0,0,0,5,0,0; digits[6] gives the leading
    // 0, four trailing zeros are dropped, and the output is 0.05.
    do {
        digits[n++] = static_cast<char>('0' + scaled % 10);
        scaled /= 10;
    } while (scaled > 0 || n < 7);
    for (int i = n - 1; i >= 6; --i) out.push_back(digits[i]);
    int last = 0;  // drop trailing zeros of the fraction
    while (last < 6 && digits[last] == '0') ++last;
    // When all six fraction digits are zero the point is left out as well, so 2.0 is written as 2.
    if (last < 6) {
        out.push_back('.');
        for (int i = 5; i >= last; --i) out.push_back(digits[i]);
    }
}

json rgb_json(const Rgb& c) {
    // Runs while the arguments of add_node are being built, so a bad colour throws before any node
    // is added or replaced.
    for (int v : c) {
        if (v < 0 || v > 255) throw InvalidArgumentError("Colour components must lie in 0..255");
    }
    return json::array({c[0], c[1], c[2]});
}

void check_opacity(double opacity) {
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(opacity >= 0.0 && opacity <= 1.0)) throw InvalidArgumentError("Opacity must lie in 0..1");
}

json vec_json(const Eigen::Vector3d& v) { return json::array({v.x(), v.y(), v.z()}); }

// Zero is accepted despite the name; only negative, infinite and NaN values are refused. add_grid
// tests its cell size separately because that one must be above zero.
void check_positive(const char* what, double value) {
    if (!(std::isfinite(value) && value >= 0.0)) {
        throw InvalidArgumentError(std::string(what) + " must be finite and not negative, got " + fmt::format("{}", value));
    }
}

}  // namespace

std::string encode_triangle_mesh(const std::vector<Eigen::Vector3f>& vertices,
                                 const std::vector<std::array<std::uint32_t, 3>>& triangles) {
    std::string out;
    // Two 4-byte counts, then three 4-byte values per vertex and per triangle: one triangle with
    // three vertices takes 8 + 36 + 12 = 56 bytes. The writers below advance p without a bounds
    // check, so this size must match exactly what they write.
    out.resize(8 + vertices.size() * 12 + triangles.size() * 12);
    char* p = out.data();
    const auto put_u32 = [&](std::uint32_t v) {
        // Shifting out the lowest byte first gives little-endian output whatever the byte order of
        // the host.
        for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((v >> (8 * b)) & 0xffu);
    };
    const auto put_f32 = [&](float f) {
        std::uint32_t bits;
        // Copies the bit pattern; reading the float through an integer pointer would break the
        // aliasing rules.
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
            // An index equal to the vertex count is already out of range. The throw discards the
            // partly filled buffer, so the caller never receives an incomplete mesh.
            if (i >= vertices.size()) throw InvalidArgumentError("Triangle index past the vertex list");
            put_u32(i);
        }
    }
    return out;
}

// ---- handles ----

void SceneNodeHandle::remove() const {
    // Does nothing once the server is gone, since the handle does not keep the core alive.
    if (auto core = core_.lock()) core->remove_node(name_);
}

// ---- server ----

SceneServer::SceneServer(ServerOptions options) : core_(std::make_shared<ServerCore>()) {
    if (options.port < 0 || options.port > 65535) throw InvalidArgumentError(fmt::format("Port {} is out of range", options.port));
    // Too few attempts are raised to one rather than refused, unlike the other limits checked
    // here.
    if (options.port_attempts < 1) options.port_attempts = 1;
    if (options.max_websockets < 1 || options.max_websockets >= options.max_connections) {
        throw InvalidArgumentError(fmt::format("The scene server's WebSocket cap ({}) must be at least 1 and below its connection cap ({})",
                                               options.max_websockets, options.max_connections));
    }
    // Stored before the callback thread and the transport start, so that both find the final
    // options in the core.
    core_->options = options;
    // The hooks and the thread capture a plain pointer. The core owns the transport, so a
    // shared_ptr inside the hooks could form a cycle that keeps the core alive for good. In
    // return, the core must be stopped before it is destroyed, which the destructor and the catch
    // block below see to.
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
        // A constructor that throws never gets its destructor run, so the callback thread already
        // started has to be stopped here; destroying a std::thread that is still joinable would
        // terminate the process.
        core_->stop();
        throw;
    }
}

SceneServer::~SceneServer() {
    // Destructors are noexcept by default, so an exception leaving this one would end the process;
    // it is logged instead.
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
    // Sent under the same lock as the store, so two concurrent calls cannot broadcast in one order
    // and store in the other.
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
    // The options hold no rotation, so the grid keeps the identity quaternion.
    Pose pose;
    pose.position = o.position;
    return core_->add_node(name, "grid", {{"width", o.width}, {"height", o.height}, {"cell_size", o.cell_size}}, pose);
}

SceneNodeHandle SceneServer::add_box(const std::string& name, const BoxOptions& o) {
    // Zero is allowed on any axis, so a flat box is valid.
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
        // The asset must be registered before the mesh that uses it. The lock covers only this
        // lookup and is released before add_node, which the other add functions also call without
        // holding it.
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
    // Points are flattened to x, y, z in order, six numbers per segment, so two segments give
    // twelve. An empty list still creates the node, with no points.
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
    // An explicit empty object, because a default-constructed json value would be null.
    return core_->add_node(name, "group", json::object(), pose);
}

void SceneServer::set_poses(const std::vector<std::pair<std::string, Pose>>& poses) {
    // Needs no server state, so it is done before taking the lock; one non-finite pose rejects the
    // whole batch.
    for (const auto& [name, pose] : poses) check_finite_pose(name, pose);
    std::lock_guard lock(core_->mutex);
    // Every name is looked up before any pose is written, so an unknown name at the end of the
    // list leaves all earlier nodes where they were. The lock is held through to the writes, so
    // the collected pointers still refer to the same nodes.
    std::vector<Node*> targets;
    targets.reserve(poses.size());
    for (const auto& [name, pose] : poses) {
        Node* node = core_->nodes.find(name);
        if (node == nullptr) throw InvalidArgumentError("Scene node '" + name + "' does not exist");
        targets.push_back(node);
    }
    std::string msg;
    // Only an estimate to avoid regrowth; longer names or numbers just make the string grow.
    msg.reserve(32 + poses.size() * 160);
    msg += R"({"type":"poses","poses":[)";
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const auto& [name, pose] = poses[i];
        // The node keeps the full doubles, while browsers get the values rounded to six decimals.
        targets[i]->pose = pose;
        if (i) msg.push_back(',');
        msg.push_back('[');
        append_json_string(msg, name);
        // Each entry is the name, the quaternion with w first, then the position: an unrotated
        // node at x = 0.05 is sent as its name followed by 1,0,0,0,0.05,0,0.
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
    // Returned as a copy, so the caller's pose stays valid after the lock is released and the node
    // changes.
    return node->pose;
}

void SceneServer::add_asset(const std::string& url_path, const std::string& content_type, std::string data) {
    // These paths are reserved for the page, its script and the WebSocket, so an asset cannot take
    // their place. A path must also start with a slash.
    if (url_path.empty() || url_path.front() != '/' || url_path == "/" || url_path == "/index.html" || url_path == "/app.js" ||
        url_path == "/ws") {
        throw InvalidArgumentError("Asset path '" + url_path + "' is not allowed");
    }
    std::lock_guard lock(core_->mutex);
    // Registering a path again replaces its entry with a new string instead of changing the old
    // one, so whoever still shares the old data can finish reading it.
    core_->assets[url_path] = detail::HttpAsset{content_type, std::make_shared<const std::string>(std::move(data))};
}

void SceneServer::handle_client_message(std::string_view text, std::uint64_t client_id) {
    // Ends in the same core handler as the transport's on_message hook, so a message given here is
    // treated like one from the network.
    core_->handle_client_message(text, client_id);
}

bool SceneServer::wait_for_callbacks(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->callback_cv.wait_for(lock, timeout, [&] {
        // An empty queue is not enough, since a callback already taken off it may still be
        // running. Stopping also ends the wait and yields true, even if entries are still queued.
        return core_->stopping || (core_->queue.empty() && !core_->callback_running);
    });
}

// Without a transport the count is 0 and the statistics below are all at their defaults.
std::size_t SceneServer::client_count() const { return core_->transport ? core_->transport->client_count() : 0; }
NetworkStats SceneServer::network_stats() const { return core_->transport ? core_->transport->stats() : NetworkStats{}; }

}  // namespace tarvelkin::scene_server
