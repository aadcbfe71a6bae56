#include "tarvelkin/global_ik/hybrid_optimization.hpp"

#include <mutex>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/pose_error.hpp"

namespace tarvelkin {
namespace {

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

double HybridObjective::operator()(const Eigen::VectorXd& qpos, Eigen::VectorXd* gradient) {
    double error = pose_error_and_gradient(robot_.model, data_, qpos, frame_ids_, target_poses_, gradient);
    if (avoid_self_collisions_) {
        ++collision_checks_;
        if (kinematics::computeCollisions(robot_.model, data_, robot_.collision_model, collision_data_, qpos, true))
            error += collision_penalty_;
    }
    return error;
}

namespace {

OptimizationResult minimize_on(const RobotWrapper& robot, kinematics::Data& data, kinematics::GeometryData& collision_data,
                               const OptimizationArgs& args) {
    const int nq = robot.model.nq;
    if (args.initial_state.size() != nq)
        throw InvalidArgumentError("initial_state has " + std::to_string(args.initial_state.size()) +
                                   " values; the model has " + std::to_string(nq) + " coordinates");
    if (args.bounds.rows() != nq)
        throw InvalidArgumentError("bounds has " + std::to_string(args.bounds.rows()) + " rows; the model has " +
                                   std::to_string(nq) + " coordinates");
    HybridObjective objective(robot, data, collision_data, args);
    optim::MinimizeOptions options;
    options.max_iterations = args.max_iters;
    return optim::minimize_bounded([&](const Eigen::VectorXd& x, Eigen::VectorXd* g) { return objective(x, g); },
                                   args.initial_state, args.bounds.col(0), args.bounds.col(1), options);
}

}  // namespace

OptimizationResult optimize_state(const RobotWrapper& robot, EvaluationData& scratch, const OptimizationArgs& args) {
    return minimize_on(robot, scratch.data, scratch.collision_data, args);
}

OptimizationResult optimize_state(RobotWrapper& robot, const OptimizationArgs& args) {
    // The robot's own data: a search leaves them at the last configuration it evaluated.
    if (robot.data.oMi.size() != static_cast<std::size_t>(robot.model.njoints)) robot.data = kinematics::Data(robot.model);
    return minimize_on(robot, robot.data, robot.collision_data, args);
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
