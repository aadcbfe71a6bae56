// What the scene server puts on the wire, seen from a plain socket: a message leaves as one frame on
// a connection without Nagle's algorithm (else the tail of a message over 4 KiB waited for the
// browser's delayed acknowledgement), and a flood of bad frames leaves a few log lines that
// account for every frame.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"

namespace tarvelkin::scene_server {
namespace {

using json = nlohmann::json;

// A WebSocket client on a blocking socket that sees frames as they come.
class FrameClient {
public:
    explicit FrameClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{30, 0};  // a missing frame fails the test instead of hanging it
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
        write_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
        if (in_.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("upgrade refused");
        in_.erase(0, end + 4);
    }
    ~FrameClient() { ::close(fd_); }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    int local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }
    // A client text frame (masked with a zero key, which leaves the payload as it is).
    static std::string frame(const std::string& text) {
        std::string out(1, '\x81');
        const std::size_t n = text.size();
        if (n < 126) {
            out += static_cast<char>(0x80 | n);
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>((n >> 8) & 0xff);
            out += static_cast<char>(n & 0xff);
        }
        out.append(4, '\0');
        return out + text;
    }
    void write_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    struct Frame {
        bool fin;
        unsigned opcode;
        std::string payload;
    };
    Frame read_frame() {
        while (in_.size() < 2) fill();
        const auto b0 = static_cast<unsigned char>(in_[0]);
        std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, head = 2;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        while (in_.size() < head) fill();
        if (len >= 126) {
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(in_[i]);
        }
        while (in_.size() < head + len) fill();
        Frame f{(b0 & 0x80) != 0, b0 & 0x0fu, in_.substr(head, len)};
        in_.erase(0, head + len);
        return f;
    }
    // The next data frame that holds `fragment`.
    Frame read_frame_with(const std::string& fragment) {
        for (;;) {
            Frame f = read_frame();
            if (f.opcode < 8 && f.payload.find(fragment) != std::string::npos) return f;
        }
    }

private:
    void fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in_.append(buf, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string in_;
};

// The server's end of the connection from `peer_port`: the socket of this process whose local
// port is the server's and whose peer is that port.
std::optional<int> server_end(int server_port, int peer_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::optional<int> found;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t a = sizeof local, b = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == peer_port) found = fd;
    }
    closedir(dir);
    return found;
}

TEST(SceneServerNetworkTest, AMessageOver4KiBLeavesAsOneFrameWithoutWaitingForAnAcknowledgement) {
    SceneServer server(ServerOptions{.port = 0});
    server.add_group("/probe");
    // About 10 KB of poses in one message, as a robot's pose update after its sliders moved.
    std::vector<std::pair<std::string, Pose>> poses;
    for (int i = 0; i < 70; ++i) {
        const std::string name = "/probe/link_" + std::to_string(i);
        server.add_group(name);
        Pose p;
        p.wxyz = Eigen::Vector4d(0.1234567, -0.2345678, 0.3456789, -0.4567891);
        p.position = Eigen::Vector3d(1.2345678 + i, -2.3456789, 3.4567891);
        poses.emplace_back(name, p);
    }
    FrameClient browser(server.get_port());
    const auto snapshot = browser.read_frame_with("snapshot_end");
    EXPECT_TRUE(snapshot.fin) << "the snapshot was cut into frames";
    EXPECT_GT(snapshot.payload.size(), 4096u);

    const auto fd = server_end(server.get_port(), browser.local_port());
    ASSERT_TRUE(fd) << "no server end of the connection";
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << "Nagle's algorithm is on";

    server.set_poses(poses);
    const auto f = browser.read_frame_with("\"poses\"");
    EXPECT_TRUE(f.fin) << "the message was cut into frames";
    EXPECT_EQ(f.opcode, 1u);
    EXPECT_GT(f.payload.size(), 4096u);
    const auto msg = json::parse(f.payload);
    ASSERT_EQ(msg["poses"].size(), 70u);
    EXPECT_EQ(msg["poses"][69][0], "/probe/link_69");
}

TEST(SceneServerNetworkTest, AFloodOfBadFramesLeavesAFewLogLinesThatAccountForEveryFrame) {
    constexpr int kFrames = 50000;
    test_support::LogCapture log;
    {
        SceneServer server(ServerOptions{.port = 0});
        FrameClient browser(server.get_port());
        browser.read_frame_with("snapshot_end");
        std::string flood;
        for (int i = 0; i < kFrames; ++i) flood += FrameClient::frame("x");
        flood += FrameClient::frame(R"({"type":"ping","token":7})");
        browser.write_all(flood);
        // A browser's messages are handled in order: the answer comes after every bad frame.
        browser.read_frame_with(R"("token":7)");
        server.stop();
    }
    const auto warnings = log.warnings();
    EXPECT_LT(warnings.size(), 50u);
    std::uint64_t accounted = 0;
    const std::regex summary(R"(Scene server dropped (\d+) more browser messages? without logging each: (\d+) not valid JSON)");
    for (const auto& line : warnings) {
        std::smatch m;
        if (line == "Scene server dropped a browser message: not valid JSON") {
            ++accounted;
        } else if (std::regex_match(line, m, summary)) {
            EXPECT_EQ(m[1], m[2]) << line;
            accounted += std::stoull(m[1]);
        } else {
            ADD_FAILURE() << "unexpected warning: " << line;
        }
    }
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace tarvelkin::scene_server
