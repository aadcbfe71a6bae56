// The global solvers check each target pose of a request once (the multi-start solver too, however
// many steps its inner solver takes), and goals checked where they entered not at all; from the
// same random draws they answer goals as they answer the same poses as matrices, re-checked by
// FK, and refuse goals with the words they refuse the matrices with.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/global_ik/global_solvers_fixture.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::GlobalSolvers;
using test_support::LogCapture;

namespace {

std::shared_ptr<GlobalPinkIKConfig> few_step_pink_config() {
    auto config = std::make_shared<GlobalPinkIKConfig>();
    config->max_iterations = 200;
    config->pose_error_threshold = 1e-3;
    return config;
}

// The answer of `solve` from the same draws of the process's generator, or its failure's text,
// with the pose checks it made.
struct Outcome {
    std::optional<IKResult> result;
    std::string failure;
    std::uint64_t checks = 0;
    std::vector<std::string> errors;  // logged at error level
};

Outcome outcome_of(const std::function<IKResult()>& solve) {
    seed_random(20261218);
    LogCapture log;
    Outcome outcome;
    const std::uint64_t before = target_pose_checks_on_this_thread();
    try {
        outcome.result = solve();
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    outcome.checks = target_pose_checks_on_this_thread() - before;
    outcome.errors = log.errors();
    return outcome;
}

}  // namespace

TEST(CheckedGoals, EachTargetPoseIsCheckedOnceAndGoalsAreAnsweredAsTheirMatrices) {
    auto robot = test_support::arm_robot();
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    const PoseMatrixMap targets = test_support::pose_targets(*robot, q, {"ee"});
    GlobalSolvers global(robot, 4, few_step_pink_config());
    for (const auto& [name, solver] : global.all()) {
        const Outcome by_matrices = outcome_of([&, s = solver] { return s->solve_ik({.target_pose_dict = targets}); });
        const PoseGoals goals = PoseGoals::checked(targets);
        const Outcome by_goals = outcome_of([&, s = solver] { return s->solve_pose_goals(goals); });
        EXPECT_EQ(by_matrices.checks, 1u) << name;
        EXPECT_EQ(by_goals.checks, 0u) << name;
        ASSERT_TRUE(by_matrices.result) << name << ": " << by_matrices.failure;
        ASSERT_TRUE(by_goals.result) << name << ": " << by_goals.failure;
        EXPECT_EQ(by_goals.result->joint_positions, by_matrices.result->joint_positions) << name;
        EXPECT_EQ(by_goals.result->in_collision, by_matrices.result->in_collision) << name;
        EXPECT_EQ(by_goals.result->within_limits, by_matrices.result->within_limits) << name;
        EXPECT_LT(test_support::fk_pose_error(*robot, by_goals.result->joint_positions, targets), 1e-3) << name;
    }
}

// The frame refusals of each solver reach goals unchanged: the hybrid solver's frame-name rule, the
// multi-start solver's missing key and its inner solver's refusal of every start, the
// joint-space solver's unknown frame.
TEST(CheckedGoals, GoalsAreRefusedWithTheWordsOfTheirMatrices) {
    auto robot = test_support::arm_robot();
    const PoseMatrixMap ee = test_support::pose_targets(*robot, Eigen::VectorXd::Zero(4), {"ee", "link2"});
    GlobalSolvers global(robot, 4, few_step_pink_config());
    GlobalSolvers unregistered(robot, 4, few_step_pink_config());
    for (const auto& [name, solver] : unregistered.all()) solver->remove_target_frame("ee");
    struct Case {
        const char* name;
        BaseIKSolver* solver;
        PoseMatrixMap targets;
        std::string failure;  // or its beginning
        std::size_t failed_starts;
    };
    const PoseMatrixMap both{{"link2", ee.at("link2")}, {"ee", ee.at("ee")}};
    const PoseMatrixMap other{{"link2", ee.at("link2")}};
    const PoseMatrixMap unknown{{"no_such_frame", ee.at("ee")}};
    const std::string unexpected = "Unexpected target poses provided for frames: {'link2'}";
    const std::string no_frames = "No target frames have been registered. Use add_target_frame() first.";
    const std::vector<Case> cases = {
        {"hybrid, an unregistered frame", global.hybrid.get(), both, unexpected, 0},
        {"hybrid, no registered frame", unregistered.hybrid.get(), other, no_frames, 0},
        {"global pink, a registered frame without target", global.pink.get(), other, "'ee'", 0},
        {"global pink, an unregistered frame", global.pink.get(), both, "IK solver failed to converge from any initial guess", 4},
        {"global pink, no registered frame", unregistered.pink.get(), other, "IK solver failed to converge from any initial guess", 4},
        {"casadi, a frame the model lacks", global.casadi.get(), unknown, "Frame 'no_such_frame' does not exist in the robot model", 0},
    };
    for (const auto& c : cases) {
        const Outcome by_matrices = outcome_of([&] { return c.solver->solve_ik({.target_pose_dict = c.targets}); });
        const PoseGoals goals = PoseGoals::checked(c.targets);
        const Outcome by_goals = outcome_of([&] { return c.solver->solve_pose_goals(goals); });
        EXPECT_EQ(by_matrices.failure.rfind(c.failure, 0), 0u) << c.name << ": " << by_matrices.failure;
        EXPECT_EQ(by_goals.failure, by_matrices.failure) << c.name;
        ASSERT_EQ(by_matrices.errors.size(), c.failed_starts) << c.name;
        EXPECT_EQ(by_goals.errors, by_matrices.errors) << c.name;
        for (std::size_t i = 0; i < c.failed_starts; ++i)
            EXPECT_EQ(by_matrices.errors[i], "Optimization attempt " + std::to_string(i) + " failed with error: " +
                                                 (c.solver == unregistered.pink.get() ? no_frames : unexpected))
                << c.name;
    }
}
