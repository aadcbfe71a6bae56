/*
 * Holds what the trajectory processors share: construction checks, waypoint shape checks and the
 * conversion of other array types. Each non-matrix input is validated first; an N x dof array is
 * then copied into a matrix and passed to the processor's own virtual process_trajectory, while a
 * one-dimensional one is rejected. A separate size check lets a caller refuse a request before
 * allocating its samples.
 */
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

namespace {

constexpr const char* kNot2dMessage = "Waypoints must be a 2D array of shape (N, dof)";
constexpr const char* kTooFewMessage = "At least two waypoints are required";

// The variant always holds one of its pointer types, but that pointer may be null; this is what
// gets tested.
bool holds_record(const TrajectoryConfig& config) {
    return std::visit([](const auto& record) { return static_cast<bool>(record); }, config);
}

void check_rows_and_columns(std::size_t rows, std::size_t cols, int dof) {
    // Rows are checked before columns, so an empty array is reported as having too few waypoints,
    // not as having the wrong DOF.
    if (rows < 2) throw InvalidArgumentError(kTooFewMessage);
    if (cols != static_cast<std::size_t>(dof)) {
        throw InvalidArgumentError("Waypoints have " + py::repr(static_cast<unsigned long long>(cols)) +
                                   " DOF, expected " + py::repr(dof));
    }
}

}  // namespace

// ---- BaseTrajectory ----------------------------------------------------------------------------

BaseTrajectory::BaseTrajectory(std::shared_ptr<RobotWrapper> robot, TrajectoryConfig config,
                               std::string trajectory_type) {
    if (!robot) throw InvalidArgumentError("A trajectory processor needs a robot model");
    if (!holds_record(config)) throw InvalidArgumentError("A trajectory processor needs a configuration record");
    robot_ = std::move(robot);
    config_ = std::move(config);
    trajectory_type_ = std::move(trajectory_type);
    // Reads the member, since the parameter has been moved from by now.
    dof_ = get_robot_dof(*robot_);
}

TimedTrajectory BaseTrajectory::process_trajectory(const Eigen::MatrixXd& /*waypoints*/,
                                                   const TrajectoryOptions& /*options*/) {
    throw NotImplementedError("Subclasses must implement process_trajectory()");
}

TimedTrajectory BaseTrajectory::process_trajectory(const NDArray& waypoints, const TrajectoryOptions& options) {
    // Must come first: the shape is indexed at 0 and 1 below, which needs two dimensions.
    validate_waypoints(waypoints);
    const auto rows = static_cast<Eigen::Index>(waypoints.shape()[0]);
    const auto cols = static_cast<Eigen::Index>(waypoints.shape()[1]);
    Eigen::MatrixXd matrix(rows, cols);
    // The flat array is read row by row: with 7 columns, row 1 column 2 is element 1 * 7 + 2 = 9.
    for (Eigen::Index r = 0; r < rows; ++r)
        for (Eigen::Index c = 0; c < cols; ++c) matrix(r, c) = waypoints[static_cast<std::size_t>(r * cols + c)];
    return process_trajectory(matrix, options);
}

TimedTrajectory BaseTrajectory::process_trajectory(const Eigen::VectorXd& waypoints, const TrajectoryOptions& /*options*/) {
    validate_waypoints(waypoints);  // a one-dimensional array never passes
    throw InvalidArgumentError(kNot2dMessage);
}

void BaseTrajectory::validate_waypoints(const Eigen::MatrixXd& waypoints) const {
    check_rows_and_columns(static_cast<std::size_t>(waypoints.rows()), static_cast<std::size_t>(waypoints.cols()), dof_);
}

void BaseTrajectory::validate_waypoints(const NDArray& waypoints) const {
    if (waypoints.ndim() != 2) throw InvalidArgumentError(kNot2dMessage);
    check_rows_and_columns(waypoints.shape()[0], waypoints.shape()[1], dof_);
}

void BaseTrajectory::validate_waypoints(const Eigen::VectorXd& /*waypoints*/) const {
    throw InvalidArgumentError(kNot2dMessage);
}

// The limit equals 134217728 doubles: at 7 values per sample, 19173961 samples pass and 19173962
// throw. Working in doubles keeps a huge count from overflowing.
void check_sample_array_size(double samples, double values_per_sample, const std::string& what) {
    const double bytes = samples * values_per_sample * static_cast<double>(sizeof(double));
    // Written as a negated <= so that a NaN size is rejected too.
    if (!(bytes <= kMaxSampleArrayBytes)) {
        throw InvalidArgumentError(what + ": " + py::repr(samples) + " samples of " + py::repr(values_per_sample) +
                                   " values would need " + py::repr(bytes) + " bytes, more than the 1 GiB (" +
                                   py::repr(static_cast<long long>(kMaxSampleArrayBytes)) +
                                   " bytes) sample arrays may take");
    }
}

void BaseTrajectory::update_config(TrajectoryConfig new_config) { config_ = std::move(new_config); }

}  // namespace tarvelkin
