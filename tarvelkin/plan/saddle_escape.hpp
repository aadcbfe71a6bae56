// A way out of a stall of first-order IK steps at a saddle of the pose error, such as a stretched
// arm asked to bring its hand closer to the shoulder.
//
// A differential-IK step follows the frames' Jacobian J. Where J loses rank (a straight elbow), a
// motion that moves the frames only to second order (bending the elbow while the shoulder and the
// wrist keep the hand on its line) is invisible to it: the step is zero however far the target.
// There the error's gradient vanishes, but its Hessian need not be positive: at a target that the
// bend brings closer, the second-order term makes the curvature along that motion negative, and the
// configuration is a saddle, not a minimum. A step along the direction of most negative curvature
// lowers the error and leaves the singular set, after which first-order steps see the motion
// again. At a true minimum (a target beyond the arm's reach, a joint held by its limit) no
// direction curves down, and nothing is proposed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

// The weighted squared pose error of `frames` at q: the sum over frames of
// |p - p*|^2 / position_scale^2 + |log3(R*^T R)|^2 / rotation_scale^2, halved.
double scaled_pose_error(const RobotWrapper& robot, kinematics::Data& data, const Eigen::VectorXd& q,
                         const std::vector<int>& frame_ids, const std::vector<SE3>& targets, double position_scale,
                         double rotation_scale);

struct SaddleEscapeOptions {
    double position_scale;  // [m] the weights of scaled_pose_error
    double rotation_scale;  // [rad]
    // The largest change of any joint between consecutive configurations of an escape, in radians.
    double step;
};

// A way out of a saddle at q, as configurations along the joint-space segment from q to q + a d,
// each at most options.step (in every joint) from the one before, the last one the first end that
// `progress` accepts. d lies in the span of the eigenvectors of the error's Hessian (central
// differences of scaled_pose_error) with clearly negative eigenvalues (below -1e-6 of the largest
// magnitude): the combination of them, scaled to a largest joint change of 1, that curves down
// the most over the room it has within the joint limits. a is the shortest of step, 2 step,
// 4 step, ... within that room (and 1 rad) whose end `progress` accepts. Nothing when no direction
// curves down (q is then a minimum of the error, not a saddle) or no such end is found. The
// caller checks the configurations for collisions.
std::optional<std::vector<Eigen::VectorXd>> saddle_escape(const RobotWrapper& robot, const Eigen::VectorXd& q,
                                                          const std::vector<std::string>& frames,
                                                          const FramePoseMap& targets, const SaddleEscapeOptions& options,
                                                          const std::function<bool(const Eigen::VectorXd&)>& progress);

}  // namespace tarvelkin
