#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"

#include <Eigen/Cholesky>
#include <cmath>
#include <iostream>
#include <vector>

#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

using Vector12d = Eigen::Matrix<double, 12, 1>;

// The goal with the nearest rotation; refused when not 4 x 4, not finite or not rigid.
kinematics::SE3 goal_transform(const Eigen::MatrixXd& pose, const char* side, const std::string& frame) {
    if (pose.rows() != 4 || pose.cols() != 4)
        throw InvalidArgumentError(std::string("The ") + side + " end-effector goal must be a 4x4 pose matrix, got shape " +
                                   py::shape({static_cast<std::size_t>(pose.rows()), static_cast<std::size_t>(pose.cols())}));
    return kinematics::SE3(rigid_target_pose(frame, pose));
}

// Settings that cannot mean anything: they would end in NaN joint values or in no step at all.
void check_settings(double error_threshold, int max_iterations, double dt, double damping_factor) {
    auto refuse = [](const char* name, const std::string& rule, const std::string& value) {
        throw InvalidArgumentError(std::string(name) + " must be " + rule + ", got " + value);
    };
    if (!std::isfinite(dt) || dt <= 0.0) refuse("dt", "a finite number above zero", py::repr(dt));
    if (max_iterations < 0) refuse("max_iterations", "0 or more", std::to_string(max_iterations));
    if (!std::isfinite(error_threshold) || error_threshold < 0.0)
        refuse("error_threshold", "a finite number of 0 or more", py::repr(error_threshold));
    if (!std::isfinite(damping_factor) || damping_factor < 0.0)
        refuse("damping_factor", "a finite number of 0 or more", py::repr(damping_factor));
}

int frame_id(const kinematics::Model& model, const std::string& name) {
    if (!model.existFrame(name)) throw InvalidArgumentError("Invalid frame name: " + name);
    return model.getFrameId(name);
}

std::string plain_list(const Eigen::VectorXd& q) { return py::list(std::vector<double>(q.data(), q.data() + q.size())); }

// One coordinate per joint (nq == nv), so a velocity index is the configuration index of its joint.
// The damped least-squares velocity v = -J^T (J J^T + damping I)^-1 error, with every joint that
// sits on a limit and would be driven past it held still: its column is left out and the step
// recomputed, so the other joints take over its share instead of the clipped step losing it. Each
// pass holds at least one more joint, so there are at most nv passes.
Eigen::VectorXd limited_dls_step(Eigen::MatrixXd J, const Vector12d& error, double damping, const Eigen::VectorXd& q,
                                 const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
    Eigen::VectorXd v;
    for (Eigen::Index pass = 0; pass <= J.cols(); ++pass) {
        Eigen::Matrix<double, 12, 12> system = J * J.transpose();
        system.diagonal().array() += damping;
        v = -(J.transpose() * system.ldlt().solve(error));
        bool held = false;
        for (Eigen::Index k = 0; k < v.size(); ++k) {
            const bool outward = (q(k) <= lower(k) && v(k) < 0.0) || (q(k) >= upper(k) && v(k) > 0.0);
            if (outward && J.col(k).squaredNorm() > 0.0) {
                J.col(k).setZero();
                held = true;
            }
        }
        if (!held) break;
    }
    return v;
}

// One console write per report.
void report(const std::string& text) { std::cout << (text + "\n") << std::flush; }

}  // namespace

GlobalClosedLoopIKSolver::GlobalClosedLoopIKSolver(std::shared_ptr<RobotWrapper> robot_, std::string left_ee_name_,
                                                   std::string right_ee_name_, GlobalClosedLoopIKOptions options)
    : robot(std::move(robot_)),
      left_ee_name(std::move(left_ee_name_)),
      right_ee_name(std::move(right_ee_name_)),
      error_threshold(options.error_threshold),
      max_iterations(options.max_iterations),
      dt(options.dt),
      damping_factor(options.damping_factor),
      start_qpos(std::move(options.start_qpos)) {
    if (!robot) throw InvalidArgumentError("GlobalClosedLoopIKSolver needs a robot model");
    if (!start_qpos) {
        start_qpos = kinematics::neutral(robot->model);
        report("Start qpos not provided, setting robot to neutral configuration: " + format_array(*start_qpos));
    }
    if (start_qpos->size() != robot->model.nq)
        throw InvalidArgumentError("start_qpos must be a configuration vector of " + std::to_string(robot->model.nq) +
                                   " values, got " + std::to_string(start_qpos->size()));
    if (!start_qpos->allFinite()) throw InvalidArgumentError("start_qpos must hold finite values");
    set_robot_qpos(*robot, *start_qpos);
}

Eigen::VectorXd GlobalClosedLoopIKSolver::solve_CLIK(const Eigen::MatrixXd& left_ee_goal_pose,
                                                     const Eigen::MatrixXd& right_ee_goal_pose) {
    check_settings(error_threshold, max_iterations, dt, damping_factor);
    const kinematics::SE3 left_oMdes = goal_transform(left_ee_goal_pose, "left", left_ee_name);
    const kinematics::SE3 right_oMdes = goal_transform(right_ee_goal_pose, "right", right_ee_name);
    const kinematics::Model& model = robot->model;
    const int left_frame_id = frame_id(model, left_ee_name);
    const int right_frame_id = frame_id(model, right_ee_name);

    int i = 0;
    bool success = false;
    if (!start_qpos) throw RuntimeError("Current qpos is not initialized");
    kinematics::Data& data = robot->data;
    if (data.oMi.size() != static_cast<std::size_t>(model.njoints) || data.oMf.size() != static_cast<std::size_t>(model.nframes()))
        throw RuntimeError("Robot data is not initialized");
    kinematics::checkConfigurationSize(model, start_qpos->size());
    // The iterate never leaves the joint limits, so the configuration judged against the threshold
    // is the one returned: a start outside them begins at its nearest point inside.
    const Eigen::VectorXd& lower = model.lowerPositionLimit;
    const Eigen::VectorXd& upper = model.upperPositionLimit;
    Eigen::VectorXd curr_qpos = start_qpos->cwiseMax(lower).cwiseMin(upper);

    Vector12d error;
    kinematics::Matrix6xd left_J(6, model.nv), right_J(6, model.nv);
    Eigen::MatrixXd J(12, model.nv);
    while (true) {
        kinematics::forwardKinematics(model, data, curr_qpos);
        kinematics::updateFramePlacements(model, data);
        const kinematics::SE3 left_dMi = left_oMdes.inverse() * data.oMf[static_cast<std::size_t>(left_frame_id)];
        const kinematics::SE3 right_dMi = right_oMdes.inverse() * data.oMf[static_cast<std::size_t>(right_frame_id)];
        error.head<6>() = kinematics::log6(left_dMi);
        error.tail<6>() = kinematics::log6(right_dMi);
        if (error.norm() <= error_threshold) {
            success = true;
            break;
        }
        if (i >= max_iterations) break;
        kinematics::computeJointJacobians(model, data, curr_qpos);
        kinematics::getFrameJacobian(model, data, left_frame_id, kinematics::ReferenceFrame::LOCAL, left_J);
        kinematics::getFrameJacobian(model, data, right_frame_id, kinematics::ReferenceFrame::LOCAL, right_J);
        J.topRows<6>() = left_J;
        J.bottomRows<6>() = right_J;
        const Eigen::VectorXd v = limited_dls_step(J, error, damping_factor, curr_qpos, lower, upper);
        curr_qpos = kinematics::integrate(model, curr_qpos, v * dt).cwiseMax(lower).cwiseMin(upper);
        if (i % 10 == 0) report(std::to_string(i) + ": error = " + format_array(error));
        ++i;
    }

    if (success)
        report("Convergence achieved!");
    else
        report("\nWarning: The iterative algorithm did not converge to the desired precision.");
    report("\nResulting joint configuration before clipping: " + plain_list(curr_qpos));
    const Eigen::VectorXd clipped = curr_qpos.cwiseMax(model.lowerPositionLimit).cwiseMin(model.upperPositionLimit);
    report("\nResulting joint configuration: " + plain_list(clipped));
    report("\nFinal error: " + format_array(error));
    return clipped;
}

}  // namespace tarvelkin
