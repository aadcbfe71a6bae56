// Gaussian smoothing of a collision-free quilo-rc2 plan whose smoothed corner runs a hand into the
// torso: the smoother refuses it, naming the first colliding row and pair, and hands back a motion
// that stays free unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/motion_collision.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

// The filter alone, to know what the smoother would have handed back.
class PlainSmoothing : public GaussianTrajectorySmoothing {
public:
    using GaussianTrajectorySmoothing::_apply_gaussian_smoothing;
    using GaussianTrajectorySmoothing::_compute_velocities;
    using GaussianTrajectorySmoothing::GaussianTrajectorySmoothing;
};

class GaussianCollisions : public ::testing::Test {
protected:
    void SetUp() override {
        if (!is_internal_version()) GTEST_SKIP() << "quilo-rc2 is not offered";
        static const RobotPtr loaded = setup_robot(QuiloRC2MotionManagerConfig()).robot;
        robot = loaded;
        plan = test_support::quilo_rc2_recorded_plan();
        ASSERT_EQ(plan.rows(), 280);
        ASSERT_EQ(plan.cols(), robot->nq());
    }
    RobotPtr robot;
    Eigen::MatrixXd plan;
};

TEST_F(GaussianCollisions, ASmoothedCornerThroughTheTorsoIsRefusedNamingItsRowAndPair) {
    // The plan itself is free at every row and along every step.
    ASSERT_FALSE(first_motion_collision(*robot, plan).has_value());

    PlainSmoothing plain(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const Eigen::MatrixXd smoothed = plain._apply_gaussian_smoothing(plan);
    const std::optional<MotionCollision> collision = first_motion_collision(*robot, smoothed);
    ASSERT_TRUE(collision.has_value());
    // Checked apart from the certificate: every row before the reported one is free, the reported
    // row collides, and the pair is among its colliding pairs (a torso sphere and a hand link).
    ASSERT_FALSE(collision->within_step);
    for (Eigen::Index r = 0; r < collision->row; ++r)
        ASSERT_FALSE(check_collisions_at_state(*robot, smoothed.row(r).transpose()).is_collision_present) << r;
    const CollisionCheckResult at_row = check_collisions_at_state(*robot, smoothed.row(collision->row).transpose(), 0.0, false);
    ASSERT_TRUE(at_row.is_collision_present);
    EXPECT_NE(std::find(at_row.colliding_links.begin(), at_row.colliding_links.end(),
                        std::make_pair(collision->first, collision->second)),
              at_row.colliding_links.end());
    EXPECT_EQ(collision->first.rfind("torso", 0), 0u) << collision->first;

    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    try {
        smoother.process_trajectory(plan);
        ADD_FAILURE() << "a colliding motion was returned";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Gaussian smoothing would make the motion collide at row " +
                                             std::to_string(collision->row) + " of " + std::to_string(smoothed.rows()) + " (" +
                                             collision->first + " with " + collision->second + ")");
    }
}

TEST_F(GaussianCollisions, AMotionThatStaysFreeIsHandedBackAsTheFilterMadeIt) {
    // The plan's first 60 rows: the smoothed motion stays clear of the torso.
    const Eigen::MatrixXd start = plan.topRows(60);
    PlainSmoothing plain(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const Eigen::MatrixXd smoothed = plain._apply_gaussian_smoothing(start);
    ASSERT_FALSE(first_motion_collision(*robot, smoothed).has_value());

    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const TrajectoryResult result = smoother.process_trajectory(start);
    EXPECT_EQ(result.positions, smoothed);
    ASSERT_TRUE(result.contains("velocities"));
    EXPECT_EQ(result.velocities, PlainSmoothing::_compute_velocities(smoothed, 1.0 / 250.0));
    EXPECT_EQ(result.keys(), (std::vector<std::string>{"method", "positions", "velocities"}));
}

}  // namespace
}  // namespace tarvelkin
