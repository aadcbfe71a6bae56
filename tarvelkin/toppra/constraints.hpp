// Limits a time parametrisation has to respect, stated per joint as magnitudes: joint i stays
// within -v_i .. +v_i in velocity and -a_i .. +a_i in acceleration. Along a path q(s) with
// x = sdot^2 and u = sddot, the velocity limit bounds x (|q'| sqrt(x) <= v) and the acceleration
// limit is linear in (u, x) (|q' u + q'' x| <= a).
#pragma once

#include <variant>
#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::toppra {

class JointVelocityConstraint {
public:
    // `limits`: one non-negative magnitude per joint (+infinity: unlimited). Throws
    // InvalidArgumentError for an empty vector, a negative or a NaN entry.
    explicit JointVelocityConstraint(const Eigen::Ref<const Eigen::VectorXd>& limits);
    const Eigen::VectorXd& limits() const { return limits_; }
    int dof() const { return static_cast<int>(limits_.size()); }

private:
    Eigen::VectorXd limits_;
};

class JointAccelerationConstraint {
public:
    // Same rules as the velocity constraint.
    explicit JointAccelerationConstraint(const Eigen::Ref<const Eigen::VectorXd>& limits);
    const Eigen::VectorXd& limits() const { return limits_; }
    int dof() const { return static_cast<int>(limits_.size()); }

private:
    Eigen::VectorXd limits_;
};

using Constraint = std::variant<JointVelocityConstraint, JointAccelerationConstraint>;
using ConstraintList = std::vector<Constraint>;

}  // namespace tarvelkin::toppra
