// Speed of motion planning on quilo-1 with its default joints locked (14 arm joints, self-collision
// on every active pair): RRT-Connect between two collision-free configurations with the arms
// crossed one way and then the other (the straight joint-space line between them collides), with
// the default simplification and interpolation and without; RRT-Connect over random pairs whose
// straight line collides, and the certified against the uncertified search on the same pairs; one
// validity test of a state; and the interpolation planner over a 20 cm straight move of L_ee (up,
// from bent elbows; checked to arrive) with the local IK solver.
// The interpolation planner draws its progress bar on a terminal: run with stderr redirected.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/interpolation_planner.hpp"
#include "tarvelkin/plan/ompl_planner.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

const std::string kQuiloDir = std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/";

struct Setup {
    RobotPtr robot;
    Eigen::VectorXd crossed_left_above;
    Eigen::VectorXd crossed_right_above;
};

JointMap joint_map(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    JointMap map;
    const auto names = get_joint_names(robot);
    for (std::size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], q(static_cast<Eigen::Index>(i)));
    return map;
}

std::optional<Setup> make_setup() {
    if (!std::filesystem::exists(kQuiloDir + "quilo.collision_spheres.urdf")) return std::nullopt;
    // OMPL takes its seed from the library's generator before its first planner exists, so every
    // run of this program plans the same sequence of searches.
    seed_random(1);
    logging::log().set_level(spdlog::level::warn);
    Setup s;
    s.robot = setup_robot(Quilo1MotionManagerConfig()).robot;
    s.crossed_left_above.resize(14);
    s.crossed_right_above.resize(14);
    s.crossed_left_above << 2.25, 0.42, -1.61, -0.39, 0.41, -0.29, -0.52, -1.82, -0.46, 1.92, -0.71, 0.50, 0.22, -0.12;
    s.crossed_right_above << 0.71, 0.42, -1.01, -1.74, -1.92, -0.32, -0.61, -2.35, -0.60, -0.16, -0.10, 1.89, -0.40, -0.51;
    return s;
}

const std::optional<Setup>& setup() {
    static const std::optional<Setup> s = make_setup();
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

void rrt_connect(benchmark::State& state, bool post_process) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    if (!OMPL_AVAILABLE()) return state.SkipWithError("built without OMPL");
    auto config = std::make_shared<OMPLPlannerConfig>();
    config->simplify_solution = post_process;
    config->interpolate_path = post_process;
    OMPLPlanner planner(setup()->robot, config);
    const JointMap start = joint_map(*setup()->robot, setup()->crossed_left_above);
    const JointMap goal = joint_map(*setup()->robot, setup()->crossed_right_above);
    std::vector<double> milliseconds;
    double waypoints = 0.0;
    int failures = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const PlannerResult path = planner.plan_to_configuration(start, goal);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        waypoints += static_cast<double>(path.size());
        failures += path.empty();
    }
    state.counters["median_ms"] = median(milliseconds);
    state.counters["waypoints"] = waypoints / static_cast<double>(milliseconds.size());
    state.counters["failures"] = failures;
}

void BM_RRTConnect_ArmsPassEachOther(benchmark::State& state) { rrt_connect(state, true); }
BENCHMARK(BM_RRTConnect_ArmsPassEachOther)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_RRTConnect_ArmsPassEachOther_RawPath(benchmark::State& state) { rrt_connect(state, false); }
BENCHMARK(BM_RRTConnect_ArmsPassEachOther_RawPath)->Unit(benchmark::kMillisecond)->Iterations(30);

// Random pairs of collision-free configurations whose straight joint-space line collides (tested
// at 200 points), drawn from a fixed seed so every run plans the same problems.
std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> hard_pairs(RobotWrapper& robot, int count) {
    std::mt19937 rng(23);
    auto draw_free = [&] {
        Eigen::VectorXd q(robot.nq());
        do {
            for (int i = 0; i < robot.nq(); ++i)
                q(i) = std::uniform_real_distribution<double>(robot.model.lowerPositionLimit(i),
                                                              robot.model.upperPositionLimit(i))(rng);
        } while (check_collisions_at_state(robot, q).is_collision_present);
        return q;
    };
    std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> pairs;
    while (static_cast<int>(pairs.size()) < count) {
        const Eigen::VectorXd a = draw_free(), b = draw_free();
        bool collides = false;
        for (int k = 1; k < 200 && !collides; ++k)
            collides = check_collisions_at_state(robot, a + (b - a) * (k / 200.0)).is_collision_present;
        if (collides) pairs.emplace_back(a, b);
    }
    return pairs;
}

// CPU time of this thread: on a shared machine the wall clock mostly measures the other processes.
double thread_cpu_milliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

// RRT-Connect with the default settings (simplification and interpolation on) over the hard pairs,
// each planned once per iteration; the counters give the median and 95th percentile of the CPU
// time per pair.
void BM_RRTConnect_HardPairs(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    if (!OMPL_AVAILABLE()) return state.SkipWithError("built without OMPL");
    RobotWrapper& robot = *setup()->robot;
    static const auto pairs = hard_pairs(robot, static_cast<int>(state.range(0)));
    OMPLPlanner planner(setup()->robot, std::make_shared<OMPLPlannerConfig>());
    std::vector<double> milliseconds;
    double waypoints = 0.0;
    int failures = 0;
    for (auto _ : state) {
        for (const auto& [a, b] : pairs) {
            const JointMap start = joint_map(robot, a), goal = joint_map(robot, b);
            const double t0 = thread_cpu_milliseconds();
            const PlannerResult path = planner.plan_to_configuration(start, goal);
            milliseconds.push_back(thread_cpu_milliseconds() - t0);
            waypoints += static_cast<double>(path.size());
            failures += path.empty();
        }
    }
    std::vector<double> sorted = milliseconds;
    std::sort(sorted.begin(), sorted.end());
    state.counters["pairs"] = static_cast<double>(pairs.size());
    state.counters["median_ms"] = median(milliseconds);
    state.counters["p95_ms"] = sorted[static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1))];
    state.counters["waypoints"] = waypoints / static_cast<double>(milliseconds.size());
    state.counters["failures"] = failures;
}
BENCHMARK(BM_RRTConnect_HardPairs)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1);

// The planner without the certificate of its RRT-Connect paths: what the search, the simplifier
// and the interpolation cost on their own.
class UncertifiedPlanner : public OMPLPlanner {
public:
    using OMPLPlanner::OMPLPlanner;

protected:
    bool _certify_rrt_paths() const override { return false; }
};

// Sampled every 0.002 rad along each segment: the states closer than the padding.
int states_below_padding(RobotWrapper& robot, const PlannerResult& path, double padding) {
    int below = 0;
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
        const Eigen::VectorXd from = get_qpos_from_joint_dict(robot, path[k]);
        const Eigen::VectorXd to = get_qpos_from_joint_dict(robot, path[k + 1]);
        const int pieces = std::max(1, static_cast<int>(std::ceil((to - from).norm() / 0.002)));
        for (int j = 0; j <= pieces; ++j)
            below += check_collisions_at_state(robot, from + (to - from) * (static_cast<double>(j) / pieces), padding)
                         .is_collision_present;
    }
    return below;
}

// The certified and the uncertified planner on the same hard pairs, taking turns pair by pair so
// that a change in the machine's load falls on both: the median CPU time of each, the ratio of the
// medians and the median of the per-pair ratios; and, over the returned paths dense-sampled, the
// states below the padding and the paths that hold any.
void BM_RRTConnect_HardPairs_CertifiedAgainstUncertified(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    if (!OMPL_AVAILABLE()) return state.SkipWithError("built without OMPL");
    RobotWrapper& robot = *setup()->robot;
    static const auto pairs = hard_pairs(robot, static_cast<int>(state.range(0)));
    auto config = std::make_shared<OMPLPlannerConfig>();
    OMPLPlanner certified(setup()->robot, config);
    UncertifiedPlanner uncertified(setup()->robot, config);
    std::vector<double> certified_ms, uncertified_ms, ratios;
    int below[2] = {0, 0}, penetrating_paths[2] = {0, 0}, failures[2] = {0, 0}, repaired = 0;
    for (auto _ : state) {
        for (const auto& [a, b] : pairs) {
            const JointMap start = joint_map(robot, a), goal = joint_map(robot, b);
            double ms[2];
            PlannerResult paths[2];
            OMPLPlanner* planners[2] = {&certified, &uncertified};
            for (int k = 0; k < 2; ++k) {
                const double t0 = thread_cpu_milliseconds();
                paths[k] = planners[k]->plan_to_configuration(start, goal);
                ms[k] = thread_cpu_milliseconds() - t0;
            }
            repaired += certified.repaired_segments();
            certified_ms.push_back(ms[0]);
            uncertified_ms.push_back(ms[1]);
            ratios.push_back(ms[0] / ms[1]);
            state.PauseTiming();
            for (int k = 0; k < 2; ++k) {
                failures[k] += paths[k].empty();
                const int n = states_below_padding(robot, paths[k], config->distance_padding);
                below[k] += n;
                penetrating_paths[k] += n > 0;
            }
            state.ResumeTiming();
        }
    }
    state.counters["pairs"] = static_cast<double>(pairs.size());
    state.counters["certified_median_ms"] = median(certified_ms);
    state.counters["uncertified_median_ms"] = median(uncertified_ms);
    state.counters["ratio_of_medians"] = median(certified_ms) / median(uncertified_ms);
    state.counters["median_pair_ratio"] = median(ratios);
    state.counters["repaired_segments"] = repaired;
    state.counters["certified_states_below_padding"] = below[0];
    state.counters["uncertified_states_below_padding"] = below[1];
    state.counters["uncertified_paths_below_padding"] = penetrating_paths[1];
    state.counters["certified_paths_below_padding"] = penetrating_paths[0];
    state.counters["failures"] = failures[0] + failures[1];
}
BENCHMARK(BM_RRTConnect_HardPairs_CertifiedAgainstUncertified)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(1);

// A collision-free state, so every active pair is tested.
void BM_StateValidityCheck(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    if (!OMPL_AVAILABLE()) return state.SkipWithError("built without OMPL");
    OMPLPlanner planner(setup()->robot, std::make_shared<OMPLPlannerConfig>());
    const Eigen::VectorXd q = setup()->crossed_left_above;
    for (auto _ : state) benchmark::DoNotOptimize(planner._is_state_valid(q));
    state.counters["pairs"] = static_cast<double>(setup()->robot->collision_model.collisionPairs.size());
}
BENCHMARK(BM_StateValidityCheck)->Unit(benchmark::kMicrosecond);

void BM_InterpolationPlanner_LeftHand20cm(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    const RobotPtr& robot = setup()->robot;
    // The record's arms with the elbows bent; L_ee moves 20 cm up, R_ee stays. (Forward, 20 cm is
    // out of the left arm's reach from here, and a failed plan would be timed.)
    const Quilo1MotionManagerConfig record;
    Eigen::VectorXd start = Eigen::VectorXd::Zero(robot->nq());
    for (const auto& [region, joints] : record.initial_joint_configuration)
        for (const auto& [name, value] : joints)
            if (robot->model.existJointName(name)) start(get_q_idx_from_joint_name(*robot, name)) = value;
    start(get_q_idx_from_joint_name(*robot, "L_arm_j4")) = -1.0;
    start(get_q_idx_from_joint_name(*robot, "R_arm_j4")) = -1.0;
    auto ik = std::make_shared<LocalPinkIKSolver>(robot, std::make_shared<LocalPinkIKConfig>(), start);
    ik->add_target_frame("L_ee");
    ik->add_target_frame("R_ee");
    InterpolationPlanner planner(robot, std::make_shared<InterpolationPlannerConfig>(), ik, {"L_ee", "R_ee"});
    FramePoseMap goal = compute_fk(*robot, start, {"L_ee", "R_ee"}, false);
    goal.at("L_ee").translation.z() += 0.2;
    const JointMap start_map = joint_map(*robot, start);
    // Only a plan that arrives is worth timing: both frames within 1 mm and 0.01 rad of the goal.
    const PlannerResult first = planner.plan_to_pose(start_map, goal);
    if (first.empty()) return state.SkipWithError("the 20 cm move of L_ee does not arrive: no waypoints");
    const FramePoseMap reached = compute_fk(*robot, get_qpos_from_joint_dict(*robot, first.back()), {"L_ee", "R_ee"}, false);
    for (const auto& [frame, pose] : goal) {
        const kinematics::SE3& end = reached.at(frame);
        const double rotation = kinematics::log3(pose.rotation.transpose() * end.rotation).norm();
        if ((end.translation - pose.translation).norm() > 1e-3 || rotation > 1e-2)
            return state.SkipWithError(("the 20 cm move of L_ee does not arrive: " + frame + " ends off its goal").c_str());
    }
    std::size_t waypoints = 0;
    for (auto _ : state) {
        const PlannerResult path = planner.plan_to_pose(start_map, goal);
        waypoints = path.size();
    }
    state.counters["waypoints"] = static_cast<double>(waypoints);
}
BENCHMARK(BM_InterpolationPlanner_LeftHand20cm)->Unit(benchmark::kMicrosecond);

}  // namespace
