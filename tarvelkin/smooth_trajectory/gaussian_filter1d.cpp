#include "tarvelkin/smooth_trajectory/gaussian_filter1d.hpp"

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

// "0.100s (25.0 samples) at 250.0Hz"
std::string describe_kernel(double sigma_time, double sigma_samples, double control_frequency) {
    return fmt::format("{:.3f}s ({:.1f} samples) at {}Hz", sigma_time, sigma_samples, py::repr(control_frequency));
}

// Cubic Hermite bases on u in [0, 1]: value 1 and slope 0 at u = 0, and value 0 and slope 1
// at u = 0; both reach 0 with slope 0 at u = 1.
double hermite_value(double u) { return u >= 1.0 ? 0.0 : (2.0 * u - 3.0) * u * u + 1.0; }
double hermite_slope(double u) { return u >= 1.0 ? 0.0 : ((u - 2.0) * u + 1.0) * u; }

// Puts back what the filter moved at the path's ends: a correction that fades out over a few kernel
// widths from each end makes the first and last rows equal the first and last waypoints and, with
// at least four rows, makes the second and next-to-last rows equal them too, so the finite-difference
// velocity is zero there. Rows farther than the fade width from both ends keep the filter's values.
void pin_ends(const Eigen::MatrixXd& waypoints, double sigma_samples, Eigen::MatrixXd& smoothed) {
    const Eigen::Index n = smoothed.rows();
    if (n < 2) return;
    const double width = std::min(static_cast<double>(n - 1), std::max(1.0, std::ceil(3.0 * sigma_samples)));
    const bool at_rest = n >= 4;
    const Eigen::Index unknowns = at_rest ? 4 : 2;
    // Columns: value fade from the start, value fade from the end, then the two slope fades.
    Eigen::MatrixXd basis(n, unknowns);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double from_start = static_cast<double>(i) / width;
        const double from_end = static_cast<double>(n - 1 - i) / width;
        basis(i, 0) = hermite_value(from_start);
        basis(i, 1) = hermite_value(from_end);
        if (at_rest) {
            basis(i, 2) = width * hermite_slope(from_start);
            basis(i, 3) = width * hermite_slope(from_end);
        }
    }
    // Conditions on the corrected rows: row 0 and row n-1 at the waypoints; with four rows or more,
    // row 1 equal to row 0 and row n-2 equal to row n-1.
    Eigen::MatrixXd conditions(unknowns, n);
    conditions.setZero();
    conditions(0, 0) = 1.0;
    conditions(1, n - 1) = 1.0;
    Eigen::MatrixXd wanted(unknowns, smoothed.cols());
    wanted.row(0) = waypoints.row(0);
    wanted.row(1) = waypoints.row(n - 1);
    if (at_rest) {
        conditions(2, 1) = 1.0;
        conditions(2, 0) = -1.0;
        conditions(3, n - 2) = 1.0;
        conditions(3, n - 1) = -1.0;
        wanted.row(2).setZero();
        wanted.row(3).setZero();
    }
    const Eigen::MatrixXd system = conditions * basis;
    const Eigen::MatrixXd residual = wanted - conditions * smoothed;
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(system);
    if (!lu.isInvertible()) return;
    smoothed += basis * lu.solve(residual);
}

}  // namespace

GaussianTrajectorySmoothing::GaussianTrajectorySmoothing(std::shared_ptr<RobotWrapper> robot,
                                                         std::shared_ptr<GaussianTrajectorySmoothingConfig> config)
    : BaseTrajectory(std::move(robot), config, "gaussian") {
    arm_dof_ = get_robot_dof(*robot_);
    sigma_time_ = config->sigma_time;
    control_frequency_ = config->control_frequency;
    sigma_samples_ = sigma_time_ * control_frequency_;
    logging::log().info("Gaussian trajectory smoother initialized: sigma=" +
                        describe_kernel(sigma_time_, sigma_samples_, control_frequency_));
}

TrajectoryResult GaussianTrajectorySmoothing::process_trajectory(const Eigen::MatrixXd& waypoints,
                                                                 const TrajectoryOptions& /*options*/) {
    ensure_started();
    validate_waypoints(waypoints);
    // The rows are taken to be 1 / control_frequency apart; without a usable rate there is no
    // time step for the velocities.
    if (!std::isfinite(control_frequency_) || !(control_frequency_ > 0.0)) {
        throw InvalidArgumentError("Control frequency must be a positive finite number, got " +
                                   py::repr(control_frequency_));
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
    TrajectoryResult result;
    result.method = "gaussian";
    if (sigma_time_ <= 0.0 || sigma_samples_ < 0.5) {
        log.warn("Sigma too small for smoothing, returning original trajectory");
        result.velocities = _compute_velocities(waypoints, dt);
        result.positions = waypoints;
        return result;
    }
    // The filter holds its kernel (4 sigma each side) and one padded column at a time: refused before
    // an absurd rate makes either larger than memory.
    const double kernel_taps = 2.0 * (numeric::kGaussianDefaultTruncate * sigma_samples_ + 0.5) + 1.0;
    check_sample_array_size(2.0 * kernel_taps + static_cast<double>(waypoints.rows()), 1.0,
                            "Gaussian kernel too wide: sigma " + describe_kernel(sigma_time_, sigma_samples_, control_frequency_));
    result.positions = _apply_gaussian_smoothing(waypoints);
    result.velocities = _compute_velocities(result.positions, dt);
    log.info("Gaussian smoothing complete: " + std::to_string(result.positions.rows()) + " trajectory points processed");
    return result;
}

Eigen::MatrixXd GaussianTrajectorySmoothing::_apply_gaussian_smoothing(const Eigen::MatrixXd& positions) const {
    Eigen::MatrixXd smoothed = Eigen::MatrixXd::Zero(positions.rows(), positions.cols());
    const Eigen::Index columns = std::min<Eigen::Index>(arm_dof_, positions.cols());
    if (columns == 0 || positions.rows() == 0) return smoothed;
    // All joint columns at once: the filter runs down each column independently.
    smoothed.leftCols(columns) = numeric::gaussian_filter1d(positions.leftCols(columns), sigma_samples_, 0);
    pin_ends(positions, sigma_samples_, smoothed);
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
