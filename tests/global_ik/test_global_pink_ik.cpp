// The multi-start differential-IK solver on the arm fixture: solutions re-checked by FK, the
// target-argument rules with this solver's wording, failing starts and empty searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::LogCapture;

namespace {

std::shared_ptr<GlobalPinkIKConfig> pink_config(int num_samples, int max_iterations) {
    auto config = std::make_shared<GlobalPinkIKConfig>();
    config->num_samples = num_samples;
    config->max_iterations = max_iterations;
    config->pose_error_threshold = 1e-3;
    return config;
}

std::unique_ptr<GlobalPinkIKSolver> solver_for(const RobotPtr& robot, std::shared_ptr<GlobalPinkIKConfig> config,
                                                bool with_frame = true) {
    auto solver = std::make_unique<GlobalPinkIKSolver>(robot, config, Eigen::VectorXd::Zero(robot->nq()));
    if (with_frame) solver->add_target_frame("ee");
    return solver;
}

Eigen::VectorXd arm_goal() {
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    return q;
}

}  // namespace

TEST(GlobalPinkIK, SolvesAReachableTargetCheckedByFK) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    auto solver = solver_for(robot, pink_config(6, 400));
    LogCapture log;
    const IKResult result = solver->solve_ik({.target_pose_dict = targets, .target_configuration = Eigen::VectorXd::Zero(4)});
    EXPECT_EQ(result.joint_positions.keys(), get_joint_names(*robot));
    EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 1e-3);
    EXPECT_TRUE(result.within_limits);
    EXPECT_FALSE(result.in_collision);
    const auto infos = log.infos();
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.front(), "Trying initial state 0/6, best error so far: inf");
    EXPECT_EQ(infos.back().rfind("IK solved successfully. Final error: ", 0), 0u) << infos.back();
    // Both registries hold the frame; removing it from both warns twice when it is not there.
    EXPECT_EQ(solver->local_ik_solver->get_target_frames().keys(), std::vector<std::string>{"ee"});
    LogCapture removal;
    solver->remove_target_frame("link2");
    EXPECT_EQ(removal.warnings().size(), 2u);
    EXPECT_THROW(solver->add_target_frame("no_such_frame"), InvalidArgumentError);
    EXPECT_EQ(solver->local_ik_solver->get_target_frames().size(), 1u);
}

TEST(GlobalPinkIK, TargetArgumentRules) {
    auto robot = test_support::arm_robot();
    auto solver = solver_for(robot, pink_config(2, 5));
    const auto poses = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    ArrayMap positions{{"ee", NDArray(Eigen::VectorXd(Eigen::Vector3d(0.3, 0.1, 0.4)))}};
    ArrayMap rotations{{"ee", NDArray(Eigen::VectorXd(Eigen::Vector3d(0.0, 0.1, 0.0)))}};
    ArrayMap other_rotation{{"link2", rotations.at("ee")}};
    struct Case {
        const char* name;
        IKRequest request;
        std::string message;
    };
    const std::string no_target = "target_poses_dict must be provided or derived from position/orientation";
    const std::vector<Case> cases = {
        {"poses and positions", {.target_pose_dict = poses, .target_positions_dict = positions},
         "Cannot specify both target_pose_dictand target_positions_dict"},
        {"positions without rotations", {.target_positions_dict = positions},
         "Must specify target_rotations_dictwhen using target_positions_dict"},
        {"rotation of another frame", {.target_positions_dict = positions, .target_rotations_dict = other_rotation},
         "Missing rotation for frame ee"},
        {"rotations alone", {.target_rotations_dict = rotations}, no_target},
        {"nothing", {}, no_target},
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            solver->solve_ik(c.request);
            ADD_FAILURE() << c.name;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
    // A registered frame without a target: missing-key error before any sampling or logging.
    LogCapture log;
    PoseMatrixMap wrong{{"link2", poses.at("ee")}};
    EXPECT_THROW(solver->solve_ik({.target_pose_dict = wrong}), KeyError);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_THROW(solver->solve_ik({.target_pose_dict = poses, .tolerance = 1e-3}), TypeError);
}

TEST(GlobalPinkIK, StartsThatProduceNothingEndInTheRuntimeError) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    struct Case {
        const char* name;
        int num_samples, max_iterations;
        bool with_frame;
        int failed_starts;
    };
    for (const Case& c : {Case{"no iterations", 3, 0, true, 0}, Case{"no starts", 0, 50, true, 0},
                          Case{"no registered frame", 3, 50, false, 3}}) {
        auto solver = solver_for(robot, pink_config(c.num_samples, c.max_iterations), c.with_frame);
        LogCapture log;
        try {
            solver->solve_ik({.target_pose_dict = c.with_frame ? targets : PoseMatrixMap{}});
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "IK solver failed to converge from any initial guess") << c.name;
        }
        const auto errors = log.errors();
        ASSERT_EQ(static_cast<int>(errors.size()), c.failed_starts) << c.name;
        for (int i = 0; i < c.failed_starts; ++i)
            EXPECT_EQ(errors[static_cast<std::size_t>(i)],
                      "Optimization attempt " + std::to_string(i) +
                          " failed with error: No target frames have been registered. Use add_target_frame() first.");
    }
}

// The inner solver refuses a configuration closer than its collision margin to a pair. No start is
// ever taken from the configuration this solver is built at, so standing there (for example at
// another solver's answer) must not stop it; only a margin the robot cannot keep anywhere does.
TEST(GlobalPinkIK, ABuildConfigurationWithinTheMarginOfAPairDoesNotStopTheSolver) {
    auto robot = test_support::arm_robot();
    const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(robot->nq());  // post - link3 are 0.05 apart
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    auto config = pink_config(6, 400);
    config->local_pink_ik_config.collision_margin = 0.06;
    ASSERT_THROW(LocalPinkIKSolver(robot, std::make_shared<LocalPinkIKConfig>(config->local_pink_ik_config), q0),
                 InvalidArgumentError);

    seed_random(20);
    GlobalPinkIKSolver solver(robot, config, q0);
    EXPECT_EQ(solver.initial_joint_configuration, q0);
    const Eigen::VectorXd inner = solver.local_ik_solver->configuration->q();
    kinematics::computeDistances(robot->model, robot->data, robot->collision_model, robot->collision_data, inner);
    for (const auto& result : robot->collision_data.distanceResults) EXPECT_GE(result.min_distance, 0.06);
    solver.add_target_frame("ee");
    const IKResult result = solver.solve_ik({.target_pose_dict = targets});
    EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 1e-3);
    EXPECT_TRUE(result.within_limits);

    // A margin no configuration keeps: the inner solver's refusal at the given configuration.
    config->local_pink_ik_config.collision_margin = 10.0;
    try {
        GlobalPinkIKSolver refused(robot, config, q0);
        ADD_FAILURE() << "a 10 m margin must be refused";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Collision barrier d_min (10.0) is too large for collision pair 0. ", 0), 0u)
            << e.what();
    }
}

// Drawn collision-free two-hand poses of quilo-1 with its torso that the ten sampled starts alone
// miss (with these seeds): most random starts crawl, the torso barely moving, until the
// iteration limit; abandoned once they stay out of the finishing refinement's reach, they leave
// their steps to further starts, which reach these targets.
TEST(GlobalPinkIK, HardTwoHandTargetsOfQuiloOneAreReachedWithinTheStepBudget) {
    const RobotSetup setup = test_support::quilo_1_torso_arms_setup();
    RobotWrapper& robot = *setup.robot;
    std::mt19937 rng(4711);
    std::vector<Eigen::VectorXd> drawn;
    while (drawn.size() < 190) {
        Eigen::VectorXd q(robot.model.nq);
        for (int i = 0; i < robot.model.nq; ++i)
            q(i) = std::uniform_real_distribution<double>(robot.model.lowerPositionLimit(i),
                                                          robot.model.upperPositionLimit(i))(rng);
        if (!check_collisions_at_state(robot, q).is_collision_present) drawn.push_back(q);
    }
    GlobalPinkIKSolver solver(setup.robot, std::make_shared<GlobalPinkIKConfig>(), setup.qpos);
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    for (const std::size_t index : {81u, 144u, 189u}) {
        seed_random(300 + index);
        const PoseMatrixMap targets = test_support::pose_targets(robot, drawn[index], {"L_ee", "R_ee"});
        const IKResult result = solver.solve_ik({.target_pose_dict = targets});
        EXPECT_LT(test_support::fk_pose_error(robot, result.joint_positions, targets), 1e-4) << "target " << index;
        EXPECT_TRUE(result.within_limits) << "target " << index;
        EXPECT_FALSE(result.in_collision) << "target " << index;
    }
}

// An unreachable target: no start comes within the refinement's reach, so each one is abandoned
// after at most 150 steps, and the search goes on with drawn starts until the sampled starts'
// budget of steps is spent; then the miss is reported.
TEST(GlobalPinkIK, StartsOutOfReachAreAbandonedAndTheirStepsGoToFurtherStarts) {
    auto robot = test_support::arm_robot();
    PoseMatrixMap targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    targets.find("ee")->topRightCorner<3, 1>() += Eigen::Vector3d(10.0, 0.0, 0.0);
    auto config = pink_config(2, 1000);
    auto solver = solver_for(robot, config);
    seed_random(31);
    LogCapture log;
    try {
        solver->solve_ik({.target_pose_dict = targets});
        ADD_FAILURE() << "a target 10 m away must be missed";
    } catch (const NoIKSolutionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("IK solver failed to converge from any initial guess: ", 0), 0u);
    }
    const auto infos = log.infos();
    // 2000 steps at no more than 150 a start: at least 14 starts, so the progress line of start 10.
    EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                           [](const std::string& line) { return line.rfind("Trying initial state 10/2, ", 0) == 0; }),
              infos.end());
    for (const std::string& line : log.warnings()) {
        const std::string prefix = "Local optima reached at iteration ";
        if (line.rfind(prefix, 0) != 0) continue;
        EXPECT_LT(std::stoi(line.substr(prefix.size())), 150) << line;
    }
}

// A start count whose arrays one solve cannot hold is refused naming the field, before a start is
// drawn or a line logged; an ordinary count still solves.
TEST(GlobalPinkIK, StartCountsNoSolveCanHoldAreRefusedNamingTheField) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    struct Case {
        const char* what;
        int num_samples;
        bool refused;
    };
    for (const Case& c : {Case{"INT_MAX", std::numeric_limits<int>::max(), true}, Case{"a hundred million", 100'000'000, true},
                          Case{"six", 6, false}}) {
        SCOPED_TRACE(c.what);
        auto solver = solver_for(robot, pink_config(c.num_samples, 400));
        LogCapture log;
        if (!c.refused) {
            const IKResult result = solver->solve_ik({.target_pose_dict = targets});
            EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 1e-3);
            continue;
        }
        test_support::expect_start_count_refused(*solver, targets, c.num_samples);
        EXPECT_TRUE(log.lines().empty());
    }
}
