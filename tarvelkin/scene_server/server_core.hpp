// The state behind the scene server and its handles: the scene, the GUI widgets, the callback
// thread, and the messages that tell the browsers about them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/scene_server/drop_log.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/transport.hpp"

namespace tarvelkin::scene_server {

using json = nlohmann::json;

namespace detail {

// JSON string literal of `text`; link and widget names rarely need escaping, so the common case is a copy.
void append_json_string(std::string& out, std::string_view text);
void check_finite_pose(const std::string& name, const Pose& pose);

}  // namespace detail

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
    detail::DropLog drop_log;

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

    static std::string pose_array(const Pose& p);
    static std::string node_message(const std::string& name, const Node& node);
    static json widget_json(const Widget& w);
    static json value_json(const Widget& w);
    static std::string value_message(const Widget& w);
    void broadcast_locked(std::string text, std::uint64_t exclude_client = 0);
    detail::Snapshot snapshot();
    std::optional<detail::HttpAsset> find_asset(std::string_view path);

    // ---- scene ----

    SceneNodeHandle add_node(const std::string& name, std::string kind, json props, const Pose& pose);
    bool remove_node(const std::string& name);

    // ---- GUI ----

    Widget& widget_or_throw(const std::string& id);
    void remove_widget(const std::string& id);
    void enqueue_callback_locked(const std::string& id);
    void callback_loop();
    void drop(std::string_view reason);
    void handle_client_message(std::string_view text, std::uint64_t client_id);
    void stop();
};

}  // namespace tarvelkin::scene_server
