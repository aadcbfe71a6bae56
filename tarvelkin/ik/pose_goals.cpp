#include "tarvelkin/ik/pose_goals.hpp"

#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {

namespace {

const Eigen::MatrixXd& matrix_of(const Eigen::MatrixXd& pose) { return pose; }
Eigen::MatrixXd matrix_of(const SE3& pose) { return pose.toHomogeneousMatrix(); }

// The frames of `poses` in map order, each pose checked by rigid_target_pose.
template <typename Map>
std::pair<std::shared_ptr<const GoalFrames>, std::vector<SE3>> checked_poses(const Map& poses) {
    std::vector<std::string> frames;
    std::vector<SE3> rigid;
    frames.reserve(poses.size());
    rigid.reserve(poses.size());
    for (const auto& [frame, pose] : poses) {
        rigid.emplace_back(rigid_target_pose(frame, matrix_of(pose)));
        frames.push_back(frame);
    }
    return {std::make_shared<const GoalFrames>(std::move(frames)), std::move(rigid)};
}

// The poses of `frames` from `poses`, in the order of `frames`, each checked.
template <typename Map>
std::vector<SE3> checked_poses_of(const Map& poses, const GoalFrames& frames) {
    std::vector<SE3> rigid;
    rigid.reserve(frames.size());
    for (const auto& frame : frames.names()) rigid.emplace_back(rigid_target_pose(frame, matrix_of(poses.at(frame))));
    return rigid;
}

}  // namespace

PoseGoals PoseGoals::checked(const PoseMatrixMap& poses) {
    auto [frames, rigid] = checked_poses(poses);
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::checked(const FramePoseMap& poses) {
    auto [frames, rigid] = checked_poses(poses);
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::checked(const PoseMatrixMap& poses, std::shared_ptr<const GoalFrames> frames) {
    std::vector<SE3> rigid = checked_poses_of(poses, *frames);
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::checked(const FramePoseMap& poses, std::shared_ptr<const GoalFrames> frames) {
    std::vector<SE3> rigid = checked_poses_of(poses, *frames);
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::of_checked_poses(std::shared_ptr<const GoalFrames> frames, std::vector<SE3> poses) {
    if (poses.size() != frames->size()) throw AssertionError("pose goals need one pose per frame");
    return PoseGoals(std::move(frames), std::move(poses));
}

PoseGoals PoseGoals::completed(const PoseGoals& goals, const PoseMatrixMap& poses) {
    std::vector<std::string> frames;
    std::vector<SE3> rigid;
    frames.reserve(poses.size());
    rigid.reserve(poses.size());
    for (const auto& [frame, pose] : poses) {
        const int known = goals.index_of(frame);
        rigid.push_back(known >= 0 ? goals.poses_[static_cast<std::size_t>(known)] : SE3(rigid_target_pose(frame, pose)));
        frames.push_back(frame);
    }
    return PoseGoals(std::make_shared<const GoalFrames>(std::move(frames)), std::move(rigid));
}

PoseGoals PoseGoals::between(const PoseGoals& from, const PoseGoals& to, double alpha) {
    if (to.size() != from.size()) throw AssertionError("pose goals over different frames");
    std::vector<SE3> poses;
    poses.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) poses.push_back(interpolate_poses(from.poses_[i], to.poses_[i], alpha));
    return PoseGoals(from.frames_, std::move(poses));
}

PoseGoals PoseGoals::reached(const PoseGoals& like, std::vector<SE3> poses) {
    if (poses.size() != like.size()) throw AssertionError("reached poses over different frames");
    return PoseGoals(like.frames_, std::move(poses));
}

PoseGoals PoseGoals::ordered_to(std::shared_ptr<const GoalFrames> frames) const {
    std::vector<std::string> unexpected, missing;
    for (const auto& frame : frame_names())
        if (frames->index_of(frame) < 0) unexpected.push_back(frame);
    for (const auto& frame : frames->names())
        if (index_of(frame) < 0) missing.push_back(frame);
    if (!unexpected.empty() || !missing.empty()) throw InvalidArgumentError(frame_mismatch_message(unexpected, missing));
    return over(std::move(frames));
}

PoseGoals PoseGoals::over(std::shared_ptr<const GoalFrames> frames) const {
    std::vector<SE3> poses;
    poses.reserve(frames->size());
    for (const auto& frame : frames->names()) {
        const int index = index_of(frame);
        if (index < 0) throw KeyError(py::quote(frame));
        poses.push_back(poses_[static_cast<std::size_t>(index)]);
    }
    return PoseGoals(std::move(frames), std::move(poses));
}

PoseMatrixMap PoseGoals::matrices() const {
    PoseMatrixMap map;
    for (std::size_t i = 0; i < poses_.size(); ++i)
        map.insert_or_assign(frame_names()[i], Eigen::MatrixXd(poses_[i].toHomogeneousMatrix()));
    return map;
}

FramePoseMap PoseGoals::transforms() const {
    FramePoseMap map;
    for (std::size_t i = 0; i < poses_.size(); ++i) map.insert_or_assign(frame_names()[i], poses_[i]);
    return map;
}

}  // namespace tarvelkin
