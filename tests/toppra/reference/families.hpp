// Seeded path families for measuring a time parametriser away from the paths it was tuned on:
// twin joints that agree up to rounding, paths on which every joint stops at once, a zig-zag joint
// beside a smooth one, limits spread 1000x across the joints, and 2 to 20,000 waypoints.
#pragma once

#include <string>
#include <vector>

#include "tests/toppra/reference/path_case.hpp"

namespace tarvelkin::toppra::reference {

// The synthetic family names, in the order they are measured.
std::vector<std::string> synthetic_family_names();

// `count` cases of `family`, drawn from `seed` onwards (case i from seed + i). `max_waypoints`
// caps the sizes family (its largest is 20,000). Throws std::invalid_argument for an unknown name.
std::vector<PathCase> synthetic_family(const std::string& family, unsigned seed, int count, int max_waypoints = 20000);

}  // namespace tarvelkin::toppra::reference
