/*
 * Settles which target arguments a request may carry and reduces them to one pose map, or throws.
 */
#include "tarvelkin/global_ik/target_normalisation.hpp"

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::global_ik_detail {

PoseMatrixMap normalise_pose_targets(const IKRequest& request, const std::string& no_target_message) {
    // Positions are looked at first, so a request giving both positions and poses reaches the
    // refusal inside pose_targets_from_positions instead of losing its positions silently.
    if (request.target_positions_dict) return pose_targets_from_positions(request);
    if (!request.target_pose_dict) throw InvalidArgumentError(no_target_message);
    return *request.target_pose_dict;
}

void reject_extra_arguments(const IKRequest& request, const std::string& class_name) {
    // The first argument set wins: with tolerance and target_rpy_dict both given, only tolerance
    // is named.
    const char* name = request.max_iterations            ? "max_iterations"
                       : request.tolerance               ? "tolerance"
                       : request.target_quaternions_dict ? "target_quaternions_dict"
                       : request.target_rpy_dict         ? "target_rpy_dict"
                                                         : nullptr;
    if (name) throw TypeError(class_name + ".solve_ik() got an unexpected keyword argument '" + name + "'");
}

}  // namespace tarvelkin::global_ik_detail
