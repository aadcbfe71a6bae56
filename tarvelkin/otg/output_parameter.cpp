/*
 * Sizes the state vectors and the trajectory for one joint count, and feeds a cycle's new state
 * back as the next cycle's start.
 */
#include "tarvelkin/otg/output_parameter.hpp"

namespace tarvelkin::otg {

OutputParameter::OutputParameter(std::size_t degrees_of_freedom)
    : new_position(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      new_velocity(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      new_acceleration(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      trajectory(degrees_of_freedom) {}

void OutputParameter::pass_to_input(InputParameter& input) const {
    // Only the current state is overwritten; the input's targets and limits stay.
    input.current_position = new_position;
    input.current_velocity = new_velocity;
    input.current_acceleration = new_acceleration;
}

}  // namespace tarvelkin::otg
