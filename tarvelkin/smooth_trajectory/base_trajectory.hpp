// The common interface of the trajectory processors: each turns an N x dof waypoint array (one
// configuration per row, model joint order) into a timed trajectory (timed_trajectory.hpp). The
// base holds the robot, the configuration record and the processor's type name, and checks
// waypoints before any processor touches them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tarvelkin/configs/smooth_trajectory/smooth_trajectory_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/smooth_trajectory/timed_trajectory.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

// A processor's settings: one of the three trajectory records, shared with whoever handed it over
// (the registry's defaults are shared by every lookup), never copied.
using TrajectoryConfig = std::variant<std::shared_ptr<ToppraTrajectoryConfig>,
                                      std::shared_ptr<RuckigTrajectorySmoothingConfig>,
                                      std::shared_ptr<GaussianTrajectorySmoothingConfig>>;

// Named extra arguments of process_trajectory. Only the time-parametrising generator reads one
// (control_frequency); the smoothers accept and ignore them.
struct TrajectoryOptions {
    std::optional<double> control_frequency;
};

// The most memory the sample arrays of one processing call may take: 1 GiB, hours of trajectory
// at the usual control rates, so only an absurd request (a rate of 1e9 Hz) meets it.
inline constexpr double kMaxSampleArrayBytes = 1024.0 * 1024.0 * 1024.0;

// InvalidArgumentError "<what>: <samples> samples of <values_per_sample> values would need <n>
// bytes, more than the 1 GiB (1073741824 bytes) sample arrays may take" when `samples` (not
// rounded, so also a count beyond any integer) times `values_per_sample` doubles exceed the bound.
void check_sample_array_size(double samples, double values_per_sample, const std::string& what);

class BaseTrajectory {
public:
    // Stores the robot, the configuration and the type name, then the robot's degrees of freedom
    // (its velocity dimension). InvalidArgumentError for a missing robot or configuration.
    BaseTrajectory(std::shared_ptr<RobotWrapper> robot, TrajectoryConfig config, std::string trajectory_type);
    virtual ~BaseTrajectory() = default;
    BaseTrajectory(const BaseTrajectory&) = delete;
    BaseTrajectory& operator=(const BaseTrajectory&) = delete;

    // Every processor validates the waypoints first. The base version, reachable only by an
    // explicit call from a processor, raises NotImplementedError.
    virtual TimedTrajectory process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options = {}) = 0;
    // The same for arrays of any shape: anything but N x dof is rejected by validate_waypoints.
    TimedTrajectory process_trajectory(const NDArray& waypoints, const TrajectoryOptions& options = {});
    TimedTrajectory process_trajectory(const Eigen::VectorXd& waypoints, const TrajectoryOptions& options = {});
    // Any other Eigen expression, evaluated first (a compile-time column counts as one-dimensional).
    template <typename Derived>
    TimedTrajectory process_trajectory(const Eigen::MatrixBase<Derived>& waypoints, const TrajectoryOptions& options = {}) {
        if constexpr (Derived::ColsAtCompileTime == 1) {
            return process_trajectory(Eigen::VectorXd(waypoints), options);
        } else {
            return process_trajectory(Eigen::MatrixXd(waypoints), options);
        }
    }

    // InvalidArgumentError on the first failed check: two dimensions, at least two rows, dof columns.
    // The values themselves (finiteness, limits) are not examined.
    void validate_waypoints(const Eigen::MatrixXd& waypoints) const;
    void validate_waypoints(const NDArray& waypoints) const;
    void validate_waypoints(const Eigen::VectorXd& waypoints) const;
    template <typename Derived>
    void validate_waypoints(const Eigen::MatrixBase<Derived>& waypoints) const {
        if constexpr (Derived::ColsAtCompileTime == 1) {
            validate_waypoints(Eigen::VectorXd(waypoints));
        } else {
            validate_waypoints(Eigen::MatrixXd(waypoints));
        }
    }

    const std::string& get_trajectory_type() const { return trajectory_type_; }
    // The stored record itself.
    const TrajectoryConfig& get_config() const { return config_; }
    // Replaces the stored record only: settings a processor copied at construction stay as they were.
    void update_config(TrajectoryConfig new_config);

    const std::shared_ptr<RobotWrapper>& robot() const { return robot_; }
    int dof() const { return dof_; }

protected:
    std::shared_ptr<RobotWrapper> robot_;
    TrajectoryConfig config_;
    std::string trajectory_type_;
    int dof_ = 0;
};

}  // namespace tarvelkin
