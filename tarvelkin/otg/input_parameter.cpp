/*
 * Gives a new input one zero entry per joint in each of its vectors, so that only the sizes are
 * settled here and the values are left to the caller.
 */
#include "tarvelkin/otg/input_parameter.hpp"

namespace tarvelkin::otg {

// Eigen's sizes are signed, hence the cast of the count; a count of zero gives empty vectors.
InputParameter::InputParameter(std::size_t degrees_of_freedom)
    : current_position(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      current_velocity(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      current_acceleration(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      target_position(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      target_velocity(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      target_acceleration(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      max_velocity(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      max_acceleration(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      max_jerk(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))) {}

}  // namespace tarvelkin::otg
