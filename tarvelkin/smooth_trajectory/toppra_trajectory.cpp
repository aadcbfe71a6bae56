#include "tarvelkin/smooth_trajectory/toppra_trajectory.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"
#include "tarvelkin/toppra/algorithm.hpp"
#include "tarvelkin/toppra/constraints.hpp"
#include "tarvelkin/toppra/parametrizer.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

constexpr const char* kFailMessage = "Fail to parameterize path";

// n values from 0 to end, both included, end exact.
Eigen::VectorXd sample_times(double end, Eigen::Index n) {
    Eigen::VectorXd ts(n);
    if (n == 0) return ts;
    if (n == 1) {
        ts[0] = 0.0;
        return ts;
    }
    const double step = end / static_cast<double>(n - 1);
    for (Eigen::Index i = 0; i < n; ++i) ts[i] = static_cast<double>(i) * step;
    ts[n - 1] = end;
    return ts;
}

// The model's position limits per velocity coordinate; none where a joint's configuration is not
// one coordinate (then no limit lines up with a waypoint column) or its limits are not ordered.
void position_bounds(const RobotWrapper& robot, int dof, Eigen::VectorXd& lower, Eigen::VectorXd& upper) {
    constexpr double kNone = std::numeric_limits<double>::infinity();
    lower = Eigen::VectorXd::Constant(dof, -kNone);
    upper = Eigen::VectorXd::Constant(dof, kNone);
    const auto& model = robot.model;
    if (model.lowerPositionLimit.size() != dof || model.upperPositionLimit.size() != dof) return;
    for (int j = 0; j < dof; ++j) {
        if (!(model.lowerPositionLimit[j] <= model.upperPositionLimit[j])) continue;
        lower[j] = model.lowerPositionLimit[j];
        upper[j] = model.upperPositionLimit[j];
    }
}

// A duration no timing within the velocity limits can beat: the path passes every waypoint in
// turn, so joint j travels at least the sum of its steps between consecutive waypoints, at no more
// than its limit. Joints without a positive finite limit bound nothing. `joint` names the joint
// that sets the bound (-1 when none does).
double shortest_possible_duration(const Eigen::MatrixXd& waypoints, const Eigen::VectorXd& vel_limits, Eigen::Index& joint) {
    double shortest = 0.0;
    joint = -1;
    for (Eigen::Index j = 0; j < waypoints.cols(); ++j) {
        if (!(vel_limits[j] > 0.0 && std::isfinite(vel_limits[j]))) continue;
        double travel = 0.0;
        for (Eigen::Index k = 1; k < waypoints.rows(); ++k) travel += std::abs(waypoints(k, j) - waypoints(k - 1, j));
        // Within the parametrisation's own tolerance on the limits.
        const double bound = travel / vel_limits[j] * (1.0 - 1e-6);
        if (bound > shortest) {
            shortest = bound;
            joint = j;
        }
    }
    return shortest;
}

}  // namespace

TOPPRATrajectoryGenerator::TOPPRATrajectoryGenerator(std::shared_ptr<RobotWrapper> robot,
                                                     std::shared_ptr<ToppraTrajectoryConfig> config)
    : BaseTrajectory(std::move(robot), config, trajectory_method_name(TrajectoryMethod::toppra)) {
    duration_ = config->duration;
    verbose_ = config->verbose;
    joint_vel_limits_ = get_joint_velocity_limits(*robot_);
    joint_acc_limits_ = Eigen::VectorXd::Constant(joint_vel_limits_.size(), config->joint_acc_limits);
    toppra::setup_logging(verbose_ ? "INFO" : "WARNING");
}

TimedTrajectory TOPPRATrajectoryGenerator::process_trajectory(const Eigen::MatrixXd& waypoints,
                                                              const TrajectoryOptions& options) {
    return process_trajectory(waypoints, options.control_frequency.value_or(kDefaultControlFrequency), options);
}

TimedTrajectory TOPPRATrajectoryGenerator::process_trajectory(const Eigen::MatrixXd& waypoints, double control_frequency,
                                                              const TrajectoryOptions& /*options*/) {
    validate_waypoints(waypoints);
    const Eigen::Index n_waypoints = waypoints.rows();
    const int dof = get_robot_dof(*robot_);
    if (dof != joint_vel_limits_.size()) throw AssertionError("");
    if (dof != joint_acc_limits_.size()) throw AssertionError("");
    if (dof != waypoints.cols()) throw AssertionError("");
    // The sample count is trajectory time times this rate: without a positive rate there is no grid.
    if (!std::isfinite(control_frequency) || !(control_frequency > 0.0)) {
        throw InvalidArgumentError("Control frequency must be a positive finite number, got " + py::repr(control_frequency));
    }

    // Waypoints far apart for their velocity limits (a joint sent 1e300 rad away) make both the
    // parametrisation's grid and its timing huge: the first costs minutes and gigabytes before the
    // second is refused below. A move that cannot take less than the time the sample bound allows
    // is refused before the path is built. Waypoints that are not finite are the path's to refuse,
    // with its own message.
    Eigen::Index slowest_joint = -1;
    const double shortest =
        waypoints.allFinite() ? shortest_possible_duration(waypoints, joint_vel_limits_, slowest_joint) : 0.0;
    const double values_per_sample = 1.0 + 3.0 * dof;
    if (slowest_joint >= 0 &&
        !(shortest * control_frequency * values_per_sample * static_cast<double>(sizeof(double)) <= kMaxSampleArrayBytes)) {
        const std::vector<std::string> names = get_joint_names(*robot_);
        const auto index = static_cast<std::size_t>(slowest_joint);
        const std::string joint = index < names.size() ? names[index] : "column " + std::to_string(index);
        check_sample_array_size(shortest * control_frequency, values_per_sample,
                                "Too many trajectory samples: duration at least " + py::repr(shortest) + " s (joint " +
                                    joint + " at its velocity limit " + py::repr(joint_vel_limits_[slowest_joint]) +
                                    " rad/s) at " + py::repr(control_frequency) + " Hz");
    }

    // Waypoint k at s = k / (N - 1), whatever the distances between waypoints.
    const Eigen::VectorXd ss = Eigen::VectorXd::LinSpaced(n_waypoints, 0.0, 1.0);
    // A controller refuses a trajectory that passes a joint limit, and the spline alone swings past
    // one between waypoints on or next to it: the path is held within the model's position limits.
    Eigen::VectorXd lower, upper;
    position_bounds(*robot_, dof, lower, upper);
    toppra::SplineInterpolator path(ss, waypoints, lower, upper);
    toppra::ConstraintList constraints{toppra::JointVelocityConstraint(joint_vel_limits_),
                                       toppra::JointAccelerationConstraint(joint_acc_limits_)};

    std::optional<toppra::ParametrizeConstAccel> trajectory;
    if (!duration_) {
        toppra::TOPPRA algorithm(std::move(constraints), std::move(path), toppra::Parametrizer::ConstAccel);
        trajectory = algorithm.compute_trajectory();
    } else {
        toppra::TOPPRAsd algorithm(std::move(constraints), std::move(path), toppra::Parametrizer::ConstAccel);
        algorithm.set_desired_duration(*duration_);
        trajectory = algorithm.compute_trajectory();
    }
    if (!trajectory) throw RuntimeError(kFailMessage);

    const double total = trajectory->duration();
    if (!std::isfinite(total) || total < 0.0) throw RuntimeError(kFailMessage);
    const double product = total * control_frequency;
    // Times, and positions, velocities and accelerations of every joint, for each sample: refused
    // before any of it is allocated or evaluated.
    check_sample_array_size(product, 1.0 + 3.0 * dof,
                            "Too many trajectory samples: duration " + py::repr(total) + " s at " +
                                py::repr(control_frequency) + " Hz");
    auto n_samples = static_cast<Eigen::Index>(product);  // truncated, not rounded
    // A moving trajectory always reaches its goal: at least its start and its end, at rest.
    if (total > 0.0 && n_samples < 2) n_samples = 2;

    TimedTrajectory result;
    result.method = TrajectoryMethod::toppra;
    result.times = sample_times(total, n_samples);
    trajectory->eval(result.times, result.positions, result.velocities, result.accelerations);
    if (!result.positions.allFinite() || !result.velocities.allFinite() || !result.accelerations.allFinite()) {
        throw RuntimeError(kFailMessage);
    }
    result.duration = total;
    return result;
}

}  // namespace tarvelkin
