// The pose error of a set of frames: the sum over frames of the squared norm of the SE(3)
// logarithm of target^-1 * current (metres and radians weighted alike), and its gradient.
#pragma once

#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin {

// Entry i of `current` is compared with entry i of `targets`; InvalidArgumentError when the
// lists differ in length.
double pose_error(const std::vector<kinematics::SE3>& targets, const std::vector<kinematics::SE3>& current);

// InvalidArgumentError for a frame id outside the model or fewer targets than frames.
void check_pose_frames(const kinematics::Model& model, const std::vector<int>& frame_ids,
                       const std::vector<kinematics::SE3>& targets);

// Pose error of the frames `frame_ids` at q and its gradient with respect to q, computed on `data`
// (which is left at q). Frame i is compared with targets[i]; InvalidArgumentError for a frame id
// outside the model, a q of the wrong size, or fewer targets than frames.
double pose_error_and_gradient(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q,
                               const std::vector<int>& frame_ids, const std::vector<kinematics::SE3>& targets,
                               Eigen::VectorXd* gradient);

}  // namespace tarvelkin
