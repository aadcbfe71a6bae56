// The hybrid global IK solver: solutions re-checked by FK, the target-argument rules, sequential
// and parallel searches deciding alike, failure of every start, and solvers on different models.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;
using test_support::LogCapture;

namespace {

// Each call makes a new record, so a test that changes the threshold or iteration limit on its own
// copy does not affect another solver. Fields not set here keep their defaults.
std::shared_ptr<GlobalHybridIKConfig> hybrid_config(int num_samples, bool parallel) {
    auto config = std::make_shared<GlobalHybridIKConfig>();
    config->num_samples = num_samples;
    config->enable_parallel_optimization = parallel;
    return config;
}

// A frame must be registered before solving, since solve_ik refuses a solver that has none. The
// starting configuration is all zeros, sized to the robot, so the same helper serves the full arm
// with four coordinates and the locked one with three.
std::unique_ptr<GlobalHybridIKSolver> arm_solver(const RobotPtr& robot, std::shared_ptr<GlobalHybridIKConfig> config) {
    auto solver = std::make_unique<GlobalHybridIKSolver>(robot, config, Eigen::VectorXd::Zero(robot->nq()));
    solver->add_target_frame("ee");
    return solver;
}

// A collision-free arm configuration (slider parked at its lower end).
Eigen::VectorXd arm_goal() {
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    return q;
}

// Keeps, in log order, only the lines that tell which start won and when the search stopped. The
// opening line names the mode, "sequential" or "parallel", and would make two otherwise equal runs
// look different.
std::vector<std::string> decisions(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.infos())
        if (line.rfind("New best", 0) == 0 || line.rfind("Pose error below", 0) == 0 || line.rfind("IK solved", 0) == 0)
            out.push_back(line);
    return out;
}

}  // namespace

TEST(GlobalHybridIK, SolutionsReachTheTargetByFK) {
    auto robot = test_support::arm_robot();
    // The target is computed from a known collision-free configuration, so a solution that
    // satisfies every check below is certain to exist.
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    for (bool parallel : {false, true}) {
        auto solver = arm_solver(robot, hybrid_config(8, parallel));
        const IKResult result = solver->solve_ik({.target_pose_dict = targets});
        EXPECT_EQ(result.joint_positions.keys(), get_joint_names(*robot));
        // The error is computed again from the returned joint values, so the test does not depend
        // on what the solver reports about itself.
        EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 0.001) << parallel;
        EXPECT_FALSE(result.in_collision);
        EXPECT_TRUE(result.within_limits);
        // The collision flag is also checked independently, by turning the named joint values back
        // into a configuration vector and testing that.
        EXPECT_FALSE(check_collisions_at_state(*robot, get_qpos_from_joint_dict(*robot, result.joint_positions)).is_collision_present);
    }
    // Positions and rotations solve like the pose; a rotation for a frame without a position is ignored.
    auto solver = arm_solver(robot, hybrid_config(8, false));
    const Eigen::Matrix4d pose = targets.at("ee");
    ArrayMap positions, rotations;
    // The 4 by 4 target is split into its last column's three position values and its 3 by 3
    // rotation block, which together carry the same goal as the pose map used above.
    positions.insert_or_assign("ee", NDArray(Eigen::VectorXd(pose.topRightCorner<3, 1>())));
    rotations.insert_or_assign("ee", NDArray(Eigen::MatrixXd(pose.topLeftCorner<3, 3>())));
    // This rotation is given as three numbers while the one for ee is a matrix. Having no matching
    // position, it must neither raise an error nor add a target.
    rotations.insert_or_assign("link1", NDArray(Eigen::VectorXd(Eigen::Vector3d::Zero())));
    const IKResult result = solver->solve_ik({.target_positions_dict = positions, .target_rotations_dict = rotations});
    EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 0.001);
}

TEST(GlobalHybridIK, TargetArgumentRules) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    // Two starts are enough, because each request in this test is refused and no search should
    // begin.
    GlobalHybridIKSolver solver(robot, hybrid_config(2, false), setup.qpos);
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    const PoseMatrixMap poses = test_support::pose_targets(*robot, setup.qpos, {"L_ee", "R_ee"});
    ArrayMap positions, rotations, left_rotation_only, extra_position;
    for (const char* frame : {"L_ee", "R_ee"}) {
        // The numbers themselves do not matter here; the errors depend on which frames are present
        // and on the number of elements.
        positions.insert_or_assign(frame, NDArray(Eigen::VectorXd(Eigen::Vector3d(0.3, 0.2, 0.1))));
        rotations.insert_or_assign(frame, NDArray(Eigen::VectorXd(Eigen::Vector3d(0.0, 0.1, 0.2))));
    }
    left_rotation_only.insert_or_assign("L_ee", rotations.at("L_ee"));
    extra_position = positions;
    extra_position.insert_or_assign("head_link", positions.at("L_ee"));
    // head_link is added to the rotations as well, because a position without its rotation is an
    // error of its own ("Missing rotation for frame") and would hide the one about unexpected
    // frames.
    ArrayMap extra_rotations = rotations;
    extra_rotations.insert_or_assign("head_link", rotations.at("L_ee"));

    struct Case {
        const char* name;
        IKRequest request;
        std::string message;
    };
    const std::string no_target = "target_pose_dict must be provided or derived from position/orientation";
    // An empty pose map counts as given, so it is told which frames are missing, while leaving
    // every field out gives the general message. In the last row R_ee has no position either, yet
    // the wrong length of L_ee is what gets reported, so lengths are checked before the set of
    // frames.
    const std::vector<Case> cases = {
        {"poses and positions", {.target_pose_dict = poses, .target_positions_dict = positions, .target_rotations_dict = rotations},
         "Cannot specify both target_pose_dictand target_positions_dict"},
        {"positions without rotations", {.target_positions_dict = positions},
         "Must specify target_rotations_dictwhen using target_positions_dict"},
        {"a rotation missing", {.target_positions_dict = positions, .target_rotations_dict = left_rotation_only},
         "Missing rotation for frame R_ee"},
        {"rotations alone", {.target_rotations_dict = rotations}, no_target},
        {"configuration alone", {.target_configuration = setup.qpos}, no_target},
        {"nothing", {}, no_target},
        {"empty pose map", {.target_pose_dict = PoseMatrixMap{}}, "Missing target poses for frames: {'L_ee', 'R_ee'}"},
        {"extra position", {.target_positions_dict = extra_position, .target_rotations_dict = extra_rotations},
         "Unexpected target poses provided for frames: {'head_link'}"},
        {"bad position length",
         {.target_positions_dict = ArrayMap{{"L_ee", NDArray(Eigen::VectorXd(Eigen::Vector2d(0.1, 0.2)))}},
          .target_rotations_dict = rotations},
         "Position must have 3 elements, got 2"},
    };
    for (const auto& c : cases) {
        // Created inside the loop so that it holds only the lines of this one call.
        LogCapture log;
        try {
            solver.solve_ik(c.request);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_TRUE(log.lines().empty()) << c.name << ": logged before the argument error";
    }
    // The poses are valid, so the error comes from the iteration limit alone: this solver takes it
    // from its configuration and not from the request, and answers with a different error type.
    EXPECT_THROW(solver.solve_ik({.target_pose_dict = poses, .max_iterations = 5}), TypeError);
    PoseMatrixMap bad = poses;
    // The frame stays in the map with a matrix of the wrong shape, so the error is about the 3 by
    // 4 size and not about a missing target.
    bad.insert_or_assign("R_ee", Eigen::MatrixXd::Identity(3, 4));
    EXPECT_THROW(solver.solve_ik({.target_pose_dict = bad}), InvalidArgumentError);
}

TEST(GlobalHybridIK, SequentialAndParallelDecideAlikeOnSeededStarts) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    std::mt19937 rng(5);
    Eigen::VectorXd goal;
    // Draws configurations until one is free of collisions, so the goal can be met by an
    // acceptable answer. The fixed seed makes the sequence of draws repeatable.
    do goal = test_support::random_q(robot->model, rng);
    while (check_collisions_at_state(*robot, goal).is_collision_present);
    const auto targets = test_support::pose_targets(*robot, goal, {"L_ee", "R_ee"});
    // Without early stop every start is judged; with it the stop index must agree too.
    for (double threshold : {1e-300, 0.001}) {
        std::vector<std::string> lines[2];
        JointMap results[2];
        // Index 0 holds the sequential run and index 1 the parallel one, in both arrays.
        for (int parallel = 0; parallel < 2; ++parallel) {
            auto config = hybrid_config(6, parallel == 1);
            config->pose_error_threshold = threshold;
            config->max_iterations = 60;
            GlobalHybridIKSolver solver(robot, config, setup.qpos);
            // Six starts shared by three workers overlap in time and may finish in another order
            // than they were drawn, which is what could make the two modes disagree.
            solver.num_workers = 3;
            solver.add_target_frame("L_ee");
            solver.add_target_frame("R_ee");
            // Reseeding right before each solve gives both modes the same generator state and thus
            // the same starts. Seeding once outside the loop would let the second run draw
            // different ones.
            seed_random(2024);
            LogCapture log;
            try {
                results[parallel] = solver.solve_ik({.target_pose_dict = targets}).joint_positions;
            } catch (const RuntimeError& e) {
                // A failed search is stored under its error text as the key, so the comparison
                // below also covers failure: if one mode fails and the other succeeds, the maps
                // differ.
                results[parallel].insert_or_assign(e.what(), 0.0);
            }
            lines[parallel] = decisions(log);
        }
        // Two empty lists would be equal without proving anything, so at least one decision must
        // have been logged.
        EXPECT_FALSE(lines[0].empty());
        // Joint values and log lines are compared exactly, with no tolerance, so the parallel mode
        // must pick the same start and not merely one of similar quality.
        EXPECT_EQ(lines[0], lines[1]) << "threshold " << threshold;
        EXPECT_EQ(results[0], results[1]) << "threshold " << threshold;
    }
}

TEST(GlobalHybridIK, NoAcceptedStartIsARuntimeError) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    struct Case {
        const char* name;
        int num_samples, max_iterations;
        bool parallel;
        const char* start_message;
    };
    // The first two cases have starts but no iterations to improve them; the last has iterations
    // but nothing to start from. All of them must end in the same error, after an opening line
    // that gives the actual count, including 0.
    for (const Case& c : {Case{"no iterations", 4, 0, false, "Starting sequential optimization with 4 initial states"},
                          Case{"no iterations, parallel", 4, 0, true, "Starting parallel optimization with 4 initial states"},
                          Case{"no starts", 0, 100, true, "Starting parallel optimization with 0 initial states"}}) {
        auto config = hybrid_config(c.num_samples, c.parallel);
        config->max_iterations = c.max_iterations;
        auto solver = arm_solver(robot, config);
        LogCapture log;
        try {
            solver->solve_ik({.target_pose_dict = targets});
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "IK solver failed to converge from any initial guess") << c.name;
        }
        EXPECT_TRUE(log.contains(c.start_message)) << c.name;
        // A start that was never accepted must not be announced as a best one.
        EXPECT_FALSE(log.contains("New best")) << c.name;
    }
    // Without a registered frame: the base's validation.
    GlobalHybridIKSolver bare(robot, hybrid_config(2, false), Eigen::VectorXd::Zero(robot->nq()));
    try {
        bare.solve_ik({.target_pose_dict = targets});
        ADD_FAILURE();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), "No target frames have been registered. Use add_target_frame() first.");
    }
}

TEST(GlobalHybridIK, SolversOnDifferentModelsDoNotDisturbEachOther) {
    auto arm = test_support::arm_robot();
    // The same arm with its slider locked: another model with other frame ids and coordinates.
    auto locked = build_reduced_order_robot(arm, {"j4"}, Eigen::VectorXd::Zero(4));
    // The reduced robot gets collision data built from its own model and geometry, with the pairs
    // to check taken from the arm's SRDF file.
    locked->collision_data = process_collision_pairs(locked->model, locked->collision_model,
                                                     std::string(TARVELKIN_TEST_FIXTURES) + "/utils/arm_with_slider.srdf");
    const auto setup = test_support::quilo_1_setup();
    auto quilo = setup.robot;
    // The order of construction matters: the quilo solver comes last, so the global robot is no
    // longer either arm when the first two solve. A solver that read the global in place of its
    // own robot would work on the wrong model.
    auto first = arm_solver(arm, hybrid_config(6, false));
    auto second = arm_solver(locked, hybrid_config(6, true));
    GlobalHybridIKSolver third(quilo, hybrid_config(2, false), setup.qpos);
    EXPECT_EQ(robot_global(), quilo);  // the most recently constructed

    const auto arm_targets = test_support::pose_targets(*arm, arm_goal(), {"ee"});
    Eigen::VectorXd locked_goal(3);
    // Three values, because the locked arm has no slider coordinate.
    locked_goal << -0.5, 0.2, 1.1;
    const auto locked_targets = test_support::pose_targets(*locked, locked_goal, {"ee"});
    const IKResult a = first->solve_ik({.target_pose_dict = arm_targets});
    const IKResult b = second->solve_ik({.target_pose_dict = locked_targets});
    // The full arm answers with four joints and the locked one with three, so a mix-up of the
    // models shows in the sizes even before the poses are compared.
    EXPECT_EQ(a.joint_positions.size(), 4u);
    EXPECT_EQ(b.joint_positions.size(), 3u);
    EXPECT_LT(test_support::fk_pose_error(*arm, a.joint_positions, arm_targets), 0.001);
    EXPECT_LT(test_support::fk_pose_error(*locked, b.joint_positions, locked_targets), 0.001);
}

TEST(GlobalHybridIK, RegistryBuildsItAndRefusesTheClosedLoopRecord) {
    auto robot = test_support::arm_robot();
    const IKSolverClass hybrid = get_ik_solver("global_hybrid");
    EXPECT_EQ(hybrid.class_name, "GlobalHybridIKSolver");
    auto solver = hybrid.construct(robot, get_ik_config("global_hybrid"), Eigen::VectorXd::Zero(robot->nq()));
    // The registry returns a pointer to the base type; the cast is null unless the object really
    // is the hybrid solver.
    EXPECT_NE(dynamic_cast<GlobalHybridIKSolver*>(solver.get()), nullptr);
    EXPECT_EQ(solver->solver_name, "global_hybrid");
    // A record belonging to another solver is refused at construction, although the robot and the
    // start are valid.
    EXPECT_THROW(hybrid.construct(robot, get_ik_config("global_pink"), Eigen::VectorXd::Zero(robot->nq())), InvalidArgumentError);

    // The closed-loop solver can be looked up by name, but building it through the common
    // construct call has to fail with a type error.
    const IKSolverClass closed_loop = get_ik_solver("global_closed_loop");
    EXPECT_EQ(closed_loop.class_name, "GlobalClosedLoopIKSolver");
    try {
        closed_loop.construct(robot, get_ik_config("global_closed_loop"), Eigen::VectorXd::Zero(robot->nq()));
        ADD_FAILURE();
    } catch (const TypeError& e) {
        // Only the class name is required in the message, so its other wording may change without
        // breaking the test.
        EXPECT_NE(std::string(e.what()).find("GlobalClosedLoopIKSolver"), std::string::npos) << e.what();
    }
}

// A start count whose arrays one solve cannot hold is refused naming the field, before a start is
// drawn or a line logged, in both modes; an ordinary count still solves.
TEST(GlobalHybridIK, StartCountsNoSolveCanHoldAreRefusedNamingTheField) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    struct Case {
        const char* what;
        int num_samples;
        bool refused;
    };
    // With four coordinates of 8 bytes each, a hundred million starts would need 3.2 billion bytes
    // for the configurations alone, and the largest int would overflow if it were multiplied by
    // four as an int. Eight starts show that the check leaves ordinary use alone.
    for (const Case& c : {Case{"INT_MAX", std::numeric_limits<int>::max(), true}, Case{"a hundred million", 100'000'000, true},
                          Case{"eight", 8, false}}) {
        for (const bool parallel : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (parallel ? ", parallel" : ", sequential"));
            auto solver = arm_solver(robot, hybrid_config(c.num_samples, parallel));
            // Placed after the solver is built, so the check for an empty log concerns the solve
            // only.
            LogCapture log;
            if (!c.refused) {
                const IKResult result = solver->solve_ik({.target_pose_dict = targets});
                EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 0.001);
                // An accepted count has been fully checked at this point, and the refusal checks
                // below would fail for it.
                continue;
            }
            test_support::expect_start_count_refused(*solver, targets, c.num_samples);
            EXPECT_TRUE(log.lines().empty());
        }
    }
}
