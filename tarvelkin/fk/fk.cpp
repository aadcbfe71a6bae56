#include "tarvelkin/fk/fk.hpp"

#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin::fk {
FramePoseMap compute_fk(RobotWrapper& robot, const Eigen::VectorXd& qpos, const std::vector<std::string>& frame_names,
                        bool update_robot_state) {
    ensure_started();
    kinematics::checkConfigurationSize(robot.model, qpos.size());
    if (update_robot_state) {
        kinematics::framesForwardKinematics(robot.model, robot.data, qpos);
        return get_frame_pose(robot, frame_names, &robot.data);
    }
    kinematics::Data scratch(robot.model);
    kinematics::framesForwardKinematics(robot.model, scratch, qpos);
    return get_frame_pose(robot, frame_names, &scratch);
}

FramePoseMap get_frame_pose(const RobotWrapper& robot, const std::vector<std::string>& frame_names,
                            const kinematics::Data* data) {
    ensure_started();
    const kinematics::Data& source = data ? *data : robot.data;
    FramePoseMap poses;
    for (const auto& name : frame_names) {
        const int id = robot.model.getFrameId(name);
        if (id < 0 || id >= robot.model.nframes() || static_cast<std::size_t>(id) >= source.oMf.size())
            throw InvalidArgumentError("Frame " + name + " not found in the robot model");
        poses.insert_or_assign(name, source.oMf[static_cast<std::size_t>(id)]);
    }
    return poses;
}

}  // namespace tarvelkin::fk
