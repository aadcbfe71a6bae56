// Solve rate and time of the global IK solvers on quilo-1 with its torso active (17 joints: both
// arms and the torso): seeded random two-arm targets, each the FK of L_ee and R_ee at a random
// collision-free configuration within the limits (so every target is reachable). For the hybrid
// solver run sequentially and in parallel, and for the multi-start differential-IK solver: the
// share solved within the 1e-3 pose-error threshold and the share also collision-free and within
// the limits, both re-checked by FK and the collision check rather than read from the flags, and
// the median and 95th-percentile time per solve.
//
// TARVELKIN_BENCH_GLOBAL_IK_TARGETS sets the target count (default 1000; e.g. 20 for a quick run);
// TARVELKIN_BENCH_GLOBAL_PINK_TARGETS the count for the differential-IK solver (default: the same).
// The joint-space NLP solver runs on the same targets with its exact Hessian
// (TARVELKIN_BENCH_GLOBAL_NLP_TARGETS, default: the same) and with Ipopt's limited-memory
// approximation (TARVELKIN_BENCH_GLOBAL_NLP_LBFGS_TARGETS, default 20: those runs mostly go to the
// iteration limit, seconds each); its rows also give the mean Ipopt iterations and the share of
// runs that converged, and a second table judges them also by the solver's own record thresholds
// (position 1e-4 m, orientation 0.08) beside the shared test, with the time per Ipopt iteration.
// Besides: the share answered within 1 mm and 0.01 rad of each target frame (and collision-free,
// within the limits), a near-contact set (hands within 15 cm of each other or of the torso, drawn
// from collision-free configurations; TARVELKIN_BENCH_GLOBAL_IK_NEAR_TARGETS, default 200) and a
// small unreachable set (L_ee 0.5 m beyond its reach; TARVELKIN_BENCH_GLOBAL_IK_UNREACHABLE, default
// 10) whose answers given without an error are counted; the parallel hybrid rows also run on 2 and
// 8 threads (the calling thread among them).
// A table is printed after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <variant>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/global_ik_bench_support.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

int env_count(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::max(1, std::atoi(text));
}

struct Setup {
    RobotPtr robot;
    Eigen::VectorXd start;
    std::vector<PoseMatrixMap> targets;
    std::vector<PoseMatrixMap> near_contact_targets;
    std::vector<PoseMatrixMap> unreachable_targets;
};

using bench::hand_targets_at;

// Targets of the near-contact and the unreachable sets, from their own seeded draws.
void make_extra_sets(Setup& s) {
    RobotWrapper& robot = *s.robot;
    const auto& model = robot.model;
    std::mt19937 rng(20261216);
    auto draw = [&] { return bench::random_configuration(model, rng); };
    std::vector<std::size_t> torso_geometries;
    for (std::size_t g = 0; g < robot.collision_model.ngeoms(); ++g) {
        const auto& object = robot.collision_model.geometryObjects[g];
        if (model.frames[static_cast<std::size_t>(object.parentFrame)].name.rfind("torso", 0) == 0 &&
            std::holds_alternative<kinematics::Sphere>(object.shape))
            torso_geometries.push_back(g);
    }
    const int near_count = env_count("TARVELKIN_BENCH_GLOBAL_IK_NEAR_TARGETS", 200);
    kinematics::Data data(model);
    kinematics::GeometryData geometry(robot.collision_model);
    for (long tries = 0; static_cast<int>(s.near_contact_targets.size()) < near_count && tries < 2000000; ++tries) {
        const Eigen::VectorXd q = draw();
        const auto poses = compute_fk(robot, q, {"L_ee", "R_ee"}, false);
        const Eigen::Vector3d l = poses.at("L_ee").translation, r = poses.at("R_ee").translation;
        bool near = (l - r).norm() < 0.15;
        if (!near) {
            kinematics::updateGeometryPlacements(model, data, robot.collision_model, geometry, q);
            for (std::size_t g : torso_geometries) {
                const double radius = std::get<kinematics::Sphere>(robot.collision_model.geometryObjects[g].shape).radius;
                const Eigen::Vector3d& c = geometry.oMg[g].translation;
                near = near || (l - c).norm() - radius < 0.15 || (r - c).norm() - radius < 0.15;
            }
        }
        if (!near || check_collisions_at_state(robot, q).is_collision_present) continue;
        s.near_contact_targets.push_back(hand_targets_at(robot, q));
    }
    // L_ee pushed 0.5 m beyond the farthest distance it reaches from the root in 5000 draws.
    double reach = 0.0;
    for (int i = 0; i < 5000; ++i)
        reach = std::max(reach, compute_fk(robot, draw(), {"L_ee"}, false).at("L_ee").translation.norm());
    const int unreachable_count = env_count("TARVELKIN_BENCH_GLOBAL_IK_UNREACHABLE", 10);
    while (static_cast<int>(s.unreachable_targets.size()) < unreachable_count) {
        const Eigen::VectorXd q = draw();
        if (check_collisions_at_state(robot, q).is_collision_present) continue;
        PoseMatrixMap targets = hand_targets_at(robot, q);
        Eigen::MatrixXd& left = *targets.find("L_ee");
        const Eigen::Vector3d p = left.topRightCorner<3, 1>();
        left.topRightCorner<3, 1>() = p.normalized() * (reach + 0.5);
        s.unreachable_targets.push_back(std::move(targets));
    }
}

std::optional<Setup> make_setup() {
    const std::optional<RobotSetup> quilo = bench::quilo1_arms_and_torso();
    if (!quilo) return std::nullopt;
    Setup s;
    s.robot = quilo->robot;
    s.start = quilo->qpos;
    std::mt19937 rng(20261215);
    const auto& model = s.robot->model;
    const int count = env_count("TARVELKIN_BENCH_GLOBAL_IK_TARGETS", 1000);
    while (static_cast<int>(s.targets.size()) < count) {
        const Eigen::VectorXd q = bench::random_configuration(model, rng);
        if (check_collisions_at_state(*s.robot, q).is_collision_present) continue;
        s.targets.push_back(hand_targets_at(*s.robot, q));
    }
    make_extra_sets(s);
    return s;
}

const std::optional<Setup>& setup() {
    static const std::optional<Setup> s = make_setup();
    return s;
}

struct Row {
    int targets = 0;
    double solved = 0.0, valid = 0.0, median_ms = 0.0, p95_ms = 0.0;
    double tight = 0.0;           // % within 1 mm and 0.01 rad per frame, collision-free, within limits
    int unreachable = -1;         // unreachable targets tried (-1: not run)
    int unreachable_answered = 0; // of those, answered without an error
};
std::map<std::string, Row>& table() {
    static std::map<std::string, Row> rows;
    return rows;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t k = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::ceil(p * values.size()) - 1));
    return values[k];
}

// Each frame within 1 mm and 0.01 rad of its target.
bool within_tight_bounds(const PoseMatrixMap& targets, const FramePoseMap& poses) {
    for (const auto& [frame, target] : targets) {
        const kinematics::SE3& pose = poses.at(frame);
        if (!((pose.translation - target.topRightCorner<3, 1>()).norm() <= 1e-3 &&
              kinematics::log3(target.topLeftCorner<3, 3>().transpose() * pose.rotation).norm() <= 1e-2))
            return false;
    }
    return true;
}

// Solves every target with `solver`, re-checking each answer by FK, the collision check and the limits.
// `after_each` runs after every solve (for solver-specific counters). Without `state` it runs once
// outside the benchmark's timing loop and sets no counters.
void run_targets(benchmark::State* state, BaseIKSolver& solver, int count, const std::string& label,
                 const std::function<void(const PoseMatrixMap&, const IKResult*)>& after_each = {},
                 const std::vector<PoseMatrixMap>* target_set = nullptr) {
    const Setup& s = *setup();
    RobotWrapper& robot = *s.robot;
    const std::vector<PoseMatrixMap>& all_targets = target_set ? *target_set : s.targets;
    count = std::min<int>(count, static_cast<int>(all_targets.size()));
    if (count == 0) return;
    auto body = [&] {
        seed_random(7);
        int solved = 0, valid = 0, tight = 0;
        std::vector<double> times;
        for (int t = 0; t < count; ++t) {
            const PoseMatrixMap& targets = all_targets[static_cast<std::size_t>(t)];
            const auto begin = std::chrono::steady_clock::now();
            std::optional<IKResult> result;
            try {
                result = solver.solve_ik({.target_pose_dict = targets});
            } catch (const std::exception&) {
            }
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
            if (after_each) after_each(targets, result ? &*result : nullptr);
            if (!result) continue;
            const Eigen::VectorXd q = get_qpos_from_joint_dict(robot, result->joint_positions);
            const auto poses = compute_fk(robot, q, {"L_ee", "R_ee"}, false);
            double error = 0.0;
            for (const auto& [frame, target] : targets)
                error += kinematics::log6(kinematics::SE3(Eigen::Matrix4d(target)).inverse() * poses.at(frame)).squaredNorm();
            if (!(error < 1e-3)) continue;
            ++solved;
            const bool within = (q.array() >= robot.model.lowerPositionLimit.array()).all() &&
                                (q.array() <= robot.model.upperPositionLimit.array()).all();
            if (!within || check_collisions_at_state(robot, q).is_collision_present) continue;
            ++valid;
            if (within_tight_bounds(targets, poses)) ++tight;
        }
        Row row{count, 100.0 * solved / count, 100.0 * valid / count, percentile(times, 0.5), percentile(times, 0.95)};
        row.tight = 100.0 * tight / count;
        table()[label] = row;
        if (!state) return;
        state->counters["solved_pct"] = row.solved;
        state->counters["valid_pct"] = row.valid;
        state->counters["median_ms"] = row.median_ms;
        state->counters["p95_ms"] = row.p95_ms;
        state->counters["tight_pct"] = row.tight;
        state->counters["targets"] = count;
    };
    if (!state) return body();
    for (auto _ : *state) body();
}

// Solves the unreachable set with `solver` and adds to `label`'s row how many came back as answers.
void run_unreachable(BaseIKSolver& solver, const std::string& label) {
    int answered = 0;
    seed_random(11);
    for (const PoseMatrixMap& targets : setup()->unreachable_targets) {
        try {
            solver.solve_ik({.target_pose_dict = targets});
            ++answered;
        } catch (const std::exception&) {
        }
    }
    Row& row = table()[label];
    row.unreachable = static_cast<int>(setup()->unreachable_targets.size());
    row.unreachable_answered = answered;
}

void solve_sets(benchmark::State& state, BaseIKSolver& solver, int count, const std::string& label) {
    run_targets(&state, solver, count, label);
    run_unreachable(solver, label);
    run_targets(nullptr, solver, env_count("TARVELKIN_BENCH_GLOBAL_IK_NEAR_TARGETS", 200), label + ", near-contact", {},
                &setup()->near_contact_targets);
}

// Argument: 0 sequential, otherwise the parallel mode with that many threads.
void BM_GlobalHybridIK(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    const int threads = static_cast<int>(state.range(0));
    auto config = std::make_shared<GlobalHybridIKConfig>();
    config->enable_parallel_optimization = threads > 0;
    GlobalHybridIKSolver solver(setup()->robot, config, setup()->start);
    solver.num_workers = threads;
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    solve_sets(state, solver, env_count("TARVELKIN_BENCH_GLOBAL_IK_TARGETS", 1000),
               threads > 0 ? "hybrid, parallel " + std::to_string(threads) : "hybrid, sequential");
}
BENCHMARK(BM_GlobalHybridIK)->Arg(0)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobalPinkIK(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    GlobalPinkIKSolver solver(setup()->robot, std::make_shared<GlobalPinkIKConfig>(), setup()->start);
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    const int count = env_count("TARVELKIN_BENCH_GLOBAL_PINK_TARGETS", env_count("TARVELKIN_BENCH_GLOBAL_IK_TARGETS", 1000));
    run_targets(&state, solver, count, "GlobalPinkIKSolver");
    run_unreachable(solver, "GlobalPinkIKSolver");
    run_targets(nullptr, solver, std::min(count, env_count("TARVELKIN_BENCH_GLOBAL_IK_NEAR_TARGETS", 200)),
                "GlobalPinkIKSolver, near-contact", {}, &setup()->near_contact_targets);
}
BENCHMARK(BM_GlobalPinkIK)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The NLP rows judged both ways: by the shared 1e-3 log6 test of the table above and by the
// solver's own record thresholds (position 1e-4 m, rotation-vector distance 0.08 per frame), with
// the Ipopt iterations and the time per iteration (whole solve time over iterations).
struct NlpRow {
    int targets = 0;
    double shared_solved = 0.0, threshold_solved = 0.0, converged = 0.0;
    double mean_iterations = 0.0, median_iterations = 0.0, ms_per_iteration = 0.0;
};
std::map<std::string, NlpRow>& nlp_table() {
    static std::map<std::string, NlpRow> rows;
    return rows;
}

void print_nlp_table() {
    if (nlp_table().empty()) return;
    std::printf("\n%-22s %8s %16s %19s %12s %11s %13s %9s\n", "solver", "targets", "solved (log6) %",
                "solved (record) %", "converged %", "mean iter", "median iter", "ms/iter");
    for (const auto& [label, row] : nlp_table())
        std::printf("%-22s %8d %16.1f %19.1f %12.1f %11.1f %13.0f %9.2f\n", label.c_str(), row.targets,
                    row.shared_solved, row.threshold_solved, row.converged, row.mean_iterations,
                    row.median_iterations, row.ms_per_iteration);
}

void BM_GlobalCasadiJointIK(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    const bool exact = state.range(0) != 0;
    GlobalCasadiJointIKSolver solver(setup()->robot, std::make_shared<GlobalCasadiJointIKConfig>(), setup()->start);
    solver.exact_hessian = exact;
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    const int all = env_count("TARVELKIN_BENCH_GLOBAL_IK_TARGETS", 1000);
    const int count = exact ? env_count("TARVELKIN_BENCH_GLOBAL_NLP_TARGETS", all)
                            : env_count("TARVELKIN_BENCH_GLOBAL_NLP_LBFGS_TARGETS", std::min(all, 20));
    const GlobalCasadiJointIKConfig& config = *std::dynamic_pointer_cast<GlobalCasadiJointIKConfig>(solver.config);
    RobotWrapper& robot = *setup()->robot;
    long iterations = 0;
    int runs = 0, converged = 0, within_thresholds = 0;
    std::vector<double> run_iterations;
    // Besides the shared pose-error criterion: the solver's own thresholds (position distance and
    // rotation-vector distance per frame), re-checked by FK.
    auto check = [&](const PoseMatrixMap& targets, const IKResult* result) {
        ++runs;
        if (solver.last_run) {
            iterations += solver.last_run->iterations;
            converged += solver.last_run->success ? 1 : 0;
            run_iterations.push_back(solver.last_run->iterations);
        }
        if (!result) return;
        const auto poses = compute_fk(robot, get_qpos_from_joint_dict(robot, result->joint_positions), {"L_ee", "R_ee"}, false);
        bool ok = true;
        for (const auto& [frame, target] : targets) {
            const kinematics::SE3& pose = poses.at(frame);
            const Eigen::Vector3d dr = joint_ik::rotation_matrix_to_angle_axis<double>(pose.rotation) -
                                       joint_ik::rotation_matrix_to_angle_axis<double>(target.topLeftCorner<3, 3>());
            ok = ok && (pose.translation - target.topRightCorner<3, 1>()).norm() <= config.position_error_threshold * (1 + 1e-6) &&
                 dr.norm() <= config.orientation_error_threshold * (1 + 1e-6);
        }
        within_thresholds += ok ? 1 : 0;
    };
    const std::string label = exact ? "nlp, exact Hessian" : "nlp, limited-memory";
    const auto begin = std::chrono::steady_clock::now();
    run_targets(&state, solver, count, label, check);
    const double total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    run_unreachable(solver, label);
    NlpRow& row = nlp_table()[label];
    row.targets = runs;
    row.shared_solved = table()[label].solved;
    row.threshold_solved = runs ? 100.0 * within_thresholds / runs : 0.0;
    row.converged = runs ? 100.0 * converged / runs : 0.0;
    row.mean_iterations = runs ? static_cast<double>(iterations) / runs : 0.0;
    row.median_iterations = percentile(run_iterations, 0.5);
    row.ms_per_iteration = iterations ? total_ms / static_cast<double>(iterations) : 0.0;
    state.counters["mean_iterations"] = row.mean_iterations;
    state.counters["converged_pct"] = row.converged;
    state.counters["nlp_thresholds_pct"] = row.threshold_solved;
    state.counters["ms_per_iteration"] = row.ms_per_iteration;
}
BENCHMARK(BM_GlobalCasadiJointIK)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!table().empty()) {
        std::printf("\n%-34s %8s %9s %26s %10s %8s %16s %20s\n", "solver", "targets", "solved %",
                    "collision-free+limits %", "median ms", "p95 ms", "1 mm/0.01 rad %", "unreachable answered");
        for (const auto& [label, row] : table()) {
            const std::string unreachable =
                row.unreachable < 0 ? "" : std::to_string(row.unreachable_answered) + " of " + std::to_string(row.unreachable);
            std::printf("%-34s %8d %9.1f %26.1f %10.2f %8.2f %16.1f %20s\n", label.c_str(), row.targets, row.solved,
                        row.valid, row.median_ms, row.p95_ms, row.tight, unreachable.c_str());
        }
    }
    print_nlp_table();
    return 0;
}
