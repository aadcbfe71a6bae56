/*
 * Keeps frame names and model indices as two parallel arrays, matched when a list is made and
 * searched by linear scan.
 */
#include "tarvelkin/ik/goal_frames.hpp"

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

GoalFrames::GoalFrames(std::vector<std::string> names) : names_(std::move(names)) {}

GoalFrames::GoalFrames(std::vector<std::string> names, std::vector<int> ids) : names_(std::move(names)), ids_(std::move(ids)) {
    // The members are compared because the parameters have been moved from.
    if (ids_.size() != names_.size())
        throw InvalidArgumentError("Goal frames need one frame index per name, got " + std::to_string(ids_.size()) +
                                   " for " + std::to_string(names_.size()) + " names");
}

std::shared_ptr<const GoalFrames> GoalFrames::of(const kinematics::Model& model, std::vector<std::string> names) {
    std::vector<int> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
        const int id = model.getFrameId(name);
        // An answer outside 0 to nframes() - 1 on either side counts as not found, so no such
        // index enters a list.
        if (id < 0 || id >= model.nframes()) throw InvalidArgumentError("Frame " + name + " not found in the robot model");
        ids.push_back(id);
    }
    return std::make_shared<const GoalFrames>(std::move(names), std::move(ids));
}

// With a repeated name the first place is returned.
int GoalFrames::index_of(const std::string& frame) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == frame) return static_cast<int>(i);
    return -1;
}

}  // namespace tarvelkin
