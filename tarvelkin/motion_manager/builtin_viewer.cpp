/*
 * Passes the manager's joint positions and motion plans on, unchanged and unchecked, to the one
 * RobotVisualizer it owns; an exception thrown there reaches the caller.
 */
#include "tarvelkin/motion_manager/builtin_viewer.hpp"

namespace tarvelkin {

// The methods below dereference viewer_ without a null test, relying on its being filled here
// before any of them can run.
BuiltinViewer::BuiltinViewer(const std::filesystem::path& urdf_path)
    : viewer_(std::make_unique<RobotVisualizer>(urdf_path, RobotVisualizerOptions{.enable_motion_plan = true})) {}

void BuiltinViewer::set_joint_pos(const Eigen::VectorXd& qpos) { viewer_->set_joint_pos(qpos); }

void BuiltinViewer::set_joint_positions(const JointMap& joint_name_to_value_dict) {
    viewer_->set_joint_positions(joint_name_to_value_dict);
}

void BuiltinViewer::update_motion_plan(const Eigen::MatrixXd& motion_plan, const std::vector<std::string>& joint_names,
                                       double duration) {
    viewer_->update_motion_plan(motion_plan, joint_names, duration);
}

}  // namespace tarvelkin
