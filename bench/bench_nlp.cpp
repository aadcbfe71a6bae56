// The joint-space IK program's callbacks on quilo-1 with its torso active (17 joints, two-arm
// targets, 153 segment-distance rows): values (cost and constraint rows), cost gradient,
// constraint Jacobian and the exact Hessian of the Lagrangian, each evaluated at a new point per
// call (the program caches by point, so the points alternate); and whole solves of a few reachable
// targets from the start configuration, with the time per Ipopt iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/global_ik_bench_support.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

struct Fixture {
    RobotPtr robot;
    Eigen::VectorXd start;
    std::shared_ptr<GlobalCasadiJointIKSolver> solver;
    PoseMatrixMap targets;
    std::unique_ptr<joint_ik::JointIKProgram> program;
    std::vector<Eigen::VectorXd> points;  // evaluation points, used in turn
    std::vector<PoseMatrixMap> solve_targets;  // reachable, collision-free two-arm targets
    Eigen::VectorXd lambda;
};

std::optional<Fixture> make_fixture() {
    const std::optional<RobotSetup> quilo = bench::quilo1_arms_and_torso();
    if (!quilo) return std::nullopt;
    Fixture f;
    f.robot = quilo->robot;
    f.start = quilo->qpos;
    f.solver = std::make_shared<GlobalCasadiJointIKSolver>(f.robot, std::make_shared<GlobalCasadiJointIKConfig>(), f.start);
    std::mt19937 rng(20261215);
    auto random_q = [&] { return bench::random_configuration(f.robot->model, rng); };
    f.targets = bench::hand_targets_at(*f.robot, random_q());
    f.program = f.solver->build_program(f.targets);
    for (int k = 0; k < 8; ++k) f.points.push_back(random_q());
    f.lambda = Eigen::VectorXd::LinSpaced(f.program->num_constraints(), 0.0, 1.0);
    while (f.solve_targets.size() < 4) {
        const Eigen::VectorXd q = random_q();
        if (check_collisions_at_state(*f.robot, q).is_collision_present) continue;
        f.solve_targets.push_back(bench::hand_targets_at(*f.robot, q));
    }
    return f;
}

Fixture* fixture() {
    static std::optional<Fixture> f = make_fixture();
    return f ? &*f : nullptr;
}

template <typename Call>
void run(benchmark::State& state, Call&& call) {
    Fixture* f = fixture();
    if (!f) return state.SkipWithError("quilo-1 description missing");
    std::size_t k = 0;
    for (auto _ : state) {
        call(*f, f->points[k]);
        k = (k + 1) % f->points.size();
    }
    state.counters["rows"] = f->program->num_constraints();
    state.counters["variables"] = f->program->num_variables();
}

void BM_NlpValues(benchmark::State& state) {
    Eigen::VectorXd g;
    run(state, [&](Fixture& f, const Eigen::VectorXd& x) {
        benchmark::DoNotOptimize(f.program->objective(x));
        f.program->constraints(x, g);
        benchmark::DoNotOptimize(g.data());
    });
}
BENCHMARK(BM_NlpValues)->Unit(benchmark::kMicrosecond);

void BM_NlpGradient(benchmark::State& state) {
    Eigen::VectorXd grad;
    run(state, [&](Fixture& f, const Eigen::VectorXd& x) {
        f.program->gradient(x, grad);
        benchmark::DoNotOptimize(grad.data());
    });
}
BENCHMARK(BM_NlpGradient)->Unit(benchmark::kMicrosecond);

void BM_NlpJacobian(benchmark::State& state) {
    Eigen::VectorXd values;
    run(state, [&](Fixture& f, const Eigen::VectorXd& x) {
        f.program->jacobian_values(x, values);
        benchmark::DoNotOptimize(values.data());
    });
}
BENCHMARK(BM_NlpJacobian)->Unit(benchmark::kMicrosecond);

void BM_NlpHessian(benchmark::State& state) {
    Eigen::VectorXd values;
    run(state, [&](Fixture& f, const Eigen::VectorXd& x) {
        f.program->hessian_values(x, 1.0, f.lambda, values);
        benchmark::DoNotOptimize(values.data());
    });
}
BENCHMARK(BM_NlpHessian)->Unit(benchmark::kMicrosecond);

// What Ipopt asks per iteration at one point: values, gradient, Jacobian and Hessian.
void BM_NlpIterationCallbacks(benchmark::State& state) {
    Eigen::VectorXd g, grad, jac, hess;
    run(state, [&](Fixture& f, const Eigen::VectorXd& x) {
        benchmark::DoNotOptimize(f.program->objective(x));
        f.program->constraints(x, g);
        f.program->gradient(x, grad);
        f.program->jacobian_values(x, jac);
        f.program->hessian_values(x, 1.0, f.lambda, hess);
        benchmark::DoNotOptimize(hess.data());
    });
}
BENCHMARK(BM_NlpIterationCallbacks)->Unit(benchmark::kMicrosecond);

// Whole solves, one target per iteration in turn: the time per Ipopt iteration (callbacks and
// Ipopt's own work) as a counter.
void BM_NlpSolve(benchmark::State& state) {
    Fixture* f = fixture();
    if (!f) return state.SkipWithError("quilo-1 description missing");
    std::size_t k = 0;
    long iterations = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        try {
            f->solver->solve_ik({.target_pose_dict = f->solve_targets[k]});
        } catch (const std::exception&) {
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (f->solver->last_run) iterations += f->solver->last_run->iterations;
        k = (k + 1) % f->solve_targets.size();
    }
    state.counters["ms_per_iteration"] = iterations ? 1e3 * seconds / static_cast<double>(iterations) : 0.0;
    state.counters["mean_iterations"] = static_cast<double>(iterations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NlpSolve)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
