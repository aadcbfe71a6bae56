/*
 * Keeps the scene nodes and GUI widgets, turns changes to them into JSON messages for the
 * browsers, and runs widget callbacks on a separate thread. A change takes mutex, updates the maps
 * and broadcasts before letting go, so sequence numbers follow the order of the changes and a
 * snapshot matches the number it carries. Client input enters through handle_client_message, which
 * checks and stores it and queues the widget's id; callback_loop takes ids off the queue and runs
 * the callbacks with mutex released. stop ends the transport first and that thread second.
 */
#include "tarvelkin/scene_server/server_core.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin::scene_server {

using detail::append_json_string;
using detail::check_finite_pose;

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

}  // namespace

namespace detail {

void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be taken for control characters and miss the plain path.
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

// fmt writes non-finite numbers as nan and inf, which JSON does not have, so add_node calls this
// before pose_array formats the pose.
void check_finite_pose(const std::string& name, const Pose& pose) {
    if (!pose.wxyz.allFinite() || !pose.position.allFinite()) {
        throw InvalidArgumentError("Pose of scene node '" + name + "' has a non-finite value");
    }
}

}  // namespace detail

// The order is the quaternion as w, x, y, z, then the position.
std::string ServerCore::pose_array(const Pose& p) {
    return fmt::format("[{},{},{},{},{},{},{}]", p.wxyz[0], p.wxyz[1], p.wxyz[2], p.wxyz[3], p.position[0],
                       p.position[1], p.position[2]);
}

std::string ServerCore::node_message(const std::string& name, const Node& node) {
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

json ServerCore::widget_json(const Widget& w) {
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

json ServerCore::value_json(const Widget& w) {
    switch (w.kind) {
        case GuiKind::Slider:
        case GuiKind::Number: return w.value;
        case GuiKind::Checkbox: return w.checked;
        case GuiKind::Text: return w.text;
        // Folders and buttons hold no value, so their messages carry null.
        default: return nullptr;
    }
}

std::string ServerCore::value_message(const Widget& w) {
    return json{{"type", "gui_value"}, {"id", w.id}, {"value", value_json(w)}}.dump();
}

// Call with mutex held: it guards sequence and keeps the sends in order. The number advances even
// without a transport, and an exclude_client of 0 leaves nobody out.
void ServerCore::broadcast_locked(std::string text, std::uint64_t exclude_client) {
    ++sequence;
    if (transport) transport->broadcast(std::make_shared<const std::string>(std::move(text)), sequence, exclude_client);
}

detail::Snapshot ServerCore::snapshot() {
    std::lock_guard lock(mutex);
    detail::Snapshot snap;
    auto push = [&](std::string text) { snap.messages.push_back(std::make_shared<const std::string>(std::move(text))); };
    push(json{{"type", "theme"}, {"dark", dark}}.dump());
    for (const auto& [name, node] : nodes) push(node_message(name, node));
    for (const auto& [id, widget] : widgets) push(widget_json(widget).dump());
    push(R"({"type":"snapshot_end"})");
    // Read under the same lock as the state above, so changes numbered up to this value are
    // already in the snapshot and later ones are not.
    snap.sequence = sequence;
    return snap;
}

std::optional<detail::HttpAsset> ServerCore::find_asset(std::string_view path) {
    if (path == "/" || path == "/index.html") {
        // Built once, on the first request; C++ makes the initialisation of a local static
        // thread-safe, so mutex is not needed. The fixed paths are tested before assets, so a
        // registered asset cannot replace them.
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

bool ServerCore::remove_node(const std::string& name) {
    std::lock_guard lock(mutex);
    if (!nodes.contains(name)) return false;
    // The slash protects siblings with a longer name: removing /robot takes /robot/arm along but
    // leaves /robot2.
    const std::string prefix = name + "/";
    std::vector<std::string> doomed{name};
    for (const auto& [other, node] : nodes)
        if (other.compare(0, prefix.size(), prefix) == 0) doomed.push_back(other);
    for (const auto& n : doomed) nodes.erase(n);
    // Only the top name is sent; it stands for the whole subtree.
    std::string msg = R"({"type":"remove_node","name":)";
    append_json_string(msg, name);
    msg += '}';
    broadcast_locked(std::move(msg));
    return true;
}

// Call with mutex held, and keep it while using the reference, which points into widgets.
Widget& ServerCore::widget_or_throw(const std::string& id) {
    Widget* w = widgets.find(id);
    if (w == nullptr) throw InvalidArgumentError("GUI widget '" + id + "' does not exist");
    return *w;
}

void ServerCore::remove_widget(const std::string& id) {
    std::lock_guard lock(mutex);
    if (!widgets.contains(id)) return;
    // A folder takes everything below it along.
    std::vector<std::string> doomed{id};
    // doomed grows while it is walked, so nesting is followed to the end: if A holds B and B holds
    // C, the list goes from A to A, B to A, B, C. An index is used because push_back can
    // invalidate iterators.
    for (std::size_t i = 0; i < doomed.size(); ++i)
        for (const auto& [other, widget] : widgets)
            if (widget.parent == doomed[i]) doomed.push_back(other);
    for (const auto& d : doomed) widgets.erase(d);
    broadcast_locked(json{{"type", "gui_remove"}, {"id", id}}.dump());
}

void ServerCore::enqueue_callback_locked(const std::string& id) {
    if (stopping) return;
    // An id waits in the queue at most once, so ten slider moves made before the callback thread
    // gets to them lead to one run, by which time the newest value is stored.
    if (queued.insert(id).second) {
        queue.push_back(id);
        callback_cv.notify_all();
    }
}

void ServerCore::callback_loop() {
    std::unique_lock lock(mutex);
    while (true) {
        callback_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        const std::string id = queue.front();
        queue.pop_front();
        // Taken out before the callbacks run, so a change that arrives during them queues the
        // widget again.
        queued.erase(id);
        const Widget* w = widgets.find(id);
        if (w == nullptr) continue;  // removed while it waited
        // Copied because the widget may be altered or removed once mutex is released.
        const std::vector<GuiCallback> callbacks = w->callbacks;
        const std::string label = w->label;
        const GuiEvent event{id, w->last_client};
        callback_running = true;
        // mutex is not recursive, so a callback that used the server would deadlock if it were
        // still held.
        lock.unlock();
        for (const auto& callback : callbacks) {
            // Each callback has its own try, so a failing one does not skip the rest, and no
            // exception leaves the thread, which would end the process.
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

void ServerCore::drop(std::string_view reason) { drop_log.drop(reason); }

// A message that fails a check goes to drop and changes no widget. Parsing and the checks on the
// message's shape come before the lock, so they do not hold up other users of mutex.
void ServerCore::handle_client_message(std::string_view text, std::uint64_t client_id) {
    drop_log.poll();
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
        // Only the sender gets the pong; client id 0 stands for no client, so there is nobody to
        // answer.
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
            // Tested before clamping, which could turn an infinity into a bound and let it pass.
            if (!std::isfinite(v)) return drop("value is not finite");
            const double raw = v;
            if (w->min) v = std::max(v, *w->min);
            if (w->max) v = std::min(v, *w->max);
            // With bounds 0 and 10, an input of 12 is stored as 10 and clamped becomes true, so
            // the broadcast below excludes nobody and the sender gets the corrected value too.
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
            // The limit counts bytes, not characters.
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

void ServerCore::stop() {
    // A second caller waits here until the first has finished, then finds stopped set and returns.
    std::lock_guard stop_lock(stop_mutex);
    if (stopped) return;
    // The callback thread would have to join itself below, so the call is refused before anything
    // is shut down.
    if (callback_thread.joinable() && std::this_thread::get_id() == callback_thread.get_id()) {
        throw RuntimeError("The scene server cannot be stopped from one of its GUI callbacks");
    }
    // mutex is not held here, so a client message still being handled can take it and finish.
    if (transport) transport->stop();
    {
        std::lock_guard lock(mutex);
        // Set under mutex so that callback_loop cannot test its condition, miss the change and
        // sleep through the notify. Waiting ids are discarded, while callbacks already running
        // finish before the join returns.
        stopping = true;
        queue.clear();
        queued.clear();
    }
    callback_cv.notify_all();
    if (callback_thread.joinable()) callback_thread.join();
    drop_log.flush();
    stopped = true;
}

SceneNodeHandle ServerCore::add_node(const std::string& name, std::string kind, json props, const Pose& pose) {
    if (name.empty() || name.front() != '/') throw InvalidArgumentError("Scene node names begin with '/': '" + name + "'");
    check_finite_pose(name, pose);
    std::lock_guard lock(mutex);
    Node node{std::move(kind), std::move(props), pose};
    // Built before node is moved into the map. An existing node of the same name is replaced, and
    // the nodes below it stay.
    std::string msg = node_message(name, node);
    nodes.insert_or_assign(name, std::move(node));
    broadcast_locked(std::move(msg));
    return SceneNodeHandle(weak_from_this(), name);
}

}  // namespace tarvelkin::scene_server
