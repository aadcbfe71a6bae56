// The motion tasks: the task base and the five tasks, all at once.
#pragma once

#include "tarvelkin/tasks/base_task.hpp"
#include "tarvelkin/tasks/move_box_task.hpp"
#include "tarvelkin/tasks/move_out_of_self_collision_task.hpp"
#include "tarvelkin/tasks/move_to_configuration_task.hpp"
#include "tarvelkin/tasks/move_to_pose_task.hpp"
#include "tarvelkin/tasks/move_to_relative_pose_task.hpp"
