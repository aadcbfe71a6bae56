// The only translation unit that includes Boost.Beast (it is slow to compile).
#include "tarvelkin/scene_server/transport.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin::scene_server::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxQueuedMessages = 20000;  // a browser this far behind is disconnected
constexpr std::size_t kMaxRequestBytes = 16 * 1024;

class TransportImpl;

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(TransportImpl& owner, tcp::socket socket, std::uint64_t id)
        : owner_(owner), ws_(std::move(socket)), id_(id) {}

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
        if (queue_.size() == 1) write_next();
    }
    void close();
    std::uint64_t id() const { return id_; }

private:
    void read_next();
    void write_next() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->queued_bytes_ -= self->queue_.front()->size();
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write_next();
        });
    }

    TransportImpl& owner_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<Message> queue_;
    std::uint64_t id_;
    std::uint64_t first_sequence_ = 0;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;

    std::size_t owner_max_queued_bytes() const;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(TransportImpl& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {}
    void start() { read_next(); }

private:
    void read_next() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestBytes);
        parser_->body_limit(kMaxRequestBytes);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
            self->handle(self->parser_->release());
        });
    }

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

    TransportImpl& owner_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

class TransportImpl final : public Transport {
public:
    TransportImpl(const ServerOptions& options, TransportHooks hooks) : options_(options), hooks_(std::move(hooks)), acceptor_(ioc_) {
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

    void stop() override {
        std::lock_guard lock(stop_mutex_);
        if (stopped_) return;
        stopped_ = true;
        asio::post(ioc_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
            auto sessions = sessions_;
            for (auto& [id, session] : sessions) session->close();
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
    void add_session(const std::shared_ptr<WsSession>& s) {
        sessions_[s->id()] = s;
        client_count_ = sessions_.size();
    }
    void remove_session(std::uint64_t id) {
        sessions_.erase(id);
        client_count_ = sessions_.size();
    }
    void upgrade(tcp::socket socket, http::request<http::string_body> request) {
        auto session = std::make_shared<WsSession>(*this, std::move(socket), next_client_++);
        session->start(std::move(request));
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
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            } else {
                std::make_shared<HttpSession>(*this, std::move(socket))->start();
            }
            accept_next();
        });
    }

    ServerOptions options_;
    TransportHooks hooks_;
    asio::io_context ioc_{1};
    tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread thread_;
    std::unordered_map<std::uint64_t, std::shared_ptr<WsSession>> sessions_;
    std::atomic<std::size_t> client_count_{0};
    std::uint64_t next_client_ = 1;
    std::mutex stop_mutex_;
    bool stopped_ = false;
};

std::size_t WsSession::owner_max_queued_bytes() const { return owner_.max_queued_bytes(); }

void WsSession::start(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(owner_.max_message_bytes());
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        Snapshot snap = self->owner_.snapshot();
        self->first_sequence_ = snap.sequence;
        self->owner_.add_session(self);
        for (const auto& message : snap.messages) self->push(message);
        self->read_next();
    });
}

void WsSession::read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        if (self->ws_.got_text()) {
            const auto data = self->buffer_.cdata();
            self->owner_.on_message(std::string_view(static_cast<const char*>(data.data()), data.size()), self->id_);
        }
        self->buffer_.consume(self->buffer_.size());
        self->read_next();
    });
}

void WsSession::close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    // Deferred: close() may run while the owner walks its sessions (a broadcast to a browser too
    // far behind).
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->owner_.remove_session(self->id_); });
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

void HttpSession::handle(http::request<http::string_body> request) {
    if (websocket::is_upgrade(request)) {
        if (request.target() == "/ws") {
            beast::get_lowest_layer(stream_).expires_never();
            owner_.upgrade(stream_.release_socket(), std::move(request));
            return;
        }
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
