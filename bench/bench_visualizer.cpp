// Speed of the viewer on quilo-1: the server-side update of all 53 link poses for one configuration
// (kinematics, pose message serialisation and broadcast, no browser connected), a full viewer
// set_joint_pos (poses, 48 sliders, hand positions), one advancing playback tick, and the rate the
// playback thread ticks at (10 ms sleep plus the tick).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/scene_urdf.hpp"
#include "tarvelkin/scene_server/urdf_model.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"

namespace ss = tarvelkin::scene_server;

namespace {

const std::string kQuiloUrdf = std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/quilo.urdf";

Eigen::VectorXd wave(Eigen::Index n, double phase) {
    Eigen::VectorXd q(n);
    for (Eigen::Index i = 0; i < n; ++i) q(i) = 0.3 * std::sin(phase + 0.1 * static_cast<double>(i));
    return q;
}

// The viewer prints its banner on construction; keep the benchmark table readable.
struct QuietViewer {
    std::unique_ptr<tarvelkin::RobotVisualizer> viewer;
    explicit QuietViewer(std::function<double()> clock = {}) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        tarvelkin::VisualizerRuntime runtime;
        runtime.server.port = 0;
        runtime.wall_clock = std::move(clock);
        std::ostringstream sink;
        auto* old = std::cout.rdbuf(sink.rdbuf());
        viewer = std::make_unique<tarvelkin::RobotVisualizer>(kQuiloUrdf, tarvelkin::RobotVisualizerOptions{}, runtime);
        std::cout.rdbuf(old);
    }
};

void BM_LinkPoseUpdate(benchmark::State& state) {
    ss::SceneServer server(ss::ServerOptions{.port = 0});
    auto urdf = ss::UrdfModel::load(kQuiloUrdf);
    ss::SceneUrdf robot(server, urdf);
    const auto n = static_cast<Eigen::Index>(urdf->actuated_joints().size());
    const Eigen::VectorXd a = wave(n, 0.0), b = wave(n, 1.0);
    bool flip = false;
    for (auto _ : state) {
        robot.update_cfg(flip ? a : b);
        flip = !flip;
    }
    state.counters["links"] = static_cast<double>(urdf->link_map().size());
}
BENCHMARK(BM_LinkPoseUpdate)->Unit(benchmark::kMicrosecond);

void BM_ViewerSetJointPos(benchmark::State& state) {
    QuietViewer quiet;
    auto& viewer = *quiet.viewer;
    const auto n = static_cast<Eigen::Index>(viewer.joint_names().size());
    const Eigen::VectorXd a = wave(n, 0.0), b = wave(n, 1.0);
    bool flip = false;
    for (auto _ : state) {
        viewer.set_joint_pos(flip ? a : b, false);
        flip = !flip;
    }
}
BENCHMARK(BM_ViewerSetJointPos)->Unit(benchmark::kMicrosecond);

// One tick that advances one row of a 14-joint plan (the clock moves one row per tick).
void BM_PlaybackTick(benchmark::State& state) {
    std::atomic<double> clock{0.0};
    QuietViewer quiet([&] { return clock.load(); });
    auto& viewer = *quiet.viewer;
    std::vector<std::string> joints;
    for (const auto& name : viewer.joint_names())
        if (name.rfind("L_arm", 0) == 0 || name.rfind("R_arm", 0) == 0) joints.push_back(name);
    const int rows = 1000;
    Eigen::MatrixXd plan(rows, static_cast<Eigen::Index>(joints.size()));
    for (int i = 0; i < rows; ++i) plan.row(i) = wave(plan.cols(), i * 0.01).transpose();
    viewer.update_motion_plan(plan, joints, 1000.0, false);  // 1 s per row: the thread's own ticks never advance
    viewer.cleanup();
    for (auto _ : state) {
        state.PauseTiming();
        if (viewer.playback_state().motion_completed) {
            viewer.update_motion_plan(plan, joints, 1000.0, false);
            viewer.cleanup();
        }
        clock.store(clock.load() + 1.0);
        state.ResumeTiming();
        viewer.update();
    }
}
BENCHMARK(BM_PlaybackTick)->Unit(benchmark::kMicrosecond);

// Ticks per second of the playback thread while a plan plays (counted through its clock reads).
void BM_PlaybackThreadRate(benchmark::State& state) {
    std::atomic<long> reads{0};
    QuietViewer quiet([&] {
        reads.fetch_add(1);
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
    auto& viewer = *quiet.viewer;
    Eigen::MatrixXd plan(100000, 2);
    for (Eigen::Index i = 0; i < plan.rows(); ++i) plan.row(i) << -1e-5 * static_cast<double>(i), 1e-5 * static_cast<double>(i);
    double rate = 0.0;
    for (auto _ : state) {
        viewer.update_motion_plan(plan, {"L_arm_j2", "R_arm_j2"}, 1000.0, false);
        const long start = reads.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rate = static_cast<double>(reads.load() - start);
    }
    viewer.cleanup();
    state.counters["ticks_per_s"] = rate;
}
BENCHMARK(BM_PlaybackThreadRate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
