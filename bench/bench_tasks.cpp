// The motion tasks end to end on quilo-1 with the viewer off: each iteration plans, smooths and
// assembles one task result (or runs one escape search) on a manager built once. Draws are seeded
// per iteration; the figures to read are the medians of the repetitions.
#include <benchmark/benchmark.h>

#include <memory>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/tasks.hpp"

namespace {

using namespace tarvelkin;

// Each call builds a new manager, so joints set by one benchmark do not carry over to another.
// Passing false leaves out the IK, planner and trajectory generator as well, for a task that runs
// without them; the smoother and the viewer are off either way.
std::shared_ptr<MotionManager> quilo_1_manager(bool with_planning = true) {
    ensure_started();
    logging::log().set_level(spdlog::level::err);
    MotionManagerOptions options{.robot_type = "quilo-1", .init_trajectory_smoother = false, .init_visualizer = false};
    if (!with_planning) {
        options.init_global_ik = false;
        options.init_local_ik = false;
        options.init_planner = false;
        options.init_trajectory_generator = false;
    }
    auto manager = std::make_shared<MotionManager>(options);
    // Elbows bent: the hands can move in every direction from here.
    JointMap joints = manager->get_joint_pos_dict();
    joints.at("L_arm_j4") = -0.8;
    joints.at("R_arm_j4") = -0.8;
    // The edits above touch only the local map; this call hands them to the manager, and the goals
    // built later start from there.
    manager->set_joint_pos(joints);
    return manager;
}

// Takes the hand poses at the manager's current joints and moves only their translations, so
// orientations are kept and a zero shift gives the current pose. The manager's joints are not set
// here.
FramePoseMap shifted_hands(MotionManager& manager, const Eigen::Vector3d& right, const Eigen::Vector3d& left) {
    auto poses = manager.fk({"R_ee", "L_ee"}, manager.get_joint_pos(), false);
    poses.at("R_ee").translation += right;
    poses.at("L_ee").translation += left;
    return poses;
}

// The goal is the full joint map with three entries offset from the bent-elbow start, e.g.
// L_arm_j4 goes from -0.8 to -0.5. The seed counter is local, so every repetition begins again at
// seed 1 and goes through the same sequence of draws.
void BM_MoveToConfiguration(benchmark::State& state) {
    auto manager = quilo_1_manager();
    MoveToConfigurationTask task({.visualize = false, .motion_manager = manager});
    JointMap goal = manager->get_joint_pos_dict();
    goal.at("L_arm_j1") -= 0.4;
    goal.at("R_arm_j1") += 0.4;
    goal.at("L_arm_j4") += 0.3;
    std::uint64_t seed = 0;
    for (auto _ : state) {
        seed_random(++seed);
        benchmark::DoNotOptimize(task.run(goal, {.visualize_result = false}));
    }
}
BENCHMARK(BM_MoveToConfiguration)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MoveToPose(benchmark::State& state) {
    auto manager = quilo_1_manager();
    MoveToPoseTask task({.visualize = false, .motion_manager = manager});
    // The sideways shifts are mirrored, -0.05 for the right hand and +0.05 for the left, while the
    // other two are equal.
    const FramePoseMap goal = shifted_hands(*manager, {0.05, -0.05, 0.03}, {0.05, 0.05, 0.03});
    std::uint64_t seed = 0;
    for (auto _ : state) {
        seed_random(++seed);
        benchmark::DoNotOptimize(task.run(goal, {.visualize_result = false}));
    }
}
BENCHMARK(BM_MoveToPose)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MoveBox(benchmark::State& state) {
    auto manager = quilo_1_manager();
    MoveBoxTask task({.motion_manager = manager, .visualize = false});
    const FramePoseMap grasp = shifted_hands(*manager, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0});
    // Both hands shift by the same -0.1, which keeps their spacing from the grasp, as holding a
    // box requires.
    const FramePoseMap place = shifted_hands(*manager, {0.0, -0.1, 0.0}, {0.0, -0.1, 0.0});
    std::uint64_t seed = 0;
    for (auto _ : state) {
        seed_random(++seed);
        benchmark::DoNotOptimize(task.run(grasp, place, {.visualize_result = false}));
    }
}
BENCHMARK(BM_MoveBox)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 1000 samples (the default) from the left arm pressed into the torso.
void BM_MoveOutOfSelfCollision(benchmark::State& state) {
    auto manager = quilo_1_manager(false);
    JointMap pressed = manager->get_joint_pos_dict();
    pressed.at("L_arm_j2") = 0.5;
    // run() is given no start or goal, so the colliding posture has to be set on the manager
    // beforehand.
    manager->set_joint_pos(pressed);
    MoveOutOfSelfCollisionTask task({.motion_manager = manager});
    std::uint64_t seed = 0;
    for (auto _ : state) {
        seed_random(++seed);
        auto result = task.run();
        // A failed search is reported as an error, since its time would not be that of finding an
        // escape.
        if (!result.success) state.SkipWithError("no escape found");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_MoveOutOfSelfCollision)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
