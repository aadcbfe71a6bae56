// The self-collision measure, the straight-line and one-arm refinements and the random escape
// search, on a fixture whose distances follow by hand: two arm spheres sliding along y and a post
// sphere sliding along x, all of radius 0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/tasks/self_collision_escape.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin::tasks {
namespace {

using test_support::LogCapture;

// Tests the escape functions on a model where each pair's gap can be computed, so expected results
// are arithmetic and not recorded output. The fixture loads a new robot for every test and checks
// its joint order, because q and map_of depend on it. check_self_collision is tested by itself and
// also serves as the judge for the searches, whose successful results must be free. A pair counts
// as colliding once its gap falls below a padding of 0.02, so the arms are clear of each other
// only while L - R > -0.08.
RobotPtr load_fixture() {
    const std::string dir = std::string(TARVELKIN_TEST_FIXTURES) + "/tasks/";
    return load_robot(dir + "two_arms_post.urdf", std::filesystem::path(dir + "two_arms_post.srdf"));
}

// Joint order of the fixture: L_arm_j1, R_arm_j1, torso_j1, head_j1.
Eigen::VectorXd q(double left, double right, double torso = 0.0, double head = 0.0) {
    Eigen::VectorXd out(4);
    out << left, right, torso, head;
    return out;
}

JointMap map_of(const Eigen::VectorXd& qpos) {
    return {{"L_arm_j1", qpos(0)}, {"R_arm_j1", qpos(1)}, {"torso_j1", qpos(2)}, {"head_j1", qpos(3)}};
}

// Signed gaps between the sphere surfaces.
double arms_gap(double left, double right) { return 0.3 + left - right - 0.2; }
// arm_y is the arm sphere's own y, 0.15 for the left and -0.15 for the right at joint zero. With
// torso at -0.2 the centres are hypot(0.1, 0.15) = 0.180 apart, and taking off both radii gives
// about -0.020, a slight overlap.
double post_gap(double arm_y, double torso) { return std::hypot(0.3 + torso, arm_y) - 0.2; }

class SelfCollisionEscape : public ::testing::Test {
protected:
    void SetUp() override {
        robot = load_fixture();
        ASSERT_EQ(get_joint_names(*robot), (std::vector<std::string>{"L_arm_j1", "R_arm_j1", "torso_j1", "head_j1"}));
    }
    // Uses the default padding, so true can also mean near and not touching: arms at -0.04 and
    // 0.05 are 0.01 apart and still collide.
    bool collides(const Eigen::VectorXd& qpos) { return check_self_collision(*robot, qpos).is_collision_present; }
    bool collides(const JointMap& joints) { return collides(get_qpos_from_joint_dict(*robot, joints)); }
    RobotPtr robot;
};

TEST_F(SelfCollisionEscape, MeasureReportsRealSignedDistancesOfTheCollidingPairs) {
    struct Case {
        const char* what;
        Eigen::VectorXd qpos;
        double padding;
        std::vector<double> expected;  // pair order: left-right, left-post, right-post
    };
    const double far = 150.0;
    // The reported distance is the real gap without the padding taken off: 0.1 - 0.09 = 0.01 stays
    // positive in the third row though the pair collides. In the last row the post gaps are about
    // 150.1, above 100, and come back negated, while the arms gap of 0.1 keeps its sign.
    const std::vector<Case> cases = {
        {"free at the default padding", q(0, 0), 0.02, {}},
        {"arms overlapping by 5 cm", q(-0.1, 0.05), 0.02, {arms_gap(-0.1, 0.05)}},
        {"arms 1 cm apart, inside the padding", q(-0.04, 0.05), 0.02, {arms_gap(-0.04, 0.05)}},
        {"post against both arms", q(0, 0, -0.2), 0.02, {post_gap(0.15, -0.2), post_gap(-0.15, -0.2)}},
        // A padding that makes every pair collide: distances above 100 m are negated.
        {"post far away, huge padding", q(0, 0, far), 200.0,
         {arms_gap(0, 0), -post_gap(0.15, far), -post_gap(-0.15, far)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A previous distance query must not leak into the measure.
        kinematics::computeDistances(robot->model, robot->data, robot->collision_model, robot->collision_data, q(0.3, -0.3));
        const auto result = check_self_collision(*robot, c.qpos, c.padding);
        EXPECT_EQ(result.is_collision_present, !c.expected.empty());
        EXPECT_EQ(result.colliding_links.size(), c.expected.size());
        ASSERT_EQ(result.colliding_distances.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(result.colliding_distances[i], c.expected[i], 1e-9);
    }
}

TEST_F(SelfCollisionEscape, StraightLineSearchReturnsTheFirstFreePoint) {
    LogCapture log;
    const Eigen::VectorXd start = q(-0.1, 0.05), goal = q(0, 0);
    const JointMap found = find_first_collision_free_configuration(*robot, map_of(start), map_of(goal));
    // Largest change 0.1 rad -> 20 steps; free once L - R > -0.08, first at i = 10 (L - R = -0.075).
    const double step = std::trunc(0.1 / kEscapeInterpolationStep);
    // The expected point below hard-codes step 10 of 20, so a different step constant must stop
    // the test here.
    ASSERT_EQ(step, 20.0);
    const Eigen::VectorXd expected = start + (goal - start) * (10.0 / 20.0);
    const Eigen::VectorXd found_q = get_qpos_from_joint_dict(*robot, found);
    EXPECT_TRUE(found_q.isApprox(expected, 1e-12)) << found_q.transpose();
    EXPECT_FALSE(collides(found_q));
    // L - R rises by 0.0075 per step. At step 9 it is -0.15 + 0.0675 = -0.0825, still colliding,
    // which proves that step 10 is the first free point and not just a free one.
    EXPECT_TRUE(collides(Eigen::VectorXd(start + (goal - start) * (9.0 / 20.0))));
    EXPECT_EQ(found.keys(), get_joint_names(*robot));
    EXPECT_TRUE(log.contains("Found collision-free configuration at 11th step out of 20 steps"));
}

TEST_F(SelfCollisionEscape, StraightLineSearchEdgeCases) {
    {
        SCOPED_TRACE("largest change 0.0123: two steps, the midpoint is free");
        LogCapture log;
        // L - R from -0.083 (colliding) to -0.07685 at the midpoint, free past -0.08.
        const Eigen::VectorXd start = q(-0.05, 0.033), goal = q(-0.05 + 0.0123, 0.033);
        ASSERT_TRUE(collides(start));
        const auto found = get_qpos_from_joint_dict(*robot, find_first_collision_free_configuration(*robot, map_of(start), map_of(goal)));
        EXPECT_TRUE(found.isApprox(Eigen::VectorXd((start + goal) / 2), 1e-12));
        EXPECT_TRUE(log.contains("Found collision-free configuration at 2th step out of 2 steps"));
    }
    {
        SCOPED_TRACE("closer than one step: the goal, with a warning");
        LogCapture log;
        // Colliding start just inside the padding, free goal 4 mm away.
        const Eigen::VectorXd start = q(-0.082, 0.0), goal = q(-0.078, 0.0);
        ASSERT_TRUE(collides(start));
        ASSERT_FALSE(collides(goal));
        // A change of 0.004 divided by the step truncates to zero, so there is no point to test
        // and the goal is returned as it is.
        const auto found = find_first_collision_free_configuration(*robot, map_of(start), map_of(goal));
        EXPECT_EQ(found, map_of(goal));
        EXPECT_TRUE(log.contains("None of the interpolated configurations are collision-free. Using goal configuration"));
    }
    {
        SCOPED_TRACE("key order of the inputs does not matter");
        JointMap shuffled = {{"head_j1", 0.0}, {"torso_j1", 0.0}, {"R_arm_j1", 0.05}, {"L_arm_j1", -0.1}};
        const auto found = find_first_collision_free_configuration(*robot, shuffled, map_of(q(0, 0)));
        EXPECT_EQ(found.keys(), get_joint_names(*robot));
    }
}

TEST_F(SelfCollisionEscape, StraightLineSearchRejectsAFreeStartFirstThenACollidingGoal) {
    struct Case {
        Eigen::VectorXd start, goal;
        std::string message;
    };
    // The first row has a free start and a colliding goal, and the start's message wins, which
    // fixes the order of the checks. In the last row the gap at the goal is 0.1 - 0.14 = -0.04.
    for (const auto& c : std::vector<Case>{{q(0, 0), q(-0.1, 0.05), "Start configuration is not in collision."},
                                           {q(0, 0), q(0, 0), "Start configuration is not in collision."},
                                           {q(-0.1, 0.05), q(-0.1, 0.04), "Goal configuration is in collision."}}) {
        try {
            find_first_collision_free_configuration(*robot, map_of(c.start), map_of(c.goal));
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A map lacking a joint fails with a different type, AssertionError, even for a joint that
    // plays no part in the collision.
    JointMap missing = map_of(q(-0.1, 0.05));
    missing.erase("head_j1");
    EXPECT_THROW(find_first_collision_free_configuration(*robot, missing, map_of(q(0, 0))), AssertionError);
}

TEST_F(SelfCollisionEscape, SimplificationConfinesTheEscapeToOneArmWhenThatIsFree) {
    struct Case {
        const char* what;
        Eigen::VectorXd start, free_q, expected;
    };
    // Row 1: the left arm at 0 against the right at 0.05 leaves 0.05, free. Row 2: moving only the
    // left gives 0.1 - 0.1 = 0, inside the padding, while moving only the right gives 0.1. Row 3:
    // the torso stays at -0.2 in either one-arm move, so the post still overlaps. In no row do
    // both one-arm moves work, so the table does not fix which arm is tried first.
    const std::vector<Case> cases = {
        {"left arm alone suffices", q(-0.1, 0.05), q(0, 0), q(0, 0.05)},
        {"left alone collides, right alone is free", q(-0.1, 0.05), q(-0.05, -0.1), q(-0.1, -0.1)},
        {"the post must move: the free configuration itself", q(-0.1, 0.05, -0.2), q(0, 0, 0), q(0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(collides(c.start));
        ASSERT_FALSE(collides(c.free_q));
        const JointMap start = map_of(c.start), free_map = map_of(c.free_q);
        const JointMap simplified = simplify_collision_free_configuration(*robot, start, free_map);
        EXPECT_TRUE(get_qpos_from_joint_dict(*robot, simplified).isApprox(c.expected)) << c.what;
        EXPECT_FALSE(collides(simplified));
        EXPECT_EQ(start, map_of(c.start));  // the inputs stay as they were
    }
}

class EscapeSearch : public SelfCollisionEscape {};

TEST_F(EscapeSearch, EscapesEndCollisionFreeWithinLimitsAndNearTheStart) {
    // The post overlaps both arms, so no single arm can fix it; the head sits 1 cm from its upper
    // limit and gets only positive offsets, which would leave the limits unless clipped.
    const Eigen::VectorXd start = q(-0.1, 0.05, -0.2, 0.09);
    ASSERT_TRUE(collides(start));
    const auto limits = get_joint_position_limits(*robot);
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        seed_random(seed);
        const auto result = search_collision_free_configuration(*robot, start, {.num_samples = 60, .range_size = 0.3});
        ASSERT_TRUE(result.success);
        const Eigen::VectorXd found = get_qpos_from_joint_dict(*robot, result.configuration);
        EXPECT_FALSE(collides(found));
        for (const auto& [name, bounds] : limits) {
            EXPECT_GE(result.configuration.at(name), bounds.first) << name;
            EXPECT_LE(result.configuration.at(name), bounds.second) << name;
        }
        // The post had to move away; the head stays between its start and its limit.
        EXPECT_GT(found(2), -0.2);
        EXPECT_GE(found(3), 0.09);
    }
}

TEST_F(EscapeSearch, FallbacksWithoutAFreeSample) {
    const Eigen::VectorXd start = q(-0.1, 0.05);
    {
        SCOPED_TRACE("no samples");
        LogCapture log;
        // A negative count behaves like zero: there is no sample to judge, the start comes back,
        // and the best distance is still -inf, which the log shows.
        for (const int n : {0, -3}) {
            const auto result = search_collision_free_configuration(*robot, start, {.num_samples = n});
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.configuration, map_of(start));
        }
        EXPECT_TRUE(log.contains("No collision-free configuration found. Using configuration with least collision distance: -inf"));
    }
    {
        SCOPED_TRACE("range size 0: every sample is the start");
        LogCapture log;
        const auto result = search_collision_free_configuration(*robot, start, {.num_samples = 5, .range_size = 0.0});
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.configuration, map_of(start));
        // Only the arms collide at this start, so index 0 exists and is that pair's gap of -0.05.
        // py::repr has to give the same digits as the log message.
        EXPECT_TRUE(log.contains("least collision distance: " + py::repr(check_self_collision(*robot, start).colliding_distances[0])));
    }
    {
        SCOPED_TRACE("range size 0 from a free start: a sample at distance 0");
        // Copying a free start gives a sample without any colliding pair; the search refuses this
        // with an error and does not report it as a success.
        EXPECT_THROW(search_collision_free_configuration(*robot, q(0, 0), {.num_samples = 2, .range_size = 0.0}), AssertionError);
    }
}

TEST_F(EscapeSearch, BadRangeSizesAreRejectedBeforeAnythingIsDrawn) {
    for (const double range : {-0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(range);
        // auto makes a copy, so the comparison after the call is against the generator's earlier
        // state; equal states mean that no number was drawn.
        const auto before = random_generator();
        EXPECT_THROW(search_collision_free_configuration(*robot, q(-0.1, 0.05), {.num_samples = 3, .range_size = range}),
                     InvalidArgumentError);
        EXPECT_TRUE(random_generator() == before);
    }
}

}  // namespace
}  // namespace tarvelkin::tasks
