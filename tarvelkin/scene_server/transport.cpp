// The only translation unit that includes Boost.Beast (it is slow to compile).
#include "tarvelkin/scene_server/transport.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/scene_server/socket_activity.hpp"

namespace tarvelkin::scene_server::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxQueuedMessages = 20000;  // a browser this far behind is disconnected
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Messages queued for one browser go out together, as one JSON array, up to about this size.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// A browser's next message is read only while what waits to be sent to it is no more than this, so
// one that sends without reading (pings, say) holds few of its messages in the server at a time,
// well below the queue caps that would disconnect it.
constexpr std::size_t kMaxUnsentBytesToRead = 8 * 1024 * 1024;
constexpr std::size_t kMaxUnsentMessagesToRead = 8192;

class TransportImpl;

std::string_view field_text(const http::request<http::string_body>& request, http::field field) {
    const auto value = request[field];
    return {value.data(), value.size()};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

using Authority = std::pair<std::string, int>;  // lower-case host, port

// "host[:port]" (an IPv6 host in brackets) split into the lower-case host and the port; no port
// means 80. Nothing for anything else, a port outside 1 to 65535 included.
std::optional<Authority> split_authority(std::string_view authority) {
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty() || port.size() > 5) return std::nullopt;
    int number = 80;
    if (!port.empty()) {
        number = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) return std::nullopt;
    }
    return Authority{lowercase(host), number};
}

// Holds one of the transport's connection places for as long as its connection is open.
class Slot {
public:
    explicit Slot(TransportImpl& owner) : owner_(&owner) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    TransportImpl* owner_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(TransportImpl& owner, tcp::socket socket, std::uint64_t id, std::unique_ptr<Slot> slot);
    ~WsSession() { leave_sockets(); }

    void start(http::request<http::string_body> request);
    void send(const Message& message, std::uint64_t sequence) {
        if (closed_ || sequence <= first_sequence_) return;
        push(message);
    }
    void push(const Message& message) {
        if (closed_) return;
        if (queue_.size() >= kMaxQueuedMessages || queued_bytes_ + message->size() > owner_max_queued_bytes()) {
            close();
            return;
        }
        queue_.push_back(message);
        queued_bytes_ += message->size();
        if (writing_) return;
        // Started after the handlers already waiting (broadcasts, mostly), so that what they queue
        // goes out in the same write.
        writing_ = true;
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    void close();
    std::uint64_t id() const { return id_; }
    // How much this browser has spoken lately (its opening included).
    const SocketActivity& activity() const { return activity_; }

private:
    void read_next();
    void on_read(beast::error_code ec);
    void leave_sockets();
    // Everything queued (up to kMaxBatchBytes) in one frame: a single message as it is, more as a
    // JSON array of them, so that a burst costs one write per browser rather than one per message.
    void write_next() {
        if (closed_ || queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        if (queue_.size() == 1 || queue_.front()->size() >= kMaxBatchBytes) {
            single_ = std::move(queue_.front());
            queue_.pop_front();
            writing_bytes_ = single_->size();
        } else {
            batch_.clear();
            batch_ += '[';
            while (!queue_.empty() && (batch_.size() == 1 || batch_.size() + queue_.front()->size() < kMaxBatchBytes)) {
                if (batch_.size() > 1) batch_ += ',';
                batch_ += *queue_.front();
                writing_bytes_ += queue_.front()->size();
                queue_.pop_front();
            }
            batch_ += ']';
            single_.reset();
        }
        ws_.text(true);
        const asio::const_buffer buffer = single_ ? asio::buffer(*single_) : asio::buffer(std::as_const(batch_));
        ws_.async_write(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->queued_bytes_ -= self->writing_bytes_;
            self->writing_bytes_ = 0;
            self->single_.reset();
            self->write_next();
            if (self->read_paused_ && !self->too_much_unsent()) {
                self->read_paused_ = false;
                self->read_next();
            }
        });
    }

    TransportImpl& owner_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<Message> queue_;  // not yet being written
    Message single_;             // being written, when it went out alone
    std::string batch_;          // being written, when several went out together
    std::uint64_t id_;
    std::unique_ptr<Slot> slot_;
    std::optional<std::list<WsSession*>::iterator> listed_;  // among the transport's open sockets
    SocketActivity activity_;
    std::uint64_t first_sequence_ = 0;
    std::size_t queued_bytes_ = 0;   // queued and being written
    std::size_t writing_bytes_ = 0;  // of the messages being written
    bool writing_ = false;
    bool read_paused_ = false;
    bool closed_ = false;

    std::size_t owner_max_queued_bytes() const;
    bool too_much_unsent() const {
        return queue_.size() > kMaxUnsentMessagesToRead || queued_bytes_ - writing_bytes_ > kMaxUnsentBytesToRead;
    }
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(TransportImpl& owner, tcp::socket socket, std::unique_ptr<Slot> slot)
        : owner_(owner), stream_(std::move(socket)), slot_(std::move(slot)) {}
    ~HttpSession() { leave_waiting(); }
    void start() { read_next(); }
    // Closes the connection while it waits for a request, to give its place to a new one.
    void drop() {
        leave_waiting();
        slot_.reset();
        beast::error_code ec;
        stream_.socket().close(ec);
    }

private:
    void read_next();
    void leave_waiting();
    void on_read_error(beast::error_code ec);

    void handle(http::request<http::string_body> request);

    template <typename Response>
    void reply(Response&& response) {
        auto shared = std::make_shared<std::decay_t<Response>>(std::forward<Response>(response));
        http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
            if (ec || !shared->keep_alive()) {
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
            self->read_next();
        });
    }
    void reply_error(http::status status, std::string_view text, unsigned version = 11);

    TransportImpl& owner_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::unique_ptr<Slot> slot_;
    std::optional<std::list<HttpSession*>::iterator> waiting_;
};

class TransportImpl final : public Transport {
public:
    TransportImpl(const ServerOptions& options, TransportHooks hooks)
        : options_(options), hooks_(std::move(hooks)), acceptor_(ioc_), retry_timer_(ioc_) {
        beast::error_code ec;
        const auto address = asio::ip::make_address(options.host, ec);
        if (ec) throw InvalidArgumentError("Scene server host '" + options.host + "' is not an IP address");
        const int attempts = options.port == 0 ? 1 : options.port_attempts;
        std::string last_error;
        for (int i = 0; i < attempts; ++i) {
            const int port = options.port == 0 ? 0 : options.port + i;
            if (port > 65535) break;
            if (try_bind(tcp::endpoint(address, static_cast<unsigned short>(port)), last_error)) {
                port_ = acceptor_.local_endpoint().port();
                break;
            }
        }
        if (port_ == 0) {
            throw RuntimeError(fmt::format("The scene server could not listen on {} from port {}: {}", options.host, options.port, last_error));
        }
        // A wildcard address is served under any address of the machine: an IP address cannot be
        // rebound to another machine the way a domain name can.
        any_address_ = address.is_unspecified();
        if (!any_address_) own_hosts_.push_back(address.is_v6() ? "[" + lowercase(address.to_string()) + "]" : address.to_string());
        accept_next();
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ioc_.run();
                    break;
                } catch (const std::exception& e) {
                    logging::log().error("Scene server network error: {}", e.what());
                }
            }
        });
    }

    ~TransportImpl() override { stop(); }

    int port() const override { return port_; }

    void broadcast(Message message, std::uint64_t sequence, std::uint64_t exclude_client) override {
        asio::post(ioc_, [this, message = std::move(message), sequence, exclude_client] {
            for (auto& [id, session] : sessions_)
                if (id != exclude_client) session->send(message, sequence);
        });
    }

    void send_to(std::uint64_t client_id, Message message) override {
        asio::post(ioc_, [this, client_id, message = std::move(message)] {
            if (auto it = sessions_.find(client_id); it != sessions_.end()) it->second->push(message);
        });
    }

    std::size_t client_count() const override { return client_count_.load(); }

    NetworkStats stats() const override {
        return {accepts_.load(), accept_failures_.load(), refused_.load(), replaced_.load(), sockets_replaced_.load(),
                connections_.load()};
    }

    void stop() override {
        std::lock_guard lock(stop_mutex_);
        if (stopped_) return;
        stopped_ = true;
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
            retry_timer_.cancel();
            auto sessions = sessions_;
            for (auto& [id, session] : sessions) session->close();
            const std::vector<WsSession*> opening(sockets_.begin(), sockets_.end());  // still in their handshake
            for (WsSession* session : opening) session->close();
        });
        // Give the closing frames a moment, then end the loop whatever is still pending.
        asio::post(ioc_, [this] { ioc_.stop(); });
        if (thread_.joinable()) thread_.join();
        sessions_.clear();
    }

    // IO thread only.
    Snapshot snapshot() { return hooks_.snapshot(); }
    void on_message(std::string_view text, std::uint64_t id) {
        try {
            hooks_.on_message(text, id);
        } catch (const std::exception& e) {
            logging::log().error("Scene server failed on a browser message: {}", e.what());
        }
    }
    std::optional<HttpAsset> find_asset(std::string_view path) { return hooks_.find_asset(path); }
    std::size_t max_message_bytes() const { return options_.max_message_bytes; }
    std::size_t max_queued_bytes() const { return options_.max_queued_bytes; }
    std::chrono::milliseconds request_timeout() const { return options_.request_timeout; }
    void add_session(const std::shared_ptr<WsSession>& s) {
        sessions_[s->id()] = s;
        client_count_ = sessions_.size();
    }
    void remove_session(std::uint64_t id) {
        sessions_.erase(id);
        client_count_ = sessions_.size();
    }
    void upgrade(tcp::socket socket, http::request<http::string_body> request, std::unique_ptr<Slot> slot) {
        if (sockets_.size() >= options_.max_websockets) {
            // Sockets held open must not crowd out the next page, nor a newcomer an open page: the
            // socket that has spoken least lately gives way (a socket that never speaks goes first;
            // the page keeps its own alive, and a page that did lose its socket reconnects).
            const auto now = SocketActivity::Clock::now();
            const auto silent = std::min_element(sockets_.begin(), sockets_.end(), [now](const WsSession* a, const WsSession* b) {
                return SocketActivity::gives_way_before(a->activity(), b->activity(), now);
            });
            ++sockets_replaced_;
            (*silent)->close();
        }
        auto session = std::make_shared<WsSession>(*this, std::move(socket), next_client_++, std::move(slot));
        session->start(std::move(request));
    }
    std::list<HttpSession*>& waiting() { return waiting_; }
    std::list<WsSession*>& sockets() { return sockets_; }
    std::uint64_t next_activity() { return ++activity_; }
    void release_slot() { --connections_; }

    // The Host field value, when it names this machine: one of the loopback names or the host the
    // server was given. The port is not judged: a tunnel or a forwarded port (`ssh -L 9000:...`)
    // makes the browser name its own end of it, and what keeps a page on a domain resolved to this
    // machine out (DNS rebinding) is that domain's name, which it sends as its Host.
    std::optional<Authority> host_of_this_machine(std::string_view host_field) const {
        auto split = split_authority(host_field);
        if (!split) return std::nullopt;
        const std::string& host = split->first;
        if (std::find(own_hosts_.begin(), own_hosts_.end(), host) != own_hosts_.end()) return split;
        if (!any_address_) return std::nullopt;
        const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
        beast::error_code ec;
        const auto address = asio::ip::make_address(bracketed ? host.substr(1, host.size() - 2) : host, ec);
        if (ec || address.is_v6() != bracketed) return std::nullopt;
        return split;
    }
    // A page may open the socket only when it was served under the very address the socket request
    // names (same scheme, host and port): the server's own page, however the browser reached it.
    static bool is_same_origin(std::string_view origin, const Authority& host) {
        constexpr std::string_view scheme = "http://";
        if (origin.size() <= scheme.size() || lowercase(origin.substr(0, scheme.size())) != scheme) return false;
        const auto split = split_authority(origin.substr(scheme.size()));
        return split && *split == host;
    }

private:
    bool try_bind(const tcp::endpoint& endpoint, std::string& error) {
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = ec.message();
            beast::error_code ignored;
            acceptor_.close(ignored);
            return false;
        }
        return true;
    }

    void accept_next() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (!ec) {
                ++accepts_;
                if (starved_) logging::log().info("Scene server accepts connections again");
                starved_ = false;
                admit(std::move(socket));
                return accept_next();
            }
            ++accept_failures_;
            // A peer that gave up while it waited in the backlog says nothing about the next one.
            if (ec == asio::error::connection_aborted) return accept_next();
            // Out of descriptors (or another lasting failure): retrying at once would only spin, as
            // the waiting connection stays in the backlog. The connection that has waited longest
            // for a request gives its descriptor back, and accepting resumes after a pause.
            if (!starved_) logging::log().warn("Scene server cannot accept connections: {}; retrying shortly", ec.message());
            starved_ = true;
            if (!waiting_.empty()) drop_longest_waiting();
            retry_timer_.expires_after(options_.accept_retry_delay);
            retry_timer_.async_wait([this](beast::error_code e) {
                if (!e && acceptor_.is_open()) accept_next();
            });
        });
    }

    void admit(tcp::socket socket) {
        // Every reply is written whole as soon as it is ready; with Nagle's algorithm the tail of a
        // message that spans two segments would wait for the browser's delayed acknowledgement
        // (some 40 ms) before it left.
        beast::error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        if (connections_.load() >= options_.max_connections) {
            if (waiting_.empty()) {
                ++refused_;
                beast::error_code ec;
                socket.close(ec);
                return;
            }
            drop_longest_waiting();
        }
        ++connections_;
        std::make_shared<HttpSession>(*this, std::move(socket), std::make_unique<Slot>(*this))->start();
    }

    void drop_longest_waiting() {
        ++replaced_;
        waiting_.front()->drop();
    }

    ServerOptions options_;
    TransportHooks hooks_;
    // Before the IO context: the sessions that its pending handlers still hold leave these when the
    // context is destroyed.
    std::list<HttpSession*> waiting_;  // HTTP connections waiting for a request, longest first
    std::list<WsSession*> sockets_;    // open WebSockets, from the upgrade on
    std::uint64_t activity_ = 0;       // counts socket openings and browser messages
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> accepts_{0}, accept_failures_{0}, refused_{0}, replaced_{0}, sockets_replaced_{0};
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    bool starved_ = false;
    int port_ = 0;
    std::vector<std::string> own_hosts_{"127.0.0.1", "localhost", "[::1]"};
    bool any_address_ = false;
    std::thread thread_;
    std::unordered_map<std::uint64_t, std::shared_ptr<WsSession>> sessions_;
    std::atomic<std::size_t> client_count_{0};
    std::uint64_t next_client_ = 1;
    std::mutex stop_mutex_;
    bool stopped_ = false;
};

Slot::~Slot() { owner_->release_slot(); }

WsSession::WsSession(TransportImpl& owner, tcp::socket socket, std::uint64_t id, std::unique_ptr<Slot> slot)
    : owner_(owner),
      ws_(std::move(socket)),
      id_(id),
      slot_(std::move(slot)),
      activity_(SocketActivity::Clock::now(), owner.next_activity()) {
    listed_ = owner_.sockets().insert(owner_.sockets().end(), this);
}

void WsSession::leave_sockets() {
    if (!listed_) return;
    owner_.sockets().erase(*listed_);
    listed_.reset();
}

std::size_t WsSession::owner_max_queued_bytes() const { return owner_.max_queued_bytes(); }

void WsSession::start(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(owner_.max_message_bytes());
    // A message goes out as one frame in one write, never cut into 4 KiB frames written one by one.
    ws_.auto_fragment(false);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        // Closed during the handshake (to make room, or at stop): never becomes a browser.
        if (ec || self->closed_) return;
        Snapshot snap = self->owner_.snapshot();
        self->first_sequence_ = snap.sequence;
        self->owner_.add_session(self);
        for (const auto& message : snap.messages) self->push(message);
        self->read_next();
    });
}

void WsSession::read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void WsSession::on_read(beast::error_code ec) {
    if (ec) return close();
    activity_.heard(SocketActivity::Clock::now(), owner_.next_activity());
    if (ws_.got_text()) {
        const auto data = buffer_.cdata();
        owner_.on_message(std::string_view(static_cast<const char*>(data.data()), data.size()), id_);
    }
    buffer_.consume(buffer_.size());
    if (closed_) return;
    if (too_much_unsent()) {
        read_paused_ = true;  // resumed by the write that brings it down
        return;
    }
    // Queued behind the work this message posted, so that a browser sending a burst takes turns
    // with the others instead of holding the IO thread.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->read_next(); });
}

void WsSession::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    writing_bytes_ = 0;
    // Deferred: close() may run while the owner walks its sessions (a broadcast to a browser too
    // far behind).
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->owner_.remove_session(self->id_); });
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    slot_.reset();
    leave_sockets();
}

void HttpSession::read_next() {
    parser_.emplace();
    parser_->header_limit(kMaxRequestBytes);
    parser_->body_limit(kMaxRequestBytes);
    stream_.expires_after(owner_.request_timeout());
    waiting_ = owner_.waiting().insert(owner_.waiting().end(), this);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->leave_waiting();
        if (ec) return self->on_read_error(ec);
        self->handle(self->parser_->release());
    });
}

void HttpSession::leave_waiting() {
    if (!waiting_) return;
    owner_.waiting().erase(*waiting_);
    waiting_.reset();
}

void HttpSession::on_read_error(beast::error_code ec) {
    // A request that broke a limit or the grammar gets told so; a connection that ended, timed out
    // or was dropped is just closed.
    if (ec == http::error::header_limit) return reply_error(http::status::request_header_fields_too_large, "Request header too large\n");
    if (ec == http::error::body_limit) return reply_error(http::status::payload_too_large, "Request body too large\n");
    const bool parse_error = ec.category() == beast::error_code(http::error::bad_method).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return reply_error(http::status::bad_request, "Malformed request\n");
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
}

void HttpSession::reply_error(http::status status, std::string_view text, unsigned version) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, "tarvelkin-scene-server");
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::string(text);
    response.prepare_payload();
    stream_.expires_after(owner_.request_timeout());
    reply(std::move(response));
}

void HttpSession::handle(http::request<http::string_body> request) {
    // Only requests meant for this server: a page on a domain that was made to resolve to this
    // machine sends that domain as its Host.
    const auto host = request.count(http::field::host) == 1
                          ? owner_.host_of_this_machine(field_text(request, http::field::host))
                          : std::nullopt;
    if (!host) return reply_error(http::status::misdirected_request, "Unknown host\n", request.version());
    if (websocket::is_upgrade(request) && request.target() == "/ws") {
        // A browser always names the page that opens the socket; only this server's own pages may.
        const auto origins = request.count(http::field::origin);
        if (origins > 1 || (origins == 1 && !TransportImpl::is_same_origin(field_text(request, http::field::origin), *host))) {
            return reply_error(http::status::forbidden, "Forbidden origin\n", request.version());
        }
        beast::get_lowest_layer(stream_).expires_never();
        owner_.upgrade(stream_.release_socket(), std::move(request), std::move(slot_));
        return;
    }
    const auto respond = [&](http::status status, std::string_view content_type, std::shared_ptr<const std::string> body) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, "tarvelkin-scene-server");
        response.set(http::field::content_type, std::string(content_type));
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(request.keep_alive());
        if (request.method() != http::verb::head) response.body() = *body;
        response.content_length(body->size());
        // Time to send even a large script to a slow browser.
        stream_.expires_after(std::chrono::seconds(30));
        reply(std::move(response));
    };
    static const auto not_found = std::make_shared<const std::string>("Not found\n");
    static const auto not_allowed = std::make_shared<const std::string>("Method not allowed\n");
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return respond(http::status::method_not_allowed, "text/plain", not_allowed);
    }
    std::string_view target(request.target().data(), request.target().size());
    if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    // Exact lookup among what the program registered: a request never names a file.
    const auto asset = owner_.find_asset(target);
    if (!asset) return respond(http::status::not_found, "text/plain", not_found);
    respond(http::status::ok, asset->content_type, asset->data);
}

}  // namespace

std::unique_ptr<Transport> start_transport(const ServerOptions& options, TransportHooks hooks) {
    return std::make_unique<TransportImpl>(options, std::move(hooks));
}

}  // namespace tarvelkin::scene_server::detail
