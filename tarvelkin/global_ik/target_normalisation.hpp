// The target arguments of a global solver's solve_ik turned into one pose map: target_pose_dict as
// given, or poses built from target_positions_dict and target_rotations_dict.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::global_ik_detail {

// InvalidArgumentError "Cannot specify both target_pose_dictand target_positions_dict",
// "Must specify target_rotations_dictwhen using target_positions_dict", "Missing rotation for frame
// <name>", or `no_target_message` when neither poses nor positions are given. Rotations without a
// position are ignored.
PoseMatrixMap normalise_pose_targets(const IKRequest& request, const std::string& no_target_message);

// TypeError naming the first argument of `request` beyond the four target arguments.
void reject_extra_arguments(const IKRequest& request, const std::string& class_name);

// The rigid transform of a pose matrix's upper 3 x 4 block, its rotation the nearest proper one;
// the errors of rigid_target_pose.
kinematics::SE3 pose_to_se3(const std::string& frame, const Eigen::MatrixXd& pose);

}  // namespace tarvelkin::global_ik_detail
