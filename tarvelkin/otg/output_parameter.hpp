// The output of one cycle of the online trajectory generator: the state one control cycle
// further along the trajectory, and the trajectory itself.
#pragma once

#include <cstddef>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/otg/input_parameter.hpp"
#include "tarvelkin/otg/trajectory.hpp"

namespace tarvelkin::otg {

struct OutputParameter {
    explicit OutputParameter(std::size_t degrees_of_freedom);

    Eigen::VectorXd new_position;
    Eigen::VectorXd new_velocity;
    Eigen::VectorXd new_acceleration;

    Trajectory trajectory;
    double time = 0.0;                  // time of the new state on the trajectory, seconds
    bool new_calculation = false;       // whether this cycle calculated the trajectory afresh
    double calculation_duration = 0.0;  // of the latest calculation, microseconds

    // The new state becomes the input's current state, ready for the next cycle.
    void pass_to_input(InputParameter& input) const;
};

}  // namespace tarvelkin::otg
