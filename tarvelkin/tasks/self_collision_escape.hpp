// Ways out of self-collision on a robot model: the collision measure that ranks colliding
// configurations, the random search around a colliding configuration, and the two refinements
// that pull an escape back toward its start and confine it to one arm where that suffices.
// They compute configurations only; they write the robot's kinematic and collision data (which
// then describe the last configuration tested) but never a manager's joint state.
#pragma once

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::tasks {

inline constexpr double kSelfCollisionPadding = 0.02;        // metres
inline constexpr double kCollisionDistanceCeiling = 100.0;   // distances above it are negated
inline constexpr double kEscapeInterpolationStep = 0.005;    // radians, on the largest joint change

// Every pair tested at `distance_padding`; each colliding pair reported with its signed distance
// (negative: penetration depth) from the collision layer. A distance above 100 m is negated.
CollisionCheckResult check_self_collision(RobotWrapper& robot, const Eigen::VectorXd& qpos,
                                          double distance_padding = kSelfCollisionPadding);

// The first collision-free point of the straight joint-space line from the colliding start to the
// collision-free goal, in 0.005 rad steps of the largest joint change; the goal when none is free.
// InvalidArgumentError "Start configuration is not in collision." / "Goal configuration is in
// collision."; the result holds every model joint in model order.
JointMap find_first_collision_free_configuration(RobotWrapper& robot, const JointMap& start_in_collision_configuration,
                                                 const JointMap& goal_collsion_free_configuration);

// The start with only the left-arm joints taken from the free configuration when that is
// collision-free, else the same for the right arm, else the free configuration unchanged.
JointMap simplify_collision_free_configuration(RobotWrapper& robot, const JointMap& start_in_collision_configuration,
                                               const JointMap& collision_free_configuration);

struct EscapeSearchOptions {
    int num_samples = 1000;
    double range_size = 0.3;  // radians: offset spread, and the band next to a limit
};

struct EscapeSearchResult {
    bool success = false;
    JointMap configuration;
};

// Draws `num_samples` configurations around `current_qpos` (normal offsets, pointing away from a
// limit closer than range_size, clipped into the limits), refines the collision-free one nearest to
// the start, or returns the colliding sample with the largest collision distance when none is free.
// InvalidArgumentError for a range size that is negative or not finite, before anything is drawn.
EscapeSearchResult search_collision_free_configuration(RobotWrapper& robot, const Eigen::VectorXd& current_qpos,
                                                       const EscapeSearchOptions& options = {});

}  // namespace tarvelkin::tasks
