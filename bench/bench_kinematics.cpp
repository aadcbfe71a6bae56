// Speed of the kinematics layer on quilo-1 and on a general-axis variant of it: forward kinematics
// with every frame placement on the full and on the arms-only reduced model, and one end-effector
// Jacobian.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace kin = tarvelkin::kinematics;

namespace {

const std::filesystem::path kQuiloUrdf =
    std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_1/quilo.collision_spheres.urdf";

// The joints quilo-1 locks by default: head, both hands, torso and wheels.
std::vector<std::string> defaultLockedJoints() {
    std::vector<std::string> names = {"head_j1", "head_j2", "head_j3", "torso_j1", "torso_j2", "torso_j3"};
    for (const char* side : {"L", "R"}) {
        for (const char* joint : {"ff_j1", "ff_j2", "mf_j1", "mf_j2", "rf_j1", "rf_j2", "lf_j1", "lf_j2", "th_j0",
                                  "th_j1", "th_j2"}) {
            names.push_back(std::string(side) + "_" + joint);
        }
    }
    for (const char* wheel : {"B_wheel_j1", "B_wheel_j2", "L_wheel_j1", "L_wheel_j2", "R_wheel_j1", "R_wheel_j2"}) {
        names.push_back(wheel);
    }
    return names;
}

// One robot as loaded and as reduced by the default locking, both at neutral.
struct Models {
    kin::Model full;
    kin::Model reduced;
};

Models loadModels(const std::filesystem::path& urdf) {
    Models m;
    m.full = kin::buildModelsFromUrdf(urdf).first;
    std::vector<int> ids;
    for (const auto& name : defaultLockedJoints()) {
        if (m.full.existJointName(name)) ids.push_back(m.full.getJointId(name));
    }
    m.reduced = kin::buildReducedModel(m.full, ids, kin::neutral(m.full));
    return m;
}

// quilo-1 itself has coordinate axes and mostly identity joint rotations, which the kinematics
// exploit; the general-axis variant has the same tree with a random rotation on every joint origin
// and a random axis on every joint, so it shows the cost without those shortcuts.
const std::filesystem::path kGeneralUrdf =
    std::filesystem::path(TARVELKIN_REPO_ROOT) / "tests/fixtures/kinematics/quilo_1_general_axes.urdf";

enum class Robot { Quilo, General };
enum class Reduction { Full, Reduced };

// Loaded once; null when the robot description is not there.
const kin::Model* model(Robot robot, Reduction reduction) {
    static const std::optional<Models> quilo =
        std::filesystem::exists(kQuiloUrdf) ? std::optional<Models>(loadModels(kQuiloUrdf)) : std::nullopt;
    static const std::optional<Models> general =
        std::filesystem::exists(kGeneralUrdf) ? std::optional<Models>(loadModels(kGeneralUrdf)) : std::nullopt;
    const std::optional<Models>& models = robot == Robot::Quilo ? quilo : general;
    if (!models) return nullptr;
    return reduction == Reduction::Full ? &models->full : &models->reduced;
}

const kin::Model* modelOrSkip(benchmark::State& state, Robot robot, Reduction reduction) {
    const kin::Model* m = model(robot, reduction);
    if (m == nullptr) state.SkipWithError(("missing " + (robot == Robot::Quilo ? kQuiloUrdf : kGeneralUrdf).string()).c_str());
    return m;
}

std::vector<Eigen::VectorXd> randomConfigurations(const kin::Model& model, int count) {
    std::mt19937 rng(1);
    std::vector<Eigen::VectorXd> out;
    for (int c = 0; c < count; ++c) {
        Eigen::VectorXd q(model.nq);
        for (int i = 0; i < model.nq; ++i) {
            const double lo = std::isfinite(model.lowerPositionLimit(i)) ? model.lowerPositionLimit(i) : -3.14;
            const double hi = std::isfinite(model.upperPositionLimit(i)) ? model.upperPositionLimit(i) : 3.14;
            q(i) = std::uniform_real_distribution<double>(lo, hi)(rng);
        }
        out.push_back(q);
    }
    return out;
}

// Joint placements and every frame placement.
void BM_FramesForwardKinematics(benchmark::State& state, Robot robot, Reduction reduction) {
    const kin::Model* model = modelOrSkip(state, robot, reduction);
    if (model == nullptr) return;
    kin::Data data(*model);
    const auto configurations = randomConfigurations(*model, 16);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::framesForwardKinematics(*model, data, configurations[k++ & 15]);
        benchmark::DoNotOptimize(data.oMf.back().translation.data());
        benchmark::ClobberMemory();
    }
    state.counters["joints"] = model->njoints - 1;
    state.counters["frames"] = model->nframes();
}
BENCHMARK_CAPTURE(BM_FramesForwardKinematics, Quilo_Full, Robot::Quilo, Reduction::Full);
BENCHMARK_CAPTURE(BM_FramesForwardKinematics, Quilo_Reduced, Robot::Quilo, Reduction::Reduced);
BENCHMARK_CAPTURE(BM_FramesForwardKinematics, General_Full, Robot::General, Reduction::Full);
BENCHMARK_CAPTURE(BM_FramesForwardKinematics, General_Reduced, Robot::General, Reduction::Reduced);

// The LOCAL Jacobian of the left end effector at q, the kinematics included, into a matrix kept
// from call to call (`allocating`: into a new matrix each call).
void frameJacobianBench(benchmark::State& state, Robot robot, Reduction reduction, bool allocating) {
    const kin::Model* model = modelOrSkip(state, robot, reduction);
    if (model == nullptr) return;
    const int frame = model->getFrameId("L_ee");
    if (frame == model->nframes()) {
        state.SkipWithError("the model has no frame L_ee");
        return;
    }
    kin::Data data(*model);
    kin::Matrix6xd J(6, model->nv);
    const auto configurations = randomConfigurations(*model, 16);
    std::size_t k = 0;
    for (auto _ : state) {
        if (allocating) {
            const kin::Matrix6xd fresh =
                kin::computeFrameJacobian(*model, data, configurations[k++ & 15], frame, kin::ReferenceFrame::LOCAL);
            benchmark::DoNotOptimize(fresh.data());
        } else {
            kin::computeFrameJacobian(*model, data, configurations[k++ & 15], frame, kin::ReferenceFrame::LOCAL, J);
            benchmark::DoNotOptimize(J.data());
        }
        benchmark::ClobberMemory();
    }
}
void BM_FrameJacobian_Lee(benchmark::State& state, Robot robot, Reduction reduction) {
    frameJacobianBench(state, robot, reduction, false);
}
void BM_FrameJacobian_Lee_Allocating(benchmark::State& state, Robot robot, Reduction reduction) {
    frameJacobianBench(state, robot, reduction, true);
}
BENCHMARK_CAPTURE(BM_FrameJacobian_Lee, Quilo_Full, Robot::Quilo, Reduction::Full);
BENCHMARK_CAPTURE(BM_FrameJacobian_Lee, Quilo_Reduced, Robot::Quilo, Reduction::Reduced);
BENCHMARK_CAPTURE(BM_FrameJacobian_Lee, General_Full, Robot::General, Reduction::Full);
BENCHMARK_CAPTURE(BM_FrameJacobian_Lee, General_Reduced, Robot::General, Reduction::Reduced);
BENCHMARK_CAPTURE(BM_FrameJacobian_Lee_Allocating, General_Reduced, Robot::General, Reduction::Reduced);

// Every joint Jacobian at q, then the LOCAL Jacobian of the left end effector from them: the path of
// callers that need several frames at one configuration.
void BM_JointJacobiansThenFrame_Lee(benchmark::State& state, Robot robot, Reduction reduction) {
    const kin::Model* model = modelOrSkip(state, robot, reduction);
    if (model == nullptr) return;
    const int frame = model->getFrameId("L_ee");
    kin::Data data(*model);
    kin::Matrix6xd J(6, model->nv);
    const auto configurations = randomConfigurations(*model, 16);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::computeJointJacobians(*model, data, configurations[k++ & 15]);
        kin::getFrameJacobian(*model, data, frame, kin::ReferenceFrame::LOCAL, J);
        benchmark::DoNotOptimize(J.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_JointJacobiansThenFrame_Lee, Quilo_Reduced, Robot::Quilo, Reduction::Reduced);
BENCHMARK_CAPTURE(BM_JointJacobiansThenFrame_Lee, General_Reduced, Robot::General, Reduction::Reduced);

// Full self-collision check of the reduced quilo-1 sphere model: every pair that
// addAllCollisionPairs forms minus the SRDF's disabled pairs, security margin 0.02, FK included.
void BM_SelfCollision_Reduced(benchmark::State& state) {
    const std::filesystem::path srdf =
        std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_1/quilo.srdf";
    if (!std::filesystem::exists(kQuiloUrdf) || !std::filesystem::exists(srdf)) {
        state.SkipWithError(("missing " + kQuiloUrdf.string() + " or " + srdf.string()).c_str());
        return;
    }
    const auto [full, full_geom] = kin::buildModelsFromUrdf(kQuiloUrdf);
    std::vector<int> ids;
    for (const auto& name : defaultLockedJoints()) {
        if (full.existJointName(name)) ids.push_back(full.getJointId(name));
    }
    auto [model, geom] = kin::buildReducedModel(full, full_geom, ids, kin::neutral(full));
    geom.addAllCollisionPairs();
    kin::removeCollisionPairs(model, geom, srdf);
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    for (auto& request : geom_data.collisionRequests) request.security_margin = 0.02;

    const auto configurations = randomConfigurations(model, 64);
    std::size_t k = 0, colliding = 0;
    for (auto _ : state) {
        colliding += kin::computeCollisions(model, data, geom, geom_data, configurations[k++ & 63]) ? 1 : 0;
        benchmark::ClobberMemory();
    }
    state.counters["locked"] = static_cast<double>(ids.size());
    state.counters["geometries"] = static_cast<double>(geom.ngeoms());
    state.counters["pairs"] = static_cast<double>(geom.collisionPairs.size());
    state.counters["colliding_share"] = static_cast<double>(colliding) / static_cast<double>(std::max<std::size_t>(k, 1));
}
BENCHMARK(BM_SelfCollision_Reduced);

}  // namespace
