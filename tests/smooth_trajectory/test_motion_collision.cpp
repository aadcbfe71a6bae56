// The self-collision test of motions through joint-space rows, on the arm-with-slider fixture
// with its SRDF: the slider runs along x at the height of link2's sphere (x = 0.15 with the arm
// straight), so with j1 = 0 a slider position of 0.15 collides, and a jump from 0 to 0.3 (both
// 5 cm clear) passes through that sphere between its two rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/motion_collision.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

RobotPtr slider_arm_with_pairs() {
    const std::string dir = std::string(TARVELKIN_TEST_FIXTURES) + "/utils/";
    return load_robot(dir + "arm_with_slider.urdf", dir + "arm_with_slider.srdf");
}

Eigen::MatrixXd rows_of(const std::vector<Eigen::Vector4d>& states) {
    Eigen::MatrixXd rows(static_cast<Eigen::Index>(states.size()), 4);
    for (std::size_t i = 0; i < states.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = states[i].transpose();
    return rows;
}

// The geometry names of the one pair that collides at `q` (link2's sphere and the slider).
std::pair<std::string, std::string> colliding_pair(RobotWrapper& robot, const Eigen::Vector4d& q) {
    const CollisionCheckResult result = check_collisions_at_state(robot, q, 0.0, false);
    EXPECT_EQ(result.colliding_links.size(), 1u);
    return result.colliding_links.empty() ? std::pair<std::string, std::string>{} : result.colliding_links[0];
}

TEST(MotionCollision, FirstCollidingRowOrStepAndItsPair) {
    RobotPtr robot = slider_arm_with_pairs();
    const Eigen::Vector4d clear(0, 0, 0, 0), beyond(0, 0, 0, 0.3), inside(0, 0, 0, 0.15);
    const Eigen::Vector4d turned(1.0, 0, 0, 0.15), turning(0.5, 0, 0, -0.1);  // the arm turned away from the slider
    ASSERT_FALSE(check_collisions_at_state(*robot, clear).is_collision_present);
    ASSERT_FALSE(check_collisions_at_state(*robot, beyond).is_collision_present);
    ASSERT_FALSE(check_collisions_at_state(*robot, turned).is_collision_present);
    const auto pair = colliding_pair(*robot, inside);

    struct Case {
        const char* what;
        std::vector<Eigen::Vector4d> states;
        std::optional<Eigen::Index> row;  // none: free
        bool within_step = false;
    };
    const std::vector<Case> cases = {
        {"free rows and steps", {clear, turning, turned, turned}, std::nullopt},
        {"one free state", {clear}, std::nullopt},
        {"a step through the sphere between two free rows", {clear, clear, beyond, beyond}, 1, true},
        {"the same step backwards", {beyond, clear}, 0, true},
        {"a step into a colliding row", {clear, inside, beyond}, 1},
        {"a colliding first row the motion rests on", {inside, inside, inside, clear}, 0},
        {"a colliding row reached after rest", {turned, turned, turned, inside, inside}, 3},
        {"one colliding state", {inside}, 0},
        {"resting on a colliding state", {inside, inside}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Eigen::MatrixXd rows = rows_of(c.states);
        const std::optional<MotionCollision> found = first_motion_collision(*robot, rows);
        ASSERT_EQ(found.has_value(), c.row.has_value());
        if (!found) continue;
        EXPECT_EQ(found->row, *c.row);
        EXPECT_EQ(found->within_step, c.within_step);
        EXPECT_TRUE(found->touching);
        EXPECT_EQ(std::make_pair(found->first, found->second), pair);
    }
}

TEST(MotionCollision, DescriptionNamesTheRowOrStepAndThePair) {
    const MotionCollision row{.row = 57, .first = "L_arm_link5_0", .second = "torso_link3_0"};
    EXPECT_EQ(row.describe(340), "row 57 of 340 (L_arm_link5_0 with torso_link3_0)");
    const MotionCollision step{.row = 56, .within_step = true, .first = "a", .second = "b"};
    EXPECT_EQ(step.describe(340), "the step from row 56 to row 57 of 340 (a with b)");
    const MotionCollision graze{.row = 3, .within_step = true, .touching = false, .first = "a", .second = "b"};
    EXPECT_EQ(graze.describe(9), "the step from row 3 to row 4 of 9 (a too close to b)");
}

TEST(MotionCollision, RowsOfAnotherWidthAreRefused) {
    RobotPtr robot = slider_arm_with_pairs();
    try {
        first_motion_collision(*robot, Eigen::MatrixXd::Zero(3, 5));
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "Motion rows have 5 values, expected 4");
    }
}

}  // namespace
}  // namespace tarvelkin
