// What the global solvers hand back: a target out of reach ends in the no-solution error naming
// each frame's remaining error (never an answer with both flags clear), an accepted answer is
// within 1 mm and 0.01 rad of every target by FK, the near-contact term carries a search past the
// contact at which the constant penalty stops it, and the parallel mode keeps one pool of threads
// for its solver's life; a target every start of the first round misses is solved by the second.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tarvelkin/global_ik/hybrid_optimization.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tarvelkin/optim/bounded_minimizer.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;

namespace {

// Puts known joint vectors through the solvers and judges the answers by forward kinematics
// instead of by the solvers' own report. Targets are built from those joint vectors, so a solution
// is known, except where a test moves a target or a joint out of range on purpose. A table of
// factories lets one test body run over several solvers; the result's joint map is turned back
// into a joint vector, then into poses, then into errors per frame. The later tests also call the
// refinement and the single-start search directly. Starts are drawn at random, so seed_random has
// to come before a solve whose course matters.
Eigen::VectorXd arm_goal() {
    Eigen::VectorXd q(4);
    q << 0.4, -0.3, 0.9, -0.2;
    return q;
}

// Position distance and rotation angle of each frame from its target, by FK alone.
std::vector<FramePoseError> fk_frame_errors(RobotWrapper& robot, const JointMap& solution, const PoseMatrixMap& targets) {
    const auto poses = compute_fk(robot, get_qpos_from_joint_dict(robot, solution), targets.keys(), false);
    std::vector<FramePoseError> errors;
    // Errors come out in the iteration order of targets, not by name, so a caller that reads
    // element 0 gets the first target's frame.
    for (const auto& [frame, target] : targets) {
        const kinematics::SE3& pose = poses.at(frame);
        // The trace of a rotation matrix is 1 + 2 cos(angle). Equal orientations give trace 3,
        // cosine 1 and angle 0; a quarter turn gives trace 1, cosine 0 and angle pi/2.
        const Eigen::Matrix3d relative = target.topLeftCorner<3, 3>().transpose() * pose.rotation;
        // Rounding can push the trace a little above 3, and acos of a value above 1 is NaN, which
        // would fail the comparisons for a perfect answer.
        const double cosine = std::clamp((relative.trace() - 1.0) / 2.0, -1.0, 1.0);
        errors.push_back({(pose.translation - Eigen::Vector3d(target.topRightCorner<3, 1>())).norm(), std::acos(cosine)});
    }
    return errors;
}

// Pairs a label for the failure messages with a factory instead of a finished solver, because the
// tests build on different robots and starting configurations.
struct NamedSolver {
    std::string name;
    std::function<std::shared_ptr<BaseIKSolver>(const RobotPtr&, const Eigen::VectorXd&)> make;
};

// The sample and iteration counts are set here by hand to bound the work per solve. A solver added
// to this list is picked up by both the unreachable-target test and the accuracy test.
std::vector<NamedSolver> global_solvers() {
    return {
        {"hybrid, sequential",
         [](const RobotPtr& robot, const Eigen::VectorXd& q0) -> std::shared_ptr<BaseIKSolver> {
             auto config = std::make_shared<GlobalHybridIKConfig>();
             config->num_samples = 6;
             config->enable_parallel_optimization = false;
             return std::make_shared<GlobalHybridIKSolver>(robot, config, q0);
         }},
        {"hybrid, parallel",
         [](const RobotPtr& robot, const Eigen::VectorXd& q0) -> std::shared_ptr<BaseIKSolver> {
             auto config = std::make_shared<GlobalHybridIKConfig>();
             config->num_samples = 6;
             auto solver = std::make_shared<GlobalHybridIKSolver>(robot, config, q0);
             // Set before the first solve, which is when the pool is started; the pool test below
             // shows that construction alone starts no thread.
             solver->num_workers = 3;
             return solver;
         }},
        {"multi-start differential IK",
         [](const RobotPtr& robot, const Eigen::VectorXd& q0) -> std::shared_ptr<BaseIKSolver> {
             auto config = std::make_shared<GlobalPinkIKConfig>();
             config->num_samples = 3;
             config->max_iterations = 200;
             return std::make_shared<GlobalPinkIKSolver>(robot, config, q0);
         }},
    };
}

}  // namespace

TEST(GlobalIKAnswers, AnUnreachableTargetIsTheNoSolutionErrorForEverySolver) {
    auto robot = test_support::arm_robot();
    PoseMatrixMap targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    // The arm reaches 0.9 m from its base: 2.5 m is out of reach whatever the joints do.
    targets.find("ee")->topRightCorner<3, 1>() = Eigen::Vector3d(2.5, 0.0, 0.3);
    std::vector<NamedSolver> solvers = global_solvers();
    // Added to this test's copy of the list only, so the accuracy test does not run the
    // joint-space NLP.
    solvers.push_back({"joint-space NLP", [](const RobotPtr& r, const Eigen::VectorXd& q0) -> std::shared_ptr<BaseIKSolver> {
                           auto config = std::make_shared<GlobalCasadiJointIKConfig>();
                           config->max_iterations = 300;
                           return std::make_shared<GlobalCasadiJointIKSolver>(r, config, q0);
                       }});
    for (const auto& s : solvers) {
        // Reseeded for each solver, so its starts do not depend on how many numbers the solvers
        // before it drew.
        seed_random(3);
        auto solver = s.make(robot, Eigen::VectorXd::Zero(robot->nq()));
        solver->add_target_frame("ee");
        test_support::LogCapture log;
        // Only the no-solution error is caught. Another exception type escapes the block and fails
        // the test, and a returned answer is reported with its distance from the target.
        try {
            const IKResult result = solver->solve_ik({.target_pose_dict = targets});
            ADD_FAILURE() << s.name << ": answered, " << fk_frame_errors(*robot, result.joint_positions, targets)[0].position
                          << " m off";
        } catch (const NoIKSolutionError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("IK solver failed to converge from any initial guess"), std::string::npos) << s.name;
            // The frame and what it still misses by: at least the 1.6 m beyond the arm's reach.
            const std::size_t at = text.find("ee: position error ");
            // This must stop the test: with npos, the offset below would wrap round to 18 and
            // parse unrelated text.
            ASSERT_NE(at, std::string::npos) << s.name << ": " << text;
            // The searched text is 19 characters long, so parsing begins at the number, and stod
            // stops at the unit after it. The bound of 1.5 leaves some slack under the 1.6 m
            // shortfall.
            EXPECT_GT(std::stod(text.substr(at + 19)), 1.5) << s.name << ": " << text;
            EXPECT_NE(text.find(" m, rotation error "), std::string::npos) << s.name;
        }
        // No start comes near a target out of reach: the hybrid solver draws no second round.
        EXPECT_FALSE(log.contains("more initial states")) << s.name;
    }
}

TEST(GlobalIKAnswers, AcceptedAnswersAreWithinAMillimetreAndAHundredthOfARadianByFK) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    // The generator for the goals lives outside the solver loop, so each solver gets the next
    // three goals of one fixed sequence, not the same three. Reordering the solvers or changing
    // the number of targets changes who gets which goal.
    std::mt19937 rng(41);
    for (const auto& s : global_solvers()) {
        auto solver = s.make(robot, setup.qpos);
        solver->add_target_frame("L_ee");
        solver->add_target_frame("R_ee");
        int answered = 0;
        for (int t = 0; t < 3; ++t) {
            Eigen::VectorXd goal;
            // Redraws until the goal is free of collision. That makes the goal itself a valid
            // answer, so the target is known to be solvable without contact.
            do goal = test_support::random_q(robot->model, rng);
            while (check_collisions_at_state(*robot, goal).is_collision_present);
            const PoseMatrixMap targets = test_support::pose_targets(*robot, goal, {"L_ee", "R_ee"});
            // The seed depends on the target's number alone: 100, 101 and 102 for each solver.
            seed_random(100 + t);
            IKResult result;
            try {
                result = solver->solve_ik({.target_pose_dict = targets});
            } catch (const NoIKSolutionError&) {
                continue;  // a miss is reported, which is allowed; an answer must be tight
            }
            ++answered;
            for (const FramePoseError& e : fk_frame_errors(*robot, result.joint_positions, targets)) {
                EXPECT_LE(e.position, 1e-3) << s.name << ", target " << t;
                EXPECT_LE(e.rotation, 1e-2) << s.name << ", target " << t;
            }
            const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, result.joint_positions);
            // First the reported flag must agree with a separate collision check of the same
            // joints, then it must be clear. The second check alone would accept a flag that is
            // simply never set.
            EXPECT_EQ(result.in_collision, check_collisions_at_state(*robot, q).is_collision_present) << s.name;
            EXPECT_FALSE(result.in_collision) << s.name;
            EXPECT_TRUE(result.within_limits) << s.name;
        }
        // Misses are skipped above, so without this a solver that misses all three targets would
        // pass with nothing checked.
        EXPECT_GT(answered, 0) << s.name << ": no target answered";
    }
}

TEST(GlobalIKAnswers, RefinementFinishesAnAnswerLeftMillimetresShortWithinTheBounds) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    // Target poses and frame ids are parallel lists: entry i of one belongs to entry i of the
    // other.
    const std::vector<kinematics::SE3> target_poses{kinematics::SE3(Eigen::Matrix4d(targets.at("ee")))};
    const std::vector<int> frames{robot->model.getFrameId("ee")};
    kinematics::Data data(robot->model);
    struct Case {
        const char* name;
        // Added joint by joint to the goal: the first case starts at (0.404, -0.303, 0.902, -0.2).
        Eigen::Vector4d offset;
    };
    for (const Case& c : {Case{"a few millimetres", {0.004, -0.003, 0.002, 0.0}},
                          Case{"two centimetres", {0.02, 0.02, -0.03, 0.0}}}) {
        const Eigen::VectorXd start = arm_goal() + Eigen::VectorXd(c.offset);
        // The start must be outside the tight bounds, or the refinement could pass by returning it
        // unchanged.
        ASSERT_FALSE(within_tight_bounds(frame_pose_errors(robot->model, data, start, frames, target_poses))) << c.name;
        // The predicate passed last returns true for whatever it is asked, so it rules out no
        // configuration and the joint limits are the constraint under test.
        const PoseRefinementResult refined =
            refine_pose(robot->model, data, start, frames, target_poses, robot->model.lowerPositionLimit,
                        robot->model.upperPositionLimit, [](const Eigen::VectorXd&) { return true; });
        EXPECT_TRUE(refined.tight) << c.name;
        EXPECT_LT(refined.pose_error, 1e-10) << c.name;
        JointMap solution;
        const auto names = get_joint_names(*robot);
        // Relies on joint names and entries of q sharing one order with a single coordinate per
        // joint, as in this four-joint arm.
        for (std::size_t i = 0; i < names.size(); ++i) solution.insert_or_assign(names[i], refined.q(static_cast<Eigen::Index>(i)));
        for (const FramePoseError& e : fk_frame_errors(*robot, solution, targets)) {
            // Stricter than what an accepted answer needs: a tenth of the 1 mm and a hundredth of
            // the 0.01 rad.
            EXPECT_LT(e.position, 1e-4) << c.name;
            EXPECT_LT(e.rotation, 1e-4) << c.name;
        }
    }
    // A target whose joint lies beyond its bound: the refinement stops at the bound, not past it.
    Eigen::VectorXd beyond = arm_goal();
    beyond(0) = 1.2;  // j1's upper limit is 1.0
    const auto far_targets = test_support::pose_targets(*robot, beyond, {"ee"});
    const std::vector<kinematics::SE3> far_poses{kinematics::SE3(Eigen::Matrix4d(far_targets.at("ee")))};
    const PoseRefinementResult stopped =
        refine_pose(robot->model, data, arm_goal(), frames, far_poses, robot->model.lowerPositionLimit,
                    robot->model.upperPositionLimit, [](const Eigen::VectorXd&) { return true; });
    // Compared without a tolerance, so overshooting the bound by even a rounding error fails.
    EXPECT_LE(stopped.q(0), 1.0);
    EXPECT_FALSE(stopped.tight);
    // The other joints are checked too, since they may move to make up for the one held at its
    // limit.
    EXPECT_TRUE(((stopped.q.array() >= robot->model.lowerPositionLimit.array()) &&
                 (stopped.q.array() <= robot->model.upperPositionLimit.array()))
                    .all());
}

TEST(GlobalIKAnswers, ThePoolOfTheParallelModeIsMadeOnceForTheSolversLife) {
    auto robot = test_support::arm_robot();
    const auto targets = test_support::pose_targets(*robot, arm_goal(), {"ee"});
    auto config = std::make_shared<GlobalHybridIKConfig>();
    config->num_samples = 6;
    GlobalHybridIKSolver solver(robot, config, Eigen::VectorXd::Zero(robot->nq()));
    solver.num_workers = 3;
    solver.add_target_frame("ee");
    // Construction starts no thread; the first parallel solve does.
    EXPECT_EQ(solver.worker_threads_started(), 0);
    for (int k = 0; k < 4; ++k) {
        seed_random(10 + k);
        const IKResult result = solver.solve_ik({.target_pose_dict = targets});
        // Each solve must also be correct, so reuse of the pool cannot pass by leaving work
        // undone.
        EXPECT_LT(test_support::fk_pose_error(*robot, result.joint_positions, targets), 1e-6);
        // The calling thread is one of the three workers.
        EXPECT_EQ(solver.worker_threads_started(), 2) << "solve " << k;
    }
    // Another worker count is another pool; the sequential mode starts none.
    solver.num_workers = 2;
    solver.solve_ik({.target_pose_dict = targets});
    // The counter adds up over the solver's life: 2 threads from the pool of three workers plus 1
    // from the pool of two makes 3.
    EXPECT_EQ(solver.worker_threads_started(), 3);
    solver.enable_parallel_optimization = false;
    solver.solve_ik({.target_pose_dict = targets});
    EXPECT_EQ(solver.worker_threads_started(), 3);
}

// quilo-1's arms with the hands 15 cm apart at the goal; from this collision-free start the
// minimisation on the constant penalty alone ends far from the goal (its line searches stop at a
// contact), the search with the near-contact term reaches it.
TEST(GlobalIKAnswers, NearContactTargetTheConstantPenaltyAloneDoesNotReachIsSolved) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    const auto& model = robot->model;
    // The joint vectors below are written out for 14 coordinates, so a changed model has to stop
    // the test here.
    ASSERT_EQ(model.nq, 14);
    Eigen::VectorXd goal(14), start(14);
    goal << 1.0399105559172552, 0.56553328005104175, -1.2453054294070611, -0.44080761538499136, -1.6810657479910593,
        0.2800637696027175, 0.097145705344358624, -1.0330814185277837, 1.1414005937684015, 1.2354684266162472,
        -1.9106372950680939, 1.4923885605268743, -0.38566876327386024, -0.63577267061500919;
    start << 2.9388551504437856, 0.058156911421889834, 0.49404300199831885, -1.1158923854298193, -1.49525463273201,
        0.91488329960020254, 0.34251019369656555, 1.5219752331872263, 1.2489414961953877, -1.579365993487591,
        -0.313390078606822, -2.886159669759242, 0.17482142828491432, -0.79547821412576081;
    // Both ends must be free of collision. Otherwise a failed search could be put down to a bad
    // start or an unreachable goal instead of the contact between them.
    ASSERT_FALSE(check_collisions_at_state(*robot, goal).is_collision_present);
    ASSERT_FALSE(check_collisions_at_state(*robot, start).is_collision_present);
    const auto goal_poses = compute_fk(*robot, goal, {"L_ee", "R_ee"}, false);
    ASSERT_LT((goal_poses.at("L_ee").translation - goal_poses.at("R_ee").translation).norm(), 0.15);

    Eigen::MatrixX2d bounds(model.nq, 2);
    bounds.col(0) = model.lowerPositionLimit;
    bounds.col(1) = model.upperPositionLimit;
    // Filled by position: start, target poses, their frame ids in the same order, joint bounds,
    // iteration limit (100) and collision penalty (1000000).
    const OptimizationArgs args{start, {goal_poses.at("L_ee"), goal_poses.at("R_ee")},
                                {model.getFrameId("L_ee"), model.getFrameId("R_ee")}, bounds, 100, 1000000.0, true};
    EvaluationData scratch(*robot);
    HybridObjective constant_penalty_only(*robot, scratch.data, scratch.collision_data, args);
    optim::MinimizeOptions options;
    options.max_iterations = args.max_iters;
    // Runs the minimiser directly on the bare objective, with the same start, bounds and iteration
    // limit as the full search below, to give a baseline.
    const optim::MinimizeResult flat = optim::minimize_bounded(
        [&](const Eigen::VectorXd& x, Eigen::VectorXd* g) { return constant_penalty_only(x, g); }, start, bounds.col(0),
        bounds.col(1), options);
    // Shows that the case still needs the extra term. If the plain objective came close to the
    // goal, the success below would prove nothing.
    EXPECT_GT(flat.fun, 0.1);

    const OptimizationResult solved = optimize_state(*robot, scratch, args);
    EXPECT_TRUE(solved.success);
    // The search's own verdict; the collision, limit and FK checks that follow do not rely on it.
    EXPECT_LT(solved.fun, 1e-9);
    EXPECT_FALSE(check_collisions_at_state(*robot, solved.x).is_collision_present);
    EXPECT_TRUE(((solved.x.array() >= model.lowerPositionLimit.array()) && (solved.x.array() <= model.upperPositionLimit.array())).all());
    const auto reached = compute_fk(*robot, solved.x, {"L_ee", "R_ee"}, false);
    for (const char* frame : {"L_ee", "R_ee"})
        EXPECT_LT((reached.at(frame).translation - goal_poses.at(frame).translation).norm(), 1e-4) << frame;
}

// quilo-1's arms with the hands 11.5 cm apart at the goal. With this seed every one of the first
// num_samples starts ends short of the goal (against a joint limit or a contact); the second
// round of fresh starts the solver then draws reaches it.
TEST(GlobalIKAnswers, NearContactTargetMissedByEveryStartOfTheFirstRoundIsSolved) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    const auto& model = robot->model;
    ASSERT_EQ(model.nq, 14);
    Eigen::VectorXd goal(14);
    goal << 1.3203853059063397, -0.10303611688306624, -1.7538419109784178, -1.8140430380089096, 0.80298474142024379,
        0.89635206545871382, 0.35996211862414418, -0.40841277250787389, -0.077318599057619952, 1.1725366541923257,
        -1.5980385511104767, 2.7554789779882571, -0.12882710592466062, -0.75482347729159893;
    constexpr int kSeed = 14890;
    ASSERT_FALSE(check_collisions_at_state(*robot, goal).is_collision_present);
    const auto targets = test_support::pose_targets(*robot, goal, {"L_ee", "R_ee"});
    const auto goal_poses = compute_fk(*robot, goal, {"L_ee", "R_ee"}, false);
    ASSERT_LT((goal_poses.at("L_ee").translation - goal_poses.at("R_ee").translation).norm(), 0.15);

    // The first round: the solver's first draw after seeding, each start minimised as the solver does.
    Eigen::MatrixX2d bounds(model.nq, 2);
    bounds.col(0) = model.lowerPositionLimit;
    bounds.col(1) = model.upperPositionLimit;
    // The replay takes its sample count, iteration limit, penalty and threshold from the defaults,
    // and the solvers below keep those defaults. Setting one of them on only one side would make
    // the two first rounds differ.
    const GlobalHybridIKConfig defaults;
    // Must come directly before the draw: a random number taken in between would give other starts
    // than the solver's.
    seed_random(kSeed);
    const Eigen::MatrixXd first_round =
        sample_states(*robot, {.collision_free = true, .num_of_samples = defaults.num_samples});
    EvaluationData scratch(*robot);
    for (Eigen::Index i = 0; i < first_round.rows(); ++i) {
        const OptimizationResult r = optimize_state(
            *robot, scratch,
            OptimizationArgs{first_round.row(i).transpose(), {goal_poses.at("L_ee"), goal_poses.at("R_ee")},
                             {model.getFrameId("L_ee"), model.getFrameId("R_ee")}, bounds, defaults.max_iterations,
                             defaults.collision_penalty, true});
        // A start counts as a hit only when the search reports success and its cost is under the
        // threshold, so failing either one makes it a miss.
        EXPECT_FALSE(r.success && r.fun < defaults.pose_error_threshold) << "start " << i;
    }

    for (bool parallel : {false, true}) {
        auto config = std::make_shared<GlobalHybridIKConfig>();
        config->enable_parallel_optimization = parallel;
        GlobalHybridIKSolver solver(robot, config, setup.qpos);
        solver.num_workers = 3;
        solver.add_target_frame("L_ee");
        solver.add_target_frame("R_ee");
        // Seeded again for each mode, so the sequential and the parallel run begin from the same
        // random state as the replay above.
        seed_random(kSeed);
        test_support::LogCapture log;
        const IKResult result = solver.solve_ik({.target_pose_dict = targets});
        // Ties the answer to the second round. Without this line, a solver that hit the target in
        // its first round would pass as well.
        EXPECT_TRUE(log.contains("No start met the threshold: drawing 20 more initial states")) << parallel;
        for (const FramePoseError& e : fk_frame_errors(*robot, result.joint_positions, targets)) {
            EXPECT_LE(e.position, 1e-3) << parallel;
            EXPECT_LE(e.rotation, 1e-2) << parallel;
        }
        const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, result.joint_positions);
        EXPECT_FALSE(check_collisions_at_state(*robot, q).is_collision_present) << parallel;
        EXPECT_TRUE(((q.array() >= model.lowerPositionLimit.array()) && (q.array() <= model.upperPositionLimit.array())).all())
            << parallel;
        EXPECT_FALSE(result.in_collision);
        EXPECT_TRUE(result.within_limits);
    }
}
