// The frames that pose goals are given for, in one order: each frame's name and, once a model has
// been consulted, its index among the model's frames. A list is never changed once made, so every
// goal over the same frames shares it (stepping along a plan copies no names), and whoever keeps a
// list (a solver its registered frames) tells goals over it from others by identity alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/kinematics/model.hpp"

namespace tarvelkin {

class GoalFrames {
public:
    // Frames known by name alone, as a map of goals names them.
    explicit GoalFrames(std::vector<std::string> names);
    // `ids` holds the model frame index of each name (InvalidArgumentError for another count).
    GoalFrames(std::vector<std::string> names, std::vector<int> ids);

    // Each of `names` with the index the model gives it; InvalidArgumentError "Frame <name> not
    // found in the robot model" for a frame the model lacks.
    static std::shared_ptr<const GoalFrames> of(const kinematics::Model& model, std::vector<std::string> names);

    const std::vector<std::string>& names() const { return names_; }
    // The model frame indices, in the order of names(); empty while the frames are known by name
    // alone (an empty list has its indices).
    const std::vector<int>& ids() const { return ids_; }
    bool has_ids() const { return ids_.size() == names_.size(); }
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    // The place of `frame` in names(), or -1.
    int index_of(const std::string& frame) const;

private:
    std::vector<std::string> names_;
    std::vector<int> ids_;
};

}  // namespace tarvelkin
