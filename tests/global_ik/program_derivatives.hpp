// The joint-space program's derivatives as it states them and as central differences of its own
// values give them, for the tests that hold one to the other.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "tarvelkin/global_ik/joint_ik_program.hpp"

namespace tarvelkin::test_support {

// Gradient of the objective, Jacobian of the constraints and Hessian of the Lagrangian
// sigma f + lambda^T g, all dense.
struct ProgramDerivatives {
    Eigen::VectorXd gradient;
    Eigen::MatrixXd jacobian, hessian;
};

inline ProgramDerivatives stated_derivatives(joint_ik::JointIKProgram& program, const Eigen::VectorXd& x, double sigma,
                                             const Eigen::VectorXd& lambda) {
    const int n = program.num_variables();
    ProgramDerivatives d;
    program.gradient(x, d.gradient);
    d.jacobian = program.dense_jacobian(x);
    std::vector<int> rows, cols;
    program.hessian_structure(rows, cols);
    Eigen::VectorXd values;
    program.hessian_values(x, sigma, lambda, values);
    d.hessian = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t k = 0; k < rows.size(); ++k)
        d.hessian(rows[k], cols[k]) = d.hessian(cols[k], rows[k]) = values(static_cast<Eigen::Index>(k));
    return d;
}

// Each column from the values at x +- h along that coordinate; the Hessian's from the stated
// gradient and Jacobian there.
inline ProgramDerivatives central_differences(joint_ik::JointIKProgram& program, const Eigen::VectorXd& x, double sigma,
                                              const Eigen::VectorXd& lambda, double h) {
    const int n = program.num_variables();
    ProgramDerivatives d;
    d.gradient.resize(n);
    d.jacobian.resize(program.num_constraints(), n);
    d.hessian.resize(n, n);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd xp = x, xm = x;
        xp(i) += h;
        xm(i) -= h;
        d.gradient(i) = (program.objective(xp) - program.objective(xm)) / (2 * h);
        Eigen::VectorXd gp, gm;
        program.constraints(xp, gp);
        program.constraints(xm, gm);
        d.jacobian.col(i) = (gp - gm) / (2 * h);
        Eigen::VectorXd grp, grm;
        program.gradient(xp, grp);
        program.gradient(xm, grm);
        d.hessian.col(i) = ((sigma * grp + program.dense_jacobian(xp).transpose() * lambda) -
                            (sigma * grm + program.dense_jacobian(xm).transpose() * lambda)) /
                           (2 * h);
    }
    return d;
}

}  // namespace tarvelkin::test_support
