// Whether a motion given as joint-space rows, visited in order with straight steps between them,
// stays free of self-collision: the rows themselves and every point of each step, tested with the
// certificate the sampling-based planner gives its own motions. A processor that reshapes a path
// (the Gaussian smoother cuts its corners) can move it into the robot, so its result is tested
// before it is handed back, and the path it was given first, so that a collision is blamed on
// whichever of the two has it.
#pragma once

#include <optional>
#include <string>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

// The first place where a motion meets a self-collision.
struct MotionCollision {
    Eigen::Index row = 0;       // the colliding row, or the row the colliding step leaves from
    bool within_step = false;   // the step from `row` to `row + 1` collides between its two free rows
    bool touching = true;       // false: the step comes so close that it cannot be shown free
    std::string first, second;  // the pair's geometry names, in pair order

    // "row 57 of 340 (L_arm_link5_0 with torso_link3_0)", "the step from row 56 to row 57 of 340 (...)".
    std::string describe(Eigen::Index rows) const;
};

// The first collision of the motion through `rows` (one configuration per row, model joint order)
// at the robot's own self-collision test (no padding), or none. Consecutive equal rows are one
// state. Uses the robot's kinematic and collision data as scratch, as every self-collision test
// does. InvalidArgumentError for rows of another width than the robot's configuration.
std::optional<MotionCollision> first_motion_collision(RobotWrapper& robot, const Eigen::MatrixXd& rows);

}  // namespace tarvelkin
