// The built-in browser viewer behind the manager's viewer interface.
#pragma once

#include <filesystem>
#include <memory>

#include "tarvelkin/motion_manager/viewer.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"

namespace tarvelkin {

class BuiltinViewer : public ManagerViewer {
public:
    // Starts the viewer of the URDF with motion-plan playback and its other options at their defaults.
    explicit BuiltinViewer(const std::filesystem::path& urdf_path);

    void set_joint_pos(const Eigen::VectorXd& qpos) override;
    void set_joint_positions(const JointMap& joint_name_to_value_dict) override;
    void update_motion_plan(const Eigen::MatrixXd& motion_plan, const std::vector<std::string>& joint_names,
                            double duration) override;

    // The viewer itself, for what the manager does not offer (serving until Ctrl+C, its address).
    RobotVisualizer& robot_visualizer() { return *viewer_; }

private:
    std::unique_ptr<RobotVisualizer> viewer_;
};

}  // namespace tarvelkin
