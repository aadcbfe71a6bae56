/*
 * Builds pose goals from outside maps or from existing goals. The checked overloads pass poses
 * through CheckedPoses, which makes them rigid and remembers the originals only if the check
 * changed one. The other makers reuse rigid poses, and several share the source's frame list
 * instead of copying names. Throughout, index i means the same frame in the frame list, the poses
 * and, when it is not empty, the list of given poses.
 */
#include "tarvelkin/ik/pose_goals.hpp"

#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {

namespace {

// The overloads of matrix_of and transform_of let one template serve both map types. The form a
// pose already has is returned by reference, and only the other form is computed.
const Eigen::MatrixXd& matrix_of(const Eigen::MatrixXd& pose) { return pose; }
Eigen::MatrixXd matrix_of(const SE3& pose) { return pose.toHomogeneousMatrix(); }

const SE3& transform_of(const SE3& pose) { return pose; }
// Reads fixed blocks, so the matrix needs at least 3 rows and 4 columns; the bottom row is
// ignored. add() calls this only after rigid_target_pose has returned for the same pose.
SE3 transform_of(const Eigen::MatrixXd& pose) {
    return SE3(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()), Eigen::Vector3d(pose.topRightCorner<3, 1>()));
}

// Exact comparison without a tolerance: a rounding difference in a single entry makes the
// transforms different.
bool same_transform(const SE3& a, const SE3& b) { return a.rotation == b.rotation && a.translation == b.translation; }

// Checked poses, and the poses as given once one of them differs from its checked pose.
struct CheckedPoses {
    std::vector<SE3> rigid;
    // Holds either nothing or as many poses as `rigid`.
    std::vector<SE3> given;

    // Checks `pose` of `frame` (rigid_target_pose) and keeps both forms; while every check has
    // kept its pose as it was, `given` stays empty.
    template <typename Pose>
    void add(const std::string& frame, const Pose& pose) {
        rigid.emplace_back(rigid_target_pose(frame, matrix_of(pose)));
        const SE3 as_given = transform_of(pose);
        if (given.empty()) {
            if (same_transform(rigid.back(), as_given)) return;
            // The earlier poses were all kept unchanged, so their rigid forms are also their given
            // forms. If the third pose is the first to change, two are copied here and the third
            // is added below. From then on each pose is appended, changed or not.
            given.assign(rigid.begin(), rigid.end() - 1);
        }
        given.push_back(as_given);
    }
};

// The frames of `poses` in map order, each pose checked by rigid_target_pose.
template <typename Map>
std::pair<std::shared_ptr<const GoalFrames>, CheckedPoses> checked_poses(const Map& poses) {
    std::vector<std::string> frames;
    CheckedPoses checked;
    frames.reserve(poses.size());
    checked.rigid.reserve(poses.size());
    for (const auto& [frame, pose] : poses) {
        checked.add(frame, pose);
        frames.push_back(frame);
    }
    return {std::make_shared<const GoalFrames>(std::move(frames)), std::move(checked)};
}

// The poses of `frames` from `poses`, in the order of `frames`, each checked.
template <typename Map>
CheckedPoses checked_poses_of(const Map& poses, const GoalFrames& frames) {
    // Walks the frame list and not the map, which gives the poses the order of `frames` and leaves
    // other map entries unread.
    CheckedPoses checked;
    checked.rigid.reserve(frames.size());
    for (const auto& frame : frames.names()) checked.add(frame, poses.at(frame));
    return checked;
}

}  // namespace

PoseGoals PoseGoals::checked(const PoseMatrixMap& poses) {
    auto [frames, checked] = checked_poses(poses);
    return PoseGoals(std::move(frames), std::move(checked.rigid), std::move(checked.given));
}

PoseGoals PoseGoals::checked(const FramePoseMap& poses) {
    auto [frames, checked] = checked_poses(poses);
    return PoseGoals(std::move(frames), std::move(checked.rigid), std::move(checked.given));
}

PoseGoals PoseGoals::checked(const PoseMatrixMap& poses, std::shared_ptr<const GoalFrames> frames) {
    // Reads the frame list through the pointer before the next line moves that pointer into the
    // goals.
    CheckedPoses checked = checked_poses_of(poses, *frames);
    return PoseGoals(std::move(frames), std::move(checked.rigid), std::move(checked.given));
}

PoseGoals PoseGoals::checked(const FramePoseMap& poses, std::shared_ptr<const GoalFrames> frames) {
    CheckedPoses checked = checked_poses_of(poses, *frames);
    return PoseGoals(std::move(frames), std::move(checked.rigid), std::move(checked.given));
}

// Compares the counts alone; the poses are taken as they are. With no given list, given_poses()
// returns these same poses.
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
        // A frame that `goals` knows keeps its rigid pose without a second check, and its entry in
        // the map is not compared with it. The result carries no given list, so the originals of
        // adjusted poses are not kept.
        rigid.push_back(known >= 0 ? goals.poses_[static_cast<std::size_t>(known)] : SE3(rigid_target_pose(frame, pose)));
        frames.push_back(frame);
    }
    return PoseGoals(std::make_shared<const GoalFrames>(std::move(frames)), std::move(rigid));
}

// Only the number of goals is compared; the caller must ensure that index i is the same frame on
// both sides. The result shares the frame list of `from`, so it is still over that very list.
PoseGoals PoseGoals::between(const PoseGoals& from, const PoseGoals& to, double alpha) {
    if (to.size() != from.size()) throw AssertionError("pose goals over different frames");
    std::vector<SE3> poses;
    poses.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) poses.push_back(interpolate_poses(from.poses_[i], to.poses_[i], alpha));
    return PoseGoals(from.frames_, std::move(poses));
}

// Shares the frame list of `like`, so the poses must come in its order; only their number is
// checked.
PoseGoals PoseGoals::reached(const PoseGoals& like, std::vector<SE3> poses) {
    if (poses.size() != like.size()) throw AssertionError("reached poses over different frames");
    return PoseGoals(like.frames_, std::move(poses));
}

PoseGoals PoseGoals::ordered_to(std::shared_ptr<const GoalFrames> frames) const {
    // Both lists are filled before anything is thrown, so one error names every mismatch. Goals
    // for a and b against frames b and c give a as unexpected and c as missing.
    std::vector<std::string> unexpected, missing;
    for (const auto& frame : frame_names())
        if (frames->index_of(frame) < 0) unexpected.push_back(frame);
    for (const auto& frame : frames->names())
        if (index_of(frame) < 0) missing.push_back(frame);
    if (!unexpected.empty() || !missing.empty()) throw InvalidArgumentError(frame_mismatch_message(unexpected, missing));
    // Every frame is known to have a goal by now, so the KeyError in over() cannot arise from
    // here.
    return over(std::move(frames));
}

// Goals for a, b, c taken over the frames c, a give two poses in that order, and b is dropped.
PoseGoals PoseGoals::over(std::shared_ptr<const GoalFrames> frames) const {
    std::vector<SE3> poses, given;
    poses.reserve(frames->size());
    for (const auto& frame : frames->names()) {
        const int index = index_of(frame);
        if (index < 0) throw KeyError(py::quote(frame));
        poses.push_back(poses_[static_cast<std::size_t>(index)]);
        // Given poses are carried along under the same index, so made_from and given_transforms
        // still see the originals after a reorder.
        if (!given_.empty()) given.push_back(given_[static_cast<std::size_t>(index)]);
    }
    return PoseGoals(std::move(frames), std::move(poses), std::move(given));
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

FramePoseMap PoseGoals::given_transforms() const {
    FramePoseMap map;
    for (std::size_t i = 0; i < poses_.size(); ++i) map.insert_or_assign(frame_names()[i], given_poses()[i]);
    return map;
}

bool PoseGoals::made_from(const FramePoseMap& poses) const {
    // Comes before the loop so that index i stays within the frame names.
    if (poses.size() != size()) return false;
    std::size_t i = 0;
    for (const auto& [frame, pose] : poses) {
        // Compares with the pose as given, not the rigid one, so a map whose poses were adjusted
        // by the check still matches. The same entries in another order do not.
        if (frame != frame_names()[i] || !same_transform(pose, given_poses()[i])) return false;
        ++i;
    }
    return true;
}

}  // namespace tarvelkin
