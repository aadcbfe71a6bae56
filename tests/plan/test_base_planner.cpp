// The planner interface: dof, the abstract operations, the two input checks with their messages,
// key orders and joint-limit warnings, and the wording of a miss.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/plan/base_planner.hpp"
#include "tests/plan/plan_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using tarvelkin::test_support::LogCapture;

namespace {

// A planner that only exposes the base's checks and abstract operations.
class CheckingPlanner : public BasePlanner {
public:
    using BasePlanner::BasePlanner;
    PlannerResult plan_to_pose(const JointMap& start, const FramePoseMap& goal) override { return BasePlanner::plan_to_pose(start, goal); }
    PlannerResult plan_to_configuration(const JointMap& start, const JointMap& goal) override {
        return BasePlanner::plan_to_configuration(start, goal);
    }
    using BasePlanner::_validate_plan_to_configuration_inputs;
    using BasePlanner::_validate_plan_to_pose_inputs;
};

// A planner whose pose operation records each map it is given and the checked goals on offer
// with it, and can hand its own base a map of its own.
class OfferWatchingPlanner : public BasePlanner {
public:
    using BasePlanner::BasePlanner;
    PlannerResult plan_to_pose(const JointMap& start, const FramePoseMap& goal) override {
        maps.push_back(goal);
        const FramePoseMap passed_on = replacement ? *replacement : goal;
        offered.push_back(offered_goals(passed_on));
        // Taken once: asking again finds nothing on offer.
        offered_again.push_back(offered_goals(passed_on));
        if (nested) {
            nested = false;
            (void)plan_to_pose_goals(start, *nested_goals);
            // What is on offer once the inner call is over.
            after_nested = offered_goals(passed_on);
        }
        return {start};
    }
    PlannerResult plan_to_configuration(const JointMap& start, const JointMap&) override { return {start}; }

    std::vector<FramePoseMap> maps;
    std::vector<const PoseGoals*> offered, offered_again;
    std::optional<FramePoseMap> replacement;
    bool nested = false;
    const PoseGoals* nested_goals = nullptr;
    const PoseGoals* after_nested = nullptr;
};

std::string assertion_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const AssertionError& e) {
        return e.what();
    }
    return "<no AssertionError>";
}

class BasePlannerTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_arm_robot();
    CheckingPlanner planner{robot, std::make_shared<InterpolationPlannerConfig>()};
    std::vector<std::string> names = get_joint_names(*robot);

    JointMap map_of(std::initializer_list<std::pair<const char*, double>> entries) {
        JointMap map;
        for (const auto& [name, value] : entries) map.insert_or_assign(name, value);
        return map;
    }
};

}  // namespace

TEST_F(BasePlannerTest, DofIsTheVelocityDimensionOfTheModelItIsGiven) {
    EXPECT_EQ(planner.dof, 4);
    const RobotPtr reduced = build_reduced_order_robot(robot, {"j4"});
    const CheckingPlanner on_reduced(reduced, std::make_shared<InterpolationPlannerConfig>());
    EXPECT_EQ(on_reduced.dof, 3);
    EXPECT_EQ(on_reduced.robot, reduced);
}

TEST_F(BasePlannerTest, BaseOperationsAreAbstract) {
    for (auto call : {std::function<void()>([&] { planner.plan_to_pose({}, {}); }),
                      std::function<void()>([&] { planner.plan_to_configuration({}, {}); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const NotImplementedError& e) {
            EXPECT_STREQ(e.what(), "Subclasses must implement this method");
        }
    }
}

TEST_F(BasePlannerTest, PoseCheckComparesFrameNameSetsOnly) {
    const SE3 a = SE3::Identity();
    const SE3 b(kinematics::rpyToMatrix(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 3));
    EXPECT_NO_THROW(planner._validate_plan_to_pose_inputs({}, {}));
    EXPECT_NO_THROW(planner._validate_plan_to_pose_inputs({{"L_ee", a}, {"R_ee", b}}, {{"R_ee", a}, {"L_ee", b}}));
    const std::string message = "Start and goal pose dictionaries must have the same frame names as keys";
    EXPECT_EQ(assertion_text([&] { planner._validate_plan_to_pose_inputs({{"L_ee", a}}, {{"L_ee", a}, {"R_ee", a}}); }), message);
    EXPECT_EQ(assertion_text([&] { planner._validate_plan_to_pose_inputs({{"L_ee", a}}, {{"R_ee", a}}); }), message);
    EXPECT_EQ(assertion_text([&] { planner._validate_plan_to_pose_inputs({{"L_ee", a}}, {}); }), message);
}

TEST_F(BasePlannerTest, ConfigurationCheckAcceptsTheRobotsJointsInAnyOrder) {
    ASSERT_EQ(names, (std::vector<std::string>{"j1", "j2", "j3", "j4"}));
    LogCapture log;
    planner._validate_plan_to_configuration_inputs(map_of({{"j4", 0.1}, {"j2", 0}, {"j1", 0}, {"j3", 0}}),
                                                   map_of({{"j3", 0}, {"j1", 0.2}, {"j4", 0}, {"j2", 0}}));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(BasePlannerTest, ConfigurationKeyMismatchListsBothMapsInTheirOrderAndTheRobotsJoints) {
    const std::string indent(13, ' ');
    struct Case {
        JointMap start, goal;
        std::string start_keys, goal_keys;
    };
    const Case cases[] = {
        // goal missing a joint
        {map_of({{"j3", 0}, {"j1", 0}, {"j2", 0}, {"j4", 0}}), map_of({{"j2", 0}, {"j1", 0}, {"j3", 0}}),
         "['j3', 'j1', 'j2', 'j4']", "['j2', 'j1', 'j3']"},
        // both with one name more than the robot
        {map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}, {"extra", 0}}),
         map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}, {"extra", 0}}), "['j1', 'j2', 'j3', 'j4', 'extra']",
         "['j1', 'j2', 'j3', 'j4', 'extra']"},
        // empty goal
        {map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}}), JointMap{}, "['j1', 'j2', 'j3', 'j4']", "[]"},
        // same key sets, but not the robot's
        {map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}}), map_of({{"j3", 0}, {"j2", 0}, {"j1", 0}}), "['j1', 'j2', 'j3']",
         "['j3', 'j2', 'j1']"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assertion_text([&] { planner._validate_plan_to_configuration_inputs(c.start, c.goal); }),
                  "Start and goal dictionaries must have the same keys\n" + indent + "start_qpos_dict keys: " + c.start_keys +
                      "\n" + indent + "goal_qpos_dict keys: " + c.goal_keys + "\n" + indent +
                      "robot joint names: ['j1', 'j2', 'j3', 'j4']");
    }
}

TEST_F(BasePlannerTest, JointLimitsOnlyWarnAndTheStartIsExaminedFirst) {
    // j1 in [-1, 1], j3 in [-2.5, 2.5].
    const JointMap inside = map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}});
    const JointMap start_out = map_of({{"j1", 1.2}, {"j2", 0}, {"j3", -2.6}, {"j4", 0}});
    const JointMap goal_out = map_of({{"j1", -1.3}, {"j2", 0}, {"j3", 0}, {"j4", 0}});
    {
        LogCapture log;
        planner._validate_plan_to_configuration_inputs(start_out, goal_out);
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Joint j1 is outside the limits: -1.0 < 1.2 < 1.0",
                                                            "Joint j3 is outside the limits: -2.5 < -2.6 < 2.5",
                                                            "Start state is out of joint limits"}));
    }
    {
        LogCapture log;
        planner._validate_plan_to_configuration_inputs(inside, goal_out);
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Joint j1 is outside the limits: -1.0 < -1.3 < 1.0",
                                                            "Goal state is out of joint limits"}));
    }
}

TEST_F(BasePlannerTest, LimitsAreComparedAtThreeDecimals) {
    const JointMap goal = map_of({{"j1", 0}, {"j2", 0}, {"j3", 0}, {"j4", 0}});
    {
        LogCapture log;
        planner._validate_plan_to_configuration_inputs(map_of({{"j1", -1.0004}, {"j2", 0}, {"j3", 0}, {"j4", 0}}), goal);
        EXPECT_TRUE(log.warnings().empty());
    }
    {
        LogCapture log;
        planner._validate_plan_to_configuration_inputs(map_of({{"j1", -1.0006}, {"j2", 0}, {"j3", 0}, {"j4", 0}}), goal);
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Joint j1 is outside the limits: -1.0 < -1.0006 < 1.0",
                                                            "Start state is out of joint limits"}));
    }
}

// A miss is worded with both errors at four decimals, in the one text every report of a miss uses.
TEST(PoseMissText, TheWorstFrameIsWordedAtFourDecimals) {
    FramePoseMap goal;
    goal.insert_or_assign("near", SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.0, 0.0, 0.0005)));
    goal.insert_or_assign("far", SE3(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                                     Eigen::Vector3d(0.03, 0.04, 0.0)));
    FramePoseMap reached;
    reached.insert_or_assign("near", SE3::Identity());
    reached.insert_or_assign("far", SE3::Identity());
    const PoseMiss worst = worst_pose_miss(reached, goal);
    EXPECT_EQ(worst.frame, "far");
    EXPECT_EQ(worst.remaining_text(), "0.0500 m and 0.1000 rad remain");

    struct Case {
        double position_error;
        double rotation_error;
        const char* text;
    };
    const Case cases[] = {
        {0.0, 0.0, "0.0000 m and 0.0000 rad remain"},
        {0.029, 0.00123456, "0.0290 m and 0.0012 rad remain"},
        {1.23456, 0.00005001, "1.2346 m and 0.0001 rad remain"},
        {12.0, 3.14159265, "12.0000 m and 3.1416 rad remain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ((PoseMiss{"f", c.position_error, c.rotation_error}.remaining_text()), c.text) << c.position_error;
}

// The worst miss over goals and the poses reached in their order is the one over the same poses
// by name: the frame missed the most (each error counted in its tolerance), the first on a tie.
TEST(WorstPoseMiss, OverGoalsItIsTheMissOverTheSamePosesByName) {
    const SE3 a(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(0.1, 0.2, 0.3));
    const SE3 b(Eigen::AngleAxisd(-1.2, Eigen::Vector3d::UnitX()).toRotationMatrix(), Eigen::Vector3d(-0.4, 0.0, 1.0));
    const FramePoseMap goal{{"L_ee", a}, {"R_ee", b}};
    const PoseGoals goals = PoseGoals::checked(goal);
    struct Case {
        const char* name;
        SE3 left, right;
        const char* frame;
    };
    const SE3 turned_b(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()).toRotationMatrix() * b.rotation, b.translation);
    const SE3 moved_a(a.rotation, a.translation + Eigen::Vector3d(0.0, 0.003, 0.0));
    for (const Case& c : {Case{"3 mm beat 0.02 rad", moved_a, turned_b, "L_ee"}, Case{"the right turned 0.02 rad", a, turned_b, "R_ee"},
                          Case{"the left moved, the right there", moved_a, b, "L_ee"}, Case{"both there", a, b, "L_ee"}}) {
        const PoseMiss by_index = worst_pose_miss(std::vector<SE3>{c.left, c.right}, goals);
        const PoseMiss by_name = worst_pose_miss(FramePoseMap{{"R_ee", c.right}, {"L_ee", c.left}}, goal);
        EXPECT_EQ(by_index.frame, c.frame) << c.name;
        EXPECT_EQ(by_index.frame, by_name.frame) << c.name;
        EXPECT_NEAR(by_index.position_error, by_name.position_error, 0.0) << c.name;
        EXPECT_NEAR(by_index.rotation_error, by_name.rotation_error, 0.0) << c.name;
    }
    EXPECT_NEAR(worst_pose_miss(std::vector<SE3>{moved_a, b}, goals).position_error, 0.003, 1e-12);
    EXPECT_THROW(worst_pose_miss(std::vector<SE3>{a}, goals), InvalidArgumentError);
}

// Goals checked where they entered reach a planner's own pose operation as the map they were
// checked from, poses as given; while that call runs, it may take the goals for that map once,
// and for no other map. Outside such a call nothing is on offer.
TEST(PlanToPoseGoals, ThePoseOperationGetsTheGivenMapAndTheGoalsOnOfferForIt) {
    const RobotPtr robot = test_support::load_arm_robot();
    OfferWatchingPlanner planner(robot, std::make_shared<InterpolationPlannerConfig>());
    const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.9, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
    // Written to three decimals: the goal uses its nearest rotation, the map keeps the written one.
    const SE3 written(((turned.array() * 1e3).round() / 1e3).matrix(), Eigen::Vector3d(0.2, 0.1, 0.5));
    const SE3 exact(kinematics::rpyToMatrix(0.1, 0.2, 0.3), Eigen::Vector3d(0.3, -0.1, 0.4));
    const FramePoseMap given{{"ee", written}, {"link2", exact}};
    const PoseGoals goals = PoseGoals::checked(given);
    const JointMap start = test_support::joint_map(*robot, Eigen::VectorXd::Zero(4));

    const std::uint64_t before = target_pose_checks_on_this_thread();
    EXPECT_EQ(planner.plan_to_pose_goals(start, goals), PlannerResult{start});
    EXPECT_EQ(target_pose_checks_on_this_thread(), before);
    ASSERT_EQ(planner.maps.size(), 1u);
    ASSERT_EQ(planner.maps[0].size(), 2u);
    EXPECT_EQ(planner.maps[0].begin()->first, "ee");
    EXPECT_EQ(planner.maps[0].at("ee").rotation, written.rotation);
    EXPECT_EQ(planner.maps[0].at("link2").translation, exact.translation);
    EXPECT_EQ(planner.offered[0], &goals);
    EXPECT_EQ(planner.offered_again[0], nullptr);

    // A map of the override's own: the goals are not for it.
    FramePoseMap other = given;
    other.at("link2").translation.x() += 0.01;
    planner.replacement = other;
    (void)planner.plan_to_pose_goals(start, goals);
    EXPECT_EQ(planner.offered[1], nullptr);
    planner.replacement.reset();

    // Called with a map, the pose operation finds nothing on offer, even for that same map.
    (void)planner.plan_to_pose(start, given);
    EXPECT_EQ(planner.offered[2], nullptr);

    // A call inside the call offers its own goals, and the outer ones come back after it.
    const PoseGoals inner = PoseGoals::checked(FramePoseMap{{"ee", exact}});
    planner.nested = true;
    planner.nested_goals = &inner;
    (void)planner.plan_to_pose_goals(start, goals);
    ASSERT_EQ(planner.offered.size(), 5u);
    EXPECT_EQ(planner.offered[3], &goals);
    EXPECT_EQ(planner.offered[4], &inner);
    EXPECT_EQ(planner.after_nested, nullptr);  // taken once, before the inner call
}
