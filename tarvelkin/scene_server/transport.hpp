// The network side of the scene server (HTTP + WebSocket), kept behind this small interface so that
// the one translation unit that includes Boost.Beast stays the only one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelkin/scene_server/scene_server.hpp"

namespace tarvelkin::scene_server::detail {

using Message = std::shared_ptr<const std::string>;

struct HttpAsset {
    std::string content_type;
    std::shared_ptr<const std::string> data;
};

struct Snapshot {
    std::vector<Message> messages;
    std::uint64_t sequence = 0;  // the last broadcast the snapshot already contains
};

// Called on the IO thread.
struct TransportHooks {
    std::function<Snapshot()> snapshot;
    std::function<void(std::string_view text, std::uint64_t client_id)> on_message;
    // Exact URL path (query removed) to served content; nothing else is ever served.
    std::function<std::optional<HttpAsset>(std::string_view path)> find_asset;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual int port() const = 0;
    // Queues `message` for every connected browser except `exclude_client` (0 excludes none);
    // a browser whose snapshot already holds broadcast `sequence` skips it.
    virtual void broadcast(Message message, std::uint64_t sequence, std::uint64_t exclude_client) = 0;
    virtual void send_to(std::uint64_t client_id, Message message) = 0;
    virtual std::size_t client_count() const = 0;
    virtual NetworkStats stats() const = 0;
    // Closes every connection and joins the IO thread. Idempotent.
    virtual void stop() = 0;
};

// Binds and starts the IO thread. Throws RuntimeError when no port could be bound.
std::unique_ptr<Transport> start_transport(const ServerOptions& options, TransportHooks hooks);

}  // namespace tarvelkin::scene_server::detail
