// A calculated multi-joint trajectory: one jerk-limited profile per joint, all ending together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/otg/profile.hpp"

namespace tarvelkin::otg {

class Trajectory {
public:
    Trajectory() = default;
    explicit Trajectory(std::size_t degrees_of_freedom);

    std::size_t degrees_of_freedom() const { return profiles_.size(); }
    // Time until every joint rests at its target, seconds.
    double duration() const { return duration_; }
    // Throws InvalidArgumentError for a joint index out of range.
    const Profile& profile(std::size_t dof) const;

    // State of every joint at time t; from the end on, the targets at rest. The vectors must
    // have one entry per joint (InvalidArgumentError otherwise).
    void at_time(double t, Eigen::Ref<Eigen::VectorXd> position, Eigen::Ref<Eigen::VectorXd> velocity,
                 Eigen::Ref<Eigen::VectorXd> acceleration) const;
    void at_time(double t, Eigen::Ref<Eigen::VectorXd> position, Eigen::Ref<Eigen::VectorXd> velocity,
                 Eigen::Ref<Eigen::VectorXd> acceleration, Eigen::Ref<Eigen::VectorXd> jerk) const;

private:
    friend class TrajectoryGenerator;

    std::vector<Profile> profiles_;
    double duration_ = 0.0;
    // Identifies the calculation that wrote this trajectory (zero: none).
    std::uint64_t stamp_ = 0;
};

}  // namespace tarvelkin::otg
