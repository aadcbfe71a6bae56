// Self-collision checks and configuration sampling.
#include <chrono>
#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

void draw_configuration(const kinematics::Model& model, Eigen::Ref<Eigen::VectorXd> out) {
    for (Eigen::Index i = 0; i < out.size(); ++i) {
        double low = model.lowerPositionLimit(i), high = model.upperPositionLimit(i);
        // Unbounded (continuous) joints are drawn over one turn.
        if (!std::isfinite(low)) low = -M_PI;
        if (!std::isfinite(high)) high = M_PI;
        out(i) = high > low ? random_uniform(low, high) : low;
    }
}

}  // namespace

CollisionCheckResult check_collisions_at_state(RobotWrapper& robot, const Eigen::VectorXd& qpos, double distance_padding,
                                               bool stop_at_first_collision) {
    auto& geometry = robot.collision_data;
    const auto& pairs = robot.collision_model.collisionPairs;
    if (geometry.collisionRequests.size() != pairs.size() || geometry.collisionResults.size() != pairs.size() ||
        geometry.distanceResults.size() != pairs.size())
        throw RuntimeError("Collision data does not match the collision pairs (" +
                           std::to_string(geometry.collisionResults.size()) + " results for " +
                           std::to_string(pairs.size()) + " pairs); make new collision data after changing the pairs.");
    // Before the margins change, so a bad configuration or margin leaves the requests as they were.
    kinematics::checkConfigurationSize(robot.model, qpos.size());
    if (!qpos.allFinite()) throw InvalidArgumentError("Configuration to check for collisions has non-finite values");
    // A NaN margin would compare false against every distance and so report no collision at all.
    if (!std::isfinite(distance_padding))
        throw InvalidArgumentError("distance_padding must be finite, got " + py::repr(distance_padding));
    for (auto& request : geometry.collisionRequests) request.security_margin = distance_padding;
    const bool any = kinematics::computeCollisions(robot.model, robot.data, robot.collision_model, geometry, qpos,
                                                   stop_at_first_collision);

    CollisionCheckResult result;
    if (!any) return result;  // no pair collides, so none is reported
    const auto& objects = robot.collision_model.geometryObjects;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!geometry.collisionResults[i].isCollision()) continue;
        result.colliding_links.emplace_back(objects[pairs[i].first].name, objects[pairs[i].second].name);
        result.colliding_distances.push_back(geometry.distanceResults[i].min_distance);
    }
    result.is_collision_present = !result.colliding_links.empty();
    return result;
}

Eigen::MatrixXd sample_states(RobotWrapper& robot, const SampleStatesOptions& options) {
    if (options.num_of_samples < 0)
        throw InvalidArgumentError("num_of_samples must not be negative, got " + std::to_string(options.num_of_samples));
    // A NaN time-out never compares greater than the elapsed time, so a request that no
    // configuration meets would never end.
    if (std::isnan(options.timeout)) throw InvalidArgumentError("timeout must be a number of seconds, got nan");
    const auto& model = robot.model;
    if (!options.collision_free) {
        Eigen::MatrixXd samples(options.num_of_samples, get_robot_dof(robot));
        Eigen::VectorXd row(model.nq);
        for (int r = 0; r < options.num_of_samples; ++r) {
            draw_configuration(model, row);
            samples.row(r) = row.transpose();
        }
        return samples;
    }

    using Clock = std::chrono::steady_clock;
    const auto start_time = Clock::now();
    Eigen::MatrixXd accepted(options.num_of_samples, model.nq);
    int count = 0;
    Eigen::VectorXd draw(model.nq);
    while (count < options.num_of_samples) {
        draw_configuration(model, draw);
        if (!check_collisions_at_state(robot, draw).is_collision_present) accepted.row(count++) = draw.transpose();
        // The clock is read after every draw, the one that completes the request included: the
        // time-out bounds the whole call, and a late last row fails it like any other.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_time).count();
        if (elapsed > options.timeout) {
            const std::string message = "Sampling states timed out after " + py::repr(options.timeout) + " seconds";
            logging::log().warn(message);
            logging::log().warn("Only " + std::to_string(count) + " states were sampled out of " +
                                std::to_string(options.num_of_samples));
            throw RuntimeError(message);
        }
    }
    return accepted;
}

}  // namespace tarvelkin
