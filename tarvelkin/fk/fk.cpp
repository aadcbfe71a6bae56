#include "tarvelkin/fk/fk.hpp"

#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::fk {

// The robot utilities own the implementation; this module is the same operations under their own name.
FramePoseMap compute_fk(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<std::string>& frame_names,
                        bool update_robot_state) {
    return tarvelkin::compute_fk(robot, qpos, frame_names, update_robot_state);
}

std::vector<kinematics::SE3> compute_fk_by_index(RobotWrapper& robot, const Eigen::VectorXd& qpos,
                                                 const std::vector<int>& frame_ids, bool update_robot_state) {
    return tarvelkin::compute_fk_by_index(robot, qpos, frame_ids, update_robot_state);
}

FramePoseMap get_frame_pose(const RobotWrapper& robot, const std::vector<std::string>& frame_names,
                            const kinematics::Data* data) {
    return tarvelkin::get_frame_pose(robot, frame_names, data);
}

}  // namespace tarvelkin::fk
