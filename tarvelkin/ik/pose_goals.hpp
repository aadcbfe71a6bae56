// Pose goals as they travel inside the library: one rigid transform per frame, the frame given by
// its index in a frame list the goals share. Making goals from outside values is the check
// (finite, rigid; rigid_target_pose), so whoever holds goals needs no check of its own; goals made
// from goals (a point of the screw motion between two of them) are rigid because their ends are.
// Name-keyed maps and 4 x 4 matrices are made only where a public operation speaks them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

class PoseGoals {
public:
    // Each pose checked and made rigid as rigid_target_pose does, in map order (its errors name
    // the frame).
    static PoseGoals checked(const PoseMatrixMap& poses);
    static PoseGoals checked(const FramePoseMap& poses);
    // The goals at `alpha` of the screw motion from `from` to `to`, over the frames of `from`
    // (`to` holds the same frames at the same indices). Not checked again: both ends are rigid.
    static PoseGoals between(const PoseGoals& from, const PoseGoals& to, double alpha);
    // Poses the model's forward kinematics gave for `frames` (rigid by construction, so not
    // checked), over the frame list of `like`.
    static PoseGoals reached(const PoseGoals& like, const FramePoseMap& poses);

    const std::vector<std::string>& frames() const { return *frames_; }
    const std::vector<SE3>& poses() const { return poses_; }
    std::size_t size() const { return poses_.size(); }
    // The index of `frame` in frames(), or -1.
    int index_of(const std::string& frame) const;

    // The public forms, for an operation that speaks them.
    PoseMatrixMap matrices() const;
    FramePoseMap transforms() const;

private:
    PoseGoals(std::shared_ptr<const std::vector<std::string>> frames, std::vector<SE3> poses)
        : frames_(std::move(frames)), poses_(std::move(poses)) {}

    // Shared by every goal made from these, so that stepping along a plan copies no names.
    std::shared_ptr<const std::vector<std::string>> frames_;
    std::vector<SE3> poses_;
};

}  // namespace tarvelkin
