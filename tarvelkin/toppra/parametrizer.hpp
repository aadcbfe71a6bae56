// A path with its timing: the path velocity sdot is known at gridpoints s_0 < ... < s_{G-1},
// and between two gridpoints the path acceleration sddot is constant, so sdot^2 is linear in
// s, time follows in closed form, and positions, velocities and accelerations can be read at
// any time.
#pragma once

#include <memory>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/toppra/spline_interpolator.hpp"

namespace tarvelkin::toppra {

class ParametrizeConstAccel {
public:
    // `gridpoints`: G >= 2 strictly increasing path parameters; `path_velocities`: sdot at each,
    // finite and >= 0, never zero at two neighbouring gridpoints (the path would never be
    // left). Throws InvalidArgumentError otherwise. Taken by value: a caller done with its
    // vectors hands them over instead of having them copied.
    ParametrizeConstAccel(std::shared_ptr<const SplineInterpolator> path, Eigen::VectorXd gridpoints,
                          Eigen::VectorXd path_velocities);

    double duration() const { return times_[times_.size() - 1]; }
    int dof() const { return path_->dof(); }
    const SplineInterpolator& path() const { return *path_; }
    const Eigen::VectorXd& gridpoints() const { return gridpoints_; }
    const Eigen::VectorXd& path_velocities() const { return sd_; }
    // The time at which each gridpoint is passed; starts at 0, ends at duration().
    const Eigen::VectorXd& gridpoint_times() const { return times_; }

    // Joint positions (order 0), velocities (1) or accelerations (2) at the times `ts`, one row
    // per time: an n x dof array. Times outside [0, duration()] are clamped to it (the path is
    // held at its ends). Throws InvalidArgumentError for another order or a non-finite time.
    Eigen::MatrixXd operator()(const Eigen::Ref<const Eigen::VectorXd>& ts, int order = 0) const;
    // All three at once (each n x dof, resized as needed).
    void eval(const Eigen::Ref<const Eigen::VectorXd>& ts, Eigen::MatrixXd& positions,
              Eigen::MatrixXd& velocities, Eigen::MatrixXd& accelerations) const;

    // Path parameter s, path velocity sdot and path acceleration sddot at time t (clamped).
    struct PathState {
        double s;
        double sd;
        double sdd;
    };
    PathState path_state(double t) const;

private:
    // Time taken by interval i and its constant path acceleration, computed where needed: a
    // stored copy would cost a long path's timing more in fresh memory than sampling spends
    // computing them.
    double interval_time(Eigen::Index i) const;
    double path_acceleration(Eigen::Index i) const;

    std::shared_ptr<const SplineInterpolator> path_;
    Eigen::VectorXd gridpoints_;
    Eigen::VectorXd sd_;
    Eigen::VectorXd times_;  // G entries
};

}  // namespace tarvelkin::toppra
