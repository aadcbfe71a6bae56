// Speed of the kinematics layer on quilo-1 and on a general-axis variant of it: forward kinematics
// with every frame placement on the full and on the arms-only reduced model, and one end-effector
// Jacobian; the self-collision check and the pair distances of the reduced sphere model, each
// beside the hand-written loop over the same spheres and pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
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

// The reduced quilo-1 sphere model with every pair that addAllCollisionPairs forms minus the
// SRDF's disabled pairs, security margin 0.02, and 64 random configurations.
struct CollisionSetup {
    kin::Model model;
    kin::GeometryModel geom;
    std::size_t locked = 0;
    std::vector<Eigen::VectorXd> configurations;
};

const CollisionSetup* collisionSetup(benchmark::State& state) {
    static const std::optional<CollisionSetup> setup = []() -> std::optional<CollisionSetup> {
        const std::filesystem::path srdf =
            std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_1/quilo.srdf";
        if (!std::filesystem::exists(kQuiloUrdf) || !std::filesystem::exists(srdf)) return std::nullopt;
        const auto [full, full_geom] = kin::buildModelsFromUrdf(kQuiloUrdf);
        std::vector<int> ids;
        for (const auto& name : defaultLockedJoints()) {
            if (full.existJointName(name)) ids.push_back(full.getJointId(name));
        }
        auto [model, geom] = kin::buildReducedModel(full, full_geom, ids, kin::neutral(full));
        geom.addAllCollisionPairs();
        kin::removeCollisionPairs(model, geom, srdf);
        CollisionSetup s{std::move(model), std::move(geom), ids.size(), {}};
        s.configurations = randomConfigurations(s.model, 64);
        return s;
    }();
    if (!setup) state.SkipWithError(("missing the quilo-1 description or SRDF next to " + kQuiloUrdf.string()).c_str());
    return setup ? &*setup : nullptr;
}

constexpr double kCollisionMargin = 0.02;

void collisionCounters(benchmark::State& state, const CollisionSetup& s, std::size_t colliding, std::size_t calls) {
    state.counters["locked"] = static_cast<double>(s.locked);
    state.counters["geometries"] = static_cast<double>(s.geom.ngeoms());
    state.counters["pairs"] = static_cast<double>(s.geom.collisionPairs.size());
    state.counters["colliding_share"] = static_cast<double>(colliding) / static_cast<double>(std::max<std::size_t>(calls, 1));
}

// Full self-collision check (every pair's verdict, or only whether any pair collides), FK included.
void BM_SelfCollision_Reduced(benchmark::State& state, bool stop_at_first_collision) {
    const CollisionSetup* s = collisionSetup(state);
    if (!s) return;
    kin::Data data(s->model);
    kin::GeometryData geom_data(s->geom);
    for (auto& request : geom_data.collisionRequests) request.security_margin = kCollisionMargin;
    std::size_t k = 0, colliding = 0;
    for (auto _ : state) {
        colliding += kin::computeCollisions(s->model, data, s->geom, geom_data, s->configurations[k++ & 63],
                                            stop_at_first_collision)
                         ? 1
                         : 0;
        benchmark::ClobberMemory();
    }
    collisionCounters(state, *s, colliding, k);
}
BENCHMARK_CAPTURE(BM_SelfCollision_Reduced, AllPairs, false);
BENCHMARK_CAPTURE(BM_SelfCollision_Reduced, FirstCollision, true);

// FK and the geometry placements alone: what every check above pays before its first pair.
void BM_GeometryPlacements_Reduced(benchmark::State& state) {
    const CollisionSetup* s = collisionSetup(state);
    if (!s) return;
    kin::Data data(s->model);
    kin::GeometryData geom_data(s->geom);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::updateGeometryPlacements(s->model, data, s->geom, geom_data, s->configurations[k++ & 63]);
        benchmark::DoNotOptimize(geom_data.oMg.data());
        benchmark::ClobberMemory();
    }
    collisionCounters(state, *s, 0, k);
}
BENCHMARK(BM_GeometryPlacements_Reduced);

// The spheres as a hand-written loop keeps them: joint, offset on it, radius, world centre.
struct PlainSpheres {
    std::vector<int> joint;
    std::vector<Eigen::Vector3d> offset, centre;
    std::vector<double> radius;

    explicit PlainSpheres(const kin::GeometryModel& geom) {
        for (const kin::GeometryObject& object : geom.geometryObjects) {
            joint.push_back(object.parentJoint);
            offset.push_back(object.placement.translation);
            radius.push_back(std::get<kin::Sphere>(object.shape).radius);
        }
        centre.resize(joint.size());
    }
    void place(const kin::Data& data) {
        for (std::size_t g = 0; g < joint.size(); ++g) centre[g] = data.oMi[static_cast<std::size_t>(joint[g])].act(offset[g]);
    }
};

// What a caller would write by hand for the same spheres and pairs: FK, the sphere centres, then
// a flat loop over the pairs (with or without stopping at the first collision). The yardstick of
// the two cases above.
void BM_SelfCollision_Reduced_PlainLoop(benchmark::State& state, bool stop_at_first_collision) {
    const CollisionSetup* s = collisionSetup(state);
    if (!s) return;
    PlainSpheres spheres(s->geom);
    const std::vector<Eigen::Vector3d>& centre = spheres.centre;
    const std::vector<double>& radius = spheres.radius;
    const std::vector<kin::CollisionPair>& pairs = s->geom.collisionPairs;
    std::vector<char> hit(pairs.size());
    kin::Data data(s->model);
    std::size_t k = 0, colliding = 0;
    for (auto _ : state) {
        kin::forwardKinematics(s->model, data, s->configurations[k++ & 63]);
        spheres.place(data);
        bool any = false;
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const double reach = radius[pairs[p].first] + radius[pairs[p].second] + kCollisionMargin;
            hit[p] = (centre[pairs[p].second] - centre[pairs[p].first]).squaredNorm() <= reach * reach;
            any = any || hit[p];
            if (any && stop_at_first_collision) break;
        }
        colliding += any ? 1 : 0;
        benchmark::DoNotOptimize(hit.data());
        benchmark::ClobberMemory();
    }
    collisionCounters(state, *s, colliding, k);
}
BENCHMARK_CAPTURE(BM_SelfCollision_Reduced_PlainLoop, AllPairs, false);
BENCHMARK_CAPTURE(BM_SelfCollision_Reduced_PlainLoop, FirstCollision, true);

// Signed distance and witness points of every pair, FK included, and the hand-written loop that
// computes the same.
void BM_SelfDistances_Reduced(benchmark::State& state) {
    const CollisionSetup* s = collisionSetup(state);
    if (!s) return;
    kin::Data data(s->model);
    kin::GeometryData geom_data(s->geom);
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kin::computeDistances(s->model, data, s->geom, geom_data, s->configurations[k++ & 63]));
        benchmark::ClobberMemory();
    }
    collisionCounters(state, *s, 0, k);
}
BENCHMARK(BM_SelfDistances_Reduced);

void BM_SelfDistances_Reduced_PlainLoop(benchmark::State& state) {
    const CollisionSetup* s = collisionSetup(state);
    if (!s) return;
    PlainSpheres spheres(s->geom);
    const std::vector<Eigen::Vector3d>& centre = spheres.centre;
    const std::vector<double>& radius = spheres.radius;
    const std::vector<kin::CollisionPair>& pairs = s->geom.collisionPairs;
    std::vector<kin::DistanceResult> results(pairs.size());
    kin::Data data(s->model);
    std::size_t k = 0;
    for (auto _ : state) {
        kin::forwardKinematics(s->model, data, s->configurations[k++ & 63]);
        spheres.place(data);
        std::size_t closest = pairs.size();
        double closest_distance = std::numeric_limits<double>::infinity();
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            const std::size_t i = pairs[p].first, j = pairs[p].second;
            const Eigen::Vector3d d = centre[j] - centre[i];
            const double length = d.norm();
            const Eigen::Vector3d n = length > 0.0 ? Eigen::Vector3d(d / length) : Eigen::Vector3d::UnitX();
            kin::DistanceResult& r = results[p];
            r.min_distance = length - radius[i] - radius[j];
            r.nearest_points[0] = centre[i] + radius[i] * n;
            r.nearest_points[1] = centre[j] - radius[j] * n;
            if (r.min_distance < closest_distance) {
                closest = p;
                closest_distance = r.min_distance;
            }
        }
        benchmark::DoNotOptimize(closest);
        benchmark::DoNotOptimize(results.data());
        benchmark::ClobberMemory();
    }
    collisionCounters(state, *s, 0, k);
}
BENCHMARK(BM_SelfDistances_Reduced_PlainLoop);

}  // namespace
