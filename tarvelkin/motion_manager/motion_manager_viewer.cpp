// The viewer of the configured type.
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/motion_manager/builtin_viewer.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

namespace tarvelkin {

std::shared_ptr<ManagerViewer> MotionManager::make_viewer() {
    if (visualizer_type == "viser") {
        return std::make_shared<BuiltinViewer>(urdf_path);
    }
    if (visualizer_type == "sapien") {
        // The separate viewer package is not part of this build.
        try {
            throw MissingComponentError("No module named 'tarvelkin_viz'");
        } catch (const MissingComponentError&) {
            std::throw_with_nested(MissingComponentError(
                "Could not import RobotVisualizer. This feature requires the Sapien visualization package. "
                "Please install it with: pip install tarvelkin_viz"));
        }
    }
    throw InvalidArgumentError("Invalid visualizer type: " + visualizer_type);
}

}  // namespace tarvelkin
