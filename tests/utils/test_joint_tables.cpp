/*
 * Checks how joint names, configuration indices and position limits of the four-joint arm fit
 * together, and the functions that take a map from joint names to values. Such a map keeps its
 * insertion order, which shows in the order of keys and warnings, while values reach the
 * configuration vector by name. The limit tests pin the tolerance of the check and the result of
 * clipping, down to NaN and to buffers that leave no room.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/core/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/utils/utils_fixture.hpp"

using namespace tarvelkin;
using tarvelkin::test_support::load_arm;

TEST(JointTables, OrderIndicesAndLimitsFollowTheModel) {
    auto robot = load_arm();
    const auto names = get_joint_names(*robot);
    ASSERT_EQ(names.size(), 4u);
    // Pinocchio puts a root joint called universe in every model; it has no coordinate, so it must
    // not be listed.
    EXPECT_EQ(std::count(names.begin(), names.end(), "universe"), 0);
    const auto indices = get_joint_name_to_q_idx_dict(*robot, names);
    // Each joint here has one coordinate, so its index in q equals its place in the list of names.
    for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(indices.at(names[k]), static_cast<int>(k));
    EXPECT_TRUE(get_joint_name_to_q_idx_dict(*robot, {}).empty());
    // A repeated name keeps its first place and is entered once: j3, j1, j3 gives j3, j1.
    const auto repeated = get_joint_name_to_q_idx_dict(*robot, {"j3", "j1", "j3"});
    EXPECT_EQ(repeated.keys(), (std::vector<std::string>{"j3", "j1"}));

    const auto limits = get_joint_position_limits(*robot);
    EXPECT_EQ(limits.keys(), names);
    EXPECT_EQ(limits.at("j2"), (std::pair<double, double>{-1.5708, 1.5708}));
    EXPECT_EQ(limits.at("j4"), (std::pair<double, double>{-0.2, 0.8}));
    const Eigen::VectorXd vel = get_joint_velocity_limits(*robot);
    EXPECT_EQ(vel(get_q_idx_from_joint_name(*robot, "j4")), 0.5);
    EXPECT_EQ(get_robot_dof(*robot), 4);
}

TEST(JointTables, UnknownJointMessagesListEveryJoint) {
    auto robot = load_arm();
    const std::string listed = py::list(get_joint_names(*robot));
    // The model itself knows universe as a joint, so finding a name there is not enough to accept
    // it.
    for (const char* name : {"universe", "j9", "ee_fixed"}) {
        try {
            get_q_idx_from_joint_name(*robot, name);
            FAIL() << name;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Joint ") + name + " not found in the robot model. Available joints: " + listed);
        }
    }
    EXPECT_THROW(get_joint_name_to_q_idx_dict(*robot, {"j1", "nope"}), InvalidArgumentError);
}

TEST(JointTables, JointMapToVectorNeedsExactlyTheModelsJoints) {
    auto robot = load_arm();
    // Deliberately out of model order, so that filling the vector by position would fail.
    JointMap full{{"j4", 0.4}, {"j2", 0.2}, {"j1", 0.1}, {"j3", 0.3}};
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, full);
    for (const auto& [name, value] : full) EXPECT_EQ(q(get_q_idx_from_joint_name(*robot, name)), value);
    JointMap missing{{"j1", 0.1}, {"j2", 0.2}, {"j3", 0.3}};
    JointMap extra = full;
    extra.insert_or_assign("j5", 0.0);
    for (const JointMap* bad : {&missing, &extra}) {
        try {
            get_qpos_from_joint_dict(*robot, *bad);
            FAIL();
        } catch (const AssertionError& e) {
            EXPECT_STREQ(e.what(), "All joint names in joint_dict must be in the robot model and vice versa");
        }
    }
    // After locking, a map that still names a locked joint is rejected.
    auto reduced = build_reduced_order_robot(robot, {"j4"});
    EXPECT_EQ(get_robot_dof(*reduced), 3);
    EXPECT_THROW(get_qpos_from_joint_dict(*reduced, full), AssertionError);
}

TEST(JointLimits, WithinLimitsToHalfAUnitOfTheThirdDecimal) {
    auto robot = load_arm();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* joint;
        double position;
        bool within;
    };
    // The limits of j1 are -1 and 1: an overshoot of 0.0004 passes and one of 0.0006 does not. For
    // j2, limit 1.5708, 1.57085 is over by 0.00005 and passes, 1.5715 by 0.0007 and fails.
    const Case cases[] = {
        {"j1", -1.0, true},    {"j1", -1.0004, true},  {"j1", -1.0006, false}, {"j1", 1.0004, true},
        {"j1", 1.0006, false}, {"j2", -1.5708, true},  {"j2", 1.57085, true},  {"j2", 1.5715, false},
        {"j1", nan, false},    {"j1", std::numeric_limits<double>::infinity(), false}, {"j4", 0.0, true},
    };
    for (const auto& c : cases) {
        test_support::LogCapture log;
        EXPECT_EQ(is_joints_within_limits(*robot, JointMap{{c.joint, c.position}}), c.within) << c.joint << " " << c.position;
        EXPECT_EQ(log.warnings().size(), c.within ? 0u : 1u);
    }
    test_support::LogCapture log;
    EXPECT_TRUE(is_joints_within_limits(*robot, JointMap{}));
    EXPECT_TRUE(log.warnings().empty());
}

TEST(JointLimits, EveryViolationIsReportedInMapOrder) {
    auto robot = load_arm();
    test_support::LogCapture log;
    // The second j1 replaces the value 0.5, which is within the limits, but keeps the first one's
    // place, so j1 is reported with -2.0 between j3 and j4.
    EXPECT_FALSE(is_joints_within_limits(*robot, JointMap{{"j3", 3.0}, {"j1", 0.5}, {"j1", -2.0}, {"j4", 1.0}, {"j2", -2.0}}));
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                  "Joint j3 is outside the limits: -2.5 < 3.0 < 2.5",
                                  "Joint j1 is outside the limits: -1.0 < -2.0 < 1.0",
                                  "Joint j4 is outside the limits: -0.2 < 1.0 < 0.8",
                                  "Joint j2 is outside the limits: -1.5708 < -2.0 < 1.5708",
                              }));
    EXPECT_THROW(is_joints_within_limits(*robot, JointMap{{"nope", 0.0}}), KeyError);
}

TEST(JointLimits, ClippingStaysInsideTheLimits) {
    auto robot = load_arm();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double position, buffer, expected;
    };
    // The buffer narrows j1's range of -1 to 1 at both ends: 0.1 gives -0.9 to 0.9, and -0.1
    // widens it to 1.1, so -1.05 stays. NaN goes to the lower bound. With 1.5 the bounds cross,
    // 0.5 below and -0.5 above, and the upper one wins.
    const Case cases[] = {
        {5.0, 0.1, 0.9}, {-5.0, 0.1, -0.9}, {0.3, 0.1, 0.3}, {5.0, 0.0, 1.0}, {-1.05, -0.1, -1.05},
        {nan, 0.1, -0.9}, {-0.7, 1.0, 0.0},
        {0.7, 1.5, -0.5}, {nan, 1.5, -0.5}, {-3.0, 1.2, -0.2},  // no room left: the upper bound less the buffer
    };
    for (const auto& c : cases) {
        const JointMap input{{"j1", c.position}};
        const JointMap out = clip_joint_positions_to_limits(*robot, input, c.buffer);
        EXPECT_NEAR(out.at("j1"), c.expected, 1e-12) << c.position << " buffer " << c.buffer;
        // The clipped NaN became a number in the result only; the caller's map must keep its own.
        if (std::isnan(c.position)) {
            EXPECT_TRUE(std::isnan(input.at("j1")));
        }
    }
    const JointMap several{{"j4", 2.0}, {"j1", -3.0}};
    const JointMap out = clip_joint_positions_to_limits(*robot, several);
    EXPECT_EQ(out.keys(), several.keys());
    EXPECT_EQ(out.at("j4"), 0.8);
    EXPECT_EQ(several.at("j4"), 2.0);
    EXPECT_THROW(clip_joint_positions_to_limits(*robot, JointMap{{"nope", 0.0}}), KeyError);
    // A buffer that is no number would make every clipped value NaN.
    for (double buffer : {nan, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(clip_joint_positions_to_limits(*robot, JointMap{{"j1", 0.3}}, buffer), InvalidArgumentError) << buffer;
}
