// Speed of the motion manager on quilo-1: construction with the default set-up except the viewer
// (what a user pays once per process), one local IK call toward a pose 5 cm from L_ee, and a 20 cm
// Cartesian move of L_ee planned with the interpolation planner and time-parametrised at 100 Hz.
// The interpolation planner draws its progress bar on a terminal: run with stderr redirected.
#include <benchmark/benchmark.h>

#include <memory>

#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace {

using namespace tarvelkin;

void quiet() {
    ensure_started();
    logging::log().set_level(spdlog::level::off);
}

MotionManagerOptions without_viewer() { return {.robot_type = "quilo-1", .init_visualizer = false}; }

void BM_ManagerConstructionQuilo1(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        MotionManager manager(without_viewer());
        benchmark::DoNotOptimize(manager.pin_robot.get());
    }
}
BENCHMARK(BM_ManagerConstructionQuilo1)->Unit(benchmark::kMillisecond);

void BM_LocalIK5cm(benchmark::State& state) {
    quiet();
    MotionManager manager(without_viewer());
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : start) targets.insert_or_assign(frame, pose.toHomogeneousMatrix());
    targets.at("L_ee")(0, 3) += 0.05;
    const IKOptions request{.target_pose = targets, .type = "pink"};
    for (auto _ : state) benchmark::DoNotOptimize(manager.ik(request));
}
BENCHMARK(BM_LocalIK5cm)->Unit(benchmark::kMicrosecond);

void BM_PlanAndSmooth20cm(benchmark::State& state) {
    quiet();
    MotionManager manager(without_viewer());
    const PlanOptions request{.goal_pos = ArrayMap{{"L_ee", NDArray{0.2, 0.0, 0.0}}, {"R_ee", NDArray{0.0, 0.0, 0.0}}},
                              .planner_type = "interpolation", .relative = true};
    std::size_t waypoints = 0;
    double duration = 0.0;
    for (auto _ : state) {
        const PlannerResult path = manager.plan(request);
        Eigen::MatrixXd array(static_cast<Eigen::Index>(path.size()), manager.pin_robot->nq());
        for (std::size_t i = 0; i < path.size(); ++i)
            array.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(*manager.pin_robot, path[i]).transpose();
        const TimedTrajectory trajectory = manager.smooth_trajectory(array, {.method = "toppra"});
        waypoints = path.size();
        duration = *trajectory.duration;
        benchmark::DoNotOptimize(trajectory.positions.data());
    }
    state.counters["waypoints"] = static_cast<double>(waypoints);
    state.counters["trajectory_s"] = duration;
}
BENCHMARK(BM_PlanAndSmooth20cm)->Unit(benchmark::kMillisecond);

}  // namespace
