// The scene server over the network, with a small blocking Beast client: the state a browser gets on
// connecting, slider edits that move the robot, hostile messages (all dropped, the server answering
// on), and HTTP requests outside what the server may serve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/scene_urdf.hpp"
#include "tarvelkin/scene_server/urdf_model.hpp"

namespace tarvelkin::scene_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

std::string fixture(const std::string& name) { return std::string(TARVELKIN_TEST_FIXTURES) + "/visualizer/" + name; }

// Blocking reads give up after 30 seconds, so a missing message fails the test instead of hanging it;
// the bound is that generous so that a loaded machine never reaches it.
void bound_reads(tcp::socket& socket) {
    timeval tv{30, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::string authority(int port) { return "127.0.0.1:" + std::to_string(port); }

class Client {
public:
    explicit Client(int port) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        bound_reads(ws_.next_layer());
        ws_.handshake(authority(port), "/ws");
    }
    // The next frame as sent: one message, or an array of the messages that were queued together.
    std::optional<json> read_frame() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return json::parse(beast::buffers_to_string(buffer.data()));
    }
    std::optional<json> read() {
        if (pending_.empty()) {
            auto frame = read_frame();
            if (!frame) return std::nullopt;
            if (!frame->is_array()) return frame;
            for (auto& m : *frame) pending_.push_back(std::move(m));
            if (pending_.empty()) return std::nullopt;
        }
        json msg = std::move(pending_.front());
        pending_.pop_front();
        return msg;
    }
    // Messages up to and including the first one of `type`.
    std::vector<json> read_until(const std::string& type) {
        std::vector<json> out;
        while (auto msg = read()) {
            out.push_back(*msg);
            if ((*msg)["type"] == type) return out;
        }
        ADD_FAILURE() << "no '" << type << "' message";
        return out;
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    // For messages the server may refuse by closing the connection mid-write.
    void try_send(const std::string& text) {
        beast::error_code ec;
        ws_.write(asio::buffer(text), ec);
    }
    // The server still reads and answers this connection.
    bool answers(int token) {
        beast::error_code ec;
        ws_.write(asio::buffer(json{{"type", "ping"}, {"token", token}}.dump()), ec);
        if (ec) return false;
        while (auto msg = read())
            if ((*msg)["type"] == "pong") return (*msg)["token"] == token;
        return false;
    }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::deque<json> pending_;
};

struct HttpReply {
    int status = 0;
    std::string body;
};

// Sends `bytes` as they are and reads one response (status 0 when the connection closes first).
HttpReply raw_http(int port, const std::string& bytes) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    bound_reads(socket);
    beast::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    if (ec) return {};
    return {static_cast<int>(response.result_int()), response.body()};
}

// The status of a WebSocket upgrade with the given Host and, when not empty, Origin (101 when it
// opens).
int upgrade_status(int port, const std::string& host, const std::string& origin) {
    std::string request = "GET /ws HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    return raw_http(port, request + "\r\n").status;
}

HttpReply http_get(int port, const std::string& target, http::verb verb = http::verb::get) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, authority(port));
    request.keep_alive(false);
    std::ostringstream out;
    out << request;
    return raw_http(port, out.str());
}

// A server showing the two-arm fixture with one slider for its joint j_a, as a viewer would.
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        urdf_ = UrdfModel::load(fixture("two_arms.urdf"));
        robot_ = std::make_unique<SceneUrdf>(server_, urdf_);
        slider_ = server_.add_slider("j_a", {.min = -0.1, .max = 1.0, .step = 0.001, .initial_value = 0.0});
        slider_.on_update([this](const GuiEvent&) {
            ++callbacks_;
            Eigen::VectorXd q = Eigen::VectorXd::Zero(5);
            q(1) = slider_.value();  // j_a, second in file order
            robot_->update_cfg(q);
        });
    }
    std::string value_message(const json& value) const {
        return json{{"type", "gui_value"}, {"id", slider_.id()}, {"value", value}}.dump();
    }

    SceneServer server_{ServerOptions{.port = 0}};
    std::shared_ptr<UrdfModel> urdf_;
    std::unique_ptr<SceneUrdf> robot_;
    GuiHandle slider_;
    std::atomic<int> callbacks_{0};
};

TEST_F(ProtocolTest, ABrowserGetsTheWholeStateThenASliderEditMovesTheLink) {
    Client client(server_.get_port());
    const auto state = client.read_until("snapshot_end");
    ASSERT_GE(state.size(), 3u);
    EXPECT_EQ(state.front()["type"], "theme");
    std::vector<std::string> nodes;
    std::optional<json> slider;
    for (const auto& m : state) {
        if (m["type"] == "node") nodes.push_back(m["name"]);
        if (m["type"] == "gui_add") slider = m;
    }
    EXPECT_EQ(nodes.front(), "/robot");  // parents come before their children
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), "/robot/link2/visual_0"), nodes.end());
    ASSERT_TRUE(slider);
    EXPECT_EQ((*slider)["label"], "j_a");
    EXPECT_EQ((*slider)["props"]["max"], 1.0);

    client.send(value_message(0.5));
    const auto poses = client.read_until("poses").back()["poses"];
    bool found = false;
    for (const auto& p : poses) {
        if (p[0] != "/robot/link2") continue;
        found = true;
        // link2 hangs 1 m out along link1, turned 0.5 rad about z at 0.5 m height.
        EXPECT_NEAR(p[5].get<double>(), std::cos(0.5), 2e-6);
        EXPECT_NEAR(p[6].get<double>(), std::sin(0.5), 2e-6);
        EXPECT_NEAR(p[7].get<double>(), 0.5, 2e-6);
        EXPECT_NEAR(p[1].get<double>(), std::cos(0.25), 2e-6);  // w of a 0.5 rad turn (sent to a millionth)
    }
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(slider_.value(), 0.5);
}

TEST_F(ProtocolTest, PosesArriveToAMillionth) {
    Client client(server_.get_port());
    client.read_until("snapshot_end");
    server_.add_group("/probe");
    Pose pose;
    pose.wxyz = Eigen::Vector4d(-0.0000004, 0.7071067811, -1.0, 0.0000015);
    pose.position = Eigen::Vector3d(1234.5678915, -2.5, 3e13);
    server_.set_poses({{"/probe", pose}});
    const auto p = client.read_until("poses").back()["poses"][0];
    ASSERT_EQ(p[0], "/probe");
    const double expected[] = {0.0, 0.707107, -1.0, 0.000002, 1234.567892, -2.5, 3e13};
    for (int k = 0; k < 7; ++k) EXPECT_DOUBLE_EQ(p[k + 1].get<double>(), expected[k]) << k;
}

TEST_F(ProtocolTest, HostileMessagesAreDroppedAndTheServerAnswersOn) {
    Client client(server_.get_port());
    client.read_until("snapshot_end");
    ASSERT_TRUE(client.answers(1));
    const std::string dropped[] = {
        "{not json",
        "[1, 2, 3]",
        R"({"type": 7})",
        R"({"type": "launch_missiles"})",
        R"({"type": "gui_value", "id": "w999", "value": 0.3})",
        R"({"type": "gui_value", "value": 0.3})",
        value_message("0.3"),
        value_message(true),
        value_message(nullptr),
        R"({"type": "gui_value", "id": ")" + slider_.id() + R"("})",
        R"({"type": "gui_value", "id": ")" + slider_.id() + R"(", "value": 1e999})",
        R"({"type": "gui_click", "id": ")" + slider_.id() + R"("})",
    };
    int token = 2;
    for (const auto& text : dropped) {
        client.send(text);
        EXPECT_TRUE(client.answers(token++)) << text;
    }
    ASSERT_TRUE(server_.wait_for_callbacks(std::chrono::seconds(30)));
    EXPECT_EQ(callbacks_.load(), 0);
    EXPECT_DOUBLE_EQ(slider_.value(), 0.0);

    // Out of range: clamped, stored, and sent back to the sender too.
    client.send(value_message(42.0));
    const auto echoed = client.read_until("gui_value").back();
    EXPECT_EQ(echoed["value"], 1.0);
    ASSERT_TRUE(server_.wait_for_callbacks(std::chrono::seconds(30)));
    EXPECT_DOUBLE_EQ(slider_.value(), 1.0);
    EXPECT_EQ(callbacks_.load(), 1);

    // A message over the size cap ends that connection only.
    Client big(server_.get_port());
    big.read_until("snapshot_end");
    big.try_send(std::string(200 * 1024, ' '));
    EXPECT_FALSE(big.answers(100));
    EXPECT_TRUE(client.answers(101));
}

TEST_F(ProtocolTest, ProgramValuesReachEveryBrowserWithoutRunningCallbacks) {
    Client first(server_.get_port());
    first.read_until("snapshot_end");
    slider_.set_value(0.25);
    const auto update = first.read_until("gui_value").back();
    EXPECT_EQ(update["id"], slider_.id());
    EXPECT_EQ(update["value"], 0.25);
    // A browser that connects later starts from the current value.
    Client second(server_.get_port());
    for (const auto& m : second.read_until("snapshot_end"))
        if (m["type"] == "gui_add") { EXPECT_EQ(m["value"], 0.25); }
    EXPECT_EQ(server_.client_count(), 2u);
    ASSERT_TRUE(server_.wait_for_callbacks(std::chrono::seconds(30)));
    EXPECT_EQ(callbacks_.load(), 0);
}

TEST_F(ProtocolTest, ManyValuesGoOutAsOneMessageOrNotAtAll) {
    Client client(server_.get_port());
    client.read_until("snapshot_end");
    auto number = server_.add_number("n", {.initial_value = 1.0, .min = 0.0, .max = 2.0});
    auto check = server_.add_checkbox("c");
    EXPECT_THROW(server_.set_values({slider_, number}, {0.5}), Error);
    EXPECT_THROW(server_.set_values({slider_, number}, {0.5, std::nan("")}), Error);
    EXPECT_THROW(server_.set_values({slider_, check}, {0.5, 1.0}), TypeError);
    EXPECT_DOUBLE_EQ(slider_.value(), 0.0);
    server_.set_values({slider_, number}, {0.75, 5.0});  // kept as given: the program's own record
    const auto msg = client.read_until("gui_values").back();
    EXPECT_EQ(msg["values"], json::parse("[[\"" + slider_.id() + "\", 0.75], [\"" + number.id() + "\", 5.0]]"));
    EXPECT_DOUBLE_EQ(number.value(), 5.0);
    ASSERT_TRUE(server_.wait_for_callbacks(std::chrono::seconds(30)));
    EXPECT_EQ(callbacks_.load(), 0);
}

TEST_F(ProtocolTest, OnlyThePageItsScriptAndRegisteredAssetsAreServed) {
    const int port = server_.get_port();
    const auto page = http_get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/app.js"), std::string::npos);
    const auto script = http_get(port, "/app.js?v=1");
    EXPECT_EQ(script.status, 200);
    EXPECT_GT(script.body.size(), 100000u);  // three.js is in it

    // The fixture's mesh, converted at load: 4 vertices and 4 triangles of tetra.stl.
    const auto mesh = http_get(port, "/assets/mesh_0.bin");
    bool any_asset = mesh.status == 200;
    for (int i = 1; i < 64 && !any_asset; ++i) any_asset = http_get(port, "/assets/mesh_" + std::to_string(i) + ".bin").status == 200;
    EXPECT_TRUE(any_asset);

    const std::string refused[] = {
        "/index.htm",
        "/../../../../etc/passwd",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/..%2f..%2fetc%2fpasswd",
        "/assets/../app.js",
        "/assets/%2e%2e/app.js",
        "//etc/passwd",
        fixture("tetra.stl"),
        "/tetra.stl",
        "/assets/tetra.stl",
        "/ws",
    };
    for (const auto& target : refused) EXPECT_EQ(http_get(port, target).status, 404) << target;
    EXPECT_EQ(http_get(port, "/", http::verb::post).status, 405);
}

TEST_F(ProtocolTest, TheSocketOpensForThisServersOwnPagesAndForProgramsOnly) {
    const int port = server_.get_port();
    const std::string p = std::to_string(port);
    struct Case {
        std::string host, origin;
        int status;
    };
    const Case cases[] = {
        {authority(port), "", 101},  // a program: no Origin
        {authority(port), "http://127.0.0.1:" + p, 101},
        {"localhost:" + p, "http://localhost:" + p, 101},
        {"[::1]:" + p, "http://[::1]:" + p, 101},
        {"LocalHost:" + p, "HTTP://LOCALHOST:" + p, 101},
        // Through a tunnel (ssh -L 9000:localhost:<port>) the page and its socket name the tunnel's end.
        {"localhost:9000", "http://localhost:9000", 101},
        {"127.0.0.1:9000", "http://127.0.0.1:9000", 101},
        {"[::1]:9000", "http://[::1]:9000", 101},
        {"localhost", "http://localhost", 101},     // port 80 either way
        {"localhost:80", "http://localhost", 101},
        // A page served under another address than the one its socket request names.
        {authority(port), "http://localhost:" + p, 403},
        {"localhost:9000", "http://localhost:" + p, 403},
        {"localhost:9000", "http://localhost:9001", 403},
        {"localhost:9000", "http://localhost", 403},
        {"localhost:9000", "https://localhost:9000", 403},
        {"localhost:9000", "http://evil.example:9000", 403},
        {authority(port), "http://evil.example", 403},
        {authority(port), "http://evil.example:" + p, 403},
        {authority(port), "null", 403},
        {authority(port), "file://", 403},
        {authority(port), "https://127.0.0.1:" + p, 403},
        {authority(port), "http://127.0.0.1", 403},
        {authority(port), "http://127.0.0.1:" + std::to_string(port + 1), 403},
        {authority(port), "http://127.0.0.1:" + p + "/", 403},
        {authority(port), "http://127.0.0.1.evil.example:" + p, 403},
        {authority(port), "http://evil.example@127.0.0.1:" + p, 403},
        {"evil.example:" + p, "", 421},  // DNS rebinding: the page's own domain, resolved to us
        {"evil.example:" + p, "http://evil.example:" + p, 421},
        {"evil.example:9000", "http://evil.example:9000", 421},
        {"localhost.evil.example:9000", "http://localhost.evil.example:9000", 421},
    };
    for (const auto& c : cases) EXPECT_EQ(upgrade_status(port, c.host, c.origin), c.status) << c.host << " / " << c.origin;
    // The refused ones never became browsers of the scene.
    Client client(port);
    client.read_until("snapshot_end");
    EXPECT_TRUE(client.answers(1));
}

TEST_F(ProtocolTest, OnlyRequestsForThisMachinesNamesAreAnswered) {
    const int port = server_.get_port();
    const std::string p = std::to_string(port);
    const auto get_with = [&](const std::string& header_lines, const char* version = "HTTP/1.1") {
        return raw_http(port, std::string("GET / ") + version + "\r\n" + header_lines + "Connection: close\r\n\r\n").status;
    };
    struct Case {
        std::string host_lines;
        int status;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", 200},
        {"Host: localhost:" + p + "\r\n", 200},
        {"Host: LOCALHOST:" + p + "\r\n", 200},
        {"Host: [::1]:" + p + "\r\n", 200},
        // Any port: a tunnel or forwarded port names its own end.
        {"Host: localhost:9000\r\n", 200},
        {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 200},
        {"Host: [::1]:65535\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},  // port 80
        {"Host: evil.example:" + p + "\r\n", 421},
        {"Host: evil.example:9000\r\n", 421},
        {"Host: evil.example\r\n", 421},
        {"Host: localhost.evil.example:" + p + "\r\n", 421},
        {"Host: \r\n", 421},
        {"Host: 127.0.0.1:0\r\n", 421},
        {"Host: 127.0.0.1:65536\r\n", 421},
        {"Host: 127.0.0.1:" + p + ":1\r\n", 421},
        {"Host: 127.0.0.1:\r\n", 421},
        {"Host: 127.0.0.1:-1\r\n", 421},
        {"Host: [::1\r\n", 421},
        {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 421},
        {"", 421},
    };
    for (const auto& c : cases) EXPECT_EQ(get_with(c.host_lines), c.status) << c.host_lines;
    EXPECT_EQ(get_with("", "HTTP/1.0"), 421);  // HTTP/1.0 without a Host
    EXPECT_EQ(get_with("Host: 127.0.0.1:" + p + "\r\n", "HTTP/1.0"), 200);
}

TEST_F(ProtocolTest, MalformedAndOversizedRequestsAreAnswered) {
    const int port = server_.get_port();
    const std::string host = "Host: " + authority(port) + "\r\n";
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/9.9\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Bad Field: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n", 413},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_http(port, c.request).status, c.status) << c.request.substr(0, 40);
    EXPECT_EQ(http_get(port, "/").status, 200);
}

// The snapshot is queued at once on connecting: it arrives as one array of its messages, in order.
TEST_F(ProtocolTest, WhatIsQueuedForABrowserGoesOutTogether) {
    Client client(server_.get_port());
    const auto snapshot = client.read_frame();
    ASSERT_TRUE(snapshot && snapshot->is_array());
    ASSERT_GE(snapshot->size(), 4u);
    EXPECT_EQ(snapshot->front()["type"], "theme");
    EXPECT_EQ((*snapshot)[1]["name"], "/robot");
    EXPECT_EQ(snapshot->back()["type"], "snapshot_end");
    EXPECT_TRUE(client.answers(1));
}

// Lowers the descriptor limit for its lifetime (tests of one program may share a process).
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = std::min(old_.rlim_cur, soft);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

TEST(SceneServerTest, OutOfDescriptorsTheServerPausesAndAnswersOnceTheyAreFree) {
    const auto delay = std::chrono::milliseconds(50);
    SceneServer server(ServerOptions{.port = 0, .accept_retry_delay = delay});
    const int port = server.get_port();
    asio::io_context ioc;
    tcp::socket browser(ioc);
    browser.open(tcp::v4());
    bound_reads(browser);
    std::vector<int> hogs;
    {
        DescriptorLimit limit(256);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) hogs.push_back(fd);
        // The connection waits in the listen backlog: the server cannot take it.
        browser.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        const std::string request = "GET / HTTP/1.1\r\nHost: " + authority(port) + "\r\nConnection: close\r\n\r\n";
        asio::write(browser, asio::buffer(request));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (server.network_stats().accept_failures == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto failures0 = server.network_stats().accept_failures;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto failures = server.network_stats().accept_failures - failures0;
        const auto waited = std::chrono::steady_clock::now() - t0;
        for (const int fd : hogs) ::close(fd);
        ASSERT_GE(failures0, 1u);
        // One attempt per pause at most (spinning made thousands in this time).
        EXPECT_LE(failures, static_cast<std::uint64_t>(waited / delay) + 2) << failures << " attempts";
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(browser, buffer, response, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_GE(server.network_stats().accepts, 1u);
}

// Waits (bounded) until `done` holds.
template <typename Done>
bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

TEST(SceneServerTest, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
    asio::io_context ioc;
    char byte;
    beast::error_code ec;
    {
        SceneServer server(ServerOptions{.port = 0, .max_connections = 3, .max_websockets = 2, .request_timeout = std::chrono::seconds(60)});
        const int port = server.get_port();
        std::vector<tcp::socket> idle;
        for (int i = 0; i < 3; ++i) {
            idle.emplace_back(ioc);
            idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
            bound_reads(idle.back());
            ASSERT_TRUE(eventually([&] { return server.network_stats().connections == static_cast<std::size_t>(i + 1); }));
        }
        EXPECT_EQ(http_get(port, "/").status, 200);
        EXPECT_EQ(server.network_stats().replaced, 1u);
        // The first one made room: closed without an answer; the others still wait.
        idle[0].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_TRUE(eventually([&] { return server.network_stats().connections == 2u; }));
    }
    {
        // A request that does not arrive whole in time ends its connection.
        SceneServer server(ServerOptions{.port = 0, .request_timeout = std::chrono::milliseconds(200)});
        tcp::socket slow(ioc);
        slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.get_port())));
        timeval tv{20, 0};
        setsockopt(slow.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\n")));  // and never more
        slow.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}

// A local process that opens sockets up to the connection cap and leaves them idle: the page still
// loads, and a browser that opens its socket then makes the socket silent longest give way.
TEST(SceneServerTest, SocketsHeldOpenLeaveRoomForThePageAndTheSilentestGivesWay) {
    SceneServer server(ServerOptions{.port = 0, .max_connections = 6, .max_websockets = 3});
    const int port = server.get_port();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(server.network_stats().sockets_replaced, 3u);  // the first three gave way to the last three
    for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(port, "/").status, 200) << i;
    EXPECT_EQ(http_get(port, "/app.js").status, 200);
    EXPECT_EQ(server.network_stats().refused, 0u);

    // Two of the sockets speak; the third, silent, is the one that makes room for the user's page.
    ASSERT_TRUE(idle[4]->answers(1));
    ASSERT_TRUE(idle[5]->answers(2));
    Client user(port);
    user.read_until("snapshot_end");
    EXPECT_TRUE(user.answers(3));
    EXPECT_FALSE(idle[3]->answers(4));
    EXPECT_TRUE(idle[4]->answers(5));
    EXPECT_TRUE(idle[5]->answers(6));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(idle[static_cast<std::size_t>(i)]->answers(7 + i)) << i;
    EXPECT_TRUE(eventually([&] { return server.client_count() == 3u && server.network_stats().connections == 3u; }));
    EXPECT_EQ(server.network_stats().sockets_replaced, 4u);
}

TEST(SceneServerTest, TheSocketCapIsBelowTheConnectionCap) {
    for (const std::size_t sockets : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
        EXPECT_THROW(SceneServer(ServerOptions{.port = 0, .max_connections = 4, .max_websockets = sockets}), InvalidArgumentError) << sockets;
    }
    EXPECT_NO_THROW(SceneServer(ServerOptions{.port = 0, .max_connections = 4, .max_websockets = 3}));
}

TEST(SceneServerTest, ABrowserThatStopsReadingIsDisconnected) {
    SceneServer server(ServerOptions{.port = 0, .max_queued_bytes = 256 * 1024});
    Client stalled(server.get_port());  // never reads
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.client_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server.client_count(), 1u);
    // ~100 kB a message: far more than the socket buffers and the queue cap hold together.
    const std::vector<Segment> segments(2000, Segment{Eigen::Vector3d(0.123456789, 1.23456789, 2.3456789), Eigen::Vector3d::Ones()});
    for (int i = 0; i < 400 && server.client_count() > 0; ++i) server.add_line_segments("/lines", segments);
    while (server.client_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server.client_count(), 0u);
    Client fresh(server.get_port());
    EXPECT_TRUE(fresh.answers(1));
}

TEST(SceneServerTest, BusyPortsAreSkippedAndTheDefaultHostIsLocal) {
    SceneServer first(ServerOptions{.port = 0});
    SceneServer second(ServerOptions{.port = first.get_port(), .port_attempts = 8});
    EXPECT_GT(second.get_port(), first.get_port());
    EXPECT_LE(second.get_port(), first.get_port() + 7);
    EXPECT_EQ(second.host(), "127.0.0.1");
    EXPECT_EQ(second.url(), "http://127.0.0.1:" + std::to_string(second.get_port()));
    EXPECT_THROW(SceneServer(ServerOptions{.port = first.get_port(), .port_attempts = 1}), Error);
}

TEST(SceneServerTest, NodesReplaceByNameAndRemoveWithTheirChildren) {
    SceneServer server(ServerOptions{.port = 0});
    server.add_group("/a");
    server.add_box("/a/b");
    server.add_box("/ab");
    server.add_sphere("/a", {.radius = 0.2});  // replaces, keeps its place
    EXPECT_EQ(server.node_names(), (std::vector<std::string>{"/a", "/a/b", "/ab"}));
    EXPECT_EQ(server.node_kind("/a"), "sphere");
    EXPECT_TRUE(server.remove_node("/a"));
    EXPECT_FALSE(server.remove_node("/a"));
    EXPECT_EQ(server.node_names(), std::vector<std::string>{"/ab"});
    EXPECT_THROW(server.set_poses({{"/missing", Pose{}}}), Error);
    Pose bad;
    bad.position.x() = std::nan("");
    EXPECT_THROW(server.set_poses({{"/ab", bad}}), Error);
    EXPECT_THROW(server.add_box("no_slash"), Error);

    // Removing a folder removes its widgets.
    auto folder = server.add_folder("F");
    server.add_button("inside", {.parent = folder});
    server.add_button("outside");
    folder.remove();
    folder.remove();
    ASSERT_EQ(server.gui_widgets().size(), 1u);
    EXPECT_EQ(server.gui_widgets()[0].label, "outside");
}

}  // namespace
}  // namespace tarvelkin::scene_server
