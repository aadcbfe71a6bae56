// The trajectory package: the processor interface, the three processors and the registry lookups.
#pragma once

#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"
#include "tarvelkin/smooth_trajectory/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"
#include "tarvelkin/smooth_trajectory/toppra_trajectory.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_registry.hpp"
