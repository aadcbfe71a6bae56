// The one value every trajectory processor returns, and the result keys callers read as a view
// of it. A processor fills the parts it produces and leaves the others empty; the keys follow
// from what the value holds, never from the processor's name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"

namespace tarvelkin {

// Samples of a joint-space motion, one row per sample in model joint order. A time-parametrised
// trajectory is one with a duration: it then has every part (possibly with no samples at all,
// when its duration is shorter than one sample period). A smoothed path has no duration, times or
// accelerations; its rows are the path's own spacing.
struct TimedTrajectory {
    TrajectoryMethod method{};       // the processor that made it (set by every processor)
    Eigen::MatrixXd positions;       // radians, always there
    Eigen::MatrixXd velocities;      // rad/s; no rows when the processor gives none
    Eigen::MatrixXd accelerations;   // rad/s^2; no rows unless time-parametrised
    Eigen::VectorXd times;           // seconds, one per sample; empty unless time-parametrised
    std::optional<double> duration;  // seconds; present exactly when time-parametrised

    bool is_time_parametrised() const { return duration.has_value(); }
    // The "method" entry: the processor's type name ("toppra", "ruckig" or "gaussian").
    std::string method_name() const { return trajectory_method_name(method); }

    // The result keys in their order. A time-parametrised trajectory answers to its generator's
    // names first ("ts", "qs", "qds", "qdds", "duration"), then to the common ones ("positions",
    // "velocities", "accelerations", "times"); any other to "method", "positions" and those of
    // "velocities", "accelerations" and "times" that hold samples.
    std::vector<std::string> keys() const;
    bool contains(const std::string& key) const;

    // The generator's names for the parts of a time-parametrised trajectory; KeyError (the quoted
    // key) on any other.
    const Eigen::VectorXd& ts() const;
    const Eigen::MatrixXd& qs() const;
    const Eigen::MatrixXd& qds() const;
    const Eigen::MatrixXd& qdds() const;
};

// What process_trajectory and the manager's smoothing hand back.
using TrajectoryResult = TimedTrajectory;

}  // namespace tarvelkin
