// The target arguments of a global solver's solve_ik turned into one pose map: target_pose_dict as
// given, or poses built from target_positions_dict and target_rotations_dict.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/ik/base_ik_solver.hpp"

namespace tarvelkin::global_ik_detail {

// InvalidArgumentError "Cannot specify both target_pose_dictand target_positions_dict",
// "Must specify target_rotations_dictwhen using target_positions_dict", "Missing rotation for frame
// <name>", or `no_target_message` when neither poses nor positions are given. Rotations without a
// position are ignored.
PoseMatrixMap normalise_pose_targets(const IKRequest& request, const std::string& no_target_message);

// TypeError naming the first argument of `request` beyond the four target arguments.
void reject_extra_arguments(const IKRequest& request, const std::string& class_name);

}  // namespace tarvelkin::global_ik_detail
