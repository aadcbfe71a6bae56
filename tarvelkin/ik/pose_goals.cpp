#include "tarvelkin/ik/pose_goals.hpp"

#include <utility>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

namespace {

// The frames of `poses` in map order and each pose checked by rigid_target_pose; `matrix_of` gives
// the pose as the matrix the check reads.
template <typename Map, typename MatrixOf>
std::pair<std::shared_ptr<std::vector<std::string>>, std::vector<SE3>> checked_poses(const Map& poses, MatrixOf matrix_of) {
    auto frames = std::make_shared<std::vector<std::string>>();
    std::vector<SE3> rigid;
    frames->reserve(poses.size());
    rigid.reserve(poses.size());
    for (const auto& [frame, pose] : poses) {
        rigid.emplace_back(rigid_target_pose(frame, matrix_of(pose)));
        frames->push_back(frame);
    }
    return {std::move(frames), std::move(rigid)};
}

}  // namespace

PoseGoals PoseGoals::checked(const PoseMatrixMap& poses) {
    auto [frames, rigid] = checked_poses(poses, [](const auto& pose) -> const auto& { return pose; });
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::checked(const FramePoseMap& poses) {
    auto [frames, rigid] = checked_poses(poses, [](const SE3& pose) { return Eigen::MatrixXd(pose.toHomogeneousMatrix()); });
    return PoseGoals(std::move(frames), std::move(rigid));
}

PoseGoals PoseGoals::between(const PoseGoals& from, const PoseGoals& to, double alpha) {
    if (to.size() != from.size()) throw AssertionError("pose goals over different frames");
    std::vector<SE3> poses;
    poses.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) poses.push_back(interpolate_poses(from.poses_[i], to.poses_[i], alpha));
    return PoseGoals(from.frames_, std::move(poses));
}

PoseGoals PoseGoals::reached(const PoseGoals& like, const FramePoseMap& poses) {
    std::vector<SE3> reached_poses;
    reached_poses.reserve(like.size());
    for (const auto& frame : like.frames()) reached_poses.push_back(poses.at(frame));
    return PoseGoals(like.frames_, std::move(reached_poses));
}

int PoseGoals::index_of(const std::string& frame) const {
    for (std::size_t i = 0; i < frames_->size(); ++i)
        if ((*frames_)[i] == frame) return static_cast<int>(i);
    return -1;
}

PoseMatrixMap PoseGoals::matrices() const {
    PoseMatrixMap map;
    for (std::size_t i = 0; i < poses_.size(); ++i) map.insert_or_assign((*frames_)[i], Eigen::MatrixXd(poses_[i].toHomogeneousMatrix()));
    return map;
}

FramePoseMap PoseGoals::transforms() const {
    FramePoseMap map;
    for (std::size_t i = 0; i < poses_.size(); ++i) map.insert_or_assign((*frames_)[i], poses_[i]);
    return map;
}

}  // namespace tarvelkin
