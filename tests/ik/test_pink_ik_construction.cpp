// Construction of the local differential IK solver: the start-up distance test against the
// collision margin, the back-end test, the barrier's pair count, the damping vector, and the
// frame and posture tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tests/support/ik_robots.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// Builds LocalPinkIKSolver on fixture robots and checks what its constructor accepts, refuses and
// logs, then how frame and posture tasks enter and leave task_dict. The helpers load a robot, make
// a config, and work out pair distances and the expected refusal text apart from the solver, so a
// test can compare messages character for character. The refusal tests break one rule at a time,
// except where the order of two checks is the point. The last test follows one solver through a
// move, so each of its steps depends on the state left by the steps before it.
RobotPtr slider_robot() {
    return test_support::load_fixture_robot("ik/slider_against_sphere.urdf", "ik/slider_against_sphere.srdf");
}

RobotPtr arm_robot() { return test_support::load_fixture_robot("utils/arm_with_slider.urdf", "utils/arm_with_slider.srdf"); }

std::shared_ptr<LocalPinkIKConfig> record(double margin = 0.02, bool avoid = true) {
    auto config = std::make_shared<LocalPinkIKConfig>();
    config->collision_margin = margin;
    config->avoid_self_collisions = avoid;
    return config;
}

// Signed distances of every pair at q, computed apart from the solver.
std::vector<double> pair_distances(RobotWrapper& robot, const Eigen::VectorXd& q) {
    // Distances are written into robot.collision_data, which is why the robot is taken by
    // non-const reference. Results are read in index order, so entry k belongs to
    // collisionPairs[k].
    kinematics::computeDistances(robot.model, robot.data, robot.collision_model, robot.collision_data, q);
    std::vector<double> out;
    for (const auto& result : robot.collision_data.distanceResults) out.push_back(result.min_distance);
    return out;
}

// The distance is printed with py::repr, so the caller must pass the computed value itself; a
// rounded literal such as 0.05 could print differently.
std::string too_close_message(const RobotWrapper& robot, double margin, std::size_t k, double distance) {
    const auto& pair = robot.collision_model.collisionPairs[k];
    return "Collision barrier d_min (" + py::repr(margin) + ") is too large for collision pair " + std::to_string(k) +
           ". Links '" + robot.collision_model.geometryObjects[pair.first].name + "' and '" +
           robot.collision_model.geometryObjects[pair.second].name + "' have a minimum distance of " + py::repr(distance);
}

TEST(LocalPinkIKSolverConstruction, PairExactlyAtTheMarginPassesAndJustBelowFails) {
    auto robot = slider_robot();
    // The gap between the spheres is q - 0.15, so q = 0.2 leaves 0.05.
    const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, 0.2);
    const double distance = pair_distances(*robot, q).at(0);
    // Checked only to a tolerance because the computed value may differ from 0.05 in its last
    // bits. The margins below are therefore built from the computed distance, not from the
    // literal.
    ASSERT_NEAR(distance, 0.05, 1e-12);

    // A margin equal to the distance passes: a pair is too close only when distance < margin.
    EXPECT_NO_THROW(LocalPinkIKSolver(robot, record(distance), q));
    // The next double above the distance. No representable margin lies between the accepted and
    // the refused one, so this pins the comparison as strict.
    const double above = std::nextafter(distance, 1.0);
    try {
        LocalPinkIKSolver solver(robot, record(above), q);
        FAIL() << "a margin above the pair distance must be refused";
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.what(), too_close_message(*robot, above, 0, distance));
        EXPECT_NE(std::string(e.what()).find("'base_0' and 'slider_0'"), std::string::npos);
    }
}

TEST(LocalPinkIKSolverConstruction, FirstTooClosePairEndsConstructionAndAvoidanceOffOnlyWarns) {
    auto robot = arm_robot();
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(robot->nq());
    const auto distances = pair_distances(*robot, q);
    const double margin = 0.2;
    // One message for each pair below the margin, in pair order. With avoidance on, only the first
    // may appear, as the error; with it off, the whole list must appear as warnings.
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < distances.size(); ++k)
        if (distances[k] < margin) expected.push_back(too_close_message(*robot, margin, k, distances[k]));
    // With a single close pair, stopping at the first could not be told apart from reporting them
    // all.
    ASSERT_GE(expected.size(), 2u);

    try {
        LocalPinkIKSolver solver(robot, record(margin, true), q);
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.what(), expected.front());
    }

    LogCapture log;
    LocalPinkIKSolver solver(robot, record(margin, false), q);
    std::vector<std::string> distance_warnings;
    // The default damping overrides name joints this arm lacks, and those are warned about too, so
    // only the distance messages are kept.
    for (const auto& w : log.warnings())
        if (w.rfind("Collision barrier", 0) == 0) distance_warnings.push_back(w);
    EXPECT_EQ(distance_warnings, expected);
    EXPECT_TRUE(solver.barriers.empty());
}

TEST(LocalPinkIKSolverConstruction, BackEndNameIsCheckedAfterTheDistanceTest) {
    auto robot = slider_robot();
    // The gap here is 0.5 - 0.15 = 0.35, well above the 0.02 margin, so the distance test passes
    // and the solver name is what fails.
    const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, 0.5);
    auto config = record();
    config->qp_solver = "osqp";
    // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the exception and
    // checks its type.
    EXPECT_THROW(
        {
            try {
                LocalPinkIKSolver(robot, config, q);
            } catch (const InvalidArgumentError& e) {
                EXPECT_STREQ(e.what(), "Invalid QP solver: osqp.\nValid solvers: ['quadprog']");
                throw;
            }
        },
        InvalidArgumentError);
    config->collision_margin = 1.0;  // the pair (0.35 apart) is now too close: reported first
    try {
        LocalPinkIKSolver solver(robot, config, q);
        FAIL();
    } catch (const InvalidArgumentError& e) {
        // The config still names "osqp", so both checks would fail and the message shows which ran
        // first. rfind from position 0 tests the beginning only, leaving the pair's distance out
        // of the comparison.
        EXPECT_EQ(std::string(e.what()).rfind("Collision barrier d_min (1.0)", 0), 0u) << e.what();
    }
}

TEST(LocalPinkIKSolverConstruction, BarrierTakesAtMostCollisionPairsAndLogsTheSetUp) {
    auto robot = arm_robot();
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(robot->nq());
    const std::size_t pairs = robot->collision_model.collisionPairs.size();
    // More than 3 pairs are needed, or the limit of 3 would cut nothing off.
    ASSERT_GT(pairs, 3u);
    for (const int limit : {3, 300}) {
        auto config = record();
        config->collision_pairs = limit;
        LogCapture log;
        LocalPinkIKSolver solver(robot, config, q);
        ASSERT_EQ(solver.barriers.size(), 1u);
        // A cast to a reference throws std::bad_cast if the barrier has another type, so the
        // checks below cannot run on the wrong object.
        const auto& barrier = dynamic_cast<const diffik::SelfCollisionBarrier&>(*solver.barriers[0]);
        EXPECT_EQ(barrier.n_collision_pairs(), std::min<int>(limit, static_cast<int>(pairs)));
        EXPECT_EQ(barrier.d_min(), 0.02);
        EXPECT_EQ(barrier.gain(), 20.0);
        EXPECT_EQ(barrier.safe_displacement_gain(), 1.0);
        const auto infos = log.infos();
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Total number of collision pairs: " + std::to_string(pairs)),
                  infos.end());
        EXPECT_NE(std::find(infos.begin(), infos.end(), "QP Solver: quadprog"), infos.end());
        // This message also gives the model's full pair count, even when the limit leaves the
        // barrier only 3 pairs.
        EXPECT_NE(std::find(infos.begin(), infos.end(), "Number of collision pairs: " + std::to_string(pairs)),
                  infos.end());
        // The damping line must be the last info message. Only joints of the model are listed, all
        // at the default 1e-12.
        EXPECT_EQ(infos.back(), "Damping weights: {'j1': 1e-12, 'j2': 1e-12, 'j3': 1e-12, 'j4': 1e-12}");
    }
}

TEST(LocalPinkIKSolverConstruction, DampingOverridesOnAModelWithTheTorsoLocked) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    LogCapture log;
    LocalPinkIKSolver solver(robot, std::make_shared<LocalPinkIKConfig>(), quilo.qpos);
    std::vector<std::string> damping_warnings;
    for (const auto& w : log.warnings())
        if (w.find("damping") != std::string::npos) damping_warnings.push_back(w);
    // Overrides for joints the model lacks are skipped with one warning each, in this order, and
    // construction goes on.
    EXPECT_EQ(damping_warnings,
              (std::vector<std::string>{
                  "Joint torso_j1 not found in robot model when setting damping weights. Skipping...",
                  "Joint torso_j2 not found in robot model when setting damping weights. Skipping...",
                  "Joint torso_j3 not found in robot model when setting damping weights. Skipping..."}));
    const auto names = get_joint_names(*robot);
    ASSERT_EQ(solver.damping_weights.size(), 14);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Weights follow the order of get_joint_names: the override of 100 lands on the second
        // joint of each arm, and the other joints keep the default.
        const double expected = (names[i] == "L_arm_j2" || names[i] == "R_arm_j2") ? 100.0 : 1e-12;
        EXPECT_EQ(solver.damping_weights(static_cast<Eigen::Index>(i)), expected) << names[i];
    }

    IKDampingWeightsConfig no_override;
    no_override.default_ = 0.5;
    // With no overrides left, the result depends on default_ alone: 14 entries of 0.5.
    no_override.override.clear();
    EXPECT_EQ(solver._get_damping_weights(no_override), Eigen::VectorXd::Constant(14, 0.5));
}

// A weight that leaves the step's program without a solution is named when the solver is built,
// not answered by every later step with "unable to solve" and no motion.
TEST(LocalPinkIKSolverConstruction, NegativeOrNonFiniteDampingWeightsAreRefused) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    struct Case {
        const char* what;
        double default_weight;
        double l_arm_j2;
        std::string message;
    };
    // NaN needs its own row because every ordered comparison with it is false, so a plain "weight
    // < 0" test would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The message names the first bad joint. A bad default shows at L_arm_j1, which has no
    // override; a bad override shows at L_arm_j2, since L_arm_j1 before it holds a valid 1e-12.
    const std::vector<Case> cases = {
        {"negative default", -1.0, 100.0, "Damping weight of joint L_arm_j1 must be finite and not negative, got -1.0"},
        {"negative override", 1e-12, -0.5, "Damping weight of joint L_arm_j2 must be finite and not negative, got -0.5"},
        {"NaN override", 1e-12, nan, "Damping weight of joint L_arm_j2 must be finite and not negative, got nan"},
        {"infinite default", std::numeric_limits<double>::infinity(), 100.0,
         "Damping weight of joint L_arm_j1 must be finite and not negative, got inf"},
    };
    for (const auto& c : cases) {
        auto config = std::make_shared<LocalPinkIKConfig>();
        config->damping_weights.default_ = c.default_weight;
        config->damping_weights.override["L_arm_j2"] = c.l_arm_j2;
        try {
            LocalPinkIKSolver solver(quilo.robot, config, quilo.qpos);
            // ADD_FAILURE records the failure and goes on to the next row, where FAIL would leave
            // the test.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
    // Zero is a valid weight (no damping).
    auto zero = std::make_shared<LocalPinkIKConfig>();
    zero->damping_weights.default_ = 0.0;
    EXPECT_NO_THROW(LocalPinkIKSolver(quilo.robot, zero, quilo.qpos));
}

TEST(LocalPinkIKSolverConstruction, FrameAndPostureTasks) {
    auto robot = arm_robot();
    const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(robot->nq());
    LocalPinkIKSolver solver(robot, record(), q0);
    solver.add_target_frame("ee");
    // Holding the pointer keeps the first task alive, so its replacement cannot reuse the address
    // and the inequality below is meaningful.
    auto first = solver.task_dict.at("ee");
    EXPECT_THROW(solver.add_target_frame("missing"), InvalidArgumentError);
    // The refused frame must leave no entry behind.
    EXPECT_EQ(solver.task_dict.keys(), std::vector<std::string>{"ee"});

    // After a move, a re-registered frame gets a new task aimed at its pose there.
    const Eigen::VectorXd q1 = (Eigen::VectorXd(4) << 0.3, -0.2, 0.4, 0.1).finished();
    // The move must come before the frame is registered again, because the new task takes its
    // target from the current configuration.
    solver.set_joint_pos(q1);
    solver.add_target_frame("ee");
    auto second = std::dynamic_pointer_cast<diffik::FrameTask>(solver.task_dict.at("ee"));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->position_cost(), 50.0);
    EXPECT_EQ(second->orientation_cost(), 10.0);
    EXPECT_TRUE(second->target()->isApprox(compute_fk(*robot, q1, {"ee"}, false).at("ee"), 1e-12));
    // Moving changes only the current configuration; the one given at construction is kept.
    EXPECT_EQ(solver.initial_joint_configuration, q0);
    EXPECT_EQ(solver.configuration->q(), q1);

    solver.add_posture_task();
    auto posture = solver.task_dict.at("posture");
    // A second call replaces the task under the same key, so the keys and their order stay as they
    // were.
    solver.add_posture_task();
    EXPECT_EQ(solver.task_dict.keys(), (std::vector<std::string>{"ee", "posture"}));
    EXPECT_NE(solver.task_dict.at("posture"), posture);
    const auto& p = dynamic_cast<const diffik::PostureTask&>(*solver.task_dict.at("posture"));
    EXPECT_EQ(p.cost(), 200.0);
    EXPECT_EQ(p.lm_damping(), 0.0);
    EXPECT_EQ(p.gain(), 1.0);
    // Unlike a frame task, a new posture task starts without a target.
    EXPECT_FALSE(p.target());

    // Capture starts only here, so the exact lists below hold nothing from the construction or the
    // additions above.
    LogCapture log;
    solver.remove_posture_task();
    // Removing a task that is already gone warns and does not throw.
    solver.remove_posture_task();
    solver.remove_target_frame("link2");  // not registered: the task map is untouched
    EXPECT_EQ(solver.task_dict.keys(), std::vector<std::string>{"ee"});
    solver.remove_target_frame("ee");
    EXPECT_TRUE(solver.task_dict.empty());
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"Removed posture task", "Removed target frame: ee"}));
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                  "Posture task not found. Skipping removal.",
                                  "Frame link2 not found in target frames. Skipping removal of link2."}));

    // The arm has 4 joint values. A vector of 3 is refused before anything is stored, so the
    // configuration below is still q1.
    EXPECT_THROW(solver.set_joint_pos(Eigen::VectorXd::Zero(3)), InvalidArgumentError);
    EXPECT_EQ(solver.configuration->q(), q1);
}

}  // namespace
}  // namespace tarvelkin
