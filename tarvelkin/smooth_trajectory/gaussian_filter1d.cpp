#include "tarvelkin/smooth_trajectory/gaussian_filter1d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/motion_collision.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

// "0.100s (25.0 samples) at 250.0Hz"
std::string describe_kernel(double sigma_time, double sigma_samples, double control_frequency) {
    return fmt::format("{:.3f}s ({:.1f} samples) at {}Hz", sigma_time, sigma_samples, py::repr(control_frequency));
}

// Rows of rest the smoother adds before and after the path: one more than the kernel's reach
// (radius = int(truncate * sigma + 0.5), as the filter takes it), so the outer two rows at each end
// see nothing but the end waypoint.
Eigen::Index rest_rows(double sigma_samples) {
    return static_cast<Eigen::Index>(numeric::kGaussianDefaultTruncate * sigma_samples + 0.5) + 1;
}

}  // namespace

GaussianTrajectorySmoothing::GaussianTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot,
                                                         std::shared_ptr<GaussianTrajectorySmoothingConfig> config)
    : BaseTrajectory(std::move(robot), config, trajectory_method_name(TrajectoryMethod::gaussian)) {
    arm_dof_ = get_robot_dof(*robot_);
    sigma_time_ = config->sigma_time;
    control_frequency_ = config->control_frequency;
    sigma_samples_ = sigma_time_ * control_frequency_;
    logging::log().info("Gaussian trajectory smoother initialized: sigma=" +
                        describe_kernel(sigma_time_, sigma_samples_, control_frequency_));
}

TimedTrajectory GaussianTrajectorySmoothing::process_trajectory(const Eigen::MatrixXd& waypoints,
                                                                const TrajectoryOptions& /*options*/) {
    validate_waypoints(waypoints);
    // The rows are taken to be 1 / control_frequency apart; without a usable rate there is no
    // time step for the velocities.
    if (!std::isfinite(control_frequency_) || !(control_frequency_ > 0.0)) {
        throw InvalidArgumentError("Control frequency must be a positive finite number, got " +
                                   py::repr(control_frequency_));
    }
    // A kernel width that is no number (or has no end) cannot be smoothed with, nor called too
    // narrow; one at or below zero (-inf included) is too narrow and skips smoothing.
    if (std::isnan(sigma_time_) || sigma_time_ == std::numeric_limits<double>::infinity()) {
        throw InvalidArgumentError("Sigma must be a finite number of seconds, got " + py::repr(sigma_time_));
    }
    // One NaN would spread through every smoothed row within the kernel's reach.
    if (!waypoints.allFinite()) {
        const std::vector<std::string> names = get_joint_names(*robot_);
        for (Eigen::Index r = 0; r < waypoints.rows(); ++r)
            for (Eigen::Index c = 0; c < waypoints.cols(); ++c)
                if (!std::isfinite(waypoints(r, c))) {
                    const std::string joint = c < static_cast<Eigen::Index>(names.size())
                                                  ? names[static_cast<std::size_t>(c)]
                                                  : "column " + std::to_string(c);
                    throw InvalidArgumentError("Waypoint " + std::to_string(r) + " is not finite: joint " + joint +
                                               " is " + py::repr(waypoints(r, c)));
                }
    }
    auto& log = logging::log();
    log.info("Smoothing " + std::to_string(waypoints.rows()) + " trajectory points with Gaussian filter");
    log.info("Smoothing parameters: sigma=" + describe_kernel(sigma_time_, sigma_samples_, control_frequency_));

    const double dt = 1.0 / control_frequency_;
    TimedTrajectory result;
    result.method = TrajectoryMethod::gaussian;
    if (sigma_time_ <= 0.0 || sigma_samples_ < 0.5) {
        log.warn("Sigma too small for smoothing, returning original trajectory");
        result.velocities = _compute_velocities(waypoints, dt);
        result.positions = waypoints;
        return result;
    }
    // The result holds the path with a kernel's reach of rest rows at each end, and the filter its
    // kernel (4 sigma each side) and one column with its edge extension: refused before an absurd
    // rate makes them larger than memory.
    const double kernel_taps = 2.0 * (numeric::kGaussianDefaultTruncate * sigma_samples_ + 0.5) + 1.0;
    check_sample_array_size(2.0 * kernel_taps + static_cast<double>(waypoints.rows()), static_cast<double>(waypoints.cols()),
                            "Gaussian kernel too wide: sigma " + describe_kernel(sigma_time_, sigma_samples_, control_frequency_));
    // A path that meets the robot before it is smoothed is the caller's to mend, not the filter's:
    // the waypoints are tested as the smoothed motion is, so that the error names where they
    // collide rather than a smoothed row near it.
    if (const std::optional<MotionCollision> collision = first_motion_collision(*robot_, waypoints))
        throw RuntimeError("The waypoints collide at " + collision->describe(waypoints.rows()));
    result.positions = _apply_gaussian_smoothing(waypoints);
    // Averaging rows cuts the path's corners, and a corner cut past a link drives it into another;
    // such a motion is no smoothing of the path.
    if (const std::optional<MotionCollision> collision = first_motion_collision(*robot_, result.positions))
        throw RuntimeError("Gaussian smoothing would make the motion collide at " +
                           collision->describe(result.positions.rows()));
    result.velocities = _compute_velocities(result.positions, dt);
    log.info("Gaussian smoothing complete: " + std::to_string(result.positions.rows()) + " trajectory points processed");
    return result;
}

Eigen::MatrixXd GaussianTrajectorySmoothing::_apply_gaussian_smoothing(const Eigen::MatrixXd& positions) const {
    const Eigen::Index n = positions.rows();
    if (n == 0) return Eigen::MatrixXd::Zero(0, positions.cols());
    // The path held at rest at its first and last waypoints for `pad` rows on each side, then
    // filtered. The filter's nearest-edge extension already holds the ends for the kernel's reach,
    // so the path's own rows come out exactly as the plain filter gives them; the added rows carry
    // the filter's own response from the first waypoint into the path and out of it to the last
    // one. Their speed is that of the filtered path (the filter's velocity is a kernel-weighted mean
    // of the waypoint steps: never above the waypoints' steepest step, and, for a joint that moves
    // one way, never above the plain filter's speed at the path's end rows), whatever the path's
    // length; pinning the ends inside the path instead must cover the path's whole travel in its own
    // rows, which on a short plan is faster than the raw waypoints.
    const Eigen::Index pad = rest_rows(sigma_samples_);
    Eigen::MatrixXd held(n + 2 * pad, positions.cols());
    held.topRows(pad).rowwise() = positions.row(0);
    held.middleRows(pad, n) = positions;
    held.bottomRows(pad).rowwise() = positions.row(n - 1);
    Eigen::MatrixXd smoothed = held;
    const Eigen::Index columns = std::min<Eigen::Index>(arm_dof_, positions.cols());
    smoothed.leftCols(columns) = numeric::gaussian_filter1d(held.leftCols(columns), sigma_samples_, 0);
    // The outer two rows at each end average only the end waypoint; written as it is, so the path
    // starts and ends exactly there with zero finite-difference velocity.
    smoothed.topRows(2) = held.topRows(2);
    smoothed.bottomRows(2) = held.bottomRows(2);
    return smoothed;
}

Eigen::MatrixXd GaussianTrajectorySmoothing::_compute_velocities(const Eigen::MatrixXd& positions, double dt) {
    const Eigen::Index n = positions.rows();
    Eigen::MatrixXd velocities = Eigen::MatrixXd::Zero(n, positions.cols());
    if (n < 2) return velocities;
    velocities.row(0) = (positions.row(1) - positions.row(0)) / dt;
    if (n > 2) {
        velocities.middleRows(1, n - 2) = (positions.bottomRows(n - 2) - positions.topRows(n - 2)) / (2.0 * dt);
    }
    velocities.row(n - 1) = (positions.row(n - 1) - positions.row(n - 2)) / dt;
    return velocities;
}

}  // namespace tarvelkin
