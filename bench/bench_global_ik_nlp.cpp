// The joint-space NLP global IK solver on seeded reachable targets for both end effectors of
// quilo-1 (arms only): each target is the FK pose of a configuration drawn uniformly within the
// limits (seed 0). Reports the share solved (the solution re-checked by FK against the position
// and orientation thresholds), the share collision-free, and the median and 95th percentile of the
// solve time. TARVELKIN_BENCH_TARGETS sets the number of targets (1000 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

RobotPtr quilo_1_arms(Eigen::VectorXd& q_initial) {
    const RobotSetup setup = setup_robot(Quilo1MotionManagerConfig());
    q_initial = setup.qpos;
    return setup.robot;
}

// The generator restarts from the same seed on each call, so the exact and limited-memory runs get
// identical targets. It draws one value per joint in index order, which needs finite limits.
// Configurations are not checked for collision, so a target may come from a self-colliding one.
std::vector<PoseMatrixMap> seeded_targets(RobotWrapper& robot, int count) {
    std::mt19937 rng(0);
    std::vector<PoseMatrixMap> out;
    for (int k = 0; k < count; ++k) {
        Eigen::VectorXd q(robot.nq());
        for (int i = 0; i < robot.nq(); ++i)
            q(i) = std::uniform_real_distribution<double>(robot.model.lowerPositionLimit(i), robot.model.upperPositionLimit(i))(rng);
        PoseMatrixMap targets;
        for (const auto& [frame, pose] : compute_fk(robot, q, {"L_ee", "R_ee"}, false))
            targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
        out.push_back(std::move(targets));
    }
    return out;
}

// Each benchmark iteration solves one target. Model setup and target generation stay before the
// loop, outside its timing.
void run(benchmark::State& state, bool exact_hessian) {
    ensure_started();
    logging::log().set_level(spdlog::level::off);
    Eigen::VectorXd q0;
    RobotPtr robot = quilo_1_arms(q0);
    const char* env = std::getenv("TARVELKIN_BENCH_TARGETS");
    // Text that is not a number makes atoi return 0, which the clamp raises to 1, so targets is
    // never empty and the modulo below is valid.
    const int count = env ? std::max(1, std::atoi(env)) : 1000;
    const std::vector<PoseMatrixMap> targets = seeded_targets(*robot, count);
    auto config = std::make_shared<GlobalCasadiJointIKConfig>();
    GlobalCasadiJointIKSolver solver(robot, config, q0);
    solver.exact_hessian = exact_hessian;

    std::vector<double> times;
    int solved = 0, collision_free = 0, converged = 0;
    long iterations = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        // Iterations take targets in order and wrap at the end: 20 iterations over 1000 targets
        // use indices 0 to 19.
        const PoseMatrixMap& t = targets[next++ % targets.size()];
        const auto t0 = std::chrono::steady_clock::now();
        IKResult r;
        try {
            r = solver.solve_ik(IKRequest{.target_pose_dict = t});
        } catch (const std::exception&) {
            // A solve that throws still adds its time, so it counts in n and in the percentiles,
            // but as neither solved, converged nor collision-free.
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            continue;
        }
        // The clock is read before the FK re-check, so the percentiles cover the solve alone,
        // while the benchmark's own time includes the re-check.
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        iterations += solver.last_run->iterations;
        converged += solver.last_run->success ? 1 : 0;
        const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
        const auto reached = compute_fk(*robot, q, {"L_ee", "R_ee"}, false);
        // The limits verdict comes from the result's flag; only the pose is recomputed here.
        bool ok = r.within_limits;
        for (const auto& [frame, target] : t) {
            const kinematics::SE3& pose = *reached.find(frame);
            const double pos = (pose.translation - target.topRightCorner<3, 1>()).norm();
            // This is the distance between two rotation vectors, not the angle between the
            // rotations: 3.1 and -3.1 rad about one axis differ by 6.2 here, though the rotations
            // lie about 0.08 rad apart.
            const double rot = (joint_ik::rotation_matrix_to_angle_axis<double>(pose.rotation) -
                                joint_ik::rotation_matrix_to_angle_axis<double>(target.topLeftCorner<3, 3>()))
                                   .norm();
            // Every frame must pass both tests, with 1% slack: a threshold of 1e-4 m accepts up to
            // 1.01e-4 m.
            ok = ok && pos <= config->position_error_threshold * 1.01 && rot <= config->orientation_error_threshold * 1.01;
        }
        solved += ok ? 1 : 0;
        // Counted independently of ok, so an answer that misses its pose can still be
        // collision-free.
        collision_free += r.in_collision ? 0 : 1;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double n = static_cast<double>(times.size());
    state.counters["solved_share"] = solved / n;
    state.counters["collision_free_share"] = collision_free / n;
    state.counters["converged_share"] = converged / n;
    state.counters["mean_iterations"] = static_cast<double>(iterations) / n;
    // Times are in seconds, hence the factor 1e3. For 1000 solves the median is sorted[500] and
    // the 95th percentile sorted[950]; for 20 they are sorted[10] and sorted[19], the slowest.
    state.counters["median_ms"] = 1e3 * sorted[sorted.size() / 2];
    state.counters["p95_ms"] = 1e3 * sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.95 * n))];
}

void BM_NlpExactHessian(benchmark::State& state) { run(state, true); }
void BM_NlpLimitedMemoryHessian(benchmark::State& state) { run(state, false); }

// Parses the variable the same way as run, so the exact-Hessian benchmark visits each target
// exactly once.
int iterations_from_env() {
    const char* env = std::getenv("TARVELKIN_BENCH_TARGETS");
    return env ? std::max(1, std::atoi(env)) : 1000;
}

// Must stay above the registrations: globals in one file initialize in order of definition, and
// Iterations reads this value during that phase.
const int kTargets = iterations_from_env();
BENCHMARK(BM_NlpExactHessian)->Iterations(kTargets)->Unit(benchmark::kMillisecond);
// The quasi-Newton runs mostly go to the 10000-iteration limit (seconds each): a small sample.
BENCHMARK(BM_NlpLimitedMemoryHessian)->Iterations(std::min(kTargets, 20))->Unit(benchmark::kMillisecond);

}  // namespace
