// Forward kinematics of named frames: run the kinematics for a configuration, or read the frame
// placements that a data object already holds.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin::fk {

using FramePoseMap = OrderedMap<std::string, kinematics::SE3>;

// With update_robot_state the robot's own data moves to qpos; otherwise scratch data is used and
// the robot's data is untouched. InvalidArgumentError for a qpos of the wrong size or non-finite (before anything
// changes) or a frame the model does not have (after the kinematics step).
FramePoseMap compute_fk(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<std::string>& frame_names,
                        bool update_robot_state = true);

// The same for frames given by their model indices: their poses in the order of `frame_ids`.
std::vector<kinematics::SE3> compute_fk_by_index(RobotWrapper& robot, const Eigen::VectorXd& qpos,
                                                 const std::vector<int>& frame_ids, bool update_robot_state = true);

// Placements last computed into `data` (the robot's own data when null), one entry per distinct name.
FramePoseMap get_frame_pose(const RobotWrapper& robot, const std::vector<std::string>& frame_names,
                            const kinematics::Data* data = nullptr);

}  // namespace tarvelkin::fk
