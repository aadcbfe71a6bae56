// The scene server under load: how long a browser's ping takes while 200 browsers are connected and
// one of them floods the server with 10,000 slider edits (each echoed to the 199 others; with
// argument 1 the slider also moves quilo-1, as the viewer's joint sliders do). The clients are plain sockets speaking just enough
// WebSocket, so that this program stays quick to compile.
// Also the viewer's slider round trip: from a joint slider's message to the pose update it brings,
// for one browser on this machine that acknowledges as TCP does by default (no TCP_QUICKACK).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/scene_urdf.hpp"
#include "tarvelkin/scene_server/urdf_model.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"
#include "tests/support/raw_websocket_client.hpp"

namespace ss = tarvelkin::scene_server;

namespace {

const std::string kQuiloUrdf = std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/quilo.urdf";

// The browsers: plain sockets with Nagle's algorithm off on their side, acknowledging as TCP does
// by default.
using tarvelkin::test_support::RawWebSocketClient;
struct RawClient : RawWebSocketClient {
    explicit RawClient(int port) : RawWebSocketClient(port, {.no_delay = true}) {}
};

// Reads and discards everything the passive browsers receive, as fast as they get it.
class Drain {
public:
    explicit Drain(const std::vector<std::unique_ptr<RawClient>>& clients) {
        for (const auto& c : clients) fds_.push_back(pollfd{c->fd(), POLLIN, 0});
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (!stop_.load()) {
                if (::poll(fds_.data(), fds_.size(), 20) <= 0) continue;
                for (auto& p : fds_)
                    if (p.revents & POLLIN) (void)::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One flood per iteration; the legitimate browser pings one ping after the other until it has seen
// the echo of the flood's last edit. Reported: the median and the largest round trip of those pings.
void BM_PingUnderSliderFlood(benchmark::State& state) {
    constexpr int kClients = 200;
    constexpr int kFlood = 10000;
    // Every browser here is one the server must keep, so the socket cap sits above their number.
    ss::SceneServer server(ss::ServerOptions{.port = 0, .max_websockets = kClients});
    auto urdf = ss::UrdfModel::load(kQuiloUrdf);
    ss::SceneUrdf robot(server, urdf);
    const auto dof = static_cast<Eigen::Index>(urdf->actuated_joints().size());
    auto slider = server.add_slider("L_arm_j1", {.min = 0.0, .max = 1e6, .step = 0.5});
    if (state.range(0) == 1) {
        slider.on_update([&](const ss::GuiEvent&) {
            Eigen::VectorXd q = Eigen::VectorXd::Zero(dof);
            q(0) = 1e-4 * slider.value();
            robot.update_cfg(q);
        });
    }
    const int port = server.get_port();

    std::vector<std::unique_ptr<RawClient>> passive;
    for (int i = 0; i < kClients - 2; ++i) passive.push_back(std::make_unique<RawClient>(port));
    RawClient flooder(port), legit(port);
    while (server.client_count() < static_cast<std::size_t>(kClients)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Drain drain(passive);
    while (legit.read_message().find("snapshot_end") == std::string::npos) {
    }
    std::thread flooder_drain([&] {
        try {
            for (;;) flooder.read_message();
        } catch (const std::exception&) {
        }
    });

    std::vector<double> pings;
    double largest = 0.0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        // Values round*kFlood + i + 0.5: the last one names the end of this round's flood.
        std::string flood;
        for (int i = 0; i < kFlood; ++i) {
            flood += RawClient::frame(R"({"type":"gui_value","id":")" + slider.id() + R"(","value":)" +
                                      std::to_string(round * kFlood + i) + ".5}");
        }
        const std::string last = "\"value\":" + std::to_string(round * kFlood + kFlood - 1) + ".5";
        std::thread sender([&] { flooder.write_all(flood); });
        bool seen_last = false;
        int token = 0;
        while (!seen_last) {
            const std::string pong = "{\"token\":" + std::to_string(++token) + ",\"type\":\"pong\"}";
            const auto t0 = std::chrono::steady_clock::now();
            legit.write_all(RawClient::frame(R"({"type":"ping","token":)" + std::to_string(token) + "}"));
            for (bool answered = false; !answered;) {
                const std::string m = legit.read_message();
                answered = m.find(pong) != std::string::npos;
                seen_last = seen_last || m.find(last) != std::string::npos;
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            pings.push_back(ms);
            largest = std::max(largest, ms);
        }
        sender.join();
    }
    state.counters["ping_median_ms"] = median(pings);
    state.counters["ping_max_ms"] = largest;
    state.counters["pings"] = static_cast<double>(pings.size());
    server.stop();
    flooder_drain.join();
}
// Argument 1: the slider moves the robot (a poses message to every browser per callback); 0: it
// moves nothing, so only the echoes of the edits go out.
BENCHMARK(BM_PingUnderSliderFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One browser on a viewer of quilo-1: its sliders are first moved off zero (a pose message then
// passes 4 KiB), then each iteration moves one joint slider and waits for the poses it brings.
// Reported: the median and 95th percentile of those round trips and the pose message's size.
void BM_ViewerSliderRoundTrip(benchmark::State& state) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    tarvelkin::VisualizerRuntime runtime;
    runtime.server.port = 0;
    std::ostringstream banner;
    auto* old = std::cout.rdbuf(banner.rdbuf());
    tarvelkin::RobotVisualizer viewer(kQuiloUrdf, tarvelkin::RobotVisualizerOptions{}, runtime);
    std::cout.rdbuf(old);

    std::string folder;
    std::vector<ss::GuiWidgetInfo> sliders;
    for (const auto& w : viewer.server().gui_widgets()) {
        if (w.kind == ss::GuiKind::Folder && w.label == "Joint Control") folder = w.id;
        if (w.kind == ss::GuiKind::Slider && !folder.empty() && w.parent_id == folder) sliders.push_back(w);
    }
    if (sliders.empty()) {
        state.SkipWithError("no joint sliders");
        return;
    }
    RawClient browser(viewer.server().get_port());
    while (browser.read_message().find("snapshot_end") == std::string::npos) {
    }
    const auto edit = [](const ss::GuiWidgetInfo& w, double fraction) {
        const double value = w.min + fraction * (w.max - w.min);
        return RawClient::frame(R"({"type":"gui_value","id":")" + w.id + R"(","value":)" + std::to_string(value) + "}");
    };
    // Waits for the next pose update; its size.
    const auto await_poses = [&browser] {
        for (;;) {
            const std::string m = browser.read_message();
            if (m.find(R"("type":"poses")") != std::string::npos) return m.size();
        }
    };
    for (std::size_t i = 0; i < sliders.size(); ++i) {
        browser.write_all(edit(sliders[i], 0.3 + 0.4 * std::fmod(0.618 * static_cast<double>(i), 1.0)));
        await_poses();
    }
    std::vector<double> trips;
    std::size_t bytes = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        const auto& slider = sliders[k % sliders.size()];
        const double fraction = 0.25 + 0.5 * std::fmod(0.377 * static_cast<double>(k), 1.0);
        ++k;
        const auto t0 = std::chrono::steady_clock::now();
        browser.write_all(edit(slider, fraction));
        bytes = await_poses();
        trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(trips.begin(), trips.end());
    state.counters["median_ms"] = median(trips);
    state.counters["p95_ms"] = trips.empty() ? 0.0 : trips[std::min(trips.size() - 1, trips.size() * 95 / 100)];
    state.counters["poses_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewerSliderRoundTrip)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
