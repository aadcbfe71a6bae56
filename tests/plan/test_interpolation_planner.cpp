// The Cartesian interpolation planner: step counts, pose interpolation, and how plan_to_pose
// drives a scripted IK solver and densifies its answers.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/plan/interpolation_planner.hpp"
#include "tests/plan/plan_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::ScriptedIKSolver;

namespace {

SE3 pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) { return SE3(R, p); }

Eigen::Matrix3d rot(const Eigen::Vector3d& axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

class InterpolationPlannerTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_arm_robot();
    std::shared_ptr<ScriptedIKSolver> ik = std::make_shared<ScriptedIKSolver>(robot);
    std::shared_ptr<InterpolationPlannerConfig> config = std::make_shared<InterpolationPlannerConfig>();

    InterpolationPlanner make(std::vector<std::string> frames = {"ee"}) { return InterpolationPlanner(robot, config, ik, frames); }

    Eigen::VectorXd q(double j1, double j2, double j3, double j4) {
        Eigen::VectorXd v(4);
        v << j1, j2, j3, j4;
        return v;
    }
    JointMap map(const Eigen::VectorXd& v) { return test_support::joint_map(*robot, v); }
    FramePoseMap fk(const Eigen::VectorXd& v, const std::vector<std::string>& frames) { return compute_fk(*robot, v, frames, false); }
};

// The configurations that reach the interpolated poses of a turn of j1 by `angle` from `start`
// exactly (the screw motion between two poses a turn about a fixed axis apart is that turn), one
// per pose, so that every pose takes one solve.
std::vector<Eigen::VectorXd> turn_answers(const Eigen::VectorXd& start, double angle, int poses) {
    std::vector<Eigen::VectorXd> answers;
    for (int k = 0; k < poses; ++k) {
        Eigen::VectorXd a = start;
        a(0) += angle * (k == poses - 1 ? 1.0 : k / static_cast<double>(poses - 1));
        answers.push_back(a);
    }
    return answers;
}

void expect_pose_near(const SE3& a, const SE3& b, double tol, const std::string& what) {
    EXPECT_LE((a.rotation - b.rotation).norm(), tol) << what;
    EXPECT_LE((a.translation - b.translation).norm(), tol) << what;
}

}  // namespace

TEST_F(InterpolationPlannerTest, RequiredStepsAtTheDefaultIntervals) {
    const InterpolationPlanner planner = make();
    const Eigen::Vector3d axis(0.3, -0.5, 0.8);
    struct Case {
        const char* what;
        SE3 start, end;
        int expected;
    };
    const SE3 start = pose(rot(Eigen::Vector3d(1, 2, 3), 0.4), Eigen::Vector3d(0.2, -0.1, 0.5));
    const Case cases[] = {
        {"0.1 m straight", start, pose(start.rotation, start.translation + Eigen::Vector3d(0.06, 0.08, 0.0)), 4},
        {"0.52 rad in place", start, pose(rot(axis, 0.52) * start.rotation, start.translation), 11},
        {"0.05 m and 0.52 rad", start, pose(rot(axis, 0.52) * start.rotation, start.translation + Eigen::Vector3d(0, 0, 0.05)), 11},
        {"half turn", start, pose(rot(axis, M_PI) * start.rotation, start.translation), 63},
        {"identity to identity", SE3::Identity(), SE3::Identity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(planner.calculate_required_steps(c.start, c.end, 0.03, 0.05), c.expected) << c.what;
    // Rounding may leave the trace of R R^T just under 3: a tiny angle, one step.
    EXPECT_LE(planner.calculate_required_steps(start, start, 0.03, 0.05), 1);

    // An exact number of intervals gives that number; a little more gives one more.
    const SE3 origin = SE3::Identity();
    EXPECT_EQ(planner.calculate_required_steps(origin, pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.75, 0, 0)), 0.25, 1.0), 3);
    EXPECT_EQ(planner.calculate_required_steps(origin, pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.7500001, 0, 0)), 0.25, 1.0), 4);
}

TEST_F(InterpolationPlannerTest, HalfTurnWhoseCosineFallsBelowMinusOneIsClamped) {
    const InterpolationPlanner planner = make();
    Eigen::Matrix3d R = Eigen::Vector3d(1.0, -1.0 - 1e-12, -1.0 - 1e-12).asDiagonal();
    ASSERT_LT((R.trace() - 1.0) / 2.0, -1.0);
    EXPECT_EQ(planner.calculate_required_steps(SE3::Identity(), pose(R, Eigen::Vector3d::Zero()), 0.03, 0.05), 63);
}

TEST_F(InterpolationPlannerTest, RequiredStepsRejectAbsentPosesAndBadIntervals) {
    const InterpolationPlanner planner = make();
    const SE3 a = SE3::Identity();
    const SE3 b = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0));
    try {
        planner.calculate_required_steps(std::nullopt, b, 0.03, 0.05);
        ADD_FAILURE();
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Start or end pose is None");
    }
    EXPECT_THROW(planner.calculate_required_steps(a, std::nullopt, 0.03, 0.05), InvalidArgumentError);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {0.0, -0.03, nan, std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(planner.calculate_required_steps(a, b, bad, 0.05), InvalidArgumentError) << bad;
        EXPECT_THROW(planner.calculate_required_steps(a, b, 0.03, bad), InvalidArgumentError) << bad;
        // Also when nothing moves: 0 / 0 must not become a count.
        EXPECT_THROW(planner.calculate_required_steps(a, a, bad, bad), InvalidArgumentError) << bad;
    }
    // A count that no int holds.
    EXPECT_THROW(planner.calculate_required_steps(a, b, 1e-300, 0.05), InvalidArgumentError);
    const SE3 broken = pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(nan, 0, 0));
    EXPECT_THROW(planner.calculate_required_steps(a, broken, 0.03, 0.05), InvalidArgumentError);
    // A pose that is not finite is named as such, not as one needing too many steps.
    Eigen::Matrix3d nan_rotation = Eigen::Matrix3d::Identity();
    nan_rotation(0, 1) = nan;
    const struct {
        SE3 end;
        const char* message;
    } not_finite[] = {
        {broken, "Cannot count interpolation steps between poses that are not finite: a translation of nan m and a "
                 "rotation of 0.0 rad"},
        {pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(std::numeric_limits<double>::infinity(), 0, 0)),
         "Cannot count interpolation steps between poses that are not finite: a translation of inf m and a "
         "rotation of 0.0 rad"},
        {pose(nan_rotation, Eigen::Vector3d::Zero()),
         "Cannot count interpolation steps between poses that are not finite: a translation of 0.0 m and a "
         "rotation of nan rad"},
    };
    for (const auto& c : not_finite) {
        try {
            planner.calculate_required_steps(a, c.end, 0.03, 0.05);
            ADD_FAILURE() << c.message;
        } catch (const InvalidArgumentError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(InterpolationPlannerTest, InterpolationFollowsTheScrewMotionAtSharedParameters) {
    const InterpolationPlanner planner = make();
    // A screw about the world z axis: turning theta while rising h; at parameter a the pose is
    // Rz(a * theta) with height a * h. The second frame stays where it is.
    const double theta = 1.2, h = 0.3;
    const FramePoseMap start = {{"A", SE3::Identity()}, {"B", pose(rot(Eigen::Vector3d::UnitX(), 0.5), Eigen::Vector3d(1, 2, 3))}};
    const FramePoseMap goal = {{"B", start.at("B")}, {"A", pose(rot(Eigen::Vector3d::UnitZ(), theta), Eigen::Vector3d(0, 0, h))}};
    const auto poses = planner.interpolate_pose_dict(start, goal, {"A", "B"}, 4);
    ASSERT_EQ(poses.keys(), (std::vector<std::string>{"A", "B"}));
    for (int k = 0; k < 4; ++k) {
        const double a = k / 3.0;
        expect_pose_near(poses.at("A")[k], pose(rot(Eigen::Vector3d::UnitZ(), a * theta), Eigen::Vector3d(0, 0, a * h)), 1e-12,
                         "A at " + std::to_string(k));
        expect_pose_near(poses.at("B")[k], start.at("B"), 1e-12, "B at " + std::to_string(k));
    }
    // The first pose is the start pose itself.
    EXPECT_EQ(poses.at("B")[0].rotation, start.at("B").rotation);
    EXPECT_EQ(poses.at("B")[0].translation, start.at("B").translation);

    for (int n : {0, 1, 2}) {
        const auto few = planner.interpolate_pose_dict(start, goal, {"A", "B"}, n);
        ASSERT_EQ(few.size(), 2u);
        ASSERT_EQ(few.at("A").size(), static_cast<std::size_t>(n));
        if (n >= 1) expect_pose_near(few.at("A")[0], start.at("A"), 0.0, "first");
        if (n == 2) expect_pose_near(few.at("A")[1], goal.at("A"), 1e-12, "last");
    }
    EXPECT_THROW(planner.interpolate_pose_dict(start, goal, {"A"}, -1), InvalidArgumentError);
    EXPECT_THROW(planner.interpolate_pose_dict(start, goal, {"A", "C"}, 3), KeyError);
}

TEST_F(InterpolationPlannerTest, PlanToPoseSolvesEveryInterpolatedPoseAndDensifiesTheAnswers) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0.1, -0.2, 0.3, 0.0);
    const FramePoseMap start_pose = fk(start, {"ee"});
    // j1 turns 0.18 rad: four poses, each reached by one answer.
    const std::vector<Eigen::VectorXd> answers = turn_answers(start, 0.18, 4);
    const FramePoseMap goal = fk(answers.back(), {"ee"});
    for (const auto& a : answers) ik->script.push_back(a);
    const PlannerResult plan = planner.plan_to_pose(map(start), goal);

    ASSERT_EQ(plan.size(), 10u);
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(plan[3 * i], map(answers[i])) << i;
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        for (int j = 1; j <= 2; ++j) {
            const Eigen::VectorXd between = test_support::joint_vector(*robot, plan[3 * i + j]);
            for (int d = 0; d < 4; ++d)
                EXPECT_DOUBLE_EQ(between(d), answers[i](d) + (j / 3.0) * (answers[i + 1](d) - answers[i](d))) << i << " " << j;
        }
    }

    // Targets: the start poses, the poses at 1/3 and 2/3, the goal, as 4 x 4 matrices.
    const auto targets = ik->solve_targets();
    ASSERT_EQ(targets.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(targets[k].keys(), (std::vector<std::string>{"ee"}));
        const SE3 expected = interpolate_poses(start_pose.at("ee"), goal.at("ee"), k == 3 ? 1.0 : k / 3.0);
        EXPECT_LT((targets[k].at("ee") - expected.toHomogeneousMatrix()).norm(), 1e-12) << k;
    }
    EXPECT_LT((targets[0].at("ee") - start_pose.at("ee").toHomogeneousMatrix()).norm(), 1e-15);
    EXPECT_LT((targets[3].at("ee") - goal.at("ee").toHomogeneousMatrix()).norm(), 1e-12);

    // The solver is moved to the start, to every answer, and back to the start.
    const auto sets = ik->set_calls();
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets.front(), start);
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(sets[i + 1], answers[i]);
    EXPECT_EQ(sets.back(), start);
    ASSERT_TRUE(ik->calls.front().is_solve == false && ik->calls[1].is_solve);
}

TEST_F(InterpolationPlannerTest, WaypointCountIsThreeTimesThePoseCountLessTwoWhenEveryPoseTakesOneSolve) {
    InterpolationPlanner planner = make({"ee", "link3"});
    const Eigen::VectorXd start = q(0.2, 0.1, -0.4, 0.3);
    struct Case {
        const char* what;
        double turn;
        std::size_t solves;
    };
    const Case cases[] = {
        {"goal equals start (rejected steps stay there)", 0.0, 2},
        {"j1 turns 0.18 rad", 0.18, 4},
        {"j1 turns 0.52 rad: the rotation count of both frames", 0.52, 11},
    };
    for (const auto& c : cases) {
        ik->calls.clear();
        ik->script.clear();
        const std::vector<Eigen::VectorXd> answers = turn_answers(start, c.turn, static_cast<int>(c.solves));
        if (c.turn != 0.0)
            for (const auto& a : answers) ik->script.push_back(a);
        const PlannerResult plan = planner.plan_to_pose(map(start), fk(answers.back(), {"ee", "link3"}));
        EXPECT_EQ(ik->solve_targets().size(), c.solves) << c.what;
        EXPECT_EQ(plan.size(), 3 * c.solves - 2) << c.what;
        // Each target holds the planner's frames in the planner's order.
        EXPECT_EQ(ik->solve_targets().back().keys(), (std::vector<std::string>{"ee", "link3"})) << c.what;
    }
}

TEST_F(InterpolationPlannerTest, RejectedStepRepeatsThePreviousAnswerAndThePoseIsSteppedAgain) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0.0, 0.3, 0.2, 0.0);
    const std::vector<Eigen::VectorXd> a = turn_answers(start, 0.18, 4);
    ik->script = {a[0], a[1], ScriptedIKSolver::Reject{}, a[2], a[3]};
    const PlannerResult plan = planner.plan_to_pose(map(start), fk(a[3], {"ee"}));
    // Five solved maps: the rejected step's repeat joins the plan, the next step reaches the pose.
    ASSERT_EQ(plan.size(), 13u);
    for (std::size_t i = 3; i <= 6; ++i) EXPECT_EQ(plan[i], map(a[1])) << i;
    EXPECT_EQ(plan[9], map(a[2]));
    EXPECT_EQ(plan[12], map(a[3]));
    // Pose 2 is asked for again, whole.
    const auto targets = ik->solve_targets();
    ASSERT_EQ(targets.size(), 5u);
    EXPECT_EQ(targets[3].at("ee"), targets[2].at("ee"));
}

TEST_F(InterpolationPlannerTest, PosesFartherThanOneStepAreSteppedUntilReached) {
    // A solver that covers half of the remaining joint-space way to the pose per step, as a
    // velocity-bounded step does for a far target: every pose takes several steps, all kept.
    class HalfwaySolver : public ScriptedIKSolver {
    public:
        HalfwaySolver(RobotPtr robot_, Eigen::VectorXd start_, double turn_)
            : ScriptedIKSolver(robot_), start(std::move(start_)), turn(turn_) {}
        IKResult solve_ik(const IKRequest& request) override {
            calls.push_back({true, {}, request.target_pose_dict.value_or(PoseMatrixMap{})});
            // The j1 angle of the target: the turn about z from the start pose.
            const Eigen::Matrix3d R = Eigen::Matrix3d(request.target_pose_dict->at("ee").topLeftCorner<3, 3>());
            const Eigen::Matrix3d R0 = compute_fk(*robot, start, {"ee"}, false).at("ee").rotation;
            const double angle = Eigen::AngleAxisd(R0.transpose() * R).angle() * (turn < 0 ? -1.0 : 1.0);
            Eigen::VectorXd q = current;
            q(0) += 0.5 * (start(0) + angle - current(0));
            if (std::abs(start(0) + angle - q(0)) < 1e-5) q(0) = start(0) + angle;
            IKResult result;
            result.joint_positions = test_support::joint_map(*robot, q);
            return result;
        }
        Eigen::VectorXd start;
        double turn;
    };
    const Eigen::VectorXd start = q(0.1, 0.2, 0.3, 0.0);
    auto halfway = std::make_shared<HalfwaySolver>(robot, start, 0.18);
    InterpolationPlanner planner(robot, config, halfway, {"ee"});
    const Eigen::VectorXd goal_q = turn_answers(start, 0.18, 4).back();
    const PlannerResult plan = planner.plan_to_pose(map(start), fk(goal_q, {"ee"}));
    ASSERT_FALSE(plan.empty());
    EXPECT_GT(halfway->solve_targets().size(), 4u);
    // Arrived, re-checked by forward kinematics.
    const SE3 reached = fk(test_support::joint_vector(*robot, plan.back()), {"ee"}).at("ee");
    const SE3 wanted = fk(goal_q, {"ee"}).at("ee");
    EXPECT_LE((reached.translation - wanted.translation).norm(), kArrivalPositionTolerance);
    EXPECT_LE(Eigen::AngleAxisd(reached.rotation.transpose() * wanted.rotation).angle(), kArrivalRotationTolerance);
    EXPECT_EQ(plan.size() % 3, 1u);
    EXPECT_EQ(halfway->current, start);
}

TEST_F(InterpolationPlannerTest, AGoalThatIsNotReachedGivesAnEmptyPlanAndAWarningNamingTheFrame) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0.1, 0.2, 0.3, 0.0);
    const FramePoseMap s = fk(start, {"ee"});
    // Every step is rejected, so the frame never leaves the start.
    const FramePoseMap goal = {{"ee", pose(s.at("ee").rotation, s.at("ee").translation + Eigen::Vector3d(0, 0, 0.05))}};
    test_support::LogCapture log;
    EXPECT_TRUE(planner.plan_to_pose(map(start), goal).empty());
    EXPECT_TRUE(log.contains("Interpolation plan does not reach the goal pose of frame ee: 0.0500 m and 0.0000 rad remain"));
    EXPECT_EQ(ik->current, start);
    // The steps per pose are bounded.
    EXPECT_LT(ik->solve_targets().size(), 2u * 40u);
}

TEST_F(InterpolationPlannerTest, InsertedMapsTakeTheKeyOrderOfTheFirstAnswer) {
    InterpolationPlanner planner = make();
    ik->answer_keys_reversed = true;
    const Eigen::VectorXd start = q(0.1, 0.1, 0.1, 0.1);
    const PlannerResult plan = planner.plan_to_pose(map(start), fk(start, {"ee"}));
    ASSERT_EQ(plan.size(), 4u);
    for (const auto& waypoint : plan) EXPECT_EQ(waypoint.keys(), (std::vector<std::string>{"j4", "j3", "j2", "j1"}));
    EXPECT_EQ(test_support::joint_vector(*robot, plan[1]), start);
}

TEST_F(InterpolationPlannerTest, FailureMidPlanMovesTheSolverBackToTheStart) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0.2, 0.0, 0.0, 0.0);
    const FramePoseMap s = fk(start, {"ee"});
    const FramePoseMap goal = {{"ee", pose(s.at("ee").rotation, s.at("ee").translation + Eigen::Vector3d(0.1, 0, 0))}};
    ik->script = {q(0.2, 0.1, 0, 0), q(0.2, 0.2, 0, 0), ScriptedIKSolver::Fail{}};
    EXPECT_THROW(planner.plan_to_pose(map(start), goal), RuntimeError);
    EXPECT_EQ(ik->current, start);
    EXPECT_EQ(ik->solve_targets().size(), 3u);

    // An answer that is not a full joint map fails the conversion, with the same clean-up.
    class Incomplete : public ScriptedIKSolver {
    public:
        using ScriptedIKSolver::ScriptedIKSolver;
        IKResult solve_ik(const IKRequest&) override { return IKResult{}; }
    };
    auto incomplete = std::make_shared<Incomplete>(robot);
    InterpolationPlanner on_incomplete(robot, config, incomplete, {"ee"});
    EXPECT_THROW(on_incomplete.plan_to_pose(map(start), goal), AssertionError);
    EXPECT_EQ(incomplete->current, start);
}

TEST_F(InterpolationPlannerTest, InputErrorsComeBeforeTheSolverIsTouched) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0, 0, 0, 0);
    JointMap partial = map(start);
    partial.erase("j4");
    try {
        planner.plan_to_pose(partial, fk(start, {"ee"}));
        ADD_FAILURE();
    } catch (const AssertionError& e) {
        EXPECT_STREQ(e.what(), "All joint names in joint_dict must be in the robot model and vice versa");
    }
    EXPECT_THROW(planner.plan_to_pose(map(start), fk(start, {"link3"})), AssertionError);
    EXPECT_THROW(planner.plan_to_pose(map(start), {}), AssertionError);
    // The configuration check runs before the goal is converted.
    EXPECT_THROW(planner.plan_to_configuration(map(start), partial), AssertionError);
    // A goal value that is not finite is refused naming the joint, not answered with "no plan".
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        JointMap broken_goal = map(start);
        broken_goal.insert_or_assign("j2", bad);
        try {
            planner.plan_to_configuration(map(start), broken_goal);
            ADD_FAILURE() << bad;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Configuration value of joint j2 is not finite: " + py::repr(bad));
        }
    }
    config->max_pos_interval = 0.0;
    InterpolationPlanner zero_interval(robot, config, ik, {"ee"});
    EXPECT_THROW(zero_interval.plan_to_pose(map(start), fk(start, {"ee"})), InvalidArgumentError);
    InterpolationPlanner no_frames(robot, std::make_shared<InterpolationPlannerConfig>(), ik, {});
    EXPECT_THROW(no_frames.plan_to_pose(map(start), {}), InvalidArgumentError);
    EXPECT_TRUE(ik->calls.empty());
}

// Intervals that cut a move into more poses than a plan may have are refused before the solver is
// touched, with the bound and the frame that needs the most; a plan of exactly the bound is planned.
TEST_F(InterpolationPlannerTest, AMoveCutIntoMorePosesThanAPlanMayHaveIsRefusedStatingTheBound) {
    const Eigen::VectorXd start = q(0.2, 0.1, -0.4, 0.3);
    // j1 turns 0.5 rad: both frames turn by that, and link3, nearer the axis, moves less than ee.
    const Eigen::VectorXd turned = q(0.7, 0.1, -0.4, 0.3);
    const FramePoseMap goal = fk(turned, {"ee", "link3"});
    const FramePoseMap from = fk(start, {"ee", "link3"});
    const double ee_move = (goal.at("ee").translation - from.at("ee").translation).norm();
    struct Case {
        const char* what;
        double pos_interval, rot_interval;
        long long poses;  // that the busiest frame needs
    };
    const Case cases[] = {
        {"1e-7 m steps", 1e-7, 0.05, static_cast<long long>(std::ceil(ee_move / 1e-7))},
        {"1e-9 m steps", 1e-9, 0.05, static_cast<long long>(std::ceil(ee_move / 1e-9))},
        {"rotation steps one pose over the bound", 1.0, 0.5 / 10000.5, 10001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config->max_pos_interval = c.pos_interval;
        config->max_rot_interval = c.rot_interval;
        InterpolationPlanner planner(robot, config, ik, {"link3", "ee"});
        ik->calls.clear();
        try {
            planner.plan_to_pose(map(start), goal);
            ADD_FAILURE() << "planned";
        } catch (const InvalidArgumentError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("needs " + std::to_string(c.poses) + " interpolated poses, more than the 10000 a plan may have"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find(c.rot_interval == 0.05 ? "frame ee " : "frame link3 "), std::string::npos) << message;
            EXPECT_NE(message.find("max_pos_interval " + py::repr(c.pos_interval) + " m"), std::string::npos) << message;
        }
        EXPECT_TRUE(ik->calls.empty());
    }
    // Intervals so small that the count passes any integer: still refused with the bound.
    config->max_pos_interval = 1e-300;
    config->max_rot_interval = 0.05;
    {
        InterpolationPlanner planner(robot, config, ik, {"link3", "ee"});
        ik->calls.clear();
        try {
            planner.plan_to_pose(map(start), goal);
            ADD_FAILURE() << "planned";
        } catch (const InvalidArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find("more than the 10000 interpolated poses a plan may have"), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(ik->calls.empty());
    }
    // Exactly the bound: every pose solved, one solve each.
    config->max_pos_interval = 1.0;
    config->max_rot_interval = 0.5 / 9999.5;
    InterpolationPlanner planner(robot, config, ik, {"ee"});
    ik->calls.clear();
    ik->script.clear();
    for (const auto& a : turn_answers(start, 0.5, 10000)) ik->script.push_back(a);
    const PlannerResult plan = planner.plan_to_pose(map(start), fk(turned, {"ee"}));
    EXPECT_EQ(ik->solve_targets().size(), 10000u);
    EXPECT_EQ(plan.size(), 3u * 10000u - 2u);
}

// Goals checked where they entered are planned exactly as the map they were checked from, one
// rotation written to two decimals included (the map's poses set the pose count and the words of a
// refusal, the goals' rigid poses are the targets), and are not checked again.
TEST_F(InterpolationPlannerTest, CheckedGoalsArePlannedAsTheMapTheyWereCheckedFrom) {
    const Eigen::VectorXd start = q(0.2, 0.1, -0.4, 0.3);
    FramePoseMap goal = fk(q(0.45, 0.1, -0.4, 0.3), {"ee"});
    goal.at("ee").rotation = ((goal.at("ee").rotation.array() * 100.0).round() / 100.0).matrix();
    const PoseGoals goals = PoseGoals::checked(goal);
    ASSERT_NE(goals.poses()[0].rotation, goal.at("ee").rotation);
    struct Outcome {
        PlannerResult plan;
        std::string failure;
        std::vector<PoseMatrixMap> targets;
        std::vector<Eigen::VectorXd> moves;
        std::vector<std::string> log;
        std::uint64_t checks = 0;
    };
    auto outcome = [&](bool as_goals) {
        ik->calls.clear();
        ik->script.clear();
        for (const auto& a : turn_answers(start, 0.25, 8)) ik->script.push_back(a);
        InterpolationPlanner planner(robot, config, ik, {"ee"});
        test_support::LogCapture log;
        Outcome o;
        const std::uint64_t before = target_pose_checks_on_this_thread();
        try {
            o.plan = as_goals ? planner.plan_to_pose_goals(map(start), goals) : planner.plan_to_pose(map(start), goal);
        } catch (const Error& e) {
            o.failure = e.what();
        }
        o.checks = target_pose_checks_on_this_thread() - before;
        o.targets = ik->solve_targets();
        o.moves = ik->set_calls();
        for (const auto& line : log.lines()) o.log.push_back(std::to_string(line.level) + " " + line.message);
        return o;
    };
    for (const double rot_interval : {0.05, 0.25 / 20000.0}) {
        SCOPED_TRACE(rot_interval);
        config->max_rot_interval = rot_interval;
        const Outcome by_map = outcome(false);
        const Outcome by_goals = outcome(true);
        // A map is checked once it is known to be plannable: after the pose count.
        EXPECT_EQ(by_map.checks, rot_interval < 0.05 ? 0u : 1u);
        EXPECT_EQ(by_goals.checks, 0u);
        EXPECT_EQ(by_goals.failure, by_map.failure);
        EXPECT_EQ(by_goals.plan, by_map.plan);
        EXPECT_EQ(by_goals.moves, by_map.moves);
        EXPECT_EQ(by_goals.log, by_map.log);
        ASSERT_EQ(by_goals.targets.size(), by_map.targets.size());
        for (std::size_t i = 0; i < by_map.targets.size(); ++i) {
            ASSERT_EQ(by_goals.targets[i].keys(), by_map.targets[i].keys()) << i;
            for (const auto& [frame, pose] : by_map.targets[i]) EXPECT_EQ(by_goals.targets[i].at(frame), pose) << i << " " << frame;
        }
        if (rot_interval < 0.05) {
            EXPECT_NE(by_map.failure.find("more than the 10000 a plan may have"), std::string::npos) << by_map.failure;
        } else {
            EXPECT_TRUE(by_map.failure.empty()) << by_map.failure;
            EXPECT_GE(by_map.targets.size(), 2u);
        }
    }
}

TEST_F(InterpolationPlannerTest, IntervalsAreCopiedAtConstruction) {
    InterpolationPlanner planner = make();
    config->max_pos_interval = 1.0;
    config->max_rot_interval = 1.0;
    EXPECT_EQ(planner.max_pos_interval, 0.03);
    EXPECT_EQ(planner.max_rot_interval, 0.05);
}

TEST_F(InterpolationPlannerTest, PlanToConfigurationPlansToTheGoalsFramePoses) {
    InterpolationPlanner planner = make();
    const Eigen::VectorXd start = q(0.0, 0.3, -0.2, 0.1);
    // Only the slider differs: the planned frame does not move, so two poses.
    const PlannerResult same_frame = planner.plan_to_configuration(map(start), map(q(0.0, 0.3, -0.2, 0.6)));
    EXPECT_EQ(same_frame.size(), 4u);
    // The rejecting solver never reaches the goal's slider value.
    EXPECT_EQ(same_frame.back().at("j4"), 0.1);

    ik->calls.clear();
    // With the slider moved away (at 0.1 it touches link2, and such a goal is refused).
    const Eigen::VectorXd clear_start = q(0.0, 0.3, -0.2, 0.6);
    const Eigen::VectorXd goal = turn_answers(clear_start, 0.3, 2).back();
    const int poses = planner.calculate_required_steps(fk(clear_start, {"ee"}).at("ee"), fk(goal, {"ee"}).at("ee"), 0.03, 0.05);
    const std::vector<Eigen::VectorXd> answers = turn_answers(clear_start, 0.3, poses);
    for (const auto& a : answers) ik->script.push_back(a);
    const PlannerResult plan = planner.plan_to_configuration(map(clear_start), map(goal));
    const auto targets = ik->solve_targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(plan.size(), 3 * targets.size() - 2);
    EXPECT_LT((targets.back().at("ee") - fk(goal, {"ee"}).at("ee").toHomogeneousMatrix()).norm(), 1e-12);
}
