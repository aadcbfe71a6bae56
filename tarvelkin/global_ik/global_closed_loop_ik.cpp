/*
 * Solves for a joint configuration that brings two end-effector frames to their goal poses at
 * once, by repeating small damped least-squares steps. solve_CLIK checks settings, goals and frame
 * names first, then loops: place the frames, measure a stacked 12-value error, stop or step. Its
 * joint placements, frame placements and Jacobians live in the robot's shared data, so each solve
 * overwrites what that data held. The result is clipped to the joint limits and judged again if
 * clipping moved it. The file ends with the registry row for this kind, whose construct function
 * does nothing but throw.
 */
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"

#include <Eigen/Cholesky>
#include <cmath>
#include <iostream>
#include <vector>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_ik.hpp"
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

// Non-finite settings would end in NaN joint values; every finite one means something (a dt of 0
// or below, a max_iterations of 0 or below, which evaluates once and takes no step).
void check_settings(double error_threshold, double dt, double damping_factor) {
    auto refuse_non_finite = [](const char* name, double value) {
        if (!std::isfinite(value)) throw InvalidArgumentError(std::string(name) + " must be a finite number, got " + py::repr(value));
    };
    // A NaN error_threshold would make every comparison with it false, so the loop could end only
    // at the iteration limit; an infinite one would accept any finite error.
    refuse_non_finite("dt", dt);
    refuse_non_finite("error_threshold", error_threshold);
    refuse_non_finite("damping_factor", damping_factor);
}

// The id indexes data.oMf later, so the name is checked before the lookup.
int frame_id(const kinematics::Model& model, const std::string& name) {
    if (!model.existFrame(name)) throw InvalidArgumentError("Invalid frame name: " + name);
    return model.getFrameId(name);
}

std::string plain_list(const Eigen::VectorXd& q) { return py::list(std::vector<double>(q.data(), q.data() + q.size())); }

// The stacked 12-value pose error of the two end effectors at the frame placements of `data`.
Vector12d pose_error(const kinematics::Data& data, const kinematics::SE3& left_oMdes, int left_frame_id,
                     const kinematics::SE3& right_oMdes, int right_frame_id) {
    Vector12d error;
    // Goal inverse times current placement is the identity when the frame sits on its goal, and
    // its log6 is then zero. The error thus runs from goal to current pose, which is why the step
    // in solve_CLIK carries a minus sign. Left fills values 0 to 5 and right 6 to 11, the same
    // order as the rows of J.
    error.head<6>() = kinematics::log6(left_oMdes.inverse() * data.oMf[static_cast<std::size_t>(left_frame_id)]);
    error.tail<6>() = kinematics::log6(right_oMdes.inverse() * data.oMf[static_cast<std::size_t>(right_frame_id)]);
    return error;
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
    // The neutral configuration is stored in the field itself, so later solves start from it too.
    // The null check has to come first, since the model is read here.
    if (!start_qpos) {
        start_qpos = kinematics::neutral(robot->model);
        report("Start qpos not provided, setting robot to neutral configuration: " + format_array(*start_qpos));
    }
    if (start_qpos->size() != robot->model.nq)
        throw InvalidArgumentError("start_qpos must be a configuration vector of " + std::to_string(robot->model.nq) +
                                   " values, got " + std::to_string(start_qpos->size()));
    if (!start_qpos->allFinite()) throw InvalidArgumentError("start_qpos must hold finite values");
    // Comes after the size and finiteness checks, so a refused start leaves the robot as it was.
    set_robot_qpos(*robot, *start_qpos);
}

// Each call begins at start_qpos and never writes its answer back, so a solve does not continue
// from the previous one.
Eigen::VectorXd GlobalClosedLoopIKSolver::solve_CLIK(const Eigen::MatrixXd& left_ee_goal_pose,
                                                     const Eigen::MatrixXd& right_ee_goal_pose) {
    check_settings(error_threshold, dt, damping_factor);
    const kinematics::SE3 left_oMdes = goal_transform(left_ee_goal_pose, "left", left_ee_name);
    const kinematics::SE3 right_oMdes = goal_transform(right_ee_goal_pose, "right", right_ee_name);
    const kinematics::Model& model = robot->model;
    const int left_frame_id = frame_id(model, left_ee_name);
    const int right_frame_id = frame_id(model, right_ee_name);

    int i = 0;
    bool success = false;
    if (!start_qpos) throw RuntimeError("Current qpos is not initialized");
    kinematics::Data& data = robot->data;
    // pose_error indexes oMf by frame id, so data sized for another model is refused before the
    // loop.
    if (data.oMi.size() != static_cast<std::size_t>(model.njoints) || data.oMf.size() != static_cast<std::size_t>(model.nframes()))
        throw RuntimeError("Robot data is not initialized");
    kinematics::checkConfigurationSize(model, start_qpos->size());
    // The field is open to change after construction; a non-finite start would be iterated into a
    // configuration of NaN that clipping lets through.
    if (!start_qpos->allFinite()) throw InvalidArgumentError("start_qpos must hold finite values");
    Eigen::VectorXd curr_qpos = *start_qpos;

    Vector12d error;
    kinematics::Matrix6xd left_J(6, model.nv), right_J(6, model.nv);
    Eigen::MatrixXd J(12, model.nv);
    while (true) {
        // Frame placements are derived from the joint placements, so the two calls must keep this
        // order.
        kinematics::forwardKinematics(model, data, curr_qpos);
        kinematics::updateFramePlacements(model, data);
        error = pose_error(data, left_oMdes, left_frame_id, right_oMdes, right_frame_id);
        if (error.norm() <= error_threshold) {
            success = true;
            break;
        }
        // Tested after the error, so the configuration reached by the last step is still judged: a
        // max_iterations of 1000 allows 1000 steps and 1001 evaluations.
        if (i >= max_iterations) break;
        // Fills the joint Jacobians in data that both getFrameJacobian calls read.
        kinematics::computeJointJacobians(model, data, curr_qpos);
        kinematics::getFrameJacobian(model, data, left_frame_id, kinematics::ReferenceFrame::LOCAL, left_J);
        kinematics::getFrameJacobian(model, data, right_frame_id, kinematics::ReferenceFrame::LOCAL, right_J);
        J.topRows<6>() = left_J;
        J.bottomRows<6>() = right_J;
        // The system stays 12 x 12 however many joints the model has. A positive damping_factor on
        // the diagonal keeps it solvable when J loses rank, as with an outstretched arm, at the
        // cost of a slightly shorter step.
        Eigen::Matrix<double, 12, 12> system = J * J.transpose();
        system.diagonal().array() += damping_factor;
        const Eigen::VectorXd v = -(J.transpose() * system.ldlt().solve(error));
        // v has nv entries while the configuration has nq, so integrate applies the step rather
        // than a plain sum. Near reachable goals each step removes about the fraction dt of the
        // error: with 0.1, an error of 1 falls below 0.0001 after about 88 steps.
        curr_qpos = kinematics::integrate(model, curr_qpos, v * dt);
        // The error printed was measured before the step just taken.
        if (i % 10 == 0) report(std::to_string(i) + ": error = " + format_array(error));
        ++i;
    }

    // The iteration knows no joint limits; the answer is the clipped configuration, so the outcome
    // and the final error are told for it: a goal met only outside the limits is not met.
    const Eigen::VectorXd clipped = curr_qpos.cwiseMax(model.lowerPositionLimit).cwiseMin(model.upperPositionLimit);
    // If no joint was clipped, the loop's error and success already describe the answer. Otherwise
    // both are replaced: a joint iterated to 2.3 with an upper limit of 2.0 is returned as 2.0,
    // which moves the frames, so a converged run can still end as a miss.
    if (clipped != curr_qpos) {
        // Fresh data: the robot's own stays at the last configuration of the iteration.
        kinematics::Data clipped_data(model);
        kinematics::forwardKinematics(model, clipped_data, clipped);
        kinematics::updateFramePlacements(model, clipped_data);
        error = pose_error(clipped_data, left_oMdes, left_frame_id, right_oMdes, right_frame_id);
        success = error.norm() <= error_threshold;
    }
    if (success)
        report("Convergence achieved!");
    else
        report("\nWarning: The iterative algorithm did not converge to the desired precision.");
    report("\nResulting joint configuration before clipping: " + plain_list(curr_qpos));
    report("\nResulting joint configuration: " + plain_list(clipped));
    report("\nFinal error: " + format_array(error));
    return clipped;
}

// ---- the kind ----------------------------------------------------------------------------------

namespace {

// The class stands outside the common IK solver interface, so the registry's common construction
// refuses it.
std::shared_ptr<BaseIKSolver> construct_global_closed_loop(std::shared_ptr<RobotWrapper>, std::shared_ptr<IKConfig>,
                                                           const Eigen::VectorXd&) {
    throw TypeError(
        "GlobalClosedLoopIKSolver does not implement the IK solver interface (BaseIKSolver): it is built from a "
        "robot model and two end-effector frame names and solved with solve_CLIK");
}

constexpr const char* kIKNames[] = {"global_closed_loop"};

}  // namespace

// constinit has the row initialised at compile time, so code running during static initialisation
// can read it whatever the order of the source files.
constinit const SolverKindRow solver_kind_rows::global_closed_loop{
    .registry_name = "global_closed_loop",
    .class_name = "GlobalClosedLoopIKSolver",
    .local = false,
    .ik_names = kIKNames,
    .planner_short_type = "closed_loop",
    .class_word = "ClosedLoop",
    .refusal = "Global Closed Loop IK solver not available",
    .takes_iteration_settings = false,
    .registry_place = 2,
    .ik_type_place = 6,
    .presence = SolverPresence::always,
    .default_record = &default_record_of<GlobalClosedLoopIKConfig>,
    .record_text = &record_text_of<GlobalClosedLoopIKConfig>,
    .load_component = &global_ik::detail::load_package,
    .construct = &construct_global_closed_loop,
};

}  // namespace tarvelkin
