// The display calls the motion manager makes on a viewer. Both viewer types (the built-in browser
// viewer and the separate viewer package's) answer to the same three calls, so the manager holds
// either behind this interface.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"

namespace tarvelkin {

class ManagerViewer {
public:
    virtual ~ManagerViewer() = default;

    // One value per joint of the viewer's own model (every actuated joint of the robot
    // description), in the viewer's joint order.
    virtual void set_joint_pos(const Eigen::VectorXd& qpos) = 0;
    // Takes every viewer joint's value from the map; a viewer joint missing from it is a KeyError.
    virtual void set_joint_positions(const JointMap& joint_name_to_value_dict) = 0;
    // Loads a plan (one row per step, one column per named joint), replaces the previous one and
    // starts its playback over `duration` seconds; returns at once.
    virtual void update_motion_plan(const Eigen::MatrixXd& motion_plan, const std::vector<std::string>& joint_names,
                                    double duration) = 0;
};

}  // namespace tarvelkin
