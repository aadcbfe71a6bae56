// What the body-part moves share, kept out of the public component header.
#pragma once

#include <functional>
#include <string>

namespace tarvelkin {
class MotionManager;
}

namespace tarvelkin::body_parts::detail {

// Points the manager's IK and planning at the one frame and rebuilds its local solver; when that
// rebuild fails the earlier frame list is put back, so the list never names frames the solver
// was not built for.
void retarget_local_solver(MotionManager& manager, const std::string& frame);

// Runs `show` when the manager has a viewer; a display failure is logged as a warning, so it never
// hides the move that already happened.
void show_after_move(MotionManager& manager, const std::function<void()>& show);

}  // namespace tarvelkin::body_parts::detail
