/*
 * Validates joint limits once, at construction, so that code reading limits() from either
 * constraint can count on a non-empty vector of non-negative, non-NaN values.
 */
#include "tarvelkin/toppra/constraints.hpp"

#include <cmath>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::toppra {
namespace {

Eigen::VectorXd checked_limits(const Eigen::Ref<const Eigen::VectorXd>& limits, const char* owner) {
    if (limits.size() == 0) {
        throw InvalidArgumentError(std::string(owner) + ": limits must not be empty");
    }
    for (Eigen::Index i = 0; i < limits.size(); ++i) {
        // NaN needs its own test because NaN < 0.0 is false. Zero passes and pins the joint;
        // +infinity passes as unlimited.
        if (std::isnan(limits[i]) || limits[i] < 0.0) {
            throw InvalidArgumentError(std::string(owner) + ": limit of joint " + std::to_string(i) +
                                       " must be a non-negative magnitude, got " +
                                       py::repr(limits[i]));
        }
    }
    return limits;
}

}  // namespace

// Checking inside the initializer means a bad vector throws before any constraint object exists.
JointVelocityConstraint::JointVelocityConstraint(const Eigen::Ref<const Eigen::VectorXd>& limits)
    : limits_(checked_limits(limits, "JointVelocityConstraint")) {}

JointAccelerationConstraint::JointAccelerationConstraint(const Eigen::Ref<const Eigen::VectorXd>& limits)
    : limits_(checked_limits(limits, "JointAccelerationConstraint")) {}

}  // namespace tarvelkin::toppra
