/*
 * Holds one profile per joint and samples them all at one shared time, entry i of the output
 * vectors coming from profile i. Sizes are checked before anything is written, so a mismatch
 * throws with the outputs untouched.
 */
#include "tarvelkin/otg/trajectory.hpp"

#include <string>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::otg {

Trajectory::Trajectory(std::size_t degrees_of_freedom) : profiles_(degrees_of_freedom) {}

const Profile& Trajectory::profile(std::size_t dof) const {
    if (dof >= profiles_.size()) {
        throw InvalidArgumentError("Trajectory has " + std::to_string(profiles_.size()) +
                                   " degrees of freedom, no profile " + std::to_string(dof));
    }
    return profiles_[dof];
}

void Trajectory::at_time(double t, Eigen::Ref<Eigen::VectorXd> position, Eigen::Ref<Eigen::VectorXd> velocity,
                         Eigen::Ref<Eigen::VectorXd> acceleration) const {
    const auto n = static_cast<Eigen::Index>(profiles_.size());
    if (position.size() != n || velocity.size() != n || acceleration.size() != n) {
        throw InvalidArgumentError("Trajectory state vectors must have " + std::to_string(n) + " entries");
    }
    double jerk = 0.0;
    // A joint whose profile ends before t reports its target at rest while others may still be
    // moving.
    for (Eigen::Index i = 0; i < n; ++i) {
        profiles_[static_cast<std::size_t>(i)].state_at(t, position[i], velocity[i], acceleration[i], jerk);
    }
}

void Trajectory::at_time(double t, Eigen::Ref<Eigen::VectorXd> position, Eigen::Ref<Eigen::VectorXd> velocity,
                         Eigen::Ref<Eigen::VectorXd> acceleration, Eigen::Ref<Eigen::VectorXd> jerk) const {
    const auto n = static_cast<Eigen::Index>(profiles_.size());
    if (jerk.size() != n) {
        throw InvalidArgumentError("Trajectory state vectors must have " + std::to_string(n) + " entries");
    }
    // This call checks the other three sizes, so it has to come before jerk is written.
    at_time(t, position, velocity, acceleration);
    // The profiles are sampled a second time just for the jerk; p, v and a only take the repeated
    // state.
    double p = 0.0;
    double v = 0.0;
    double a = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) profiles_[static_cast<std::size_t>(i)].state_at(t, p, v, a, jerk[i]);
}

}  // namespace tarvelkin::otg
