/*
 * Searches for a configuration out of self-collision and then shrinks the move needed to reach it.
 * The search samples around the current joints, takes the free sample with the smallest
 * largest-joint change, walks the line from the start towards it to the first free point, and
 * finally tries to move one arm alone. Each stage relies on check_self_collision, which overwrites
 * the robot's collision data, so results have to be read before the next test. Joint maps and
 * vectors are matched by position, in the order get_joint_names gives.
 */
#include "tarvelkin/tasks/self_collision_escape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/console/progress_bar.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin::tasks {
namespace {

// Entry i of qpos goes to names[i], so qpos needs at least as many entries as there are names.
JointMap joint_map_of(const std::vector<std::string>& names, const Eigen::VectorXd& qpos) {
    JointMap out;
    for (std::size_t i = 0; i < names.size(); ++i) out.insert_or_assign(names[i], qpos(static_cast<Eigen::Index>(i)));
    return out;
}

}  // namespace

CollisionCheckResult check_self_collision(RobotWrapper& robot, const Eigen::VectorXd& qpos, double distance_padding) {
    CollisionCheckResult result = check_collisions_at_state(robot, qpos, distance_padding, false);
    // The collision pass computes no distances, so what the distance results hold is stale. The
    // colliding pairs are measured here, at the placements that pass left behind, in pair order.
    result.colliding_distances.clear();
    auto& geometry = robot.collision_data;
    std::vector<std::size_t> colliding;
    // One index addresses the pair, its collision result and its distance result, so the list of
    // colliding indices is enough to measure just those pairs.
    for (std::size_t i = 0; i < robot.collision_model.collisionPairs.size(); ++i)
        if (geometry.collisionResults[i].isCollision()) colliding.push_back(i);
    kinematics::computeDistances(robot.collision_model, geometry, colliding);
    for (const std::size_t i : colliding) {
        double distance = geometry.distanceResults[i].min_distance;
        // The sign flip puts such a value last where larger means better: 150 becomes -150 and
        // ranks behind a penetration of -0.01.
        if (distance > kCollisionDistanceCeiling) distance = -distance;
        result.colliding_distances.push_back(distance);
    }
    return result;
}

JointMap find_first_collision_free_configuration(RobotWrapper& robot, const JointMap& start_in_collision_configuration,
                                                 const JointMap& goal_collsion_free_configuration) {
    const Eigen::VectorXd start_qpos = get_qpos_from_joint_dict(robot, start_in_collision_configuration);
    const Eigen::VectorXd goal_qpos = get_qpos_from_joint_dict(robot, goal_collsion_free_configuration);
    if (!check_self_collision(robot, start_qpos).is_collision_present)
        throw InvalidArgumentError("Start configuration is not in collision.");
    if (check_self_collision(robot, goal_qpos).is_collision_present)
        throw InvalidArgumentError("Goal configuration is in collision.");
    const auto joint_names = get_joint_names(robot);

    // maxCoeff needs at least one coefficient, so a model without joints is given a distance of
    // zero.
    const double max_distance = start_qpos.size() == 0 ? 0.0 : (goal_qpos - start_qpos).cwiseAbs().maxCoeff();
    // Truncation makes the real step slightly longer than the constant: a largest change of 0.512
    // rad gives 102 steps of about 0.00502 rad, and 103 configurations to test with both ends
    // counted.
    const long num_steps = static_cast<long>(std::trunc(max_distance / kEscapeInterpolationStep));
    for (long i = 0; i <= num_steps; ++i) {
        // With zero steps the division would be 0 / 0 and fill the configuration with NaN.
        const double fraction = num_steps == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(num_steps);
        const Eigen::VectorXd interpolated_qpos = start_qpos + (goal_qpos - start_qpos) * fraction;
        if (check_self_collision(robot, interpolated_qpos).is_collision_present) continue;
        logging::log().info("Found collision-free configuration at " + std::to_string(i + 1) + "th step out of " +
                            std::to_string(num_steps) + " steps");
        return joint_map_of(joint_names, interpolated_qpos);
    }
    // Reached, for example, when the largest change is below 0.005 rad: the only point tested is
    // then the start, which is known to collide. The goal was found free above, so it is a valid
    // answer.
    logging::log().warn("None of the interpolated configurations are collision-free. Using goal configuration");
    return joint_map_of(joint_names, goal_qpos);
}

JointMap simplify_collision_free_configuration(RobotWrapper& robot, const JointMap& start_in_collision_configuration,
                                               const JointMap& collision_free_configuration) {
    std::vector<std::string> left_arm_joint_names, right_arm_joint_names;
    for (const auto& name : get_joint_names(robot)) {
        if (name.find("L_arm") != std::string::npos) left_arm_joint_names.push_back(name);
        if (name.find("R_arm") != std::string::npos) right_arm_joint_names.push_back(name);
    }
    for (const auto* group : {&left_arm_joint_names, &right_arm_joint_names}) {
        // Each arm is tried from a fresh copy of the start, so the right-arm attempt carries
        // nothing over from the left. Joints outside the arm keep their start values, and the left
        // arm wins when either would do.
        JointMap new_collision_free_configuration = start_in_collision_configuration;
        for (const auto& name : *group)
            new_collision_free_configuration.insert_or_assign(name, collision_free_configuration.at(name));
        const Eigen::VectorXd qpos = get_qpos_from_joint_dict(robot, new_collision_free_configuration);
        // Mixing two configurations gives one that has not been tested, so it needs its own check
        // even though collision_free_configuration is free.
        if (!check_self_collision(robot, qpos).is_collision_present) return new_collision_free_configuration;
    }
    return collision_free_configuration;
}

EscapeSearchResult search_collision_free_configuration(RobotWrapper& robot, const Eigen::VectorXd& current_qpos,
                                                       const EscapeSearchOptions& options) {
    const double range_size = options.range_size;
    if (!std::isfinite(range_size) || range_size < 0.0)
        throw InvalidArgumentError("range_size must be a finite number at or above zero, got " + py::repr(range_size));
    // Comes before joint_map_of, which reads one vector entry per joint name.
    kinematics::checkConfigurationSize(robot.model, current_qpos.size());
    const auto joint_names = get_joint_names(robot);
    const JointLimitMap limits = get_joint_position_limits(robot);
    const JointMap start_config = joint_map_of(joint_names, current_qpos);

    // Starting at minus infinity lets the first colliding sample with a finite distance replace
    // the start. With no samples at all, the start itself is returned as the unsuccessful result.
    double best_distance = -std::numeric_limits<double>::infinity();
    JointMap best_config = start_config;
    std::vector<std::pair<JointMap, double>> collision_free_configurations_pairs;

    auto& generator = random_generator();
    std::normal_distribution<double> standard_normal(0.0, 1.0);
    // A negative count becomes zero before it is converted to the unsigned size of the progress
    // bar.
    const int num_samples = std::max(options.num_samples, 0);
    console::ProgressBar progress("", static_cast<std::size_t>(num_samples));
    Eigen::VectorXd sample(current_qpos.size());
    for (int s = 0; s < num_samples; ++s) {
        Eigen::Index i = 0;
        // The map was filled in joint order, so i stays in step with the vector index of the named
        // joint.
        for (const auto& [name, current] : start_config) {
            const auto& [lower, upper] = limits.at(name);
            const double x = range_size * standard_normal(generator);
            double offset = x;
            // With range_size 0.3, a joint 0.1 rad above its lower limit turns a draw of -0.2 into
            // +0.2. The lower limit is tested first, so a joint close to both limits is pushed
            // upwards.
            if (std::abs(current - lower) < range_size) {
                offset = std::abs(x);
            } else if (std::abs(current - upper) < range_size) {
                offset = -std::abs(x);
            }
            // Kept inside the limits, so no escape ends where the joint cannot go.
            sample(i) = std::min(std::max(current + offset, lower), upper);
            ++i;
        }
        const CollisionCheckResult check = check_self_collision(robot, sample);
        if (check.is_collision_present) {
            // The sample is ranked by its largest pair distance, so -0.03 and -0.01 count as
            // -0.01. Without any distance it gets minus infinity, which can never pass the strict
            // comparison below.
            const double distance = check.colliding_distances.empty()
                                        ? -std::numeric_limits<double>::infinity()
                                        : *std::max_element(check.colliding_distances.begin(), check.colliding_distances.end());
            if (distance > best_distance) {
                best_distance = distance;
                best_config = joint_map_of(joint_names, sample);
            }
        } else {
            // The distance is the largest change of a single joint, the same measure that sets the
            // step count of the line walk.
            const double distance = (current_qpos - sample).cwiseAbs().maxCoeff();
            // A free sample equal to current_qpos would mean that the start does not collide, so
            // there is nothing to escape from.
            if (!(distance > 0.0)) throw AssertionError("");
            collision_free_configurations_pairs.emplace_back(joint_map_of(joint_names, sample), distance);
        }
        progress.advance();
    }

    if (collision_free_configurations_pairs.empty()) {
        logging::log().warn("No collision-free configuration found. Using configuration with least collision distance: " +
                            py::repr(best_distance));
        return {.success = false, .configuration = best_config};
    }
    // min_element keeps the earliest of equal distances.
    const auto nearest = std::min_element(collision_free_configurations_pairs.begin(), collision_free_configurations_pairs.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // This call throws InvalidArgumentError when current_qpos is itself free, so the search
    // succeeds only from a colliding start. The pull towards the start comes first, so the one-arm
    // attempt works with the smaller joint changes.
    const JointMap refined = find_first_collision_free_configuration(robot, start_config, nearest->first);
    return {.success = true, .configuration = simplify_collision_free_configuration(robot, start_config, refined)};
}

}  // namespace tarvelkin::tasks
