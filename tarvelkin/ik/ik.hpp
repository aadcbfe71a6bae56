// The local IK package: the IK solver interface and the two local solvers.
#pragma once

#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/ik/placo_ik.hpp"
