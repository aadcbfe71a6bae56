// Gaussian smoothing and self-collision: waypoints of quilo-1 that already collide (at a row or on
// the straight step between two rows) are refused as such, naming their row or step and the pair;
// a collision-free quilo-rc2 plan whose smoothed corner runs a hand into the torso is refused naming
// the first colliding smoothed row and pair; a motion that stays free is handed back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// quilo-1's arms with both elbows folded across the chest: the right hand meets the torso while
// R_arm_j3 lies between about 0.55 and 1.8 rad, and clears it below and above.
Eigen::VectorXd folded_arms(RobotWrapper& robot, double right_j3) {
    JointMap joints;
    for (const std::string& name : get_joint_names(robot)) joints.insert_or_assign(name, 0.0);
    for (const auto& [name, value] : JointMap{{"L_arm_j1", 1.5}, {"L_arm_j2", -0.3}, {"L_arm_j3", -1.2}, {"L_arm_j4", -2.2},
                                              {"R_arm_j1", 1.5}, {"R_arm_j2", 0.3}, {"R_arm_j3", right_j3}, {"R_arm_j4", -2.2}})
        joints.insert_or_assign(name, value);
    return get_qpos_from_joint_dict(robot, joints);
}

Eigen::MatrixXd rows_of(const std::vector<std::pair<int, Eigen::VectorXd>>& runs) {
    std::vector<Eigen::VectorXd> rows;
    for (const auto& [count, q] : runs) rows.insert(rows.end(), static_cast<std::size_t>(count), q);
    Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), rows.front().size());
    for (std::size_t r = 0; r < rows.size(); ++r) out.row(static_cast<Eigen::Index>(r)) = rows[r].transpose();
    return out;
}

std::string pair_text(const std::pair<std::string, std::string>& pair) { return "(" + pair.first + " with " + pair.second + ")"; }

TEST(GaussianCollidingWaypoints, AreRefusedNamingTheirRowOrStepAndPairNotTheSmoothing) {
    const RobotPtr& robot = test_support::quilo1_arms();
    const Eigen::VectorXd clear_low = folded_arms(*robot, 0.3), clear_high = folded_arms(*robot, 2.0);
    const Eigen::VectorXd colliding = folded_arms(*robot, 1.2);
    ASSERT_FALSE(check_collisions_at_state(*robot, clear_low).is_collision_present);
    ASSERT_FALSE(check_collisions_at_state(*robot, clear_high).is_collision_present);
    ASSERT_TRUE(check_collisions_at_state(*robot, colliding).is_collision_present);

    // Forty rows of one colliding configuration.
    const Eigen::MatrixXd resting = rows_of({{40, colliding}});
    // A 40-row ramp of R_arm_j3 from 0 to 2: free ends, colliding rows inside.
    ASSERT_FALSE(check_collisions_at_state(*robot, folded_arms(*robot, 0.0)).is_collision_present);
    Eigen::MatrixXd ramp(40, robot->nq());
    for (Eigen::Index r = 0; r < ramp.rows(); ++r)
        ramp.row(r) = folded_arms(*robot, 2.0 * static_cast<double>(r) / 39.0).transpose();
    Eigen::Index first_colliding = 0;
    while (!check_collisions_at_state(*robot, ramp.row(first_colliding).transpose()).is_collision_present) ++first_colliding;
    ASSERT_GT(first_colliding, 0);
    // Ten rows at each free end with nothing between: only the step from row 9 to row 10 collides.
    const Eigen::MatrixXd jump = rows_of({{10, clear_low}, {10, clear_high}});

    // The pairs that collide somewhere on the jump's step, sampled densely apart from the certificate.
    std::set<std::pair<std::string, std::string>> on_the_step;
    for (int k = 0; k <= 1000; ++k) {
        const double t = k / 1000.0;
        for (const auto& pair : check_collisions_at_state(*robot, (1.0 - t) * clear_low + t * clear_high, 0.0, false).colliding_links)
            on_the_step.insert(pair);
    }
    ASSERT_FALSE(on_the_step.empty());

    struct Case {
        const char* what;
        Eigen::MatrixXd waypoints;
        std::string where;                                     // the message up to the pair
        std::set<std::pair<std::string, std::string>> pairs;  // the pairs it may name
    };
    const auto first_pair = [&](const Eigen::VectorXd& q) {
        return std::set{check_collisions_at_state(*robot, q).colliding_links.at(0)};
    };
    const std::vector<Case> cases = {
        {"one colliding configuration", resting, "row 0 of 40 ", first_pair(colliding)},
        {"a ramp through the torso", ramp, "row " + std::to_string(first_colliding) + " of 40 ",
         first_pair(ramp.row(first_colliding).transpose())},
        {"a step through the torso", jump, "the step from row 9 to row 10 of 20 ", on_the_step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
        std::string message;
        try {
            smoother.process_trajectory(c.waypoints);
            ADD_FAILURE() << "colliding waypoints were smoothed";
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        std::set<std::string> expected;
        for (const auto& pair : c.pairs) expected.insert("The waypoints collide at " + c.where + pair_text(pair));
        EXPECT_TRUE(expected.count(message)) << message;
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
