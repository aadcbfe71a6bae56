#include "tarvelkin/global_ik/hybrid_optimization.hpp"

#include <mutex>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/pose_error.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"

namespace tarvelkin {
namespace {

// The near-contact term of the search: pairs closer than 2 cm get a slope of at most 2 per metre,
// that of the pose error half a metre from a target: it turns the search along a contact long
// before the constant penalty stops it, and is gone once the pairs are 2 cm apart.
constexpr double kNearContactBand = 0.02;
constexpr double kNearContactWeight = 50.0;
// Ends of minimisations farther than this (summed squared error) from the targets are left alone:
// a refinement would not bring them within the bounds.
constexpr double kRefinementReach = 0.1;

std::mutex g_robot_global_mutex;
std::weak_ptr<RobotWrapper> g_robot_global;

void check_collision_data(const RobotWrapper& robot, const kinematics::GeometryData& collision_data) {
    const std::size_t pairs = robot.collision_model.collisionPairs.size();
    if (collision_data.collisionRequests.size() != pairs || collision_data.collisionResults.size() != pairs)
        throw InvalidArgumentError("Collision data does not match the collision pairs (" +
                                   std::to_string(collision_data.collisionResults.size()) + " results for " +
                                   std::to_string(pairs) + " pairs)");
}

}  // namespace

// Whether the copy fits the collision pairs is checked by the objective that uses it, as for the
// robot's own data.
EvaluationData::EvaluationData(const RobotWrapper& robot) : data(robot.model), collision_data(robot.collision_data) {}

HybridObjective::HybridObjective(const RobotWrapper& robot, kinematics::Data& data, kinematics::GeometryData& collision_data,
                                 const OptimizationArgs& args)
    : robot_(robot),
      data_(data),
      collision_data_(collision_data),
      target_poses_(args.target_poses),
      collision_penalty_(args.collision_penalty),
      avoid_self_collisions_(args.avoid_self_collisions) {
    const auto& model = robot.model;
    if (args.target_poses.size() < args.target_frame_ids.size())
        throw InvalidArgumentError("OptimizationArgs has " + std::to_string(args.target_frame_ids.size()) +
                                   " target frame ids but only " + std::to_string(args.target_poses.size()) +
                                   " target poses");
    // Frames are compared by the placement of the frame their name finds, as a lookup by name would.
    for (int id : args.target_frame_ids) {
        if (id < 0 || id >= model.nframes())
            throw InvalidArgumentError("Target frame id " + std::to_string(id) + " is outside the model's " +
                                       std::to_string(model.nframes()) + " frames");
        frame_ids_.push_back(model.getFrameId(model.frames[static_cast<std::size_t>(id)].name));
    }
    if (avoid_self_collisions_) {
        check_collision_data(robot, collision_data_);
        for (auto& request : collision_data_.collisionRequests) request.security_margin = 0.0;
    }
}

void HybridObjective::enable_near_contact_term(double band, double weight) {
    if (!avoid_self_collisions_ || !(band > 0.0) || !(weight > 0.0)) return;
    near_contact_band_ = band;
    near_contact_weight_ = weight;
    // The broad phase flags every pair within the band; each flagged pair is then measured.
    for (auto& request : collision_data_.collisionRequests) request.security_margin = band;
    const kinematics::Model& model = robot_.model;
    moves_.assign(static_cast<std::size_t>(model.njoints), std::vector<char>(static_cast<std::size_t>(model.nv), 0));
    for (int j = 1; j < model.njoints; ++j)
        for (int a = j; a > 0; a = model.parents[static_cast<std::size_t>(a)])
            if (model.jointTypes[static_cast<std::size_t>(a)] != kinematics::JointType::Fixed)
                moves_[static_cast<std::size_t>(j)][static_cast<std::size_t>(model.idx_vs[static_cast<std::size_t>(a)])] = 1;
}

bool HybridObjective::collides(const Eigen::VectorXd& qpos) {
    ++collision_checks_;
    const double band = near_contact_band_;
    if (band > 0.0)
        for (auto& request : collision_data_.collisionRequests) request.security_margin = 0.0;
    const bool any = kinematics::computeCollisions(robot_.model, data_, robot_.collision_model, collision_data_, qpos, true);
    if (band > 0.0)
        for (auto& request : collision_data_.collisionRequests) request.security_margin = band;
    return any;
}

// Expects the placements (and, with a gradient, the joint Jacobians) at the evaluated q in data_.
double HybridObjective::near_contact_term(Eigen::VectorXd* gradient, bool& colliding) {
    const kinematics::Model& model = robot_.model;
    const kinematics::GeometryModel& geometry = robot_.collision_model;
    kinematics::updateGeometryPlacements(model, static_cast<const kinematics::Data&>(data_), geometry, collision_data_);
    double term = 0.0;
    colliding = false;
    for (std::size_t k = 0; k < geometry.collisionPairs.size(); ++k) {
        if (!kinematics::computeCollision(geometry, collision_data_, k)) continue;
        // Within the band: whether the pair touches is decided by the check without margin, as the
        // penalty always was.
        collision_data_.collisionRequests[k].security_margin = 0.0;
        colliding = kinematics::computeCollision(geometry, collision_data_, k) || colliding;
        collision_data_.collisionRequests[k].security_margin = near_contact_band_;
        const double d = kinematics::computeDistance(geometry, collision_data_, k);
        if (!(d < near_contact_band_)) continue;
        const double gap = near_contact_band_ - d;
        term += near_contact_weight_ * gap * gap;
        if (!gradient) continue;
        const kinematics::DistanceResult& witness = collision_data_.distanceResults[k];
        const kinematics::CollisionPair& pair = geometry.collisionPairs[k];
        const Eigen::Vector3d& p1 = witness.nearest_points[0];
        const Eigen::Vector3d& p2 = witness.nearest_points[1];
        Eigen::Vector3d normal = p2 - p1;
        if (normal.norm() < 1e-9)
            normal = collision_data_.oMg[pair.second].translation - collision_data_.oMg[pair.first].translation;
        if (normal.norm() < 1e-12) continue;
        normal.normalize();
        // Overlapping shapes: the witness points cross, so the separating direction flips.
        if (d < 0.0) normal = -normal;
        const auto& moves1 = moves_[static_cast<std::size_t>(geometry.geometryObjects[pair.first].parentJoint)];
        const auto& moves2 = moves_[static_cast<std::size_t>(geometry.geometryObjects[pair.second].parentJoint)];
        const double scale = -2.0 * near_contact_weight_ * gap;
        for (Eigen::Index c = 0; c < model.nv; ++c) {
            const std::size_t cc = static_cast<std::size_t>(c);
            if (moves1[cc] == moves2[cc]) {
                if (!moves1[cc]) continue;
                // Both points move with this coordinate: only the rotation changes their gap.
                (*gradient)(c) += scale * normal.dot(data_.J.col(c).tail<3>().cross(p2 - p1));
                continue;
            }
            const Eigen::Vector3d v = data_.J.col(c).head<3>() + data_.J.col(c).tail<3>().cross(moves2[cc] ? p2 : p1);
            (*gradient)(c) += scale * (moves2[cc] ? 1.0 : -1.0) * normal.dot(v);
        }
    }
    return term;
}

double HybridObjective::operator()(const Eigen::VectorXd& qpos, Eigen::VectorXd* gradient) {
    double error = pose_error_and_gradient(robot_.model, data_, qpos, frame_ids_, target_poses_, gradient);
    if (avoid_self_collisions_) {
        ++collision_checks_;
        if (near_contact_weight_ > 0.0) {
            bool colliding = false;
            error += near_contact_term(gradient, colliding);
            if (colliding) error += collision_penalty_;
        } else if (kinematics::computeCollisions(robot_.model, data_, robot_.collision_model, collision_data_, qpos,
                                                 true)) {
            error += collision_penalty_;
        }
    }
    return error;
}

namespace {

OptimizationResult minimize_on(const RobotWrapper& robot, kinematics::Data& data, kinematics::GeometryData& collision_data,
                               const OptimizationArgs& args, const std::atomic<bool>* cancel) {
    const int nq = robot.model.nq;
    if (args.initial_state.size() != nq)
        throw InvalidArgumentError("initial_state has " + std::to_string(args.initial_state.size()) +
                                   " values; the model has " + std::to_string(nq) + " coordinates");
    if (args.bounds.rows() != nq)
        throw InvalidArgumentError("bounds has " + std::to_string(args.bounds.rows()) + " rows; the model has " +
                                   std::to_string(nq) + " coordinates");
    auto stop_if_cancelled = [cancel] {
        if (cancel && cancel->load(std::memory_order_relaxed)) throw OptimizationCancelled{};
    };
    OptimizationResult result;
    {
        HybridObjective search(robot, data, collision_data, args);
        search.enable_near_contact_term(kNearContactBand, kNearContactWeight);
        optim::MinimizeOptions options;
        options.max_iterations = args.max_iters;
        result = optim::minimize_bounded(
            [&](const Eigen::VectorXd& x, Eigen::VectorXd* g) {
                stop_if_cancelled();
                return search(x, g);
            },
            args.initial_state, args.bounds.col(0), args.bounds.col(1), options);
    }
    // The search's end point, finished on the pose error alone and judged by the objective itself.
    HybridObjective objective(robot, data, collision_data, args);
    const double reached = objective(result.x);
    // The refinement continues the search, so a search allowed no iterations is not continued
    // either: its start is judged as the minimiser left it.
    if (args.max_iters > 0 && reached < kRefinementReach) {
        std::vector<int> frame_ids(args.target_frame_ids.size());
        for (std::size_t i = 0; i < frame_ids.size(); ++i)
            frame_ids[i] = robot.model.getFrameId(robot.model.frames[static_cast<std::size_t>(args.target_frame_ids[i])].name);
        const PoseRefinementResult refined = refine_pose(
            robot.model, data, result.x, frame_ids, args.target_poses, args.bounds.col(0), args.bounds.col(1),
            [&](const Eigen::VectorXd& q) {
                stop_if_cancelled();  // a cancelled start stops within one refinement step too
                return !args.avoid_self_collisions || !objective.collides(q);
            });
        result.x = refined.q;
        // The start converged only when its end point reaches the targets: an end point near them
        // that the bounds or a contact keep millimetres away is another start's job.
        result.success = refined.tight;
    }
    result.fun = objective(result.x);
    return result;
}

}  // namespace

OptimizationResult optimize_state(const RobotWrapper& robot, EvaluationData& scratch, const OptimizationArgs& args,
                                  const std::atomic<bool>* cancel) {
    return minimize_on(robot, scratch.data, scratch.collision_data, args, cancel);
}

OptimizationResult optimize_state(RobotWrapper& robot, const OptimizationArgs& args) {
    // The robot's own data: a search leaves them at the last configuration it evaluated.
    if (robot.data.oMi.size() != static_cast<std::size_t>(robot.model.njoints)) robot.data = kinematics::Data(robot.model);
    return minimize_on(robot, robot.data, robot.collision_data, args, nullptr);
}

void set_robot_global(const std::shared_ptr<RobotWrapper>& robot) {
    std::lock_guard<std::mutex> lock(g_robot_global_mutex);
    g_robot_global = robot;
}

std::shared_ptr<RobotWrapper> robot_global() {
    std::lock_guard<std::mutex> lock(g_robot_global_mutex);
    return g_robot_global.lock();
}

OptimizationResult _optimize_state(const OptimizationArgs& args) {
    std::shared_ptr<RobotWrapper> robot = robot_global();
    if (!robot)
        throw RuntimeError("robot_global is not set: construct a GlobalHybridIKSolver before running an optimization");
    return optimize_state(*robot, args);
}

}  // namespace tarvelkin
