// The input of the online trajectory generator: per joint, the current state, the target state
// and the kinematic limits. Fill it, then hand it to TrajectoryGenerator::update every cycle.
#pragma once

#include <cstddef>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::otg {

struct InputParameter {
    // Every vector has one entry per joint. States start at zero; the limits start at zero too
    // and must be set (they have to be finite and positive).
    explicit InputParameter(std::size_t degrees_of_freedom);

    Eigen::VectorXd current_position;
    Eigen::VectorXd current_velocity;
    Eigen::VectorXd current_acceleration;

    // The generator brings every joint to rest at its target: the target velocity and
    // acceleration have to be zero.
    Eigen::VectorXd target_position;
    Eigen::VectorXd target_velocity;
    Eigen::VectorXd target_acceleration;

    Eigen::VectorXd max_velocity;
    Eigen::VectorXd max_acceleration;
    Eigen::VectorXd max_jerk;
};

}  // namespace tarvelkin::otg
