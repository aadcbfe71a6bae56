// Speed of the local IK step on quilo-1 with its default joints locked (14 arm joints, the
// self-collision barrier on every active pair): the differential-IK quadratic program for both
// end effectors alone, the solver's whole step (QP, integration, collision and limit checks),
// and the configuration update that moves the solver between steps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/diffik/solve_ik.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

using namespace tarvelkin;

const std::string kQuiloDir = std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/";

struct Setup {
    RobotPtr robot;
    Eigen::VectorXd start;
    PoseMatrixMap targets;
};

// The reduced robot at the record's arms with the elbows bent, and end-effector targets a few
// centimetres and degrees away (reachable in a few steps).
std::optional<Setup> make_setup() {
    if (!std::filesystem::exists(kQuiloDir + "quilo.collision_spheres.urdf")) return std::nullopt;
    logging::log().set_level(spdlog::level::warn);
    RobotSetup quilo = setup_robot(Quilo1MotionManagerConfig());
    Setup s;
    s.robot = quilo.robot;
    s.start = quilo.qpos;
    s.start(get_q_idx_from_joint_name(*s.robot, "L_arm_j4")) = -1.0;
    s.start(get_q_idx_from_joint_name(*s.robot, "R_arm_j4")) = -1.0;
    const Eigen::VectorXd goal = s.start + Eigen::VectorXd::Constant(s.robot->nq(), 0.05);
    for (const auto& [frame, pose] : compute_fk(*s.robot, goal, {"L_ee", "R_ee"}, false))
        s.targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    return s;
}

const std::optional<Setup>& setup() {
    static const std::optional<Setup> s = make_setup();
    return s;
}

std::unique_ptr<LocalPinkIKSolver> make_solver(const Setup& s) {
    auto solver = std::make_unique<LocalPinkIKSolver>(s.robot, std::make_shared<LocalPinkIKConfig>(), s.start);
    solver->add_target_frame("L_ee");
    solver->add_target_frame("R_ee");
    return solver;
}

void BM_DiffIkQp_BothArms(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    auto solver = make_solver(*setup());
    std::vector<std::shared_ptr<diffik::Task>> tasks;
    for (const auto& [frame, pose] : setup()->targets) {
        auto task = std::dynamic_pointer_cast<diffik::FrameTask>(solver->task_dict.at(frame));
        task->set_target(kinematics::SE3(Eigen::Matrix4d(pose)));
        tasks.push_back(task);
    }
    for (auto _ : state) {
        Eigen::VectorXd v = diffik::solve_ik(*solver->configuration, tasks, solver->dt, solver->qp_solver,
                                             solver->damping_weights, solver->barriers);
        benchmark::DoNotOptimize(v.data());
    }
    const auto& barrier = dynamic_cast<const diffik::SelfCollisionBarrier&>(*solver->barriers.at(0));
    state.counters["joints"] = static_cast<double>(setup()->robot->nv());
    state.counters["barrier_rows"] = static_cast<double>(barrier.dimension(*solver->configuration));
}
BENCHMARK(BM_DiffIkQp_BothArms)->Unit(benchmark::kMicrosecond);

void BM_LocalPinkStep_BothArms(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    auto solver = make_solver(*setup());
    const IKRequest request{.target_pose_dict = setup()->targets};
    for (auto _ : state) {
        IKResult result = solver->solve_ik(request);
        benchmark::DoNotOptimize(result.in_collision);
    }
}
BENCHMARK(BM_LocalPinkStep_BothArms)->Unit(benchmark::kMicrosecond);

void BM_ConfigurationUpdate(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("quilo-1 description missing");
    auto solver = make_solver(*setup());
    const Eigen::VectorXd other = setup()->start + Eigen::VectorXd::Constant(setup()->robot->nq(), 0.01);
    std::size_t k = 0;
    for (auto _ : state) solver->set_joint_pos((k++ & 1) ? other : setup()->start);
}
BENCHMARK(BM_ConfigurationUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
