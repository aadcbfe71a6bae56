// Pose goals as they travel inside the library: one rigid transform per frame, over a frame list
// the goals share (goal_frames.hpp). Making goals from outside values is the check (finite, rigid;
// rigid_target_pose), so whoever holds goals needs no check of its own; goals made from goals (a
// point of the screw motion between two of them, the same goals in another frame order) are rigid
// because their sources are. A solver takes goals in the order of its registered frames, each
// with its model frame index, and so sets every target by index.
// Name-keyed maps and 4 x 4 matrices are made only where a public operation speaks them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/ik/goal_frames.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

class PoseGoals {
public:
    // Each pose checked and made rigid as rigid_target_pose does, in map order (its errors name
    // the frame); the frames are known by name.
    static PoseGoals checked(const PoseMatrixMap& poses);
    static PoseGoals checked(const FramePoseMap& poses);
    // The poses of `frames` taken from `poses` in the order of `frames`, each checked as above;
    // KeyError naming the first frame the map lacks. Entries of other frames are not read.
    static PoseGoals checked(const PoseMatrixMap& poses, std::shared_ptr<const GoalFrames> frames);
    static PoseGoals checked(const FramePoseMap& poses, std::shared_ptr<const GoalFrames> frames);
    // Poses over `frames` that their maker checked itself, as rigid_target_pose does (a solver
    // whose refusals have words of their own); one pose per frame.
    static PoseGoals of_checked_poses(std::shared_ptr<const GoalFrames> frames, std::vector<SE3> poses);
    // Goals for every frame of `poses`, in map order: the poses `goals` holds are taken from it
    // (made from the same entries), the others checked as above.
    static PoseGoals completed(const PoseGoals& goals, const PoseMatrixMap& poses);
    // The goals at `alpha` of the screw motion from `from` to `to`, over the frames of `from`
    // (`to` holds the same frames at the same indices). Not checked again: both ends are rigid.
    static PoseGoals between(const PoseGoals& from, const PoseGoals& to, double alpha);
    // Poses the model's forward kinematics gave for the frames of `like`, in their order (rigid by
    // construction, so not checked).
    static PoseGoals reached(const PoseGoals& like, std::vector<SE3> poses);

    // The same goals over `frames`, in its order. InvalidArgumentError frame_mismatch_message
    // (unexpected frames in goal order, missing ones in the order of `frames`) unless the goals
    // have exactly the frames of `frames`.
    PoseGoals ordered_to(std::shared_ptr<const GoalFrames> frames) const;
    // The goals of the frames of `frames`, in its order; goals of other frames are left out.
    // KeyError naming the first frame of `frames` without a goal.
    PoseGoals over(std::shared_ptr<const GoalFrames> frames) const;
    // Whether these goals are over `frames` itself (not merely over equal names).
    bool is_over(const GoalFrames& frames) const { return frames_.get() == &frames; }

    const GoalFrames& frames() const { return *frames_; }
    const std::vector<std::string>& frame_names() const { return frames_->names(); }
    // The model frame index of each goal (empty while the frames are known by name alone).
    const std::vector<int>& frame_ids() const { return frames_->ids(); }
    const std::vector<SE3>& poses() const { return poses_; }
    std::size_t size() const { return poses_.size(); }
    bool empty() const { return poses_.empty(); }
    // The index of `frame` in frame_names(), or -1.
    int index_of(const std::string& frame) const { return frames_->index_of(frame); }

    // The poses as the check was given them (rotation and translation), in the order of poses():
    // they differ where the check made a nearly rigid pose rigid. Goals made from goals other than
    // by taking them in another frame order (ordered_to, over) were given as they are.
    const std::vector<SE3>& given_poses() const { return given_.empty() ? poses_ : given_; }

    // The public forms, for an operation that speaks them.
    PoseMatrixMap matrices() const;
    FramePoseMap transforms() const;
    // The map of given_poses(), in frame order: the map the goals were checked from.
    FramePoseMap given_transforms() const;
    // Whether `poses` is the map these goals were made from: the same frames in the same order,
    // each with its given pose exactly.
    bool made_from(const FramePoseMap& poses) const;

private:
    PoseGoals(std::shared_ptr<const GoalFrames> frames, std::vector<SE3> poses, std::vector<SE3> given = {})
        : frames_(std::move(frames)), poses_(std::move(poses)), given_(std::move(given)) {}

    std::shared_ptr<const GoalFrames> frames_;
    std::vector<SE3> poses_;
    // Empty while every pose was given as it is.
    std::vector<SE3> given_;
};

}  // namespace tarvelkin
