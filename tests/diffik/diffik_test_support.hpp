// Pieces shared by the differential-IK tests: a configuration over a robot, and a task's residual
// differentiated by central differences, the reference the analytic Jacobians are held to.
#pragma once

#include <Eigen/Core>

#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/diffik/tasks.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin::test_support {

inline diffik::Configuration make_configuration(const RobotWrapper& robot, const Eigen::VectorXd& q, double buffer = 0.0) {
    return diffik::Configuration(robot.model, robot.data, q, &robot.collision_model, &robot.collision_data, buffer);
}

// Central differences of a task's residual along each coordinate; the configuration is moved and put back.
inline Eigen::MatrixXd residual_jacobian_by_differences(diffik::Configuration& c, const diffik::Task& task,
                                                        double h = 1e-6) {
    const Eigen::VectorXd q = c.q();
    Eigen::MatrixXd J(task.dimension(c), q.size());
    for (Eigen::Index i = 0; i < q.size(); ++i) {
        Eigen::VectorXd qp = q, qm = q;
        qp(i) += h;
        qm(i) -= h;
        c.update(qp);
        const Eigen::VectorXd ep = task.compute_error(c);
        c.update(qm);
        const Eigen::VectorXd em = task.compute_error(c);
        J.col(i) = (ep - em) / (2.0 * h);
    }
    c.update(q);
    return J;
}

}  // namespace tarvelkin::test_support
