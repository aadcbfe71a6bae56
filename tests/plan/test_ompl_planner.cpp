// The sampling-based planner on OMPL: paths from the start to the goal that are free of
// self-collision at the checking resolution, on the arm fixture and on quilo-1's arms; the attempt
// loop and its log; algorithm choice; the validity test; pose goals through a global IK solver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <spdlog/sinks/base_sink.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/ompl_planner.hpp"
#include "tests/plan/plan_test_support.hpp"
#include "tests/support/log_capture.hpp"

#if TARVELKIN_WITH_OMPL

using namespace tarvelkin;
using test_support::LogCapture;
using test_support::ScriptedIKSolver;

namespace {

// Calls `on_message` for every message the library logs while it lives.
class LogWatcher {
public:
    explicit LogWatcher(std::function<void(const std::string&)> on_message)
        : sink_(std::make_shared<Sink>(std::move(on_message))) {
        logging::log().sinks().push_back(sink_);
    }
    ~LogWatcher() {
        auto& sinks = logging::log().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(std::function<void(const std::string&)> f) : f_(std::move(f)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override { f_(std::string(msg.payload.data(), msg.payload.size())); }
        void flush_() override {}

    private:
        std::function<void(const std::string&)> f_;
    };
    std::shared_ptr<Sink> sink_;
};

// The planner with a validity test the test can narrow, and, when seconds_per_validity_test is
// set, a planning clock that counts validity tests instead of reading the wall clock: a budget
// then buys the same search on an idle and on a loaded machine.
class TestPlanner : public OMPLPlanner {
public:
    using OMPLPlanner::OMPLPlanner;
    bool _is_state_valid(const Eigen::Ref<const Eigen::VectorXd>& state) override {
        ++validity_calls;
        if (reject_all) return false;
        if (extra_invalid && extra_invalid(state)) return false;
        return OMPLPlanner::_is_state_valid(state);
    }
    double _planning_clock() const override {
        if (seconds_per_validity_test > 0.0) return static_cast<double>(validity_calls) * seconds_per_validity_test;
        return OMPLPlanner::_planning_clock();
    }
    std::atomic<bool> reject_all{false};
    std::function<bool(const Eigen::VectorXd&)> extra_invalid;
    long validity_calls = 0;
    double seconds_per_validity_test = 0.0;
};

double extent_of(const RobotWrapper& robot) {
    double sum = 0.0;
    for (const auto& [name, limits] : get_joint_position_limits(robot)) sum += std::pow(limits.second - limits.first, 2);
    return std::sqrt(sum);
}

// First state the start, last the goal, and every state and every segment (checked at the
// planner's resolution) free of self-collision at `padding`; with interpolation no gap is
// longer than that resolution.
void expect_collision_free_path(RobotWrapper& robot, const PlannerResult& path, const Eigen::VectorXd& start,
                                const Eigen::VectorXd& goal, double padding, double fraction, bool interpolated) {
    ASSERT_GE(path.size(), 2u);
    const auto names = get_joint_names(robot);
    std::vector<Eigen::VectorXd> states;
    for (const auto& waypoint : path) {
        ASSERT_EQ(waypoint.keys(), names);
        states.push_back(get_qpos_from_joint_dict(robot, waypoint));
    }
    EXPECT_EQ(states.front(), start);
    EXPECT_EQ(states.back(), goal);
    const double resolution = fraction * extent_of(robot);
    const auto limits = get_joint_position_limits(robot).values();
    int colliding = 0;
    for (std::size_t k = 0; k < states.size(); ++k) {
        for (std::size_t i = 0; i < limits.size(); ++i) {
            EXPECT_GE(states[k](static_cast<Eigen::Index>(i)), limits[i].first);
            EXPECT_LE(states[k](static_cast<Eigen::Index>(i)), limits[i].second);
        }
        if (check_collisions_at_state(robot, states[k], padding).is_collision_present) ++colliding;
        if (k + 1 == states.size()) break;
        const double gap = (states[k + 1] - states[k]).norm();
        if (interpolated) {
            EXPECT_LE(gap, resolution * (1 + 1e-9)) << "segment " << k;
        }
        const int pieces = static_cast<int>(std::ceil(gap / resolution));
        for (int j = 1; j < pieces; ++j) {
            const Eigen::VectorXd q = states[k] + (states[k + 1] - states[k]) * (static_cast<double>(j) / pieces);
            if (check_collisions_at_state(robot, q, padding).is_collision_present) ++colliding;
        }
    }
    EXPECT_EQ(colliding, 0);
}

class OmplArmTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_arm_robot();
    std::shared_ptr<OMPLPlannerConfig> config = std::make_shared<OMPLPlannerConfig>();
    // At zero the closest active pair has a 0.05 m gap; the goal is free too.
    Eigen::VectorXd start = vec(0.0, 0.0, 0.0, 0.0);
    Eigen::VectorXd goal = vec(0.8, -0.5, 1.0, 0.6);
    // The slider sphere on link2's sphere.
    Eigen::VectorXd colliding = vec(0.0, 0.0, 0.0, 0.15);

    static Eigen::VectorXd vec(double a, double b, double c, double d) {
        Eigen::VectorXd v(4);
        v << a, b, c, d;
        return v;
    }
    JointMap map(const Eigen::VectorXd& v) const { return test_support::joint_map(*robot, v); }

    void SetUp() override {
        ASSERT_FALSE(check_collisions_at_state(*robot, start).is_collision_present);
        ASSERT_FALSE(check_collisions_at_state(*robot, goal).is_collision_present);
        ASSERT_TRUE(check_collisions_at_state(*robot, colliding).is_collision_present);
    }
};

}  // namespace

TEST_F(OmplArmTest, RRTConnectPathRunsFromStartToGoalFreeOfCollision) {
    for (bool post_process : {true, false}) {
        config->simplify_solution = post_process;
        config->interpolate_path = post_process;
        OMPLPlanner planner(robot, config);
        LogCapture log;
        const PlannerResult path = planner.plan_to_configuration(map(start), map(goal));
        expect_collision_free_path(*robot, path, start, goal, 0.0, config->longest_valid_segment_fraction, post_process);
        EXPECT_EQ(log.infos(), (std::vector<std::string>{"Using RRTConnect planner", "Planning attempt 1/10", "Planning started",
                                                         "Planning finished", "Solution found on attempt 1"}));
        EXPECT_TRUE(log.warnings().empty());
        EXPECT_EQ(planner.start_state(), start);
        EXPECT_EQ(planner.goal_state(), goal);
        EXPECT_EQ(planner.planner_algorithm(), "RRTConnect");
        EXPECT_FALSE(planner.has_optimization_objective());
    }
}

// BIT* searches until its budget is spent: the budget is counted in validity tests, not read off
// the wall clock, so the search is as long on a loaded machine as on an idle one.
TEST_F(OmplArmTest, BITstarWithPaddingKeepsTheMargin) {
    config->planner_name = "BITstar";
    config->planning_time = 0.5;
    config->max_attempts = 1;
    config->distance_padding = 0.03;
    // A coarser checking resolution (every motion is certified free in between all the same) keeps
    // the number of validity tests per motion, and so the budget, small.
    config->longest_valid_segment_fraction = 0.01;
    TestPlanner planner(robot, config);
    planner.seconds_per_validity_test = 1e-5;  // 50,000 validity tests
    LogCapture log;
    const PlannerResult path = planner.plan_to_configuration(map(start), map(goal));
    expect_collision_free_path(*robot, path, start, goal, 0.03, config->longest_valid_segment_fraction, true);
    ASSERT_FALSE(log.infos().empty());
    EXPECT_EQ(log.infos().front(), "Using BIT* planner with 20000 samples per batch");
    EXPECT_NE(planner.planner_algorithm().find("BITstar"), std::string::npos);
    EXPECT_TRUE(planner.has_optimization_objective());
}

TEST_F(OmplArmTest, ValidityTestUsesThePaddingAndCanBeSwitchedOff) {
    OMPLPlanner planner(robot, config);
    EXPECT_TRUE(planner._is_state_valid(start));
    planner.distance_padding = 0.04;
    EXPECT_TRUE(planner._is_state_valid(start));
    planner.distance_padding = 0.06;  // the 0.05 m gap is inside the margin
    EXPECT_FALSE(planner._is_state_valid(start));
    planner.distance_padding = 0.0;
    EXPECT_FALSE(planner._is_state_valid(colliding));

    // Switched off, a colliding state is valid and the robot's data is not touched.
    set_robot_qpos(*robot, goal);
    const auto placements = robot->data.oMi;
    planner.avoid_self_collisions = false;
    EXPECT_TRUE(planner._is_state_valid(colliding));
    for (std::size_t i = 0; i < placements.size(); ++i) EXPECT_TRUE(robot->data.oMi[i].isApprox(placements[i], 0.0)) << i;
}

TEST_F(OmplArmTest, SettingsAreCopiedOnceAndFrameNamesDefaultToEmpty) {
    OMPLPlanner planner(robot, config, nullptr, std::vector<std::string>{});
    EXPECT_TRUE(planner.frame_names.empty());
    EXPECT_FALSE(planner.solver_initialized());
    EXPECT_FALSE(planner.start_state().has_value());
    config->planning_time = 99.0;
    config->planner_name = "bitstar";
    EXPECT_EQ(planner.planning_time, 10.0);
    EXPECT_EQ(planner.planner_name, "rrtconnect");
    EXPECT_EQ(planner.longest_valid_segment_fraction, 0.001);
    EXPECT_EQ(planner.max_attempts, 10);
    const OMPLPlanner with_frames(robot, config, nullptr, std::vector<std::string>{"ee"});
    EXPECT_EQ(with_frames.frame_names, (std::vector<std::string>{"ee"}));
}

TEST_F(OmplArmTest, UnsupportedAlgorithmFailsAtTheFirstPlanningCallWithItsCaseKept) {
    config->planner_name = "PRM";
    config->max_attempts = 0;
    OMPLPlanner planner(robot, config);
    try {
        planner.plan_to_configuration(map(start), map(goal));
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Unsupported planner: PRM. Supported planners: 'rrtconnect', 'bitstar'");
    }
    // The name is checked before anything is built: a refused first call leaves no solver behind.
    EXPECT_FALSE(planner.solver_initialized());
    EXPECT_FALSE(planner.start_state().has_value());
    EXPECT_EQ(planner.planner_algorithm(), "");
}

TEST_F(OmplArmTest, RefusedAlgorithmLeavesTheLastRequestsSolverAsItWas) {
    config->max_attempts = 0;
    OMPLPlanner planner(robot, config);
    planner.plan_to_configuration(map(start), map(goal));
    ASSERT_EQ(planner.start_state(), start);
    planner.planner_name = "foo";
    EXPECT_THROW(planner.plan_to_configuration(map(goal), map(start)), InvalidArgumentError);
    EXPECT_EQ(planner.start_state(), start);
    EXPECT_EQ(planner.goal_state(), goal);
    EXPECT_EQ(planner.planner_algorithm(), "RRTConnect");
    EXPECT_FALSE(planner.has_optimization_objective());
}

TEST_F(OmplArmTest, UpdatePlannerAlgorithmReplacesOnlyThePlanner) {
    OMPLPlanner planner(robot, config);
    {
        LogCapture log;
        planner.update_planner_algorithm();
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Cannot update planner: solver not initialized yet"}));
        EXPECT_EQ(planner.planner_algorithm(), "");
    }
    planner.max_attempts = 0;
    planner.plan_to_configuration(map(start), map(goal));
    EXPECT_EQ(planner.planner_algorithm(), "RRTConnect");

    planner.planner_name = "BitStar";
    planner.update_planner_algorithm();
    EXPECT_NE(planner.planner_algorithm().find("BITstar"), std::string::npos);
    EXPECT_TRUE(planner.has_optimization_objective());
    // The objective stays on the problem until the next solver set-up.
    planner.planner_name = "RRTCONNECT";
    planner.update_planner_algorithm();
    EXPECT_EQ(planner.planner_algorithm(), "RRTConnect");
    EXPECT_TRUE(planner.has_optimization_objective());

    planner.planner_name = "est";
    EXPECT_THROW(planner.update_planner_algorithm(), InvalidArgumentError);
    EXPECT_EQ(planner.planner_algorithm(), "RRTConnect");

    planner.planner_name = "rrtconnect";
    planner.plan_to_configuration(map(start), map(goal));
    EXPECT_FALSE(planner.has_optimization_objective());
}

TEST_F(OmplArmTest, NoAttemptAtAllStillSetsUpTheSolver) {
    config->max_attempts = 0;
    OMPLPlanner planner(robot, config);
    LogCapture log;
    EXPECT_TRUE(planner.plan_to_configuration(map(start), map(goal)).empty());
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"Using RRTConnect planner"}));
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"No solution found after 0 attempts"}));
    EXPECT_EQ(planner.goal_state(), goal);
}

// A setting no search can use is refused before anything else of the call: no validity test, no
// solver objects, no global IK solve for a pose goal.
TEST_F(OmplArmTest, NonFiniteSettingsAreRefusedAtOnceNamingTheField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* field;
        double OMPLPlanner::*member;
        double value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"distance_padding", &OMPLPlanner::distance_padding, nan, "distance_padding must be a finite distance in metres, got nan"},
        {"distance_padding", &OMPLPlanner::distance_padding, inf, "distance_padding must be a finite distance in metres, got inf"},
        {"distance_padding", &OMPLPlanner::distance_padding, -inf, "distance_padding must be a finite distance in metres, got -inf"},
        {"planning_range", &OMPLPlanner::planning_range, nan,
         "planning_range must be a finite joint-space distance in radians, got nan"},
        {"planning_range", &OMPLPlanner::planning_range, inf,
         "planning_range must be a finite joint-space distance in radians, got inf"},
        {"planning_time", &OMPLPlanner::planning_time, nan, "planning_time must be a number of seconds (inf for no limit), got nan"},
        {"planning_time", &OMPLPlanner::planning_time, -inf,
         "planning_time must be a number of seconds (inf for no limit), got -inf"},
        {"longest_valid_segment_fraction", &OMPLPlanner::longest_valid_segment_fraction, nan,
         "longest_valid_segment_fraction must lie strictly between 0 and 1, got nan"},
        {"longest_valid_segment_fraction", &OMPLPlanner::longest_valid_segment_fraction, inf,
         "longest_valid_segment_fraction must lie strictly between 0 and 1, got inf"},
    };
    auto ik = std::make_shared<ScriptedIKSolver>(robot);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + py::repr(c.value));
        for (const bool pose_goal : {false, true}) {
            TestPlanner planner(robot, config, ik, std::vector<std::string>{"ee"});
            planner.*c.member = c.value;
            ik->script = {goal};
            LogCapture log;
            try {
                if (pose_goal)
                    planner.plan_to_pose(map(start), compute_fk(*robot, goal, {"ee"}, false));
                else
                    planner.plan_to_configuration(map(start), map(goal));
                ADD_FAILURE() << "planned with it";
            } catch (const InvalidArgumentError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            EXPECT_EQ(planner.validity_calls, 0);
            EXPECT_FALSE(planner.solver_initialized());
            EXPECT_TRUE(log.warnings().empty());
            EXPECT_FALSE(log.contains("planner"));
        }
        EXPECT_TRUE(ik->solve_targets().empty());
    }
}

// Settings that leave every attempt without a path, or that RRT-Connect replaces by a range of its
// own, are planned with as they are: the call logs its attempt lines and nothing about the setting.
TEST_F(OmplArmTest, SettingsThatCannotServeTheSearchLogOnlyTheAttemptLines) {
    using spdlog::level::info;
    using spdlog::level::warn;
    using Lines = std::vector<std::pair<spdlog::level::level_enum, std::string>>;
    const Lines two_empty_attempts = {{info, "Using RRTConnect planner"},
                                      {info, "Planning attempt 1/2"},
                                      {info, "Planning started"},
                                      {info, "Planning finished"},
                                      {warn, "No solution found on attempt 1"},
                                      {info, "Retrying with fresh planner state..."},
                                      {info, "Planning attempt 2/2"},
                                      {info, "Planning started"},
                                      {info, "Planning finished"},
                                      {warn, "No solution found on attempt 2"},
                                      {warn, "No solution found after 2 attempts"}};
    const Lines found_at_once = {{info, "Using RRTConnect planner"},
                                 {info, "Planning attempt 1/2"},
                                 {info, "Planning started"},
                                 {info, "Planning finished"},
                                 {info, "Solution found on attempt 1"}};
    struct Case {
        const char* what;
        std::function<void(OMPLPlanner&)> set;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"no time", [](OMPLPlanner& p) { p.planning_time = 0.0; }, two_empty_attempts},
        {"negative time", [](OMPLPlanner& p) { p.planning_time = -1.0; }, two_empty_attempts},
        {"no attempt", [](OMPLPlanner& p) { p.max_attempts = 0; },
         {{info, "Using RRTConnect planner"}, {warn, "No solution found after 0 attempts"}}},
        {"negative attempts", [](OMPLPlanner& p) { p.max_attempts = -1; },
         {{info, "Using RRTConnect planner"}, {warn, "No solution found after -1 attempts"}}},
        {"negative range", [](OMPLPlanner& p) { p.planning_range = -1.0; }, found_at_once},
        {"zero range", [](OMPLPlanner& p) { p.planning_range = 0.0; }, found_at_once},
    };
    config->max_attempts = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OMPLPlanner planner(robot, config);
        c.set(planner);
        LogCapture log;
        const PlannerResult path = planner.plan_to_configuration(map(start), map(goal));
        Lines lines;
        for (const auto& line : log.lines()) lines.emplace_back(line.level, line.message);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(path.empty(), c.lines.back().first == warn);
        if (!path.empty()) expect_collision_free_path(*robot, path, start, goal, 0.0, config->longest_valid_segment_fraction, true);
    }
    // BIT* does not use the range either.
    OMPLPlanner bitstar(robot, config);
    bitstar.planner_name = "bitstar";
    bitstar.planning_range = -1.0;
    bitstar.max_attempts = 0;
    LogCapture log;
    bitstar.plan_to_configuration(map(start), map(goal));
    EXPECT_FALSE(log.contains("planning_range"));
}

// Ends no path can have fail at once, before any search, and leave the last request's states.
TEST_F(OmplArmTest, InvalidOrOutOfBoundsEndsFailAtOnceNamingTheCause) {
    OMPLPlanner planner(robot, config);
    ASSERT_FALSE(planner.plan_to_configuration(map(start), map(goal)).empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Eigen::VectorXd from, to;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"colliding start", colliding, goal,
         {"Start configuration is in self-collision (pair link2_0 - slider_0, padding 0.0); no path planned"}},
        {"colliding goal", start, colliding,
         {"Goal configuration is in self-collision (pair link2_0 - slider_0, padding 0.0); no path planned"}},
        {"goal past the slider's limit", start, vec(0.0, 0.0, 0.0, 0.9),
         {"Joint j4 is outside the limits: -0.2 < 0.9 < 0.8", "Goal state is out of joint limits",
          "Goal configuration is outside the joint limits: joint j4 = 0.9 is not in [-0.2, 0.8]; no path planned"}},
        {"start a hair below j1's limit", vec(-1.0 - 1e-6, 0.0, 0.0, 0.0), goal,
         {"Start configuration is outside the joint limits: joint j1 = -1.000001 is not in [-1.0, 1.0]; no path planned"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(planner.plan_to_configuration(map(c.from), map(c.to)).empty()) << c.what;
        EXPECT_EQ(log.warnings(), c.warnings) << c.what;
        EXPECT_FALSE(log.contains("Planning started")) << c.what;
        EXPECT_EQ(planner.start_state(), start) << c.what;
        EXPECT_EQ(planner.goal_state(), goal) << c.what;
    }
    // Non-finite values never reach OMPL (which aborts on them).
    for (const double bad : {nan, std::numeric_limits<double>::infinity()}) {
        for (const bool in_goal : {false, true}) {
            Eigen::VectorXd broken = in_goal ? goal : start;
            broken(2) = bad;
            try {
                planner.plan_to_configuration(map(in_goal ? start : broken), map(in_goal ? broken : goal));
                ADD_FAILURE() << bad << " was planned with";
            } catch (const InvalidArgumentError& e) {
                EXPECT_EQ(std::string(e.what()), std::string(in_goal ? "Goal" : "Start") +
                                                     " configuration value of joint j3 is not finite: " + py::repr(bad));
            }
            EXPECT_EQ(planner.start_state(), start);
            EXPECT_EQ(planner.goal_state(), goal);
        }
    }
    // With self-collisions not avoided, a colliding end is planned as any other.
    planner.avoid_self_collisions = false;
    EXPECT_FALSE(planner.plan_to_configuration(map(colliding), map(goal)).empty());
}

// The local IK solver's answers may end a rounding step past a limit they stand on (5.8e-10 rad
// past L_arm_j4's upper limit, and 2.8e-17, at the end of interpolation plans on quilo-rc1 and
// quilo-1); a plan from or to such an end goes from and to it, its other states within the limits.
TEST_F(OmplArmTest, EndsARoundingStepPastALimitArePlannedFromAndTo) {
    OMPLPlanner planner(robot, config);
    const std::vector<std::pair<const char*, Eigen::VectorXd>> past = {
        {"j1 5e-10 above its upper limit", vec(1.0 + 5e-10, 0.0, 0.0, 0.0)},
        {"j1 one step below its lower limit", vec(std::nextafter(-1.0, -2.0), 0.0, 0.0, 0.0)},
        {"j3 one step below its lower limit", vec(0.0, 0.0, std::nextafter(-2.5, -3.0), 0.0)},
        {"the slider one step above its upper limit", vec(0.0, 0.0, 0.0, std::nextafter(0.8, 1.0))},
    };
    const auto limits = get_joint_position_limits(*robot).values();
    for (const auto& [what, end] : past) {
        ASSERT_FALSE(check_collisions_at_state(*robot, end).is_collision_present) << what;
        for (const bool is_start : {true, false}) {
            const Eigen::VectorXd& from = is_start ? end : goal;
            const Eigen::VectorXd& to = is_start ? goal : end;
            LogCapture log;
            const PlannerResult path = planner.plan_to_configuration(map(from), map(to));
            ASSERT_GE(path.size(), 2u) << what << (is_start ? " (start)" : " (goal)");
            EXPECT_TRUE(log.warnings().empty()) << what;
            EXPECT_EQ(test_support::joint_vector(*robot, path.front()), from) << what;
            EXPECT_EQ(test_support::joint_vector(*robot, path.back()), to) << what;
            for (std::size_t k = 1; k + 1 < path.size(); ++k) {
                const Eigen::VectorXd q = test_support::joint_vector(*robot, path[k]);
                for (std::size_t i = 0; i < limits.size(); ++i) {
                    EXPECT_GE(q(static_cast<Eigen::Index>(i)), limits[i].first) << what << " state " << k;
                    EXPECT_LE(q(static_cast<Eigen::Index>(i)), limits[i].second) << what << " state " << k;
                }
            }
        }
    }
}

// With a coarse checking resolution OMPL would test the motion from j4 = 0 to 0.3 at its ends only
// and connect them straight through the collision at j4 = 0.15; the path must go around instead,
// dense-sampled free.
TEST_F(OmplArmTest, ReturnedPathsAreFreeBetweenTheirCheckedStates) {
    config->longest_valid_segment_fraction = 0.5;
    // RRT-Connect ends at its first path: the generous budget costs nothing on an idle machine
    // and still holds on a loaded one.
    config->max_attempts = 3;
    config->planning_time = 30.0;
    for (const bool post_process : {false, true}) {
        config->simplify_solution = post_process;
        config->interpolate_path = post_process;
        OMPLPlanner planner(robot, config);
        LogCapture log;
        const Eigen::VectorXd across = vec(0.0, 0.0, 0.0, 0.3);
        const PlannerResult path = planner.plan_to_configuration(map(start), map(across));
        EXPECT_FALSE(path.empty()) << post_process;
        EXPECT_FALSE(log.contains("touches a collision between its checked states")) << post_process;
        // The search and the simplifier test motions at their end states only here, so the
        // simplifier shortcuts to the straight line through the collision; only its certificate
        // finds the collision, and that segment is searched again.
        if (post_process) { EXPECT_GE(planner.repaired_segments(), 1); }
        for (std::size_t k = 0; k + 1 < path.size(); ++k) {
            const Eigen::VectorXd a = test_support::joint_vector(*robot, path[k]);
            const Eigen::VectorXd b = test_support::joint_vector(*robot, path[k + 1]);
            for (int i = 0; i <= 1000; ++i)
                ASSERT_FALSE(check_collisions_at_state(*robot, a + (b - a) * (i / 1000.0)).is_collision_present)
                    << "segment " << k << " at " << i / 1000.0;
        }
    }
}

TEST_F(OmplArmTest, FirstAttemptFailsSecondSucceeds) {
    TestPlanner planner(robot, config);
    planner.reject_all = true;
    LogCapture log;
    LogWatcher watcher([&](const std::string& message) {
        if (message == "Planning attempt 2/10") planner.reject_all = false;
    });
    const PlannerResult path = planner.plan_to_configuration(map(start), map(goal));
    expect_collision_free_path(*robot, path, start, goal, 0.0, config->longest_valid_segment_fraction, true);
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) lines.push_back(line.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Using RRTConnect planner", "Planning attempt 1/10", "Planning started",
                                               "Planning finished", "No solution found on attempt 1",
                                               "Retrying with fresh planner state...", "Planning attempt 2/10",
                                               "Planning started", "Planning finished", "Solution found on attempt 2"}));
}

TEST_F(OmplArmTest, ApproximateSolutionIsAFailedAttempt) {
    // A wall across j1: the goal is valid but cannot be reached, so RRT-Connect can at best end
    // near it, which OMPL reports as an approximate solution.
    config->planning_time = 0.2;
    config->max_attempts = 2;
    TestPlanner planner(robot, config);
    planner.extra_invalid = [](const Eigen::VectorXd& q) { return std::abs(q(0)) < 0.1; };
    LogCapture log;
    EXPECT_TRUE(planner.plan_to_configuration(map(vec(-0.5, 0, 0, 0)), map(vec(0.5, 0, 0, 0))).empty());
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"No solution found on attempt 1", "No solution found on attempt 2",
                                                        "No solution found after 2 attempts"}));
}

TEST_F(OmplArmTest, BadBoundsAndSettingsAreRejectedBeforeOMPLSeesThem) {
    robot->model.upperPositionLimit(2) = std::numeric_limits<double>::infinity();
    OMPLPlanner planner(robot, config);
    try {
        planner.plan_to_configuration(map(start), map(goal));
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_NE(std::string(e.what()).find("Joint j3 has position limits [-2.5, inf]"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(planner.solver_initialized());
    robot->model.upperPositionLimit(2) = 2.5;

    planner.planning_time = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(planner.plan_to_configuration(map(start), map(goal)), InvalidArgumentError);
    planner.planning_time = 1.0;
    for (double fraction : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
        planner.longest_valid_segment_fraction = fraction;
        EXPECT_THROW(planner.plan_to_configuration(map(start), map(goal)), InvalidArgumentError) << fraction;
    }
    EXPECT_FALSE(planner.solver_initialized());

    // No time limit at all is allowed: RRT-Connect stops at its first path.
    planner.longest_valid_segment_fraction = 0.001;
    planner.planning_time = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(planner.plan_to_configuration(map(start), map(goal)).empty());
}

TEST_F(OmplArmTest, PoseGoalNeedsAGlobalIKSolver) {
    OMPLPlanner planner(robot, config, nullptr, std::vector<std::string>{"ee"});
    for (const FramePoseMap& goal_poses : {FramePoseMap{}, compute_fk(*robot, goal, {"ee"}, false)}) {
        try {
            planner.plan_to_pose(map(start), goal_poses);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Global IK solver is required for pose planning. Please provide a global_ik_solver when "
                                   "creating the OMPL planner.");
        }
    }
}

TEST_F(OmplArmTest, PoseGoalIsSolvedFromTheStartThenPlanned) {
    auto ik = std::make_shared<ScriptedIKSolver>(robot);
    OMPLPlanner planner(robot, config, ik, std::vector<std::string>{"ee"});
    const FramePoseMap goal_poses = compute_fk(*robot, goal, {"ee"}, false);

    ik->script = {goal};
    ik->in_collision = true;  // reported, not fatal
    LogCapture log;
    const PlannerResult path = planner.plan_to_pose(map(start), goal_poses);
    expect_collision_free_path(*robot, path, start, goal, 0.0, config->longest_valid_segment_fraction, true);
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"IK solution is in collision, but proceeding with planning"}));
    ASSERT_EQ(ik->set_calls().size(), 1u);
    EXPECT_EQ(ik->set_calls()[0], start);
    ASSERT_EQ(ik->solve_targets().size(), 1u);
    EXPECT_EQ(ik->solve_targets()[0].at("ee"), goal_poses.at("ee").toHomogeneousMatrix());

    // Outside the limits: an error, and no solver is built.
    OMPLPlanner fresh(robot, config, ik, std::vector<std::string>{"ee"});
    ik->within_limits = false;
    ik->script = {goal};
    try {
        fresh.plan_to_pose(map(start), goal_poses);
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "IK solution is outside joint limits");
    }
    EXPECT_FALSE(fresh.solver_initialized());

    // A goal for other frames fails the pose check.
    EXPECT_THROW(fresh.plan_to_pose(map(start), compute_fk(*robot, goal, {"link3"}, false)), AssertionError);
}

TEST_F(OmplArmTest, UnreachablePoseGoalEndsInTheSolversNoSolutionErrorBeforeAnyPlanning) {
    auto ik_config = std::make_shared<GlobalHybridIKConfig>();
    ik_config->num_samples = 4;
    ik_config->enable_parallel_optimization = false;
    auto ik = std::make_shared<GlobalHybridIKSolver>(robot, ik_config, start);
    ik->add_target_frame("ee");
    OMPLPlanner planner(robot, config, ik, std::vector<std::string>{"ee"});
    FramePoseMap goal_poses = compute_fk(*robot, goal, {"ee"}, false);
    goal_poses.find("ee")->translation = Eigen::Vector3d(2.5, 0.0, 0.3);  // 1.6 m beyond the arm's reach
    seed_random(5);
    try {
        planner.plan_to_pose(map(start), goal_poses);
        ADD_FAILURE() << "planned to an answer that misses the goal";
    } catch (const NoIKSolutionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("IK solver failed to converge from any initial guess", 0), 0u) << e.what();
    }
    EXPECT_FALSE(planner.solver_initialized());
}

// Goals checked where they entered go to the global solver as they are: from the same draws the
// solver answers them as it answers their map, which it checks itself; the path ends on that
// answer, and the answer's forward kinematics on the goal. A solver that reads matrices alone gets
// the goal's matrices.
TEST_F(OmplArmTest, CheckedPoseGoalsReachTheGlobalSolverAsTheyAre) {
    auto ik_config = std::make_shared<GlobalHybridIKConfig>();
    ik_config->num_samples = 4;
    ik_config->enable_parallel_optimization = false;
    auto ik = std::make_shared<GlobalHybridIKSolver>(robot, ik_config, start);
    ik->add_target_frame("ee");
    const FramePoseMap goal_poses = compute_fk(*robot, goal, {"ee"}, false);
    const PoseGoals goals = PoseGoals::checked(goal_poses);
    struct Outcome {
        Eigen::VectorXd end;
        std::uint64_t checks = 0;
    };
    auto outcome = [&](bool as_goals) {
        OMPLPlanner planner(robot, config, ik, std::vector<std::string>{"ee"});
        seed_random(58);
        const std::uint64_t before = target_pose_checks_on_this_thread();
        const PlannerResult path = as_goals ? planner.plan_to_pose_goals(map(start), goals) : planner.plan_to_pose(map(start), goal_poses);
        Outcome o;
        o.checks = target_pose_checks_on_this_thread() - before;
        EXPECT_FALSE(path.empty());
        if (path.empty()) return o;
        EXPECT_EQ(get_qpos_from_joint_dict(*robot, path.front()), start);
        o.end = get_qpos_from_joint_dict(*robot, path.back());
        return o;
    };
    const Outcome by_map = outcome(false);
    const Outcome by_goals = outcome(true);
    EXPECT_EQ(by_map.checks, 1u);
    EXPECT_EQ(by_goals.checks, 0u);
    ASSERT_EQ(by_map.end.size(), robot->nq());
    EXPECT_EQ(by_goals.end, by_map.end);
    const SE3 reached = compute_fk(*robot, by_goals.end, {"ee"}, false).at("ee");
    EXPECT_LE((reached.translation - goal_poses.at("ee").translation).norm(), 1e-3);
    EXPECT_LE(Eigen::AngleAxisd(reached.rotation.transpose() * goal_poses.at("ee").rotation).angle(), 1e-2);

    auto scripted = std::make_shared<ScriptedIKSolver>(robot);
    scripted->script = {goal};
    OMPLPlanner planner(robot, config, scripted, std::vector<std::string>{"ee"});
    EXPECT_FALSE(planner.plan_to_pose_goals(map(start), goals).empty());
    ASSERT_EQ(scripted->solve_targets().size(), 1u);
    EXPECT_EQ(scripted->solve_targets()[0].at("ee"), goal_poses.at("ee").toHomogeneousMatrix());
}

TEST_F(OmplArmTest, CollidingIKGoalYieldsNoPath) {
    auto ik = std::make_shared<ScriptedIKSolver>(robot);
    config->max_attempts = 1;
    config->planning_time = 0.2;
    OMPLPlanner planner(robot, config, ik, std::vector<std::string>{"ee"});
    ik->script = {colliding};
    ik->in_collision = true;
    EXPECT_TRUE(planner.plan_to_pose(map(start), compute_fk(*robot, colliding, {"ee"}, false)).empty());
}

// quilo-1 after its default locking: 14 arm joints. The arms start crossed with the left hand above
// the right and end crossed the other way round, so the arms must pass each other; the straight
// joint-space line between the two collides.
TEST(OmplQuiloTest, RRTConnectPassesTheArmsAroundEachOther) {
    RobotPtr robot = test_support::load_quilo_arms();
    ASSERT_EQ(get_robot_dof(*robot), 14);
    Eigen::VectorXd start(14), goal(14);
    start << 2.25, 0.42, -1.61, -0.39, 0.41, -0.29, -0.52, -1.82, -0.46, 1.92, -0.71, 0.50, 0.22, -0.12;
    goal << 0.71, 0.42, -1.01, -1.74, -1.92, -0.32, -0.61, -2.35, -0.60, -0.16, -0.10, 1.89, -0.40, -0.51;
    int straight_line_collisions = 0;
    for (int k = 0; k <= 50; ++k)
        straight_line_collisions += check_collisions_at_state(*robot, start + (goal - start) * (k / 50.0)).is_collision_present;
    ASSERT_GT(straight_line_collisions, 0);

    for (double padding : {0.0, 0.02}) {
        auto config = std::make_shared<OMPLPlannerConfig>();
        config->distance_padding = padding;
        OMPLPlanner planner(robot, config);
        const PlannerResult path =
            planner.plan_to_configuration(test_support::joint_map(*robot, start), test_support::joint_map(*robot, goal));
        expect_collision_free_path(*robot, path, start, goal, padding, config->longest_valid_segment_fraction, true);
    }
}

// Random pairs of free configurations whose straight line collides: every returned path, as the
// search and the simplifier left it, is free of collision at the padding when sampled every
// 0.002 rad along each of its segments.
TEST(OmplQuiloTest, PathsBetweenRandomHardPairsAreFreeWhenSampledDensely) {
    RobotPtr robot = test_support::load_quilo_arms();
    std::mt19937 rng(7);
    auto draw_free = [&](double padding) {
        Eigen::VectorXd q(robot->nq());
        do {
            for (int i = 0; i < robot->nq(); ++i)
                q(i) = std::uniform_real_distribution<double>(robot->model.lowerPositionLimit(i),
                                                              robot->model.upperPositionLimit(i))(rng);
        } while (check_collisions_at_state(*robot, q, padding).is_collision_present);
        return q;
    };
    for (const double padding : {0.0, 0.02}) {
        auto config = std::make_shared<OMPLPlannerConfig>();
        config->distance_padding = padding;
        OMPLPlanner planner(robot, config);
        for (int found = 0; found < 4;) {
            const Eigen::VectorXd a = draw_free(padding), b = draw_free(padding);
            bool straight_collides = false;
            for (int k = 1; k < 100 && !straight_collides; ++k)
                straight_collides = check_collisions_at_state(*robot, a + (b - a) * (k / 100.0), padding).is_collision_present;
            if (!straight_collides) continue;
            ++found;
            const PlannerResult path =
                planner.plan_to_configuration(test_support::joint_map(*robot, a), test_support::joint_map(*robot, b));
            ASSERT_GE(path.size(), 2u) << "padding " << padding << " pair " << found;
            int penetrating = 0;
            for (std::size_t k = 0; k + 1 < path.size(); ++k) {
                const Eigen::VectorXd from = test_support::joint_vector(*robot, path[k]);
                const Eigen::VectorXd to = test_support::joint_vector(*robot, path[k + 1]);
                const int pieces = std::max(1, static_cast<int>(std::ceil((to - from).norm() / 0.002)));
                for (int j = 0; j <= pieces; ++j)
                    penetrating += check_collisions_at_state(*robot, from + (to - from) * (static_cast<double>(j) / pieces),
                                                             padding)
                                       .is_collision_present;
            }
            EXPECT_EQ(penetrating, 0) << "padding " << padding << " pair " << found;
            EXPECT_EQ(test_support::joint_vector(*robot, path.front()), a);
            EXPECT_EQ(test_support::joint_vector(*robot, path.back()), b);
        }
    }
}

#endif  // TARVELKIN_WITH_OMPL; without it, tests/plan/test_plan_startup.cpp covers the planner

