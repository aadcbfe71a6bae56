// Speed of the kinematics layer on the quilo-1 robot: forward kinematics with every frame
// placement on the full and on the arms-only reduced model, and one end-effector Jacobian.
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

struct Quilo {
    kin::Model full;
    kin::Model reduced;
};

// Loaded once; empty when the robot description is not there.
const std::optional<Quilo>& quilo() {
    static const std::optional<Quilo> loaded = []() -> std::optional<Quilo> {
        if (!std::filesystem::exists(kQuiloUrdf)) return std::nullopt;
        Quilo q;
        q.full = kin::buildModelsFromUrdf(kQuiloUrdf).first;
        std::vector<int> ids;
        for (const auto& name : defaultLockedJoints()) {
            if (q.full.existJointName(name)) ids.push_back(q.full.getJointId(name));
        }
        q.reduced = kin::buildReducedModel(q.full, ids, kin::neutral(q.full));
        return q;
    }();
    return loaded;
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

void framesForwardKinematicsBench(benchmark::State& state, const kin::Model& model) {
    kin::Data data(model);
    const auto configurations = randomConfigurations(model, 16);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::framesForwardKinematics(model, data, configurations[k++ & 15]);
        benchmark::DoNotOptimize(data.oMf.back().translation.data());
        benchmark::ClobberMemory();
    }
    state.counters["joints"] = model.njoints - 1;
    state.counters["frames"] = model.nframes();
}

void BM_FramesForwardKinematics_Full(benchmark::State& state) {
    if (!quilo()) {
        state.SkipWithError(("missing " + kQuiloUrdf.string()).c_str());
        return;
    }
    framesForwardKinematicsBench(state, quilo()->full);
}
BENCHMARK(BM_FramesForwardKinematics_Full);

void BM_FramesForwardKinematics_Reduced(benchmark::State& state) {
    if (!quilo()) {
        state.SkipWithError(("missing " + kQuiloUrdf.string()).c_str());
        return;
    }
    framesForwardKinematicsBench(state, quilo()->reduced);
}
BENCHMARK(BM_FramesForwardKinematics_Reduced);

// Joint Jacobians at q, then the LOCAL Jacobian of the left end effector.
void BM_FrameJacobian_Reduced_Lee(benchmark::State& state) {
    if (!quilo()) {
        state.SkipWithError(("missing " + kQuiloUrdf.string()).c_str());
        return;
    }
    const kin::Model& model = quilo()->reduced;
    const int frame = model.getFrameId("L_ee");
    if (frame == model.nframes()) {
        state.SkipWithError("the model has no frame L_ee");
        return;
    }
    kin::Data data(model);
    kin::Matrix6xd J(6, model.nv);
    const auto configurations = randomConfigurations(model, 16);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::computeJointJacobians(model, data, configurations[k++ & 15]);
        kin::getFrameJacobian(model, data, frame, kin::ReferenceFrame::LOCAL, J);
        benchmark::DoNotOptimize(J.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FrameJacobian_Reduced_Lee);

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
