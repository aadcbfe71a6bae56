// Position and rotation goals in every form the manager takes: a rotation given as roll-pitch-yaw
// angles, as a quaternion [w, x, y, z] (any sign, any positive scale) or as a 3x3 matrix becomes
// one and the same goal pose, absolute in the base frame or, relative, right-multiplying the
// frame's rotation at the start configuration. Drawn rotations, on every robot model.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

constexpr std::uint64_t kSeed = 4108;

// Roll-pitch-yaw of a rotation, R = Rz(yaw) Ry(pitch) Rx(roll), away from pitch = ±pi/2.
Eigen::Vector3d rpy_of(const Eigen::Matrix3d& r) {
    return {std::atan2(r(2, 1), r(2, 2)), std::asin(-r(2, 0)), std::atan2(r(1, 0), r(0, 0))};
}

TEST(GoalForms, EveryRotationFormGivesTheSameGoalOnEveryModel) {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    if (is_internal_version()) types.insert(types.end(), {"quilo-rc1", "quilo-rc2"});
    std::mt19937_64 rng(kSeed);
    std::uniform_real_distribution<double> angle(-1.2, 1.2), coordinate(-0.5, 0.5), scale(0.2, 3.0);
    for (const std::string& robot_type : types) {
        SCOPED_TRACE(robot_type);
        MotionManagerOptions options = test_support::robot_only_options();
        options.robot_type = robot_type;
        MotionManager manager(options);
        const FramePoseMap start = manager.fk({"L_ee", "R_ee"}, std::nullopt, false);
        for (int draw = 0; draw < 20; ++draw) {
            const Eigen::Matrix3d r = kinematics::rpyToMatrix(angle(rng), angle(rng) * 0.9, angle(rng));
            const Eigen::Vector3d p(coordinate(rng), coordinate(rng), coordinate(rng) + 0.8);
            const Eigen::Quaterniond q(r);
            const double s = (draw % 2 ? -1.0 : 1.0) * scale(rng);  // q and -q are one rotation
            const std::vector<NDArray> forms = {NDArray(Eigen::VectorXd(rpy_of(r))), NDArray{s * q.w(), s * q.x(), s * q.y(), s * q.z()},
                                                NDArray(Eigen::MatrixXd(r))};
            for (std::size_t f = 0; f < forms.size(); ++f) {
                SCOPED_TRACE("form " + std::to_string(f) + ", draw " + std::to_string(draw));
                const std::string frame = draw % 2 ? "L_ee" : "R_ee";
                const FramePoseMap absolute =
                    manager._convert_pos_orient_to_poses(ArrayMap{{frame, NDArray(Eigen::VectorXd(p))}}, ArrayMap{{frame, forms[f]}});
                EXPECT_LT((absolute.at(frame).rotation - r).cwiseAbs().maxCoeff(), 1e-12);
                EXPECT_LT((absolute.at(frame).translation - p).cwiseAbs().maxCoeff(), 1e-15);
                const FramePoseMap relative = manager._convert_pos_orient_to_poses(
                    ArrayMap{{frame, NDArray(Eigen::VectorXd(p))}}, ArrayMap{{frame, forms[f]}}, std::nullopt, true);
                EXPECT_LT((relative.at(frame).rotation - start.at(frame).rotation * r).cwiseAbs().maxCoeff(), 1e-12);
                EXPECT_LT((relative.at(frame).translation - (start.at(frame).translation + p)).cwiseAbs().maxCoeff(), 1e-12);
            }
        }
    }
}

}  // namespace
}  // namespace tarvelkin
