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
#include "tests/support/raw_websocket_client.hpp"

namespace tarvelkin::scene_server {
namespace {

using json = nlohmann::json;

// A missing frame fails the test after 30 s instead of hanging it.
struct FrameClient : test_support::RawWebSocketClient {
    explicit FrameClient(int port) : RawWebSocketClient(port, {.receive_timeout_s = 30}) {}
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
