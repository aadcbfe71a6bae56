// Opt-in re-verification of the global solvers on held-out targets: the hybrid solver answers the
// same sequentially and with 2, 3 and 8 workers; every answer is within 1 mm / 0.01 rad by FK,
// free of collision by a brute-force sphere check, within limits; targets out of reach end in the
// no-solution error. Skips unless TARVELKIN_VERIFY_GLOBAL_IK=1:
//   TARVELKIN_VERIFY_GLOBAL_IK=1 build/tests/test_global_ik --gtest_filter='VerifyGlobalIK.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;

namespace {

// Only the exact text "1" switches the campaign on; "true" or "01" leaves both tests skipped.
bool enabled() {
    const char* v = std::getenv("TARVELKIN_VERIFY_GLOBAL_IK");
    return v != nullptr && std::string(v) == "1";
}
// The fallback applies only when the variable is unset. A set value goes through atoi, so text
// that is not a number counts as 0 targets.
int count(const char* name, int fallback) { return std::getenv(name) ? std::atoi(std::getenv(name)) : fallback; }

// Collision by brute force from the sphere definitions (pair by pair for other shapes), padding 0.
bool bruteCollision(RobotWrapper& robot, const Eigen::VectorXd& q) {
    const auto& geom = robot.collision_model;
    kinematics::Data data(robot.model);
    kinematics::forwardKinematics(robot.model, data, q);
    std::vector<kinematics::SE3> oMg;
    // World placement of a shape: its parent joint's placement times its fixed offset from that
    // joint. The sphere test below uses these products rather than the library's own geometry
    // placements, which keeps it independent of them.
    for (const auto& o : geom.geometryObjects) oMg.push_back(data.oMi[static_cast<std::size_t>(o.parentJoint)] * o.placement);
    kinematics::GeometryData gd(geom);
    // Pairs with a shape other than a sphere go to computeCollision, which reads the placements in
    // gd, so these must be updated for q before the loop.
    kinematics::updateGeometryPlacements(robot.model, data, geom, gd, q);
    for (std::size_t k = 0; k < geom.collisionPairs.size(); ++k) {
        const auto& p = geom.collisionPairs[k];
        const auto* a = std::get_if<kinematics::Sphere>(&geom.geometryObjects[p.first].shape);
        const auto* b = std::get_if<kinematics::Sphere>(&geom.geometryObjects[p.second].shape);
        if (a && b) {
            // The gap is the centre distance less both radii: centres 0.14 apart with radii 0.1
            // and 0.05 give -0.01, a collision. Exact contact, a gap of 0, counts as one too.
            if ((oMg[p.first].translation - oMg[p.second].translation).norm() - a->radius - b->radius <= 0) return true;
        } else if (kinematics::computeCollision(geom, gd, k)) {
            return true;
        }
    }
    return false;
}

struct FrameError {
    double position, rotation;
};

std::vector<FrameError> fkErrors(RobotWrapper& robot, const Eigen::VectorXd& q, const PoseMatrixMap& targets) {
    const auto poses = compute_fk(robot, q, targets.keys(), false);
    std::vector<FrameError> out;
    for (const auto& [frame, target] : targets) {
        const kinematics::SE3& pose = poses.at(frame);
        // The rotation that takes the target's orientation to the reached one; it is the identity
        // when they agree.
        const Eigen::Matrix3d rel = target.topLeftCorner<3, 3>().transpose() * pose.rotation;
        // The angle follows from trace = 1 + 2 cos(angle): a trace of 3 gives 0 and a trace of 1
        // gives a quarter turn. Rounding can push the cosine slightly past 1, where acos returns
        // NaN, hence the clamp.
        out.push_back({(pose.translation - Eigen::Vector3d(target.topRightCorner<3, 1>())).norm(),
                       std::acos(std::clamp((rel.trace() - 1.0) / 2.0, -1.0, 1.0))});
    }
    return out;
}

void checkAnswer(RobotWrapper& robot, const IKResult& r, const PoseMatrixMap& targets, const std::string& where) {
    // The configuration is rebuilt from the returned joint dictionary, so the checks judge what a
    // caller receives and not some internal state of the solver.
    const Eigen::VectorXd q = get_qpos_from_joint_dict(robot, r.joint_positions);
    for (const FrameError& e : fkErrors(robot, q, targets)) {
        EXPECT_LE(e.position, 1e-3) << where;
        EXPECT_LE(e.rotation, 1e-2) << where;
    }
    EXPECT_FALSE(bruteCollision(robot, q)) << where;
    // The solver's own flags are checked next to the independent results, so an answer that is
    // good but wrongly reported fails as well. The limits below are compared without any
    // tolerance.
    EXPECT_FALSE(r.in_collision) << where;
    EXPECT_TRUE(r.within_limits) << where;
    EXPECT_TRUE(((q.array() >= robot.model.lowerPositionLimit.array()) &&
                 (q.array() <= robot.model.upperPositionLimit.array())).all())
        << where;
}

// What one solver did with one target, kept so that runs with workers can be compared with the
// sequential one. Either q or error is filled, depending on answered; the other stays empty.
struct Outcome {
    bool answered = false;
    Eigen::VectorXd q;
    std::string error;
    bool second_round = false;
};

std::vector<RobotSetup> robots() {
    std::vector<RobotSetup> out;
    out.push_back(test_support::quilo_1_setup());
    out.push_back(test_support::quilo_1_torso_arms_setup());
    out.push_back(setup_robot(QuiloRC2MotionManagerConfig()));
    return out;
}

std::vector<std::string> handFrames(const RobotWrapper& robot) {
    std::vector<std::string> frames;
    for (const char* f : {"L_ee", "R_ee"})
        if (robot.model.existFrame(f)) frames.push_back(f);
    return frames;
}

TEST(VerifyGlobalIK, HybridAnswersAreTheSameForEveryWorkerCountAndPassTheChecks) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int ntargets = count("TARVELKIN_VERIFY_N", 40);
    for (const RobotSetup& setup : robots()) {
        auto robot = setup.robot;
        const auto frames = handFrames(*robot);
        ASSERT_EQ(frames.size(), 2u);
        std::vector<std::unique_ptr<GlobalHybridIKSolver>> solvers;  // reused for every target
        // The sequential solver has to stay first: its outcome, outcomes[0], is the reference for
        // the others and the one the totals are counted from.
        const std::vector<int> workers = {0, 2, 3, 8};                 // 0: sequential
        for (const int w : workers) {
            auto config = std::make_shared<GlobalHybridIKConfig>();
            config->enable_parallel_optimization = w > 0;
            solvers.push_back(std::make_unique<GlobalHybridIKSolver>(robot, config, setup.qpos));
            // The worker count is set after construction, and only for the parallel solvers; the
            // sequential one keeps its default.
            if (w > 0) solvers.back()->num_workers = w;
            for (const auto& f : frames) solvers.back()->add_target_frame(f);
        }
        std::mt19937 rng(8675309);
        int answered = 0, missed = 0, second = 0, unreachable = 0, near_contact = 0;
        for (int t = 0; t < ntargets; ++t) {
            Eigen::VectorXd goal;
            // With the default 40 targets this picks t = 7, 15, 23, 31 and 39. These are odd as
            // well, so the near-contact branch below excludes them and is left with 15 targets.
            const bool reach_out = t % 8 == 7;
            // Goals in collision are redrawn, so a target that is not moved out of reach has at
            // least one collision-free solution.
            do goal = test_support::random_q(robot->model, rng);
            while (check_collisions_at_state(*robot, goal).is_collision_present);
            // Every other target near contact: a pair within 3 cm at the goal.
            if (t % 2 == 1 && !reach_out) {
                // The search for a close pair gives up after 2000 redraws and keeps the last goal,
                // which is still free of collision. The padding of 0.03 is therefore tested once
                // more below, and only goals that pass are counted as near contact.
                for (int tries = 0; tries < 2000; ++tries) {
                    if (check_collisions_at_state(*robot, goal, 0.03).is_collision_present) break;
                    do goal = test_support::random_q(robot->model, rng);
                    while (check_collisions_at_state(*robot, goal).is_collision_present);
                }
                near_contact += check_collisions_at_state(*robot, goal, 0.03).is_collision_present;
            }
            PoseMatrixMap targets = test_support::pose_targets(*robot, goal, frames);
            // Only the first hand's target is moved, by 3 m along the world's x. The other stays
            // reachable, so the solver must refuse the set because of a single frame.
            if (reach_out) targets.find(frames[0])->topRightCorner<3, 1>() += Eigen::Vector3d(3.0, 0.0, 0.0);
            std::vector<Outcome> outcomes;
            for (std::size_t s = 0; s < solvers.size(); ++s) {
                const std::string where = "robot nq " + std::to_string(robot->nq()) + " target " + std::to_string(t) +
                                          " workers " + std::to_string(workers[s]);
                // Reseeding before each solver gives them the same random sequence for a target,
                // 5003 for t = 3. Without it a later solver would continue where the previous one
                // stopped, and differing answers would say nothing about the worker count.
                seed_random(5000 + static_cast<unsigned>(t));
                test_support::LogCapture log;
                Outcome o;
                try {
                    const IKResult r = solvers[s]->solve_ik({.target_pose_dict = targets});
                    o.answered = true;
                    o.q = get_qpos_from_joint_dict(*robot, r.joint_positions);
                    checkAnswer(*robot, r, targets, where);
                    EXPECT_FALSE(reach_out) << where << ": answered a target 3 m out of reach";
                } catch (const NoIKSolutionError& e) {
                    o.error = e.what();
                    EXPECT_NE(o.error.find("IK solver failed to converge from any initial guess"), std::string::npos) << where;
                }
                // The log is the only sign used here that a second round of starts ran, so it is
                // read after the solve whether that answered or threw.
                o.second_round = log.contains("more initial states");
                if (s > 0) {
                    EXPECT_EQ(o.answered, outcomes[0].answered) << where;
                    if (o.answered && outcomes[0].answered) {
                        // The configurations must be equal bit for bit, with no tolerance: the
                        // number of workers may change the timing but not which start wins.
                        EXPECT_EQ(o.q, outcomes[0].q) << where;
                    }
                    // The full texts are compared, so the details a failure reports must agree
                    // too. Both are empty when the two solvers answered.
                    EXPECT_EQ(o.error, outcomes[0].error) << where;
                    EXPECT_EQ(o.second_round, outcomes[0].second_round) << where;
                }
                outcomes.push_back(o);
            }
            // The comparisons add 0 or 1. A reachable target without an answer is counted as
            // missed and printed, but does not fail the test, since a multi-start search gives no
            // guarantee of finding a solution.
            answered += outcomes[0].answered && !reach_out;
            missed += !outcomes[0].answered && !reach_out;
            unreachable += reach_out && !outcomes[0].answered;
            second += outcomes[0].second_round;
        }
        std::printf("[campaign] hybrid nq %d: targets %d (near-contact %d), answered %d, missed %d, second rounds %d, "
                    "unreachable refused %d\n",
                    robot->nq(), ntargets, near_contact, answered, missed, second, unreachable);
        solvers.clear();  // destroyed while idle
    }
}

TEST(VerifyGlobalIK, MultiStartDifferentialIKAnswersPassTheChecks) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int ntargets = count("TARVELKIN_VERIFY_PINK_N", 15);
    for (const RobotSetup& setup : robots()) {
        auto robot = setup.robot;
        const auto frames = handFrames(*robot);
        auto config = std::make_shared<GlobalPinkIKConfig>();
        // One solver serves the whole run of targets for a robot, so state left over from one
        // solve would show up in the checks of the next.
        auto solver = std::make_unique<GlobalPinkIKSolver>(robot, config, setup.qpos);
        for (const auto& f : frames) solver->add_target_frame(f);
        std::mt19937 rng(1234567);
        int answered = 0, missed = 0, unreachable = 0;
        for (int t = 0; t < ntargets; ++t) {
            // With the default 15 targets this picks t = 4, 9 and 14.
            const bool reach_out = t % 5 == 4;
            Eigen::VectorXd goal;
            do goal = test_support::random_q(robot->model, rng);
            while (check_collisions_at_state(*robot, goal).is_collision_present);
            PoseMatrixMap targets = test_support::pose_targets(*robot, goal, frames);
            if (reach_out) targets.find(frames[0])->topRightCorner<3, 1>() += Eigen::Vector3d(3.0, 0.0, 0.0);
            const std::string where = "pink nq " + std::to_string(robot->nq()) + " target " + std::to_string(t);
            // A seed per target makes the random draws of a solve independent of how many the
            // earlier targets used.
            seed_random(9000 + static_cast<unsigned>(t));
            try {
                const IKResult r = solver->solve_ik({.target_pose_dict = targets});
                checkAnswer(*robot, r, targets, where);
                EXPECT_FALSE(reach_out) << where;
                ++answered;
            } catch (const NoIKSolutionError& e) {
                // The message is checked for misses on reachable targets as well as for refusals;
                // the counters below keep the two apart.
                EXPECT_NE(std::string(e.what()).find("IK solver failed to converge from any initial guess"),
                          std::string::npos)
                    << where << ": " << e.what();
                (reach_out ? unreachable : missed)++;
            }
        }
        std::printf("[campaign] pink nq %d: targets %d, answered %d, missed %d, unreachable refused %d\n", robot->nq(),
                    ntargets, answered, missed, unreachable);
    }
}

}  // namespace
