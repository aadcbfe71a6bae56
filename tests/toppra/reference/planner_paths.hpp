// Paths the system's own planners make, recorded for timing: the interpolation planner's small
// arm moves and both-hands moves from a ready pose with the elbows bent, and RRT-Connect (OMPL)
// between collision-free configurations whose straight line collides, on each robot model the
// build offers, with the trajectory processor's limits (the model's velocity limits, 10.472 rad/s^2).
#pragma once

#include <string>
#include <vector>

#include "tests/toppra/reference/path_case.hpp"

namespace tarvelkin::toppra::reference {

// "quilo-1" always; "quilo-rc1" and "quilo-rc2" when the robot-description package offers them.
std::vector<std::string> offered_models();

struct PlannerPathCounts {
    int arm_moves = 0;   // one hand moves, the other holds its pose
    int both_hands = 0;  // both hands move
    int rrt_connect = 0;
};

// Families "<model>/interpolation" and "<model>/rrtconnect". Plans that fail are skipped and
// replaced by the next seed (up to four times the count for the interpolation planner, twice for
// RRT-Connect). Seeds start at `seed`.
std::vector<PathCase> record_planner_paths(const std::string& model, unsigned seed, const PlannerPathCounts& counts);

}  // namespace tarvelkin::toppra::reference
