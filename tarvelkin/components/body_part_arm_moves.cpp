// The arms' relative moves, run as a relative-pose task on the component's manager: the one part of
// the body-part components that uses a task, so it sits above the tasks, apart from the rest.
#include <memory>

#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/motion_manager/body_part_components.hpp"
#include "tarvelkin/motion_manager/body_part_moves.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/tasks/move_to_relative_pose_task.hpp"

namespace tarvelkin::body_parts {

Eigen::MatrixXd ArmComponent::relative_move(const Eigen::Vector3d& delta_position, const Eigen::Vector3d& delta_rpy,
                                            const Eigen::Vector3d& delta, const std::string& verb,
                                            const std::optional<std::string>& target_frame) {
    MotionManager& manager = *motion_manager;
    const std::string frame = target_frame.value_or(default_frame());
    detail::retarget_local_solver(manager, frame);
    const JointMap start = manager.get_joint_pos_dict();

    RelativePoseMap relative_poses;
    relative_poses.insert_or_assign(frame, RelativePoseChange{{delta_position.x(), delta_position.y(), delta_position.z()},
                                                              {delta_rpy.x(), delta_rpy.y(), delta_rpy.z()}});
    // The task only borrows the manager for this call.
    std::shared_ptr<MotionManager> borrowed(std::shared_ptr<MotionManager>(), &manager);
    MoveToRelativePoseTask task(MoveToRelativePoseTaskOptions{.visualize = false, .motion_manager = borrowed});
    const TaskTrajectory result =
        task.run(relative_poses, MoveToPoseRunOptions{.start_configuration_dict = start, .control_frequency = 250.0});

    const Eigen::MatrixXd& positions = result.qs_sample;
    if (positions.rows() == 0)
        throw RuntimeError("Failed to " + verb + " " + side_ + " end-effector by " + format_array(delta));

    manager.set_joint_pos(Eigen::VectorXd(positions.row(positions.rows() - 1).transpose()));
    detail::show_after_move(manager, [&] { manager.visualize_motion_plan(positions, 1.5); });
    return positions;
}

}  // namespace tarvelkin::body_parts
