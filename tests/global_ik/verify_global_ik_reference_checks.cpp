// Opt-in re-verification of the four global solvers and their numerical parts on quilo-1, quilo-rc1
// and quilo-rc2, with seeds chosen at run time: every answer re-checked by FK against the solver's
// own thresholds, its flags against an independent collision check and the limits; the joint-space
// program's derivatives against central differences and its rows at the answer; the segment
// distance against dense sampling of both segments; the hybrid solver's parallel mode against its
// sequential one. Skips unless TARVELKIN_VERIFY_GLOBAL_IK=1; TARVELKIN_VERIFY_SEED picks the seeds:
//   TARVELKIN_VERIFY_GLOBAL_IK=1 TARVELKIN_VERIFY_SEED=7 build/tests/test_global_ik --gtest_filter='VerifyReference.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/global_ik/program_derivatives.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;

namespace {

bool enabled() {
    const char* v = std::getenv("TARVELKIN_VERIFY_GLOBAL_IK");
    return v != nullptr && std::string(v) == "1";
}
// An unset variable gives the fallback. A set one goes through atoi, so text without a leading
// number counts as 0, which as a target count leaves the loop over targets without a turn.
int env_int(const char* name, int fallback) { return std::getenv(name) ? std::atoi(std::getenv(name)) : fallback; }
// The cast makes the seed unsigned, so the products and sums that the tests build from it wrap
// around instead of overflowing, also for a negative value in the environment.
unsigned seed() { return static_cast<unsigned>(env_int("TARVELKIN_VERIFY_SEED", 20240611)); }
// TARVELKIN_VERIFY_MODEL narrows a run to one model by exact name, such as quilo-rc1. Unset, it
// lets each model through; a name that matches none leaves models() empty, and the loops over it
// do nothing.
bool wanted(const std::string& model) {
    const char* only = std::getenv("TARVELKIN_VERIFY_MODEL");
    return only == nullptr || model == only;
}

// Keeps the name for failure messages next to the setup, whose robot and qpos the tests hand to
// the solvers.
struct Model {
    std::string name;
    RobotSetup setup;
};

// Runs setup_robot for the wanted models on each call. The tests loop over the returned temporary
// by reference, which the range-for keeps alive until the loop ends.
std::vector<Model> models() {
    std::vector<Model> out;
    if (wanted("quilo-1")) out.push_back({"quilo-1", setup_robot(Quilo1MotionManagerConfig())});
    if (wanted("quilo-rc1")) out.push_back({"quilo-rc1", setup_robot(QuiloRC1MotionManagerConfig())});
    if (wanted("quilo-rc2")) out.push_back({"quilo-rc2", setup_robot(QuiloRC2MotionManagerConfig())});
    return out;
}

// The end-effector frames that every solver test aims at. The joint configuration behind a goal
// fixes both poses together, so the pair of targets has at least one common solution.
const std::vector<std::string> kHands = {"L_ee", "R_ee"};

// Draws again until the collision check passes, with no cap on the number of draws, so it needs a
// robot for which random_q finds free configurations. The goal poses are later computed from the
// result, which makes that result a known collision-free solution for them.
Eigen::VectorXd collision_free_q(RobotWrapper& robot, std::mt19937& rng) {
    Eigen::VectorXd q;
    do q = test_support::random_q(robot.model, rng);
    while (check_collisions_at_state(robot, q).is_collision_present);
    return q;
}

// The flags as the solver ought to have set them, from an independent check and the limits.
void check_flags(RobotWrapper& robot, const Eigen::VectorXd& q, const IKResult& r, const std::string& where) {
    // Fresh data objects keep this check apart from whatever the solver left in the robot wrapper.
    // The flag is compared for equality, so a collision that was missed and one wrongly reported
    // both fail.
    kinematics::Data data(robot.model);
    kinematics::GeometryData gd(robot.collision_model);
    const bool collides = kinematics::computeCollisions(robot.model, data, robot.collision_model, gd, q, false);
    EXPECT_EQ(r.in_collision, collides) << where;
    // Half a unit of the third decimal. With an upper limit of 1.0, a joint at 1.0004 rounds to
    // 1.000 and counts as inside, while 1.0006 rounds to 1.001 and counts as outside; the
    // tolerance draws the line at the same place.
    const double tol = 5e-4;  // the limit test rounds to 3 decimals
    const bool within = ((q.array() >= robot.model.lowerPositionLimit.array() - tol) &&
                         (q.array() <= robot.model.upperPositionLimit.array() + tol))
                            .all();
    EXPECT_EQ(r.within_limits, within) << where;
}

// Each target raises targets once and then exactly one of the other three counters, so these add
// up to targets when a test is done. A missing solution is counted and not failed; other
// exceptions are failed as well as counted.
struct Tally {
    int targets = 0, answered = 0, missed = 0, other = 0;
    std::string text(const std::string& what) const {
        std::ostringstream s;
        s << what << ": targets " << targets << ", answered " << answered << ", no-solution " << missed << ", other errors "
          << other;
        return s.str();
    }
};

// ---- Hybrid: answers by FK; sequential and parallel agree ---------------------------------------

TEST(VerifyReference, HybridAnswersMeetItsThresholdsAndBothModesAgree) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int n = env_int("TARVELKIN_VERIFY_N", 12);
    for (Model& m : models()) {
        auto robot = m.setup.robot;
        // The order matters: index 0 is the sequential solver and index 1 the parallel one. The
        // labels, the tally and the final comparison of outcomes rely on it.
        std::vector<std::unique_ptr<GlobalHybridIKSolver>> solvers;
        for (bool parallel : {false, true}) {
            auto config = std::make_shared<GlobalHybridIKConfig>();
            config->enable_parallel_optimization = parallel;
            solvers.push_back(std::make_unique<GlobalHybridIKSolver>(robot, config, m.setup.qpos));
            // Fixes the worker count for the parallel solver, so that the number of workers asked
            // for does not depend on the machine running the test.
            if (parallel) solvers.back()->num_workers = 3;
            for (const auto& f : kHands) solvers.back()->add_target_frame(f);
        }
        // Each test adds its own offset to the seed, from 0 here to 6 in the closed-loop test, so
        // that they do not all draw the same sequence of goals.
        std::mt19937 rng(seed());
        Tally tally;
        for (int t = 0; t < n; ++t) {
            const Eigen::VectorXd goal = collision_free_q(*robot, rng);
            const PoseMatrixMap targets = test_support::pose_targets(*robot, goal, kHands);
            ++tally.targets;
            std::vector<std::string> outcome;
            for (std::size_t s = 0; s < solvers.size(); ++s) {
                const std::string where = m.name + " target " + std::to_string(t) + (s ? " parallel" : " sequential");
                // Reseeds before each solver, not once per target: both modes must start from the
                // same random state, or their answers could differ for that reason alone. Seed 7
                // and target 2 give 7 * 31 + 2 = 219 for both. With the default 12 targets,
                // neighbouring seeds share no value, as 7 covers 217 to 228 and 8 begins at 248.
                seed_random(seed() * 31u + static_cast<unsigned>(t));
                try {
                    const IKResult r = solvers[s]->solve_ik({.target_pose_dict = targets});
                    const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
                    EXPECT_LT(test_support::fk_pose_error(*robot, r.joint_positions, targets), 0.001) << where;
                    // Frame ids and goals are filled in one loop over kHands, so entry i of both
                    // belongs to the same hand whatever order the target map iterates in.
                    std::vector<int> ids;
                    std::vector<kinematics::SE3> goals;
                    for (const auto& f : kHands) {
                        ids.push_back(robot->model.getFrameId(f));
                        goals.emplace_back(Eigen::Matrix4d(*targets.find(f)));
                    }
                    kinematics::Data d(robot->model);
                    EXPECT_TRUE(within_tight_bounds(frame_pose_errors(robot->model, d, q, ids, goals))) << where;
                    check_flags(*robot, q, r, where);
                    // check_flags only shows that the flags tell the truth. These two lines add
                    // that the truth must be favourable: an answer of this solver may neither
                    // collide nor leave the limits.
                    EXPECT_FALSE(r.in_collision) << where;
                    EXPECT_TRUE(r.within_limits) << where;
                    std::ostringstream os;
                    // Seventeen significant digits are enough to tell any two doubles apart, so
                    // equal strings mean equal joint values. The comparison of the two modes is
                    // therefore exact, not within a tolerance.
                    os.precision(17);
                    os << q.transpose();
                    outcome.push_back(os.str());
                    if (s == 0) ++tally.answered;
                } catch (const NoIKSolutionError& e) {
                    // A miss is stored with its message, so the two modes agree only if both miss
                    // with the same text. One that answers where the other misses fails the
                    // comparison after the loop.
                    outcome.push_back(std::string("miss ") + e.what());
                    if (s == 0) ++tally.missed;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << where << ": " << e.what();
                    outcome.push_back(std::string("error ") + e.what());
                    if (s == 0) ++tally.other;
                }
            }
            EXPECT_EQ(outcome[0], outcome[1]) << m.name << " target " << t << ": sequential and parallel differ";
        }
        std::printf("[reference] %s\n", tally.text("hybrid " + m.name).c_str());
    }
}

// ---- Multi-start differential IK ----------------------------------------------------------------

TEST(VerifyReference, MultiStartDifferentialIKAnswersMeetItsThresholds) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int n = env_int("TARVELKIN_VERIFY_PINK_N", 6);
    for (Model& m : models()) {
        auto robot = m.setup.robot;
        auto config = std::make_shared<GlobalPinkIKConfig>();
        // One solver serves all targets of a model, so the later ones also check that a solve
        // works on an instance that has been used before.
        GlobalPinkIKSolver solver(robot, config, m.setup.qpos);
        for (const auto& f : kHands) solver.add_target_frame(f);
        std::mt19937 rng(seed() + 1);
        Tally tally;
        for (int t = 0; t < n; ++t) {
            const Eigen::VectorXd goal = collision_free_q(*robot, rng);
            const PoseMatrixMap targets = test_support::pose_targets(*robot, goal, kHands);
            ++tally.targets;
            const std::string where = m.name + " target " + std::to_string(t);
            // Ties the solver's random draws to the seed and the target number. A failure at
            // target 4 can be repeated with the same seed without depending on how many draws the
            // earlier solves made.
            seed_random(seed() * 17u + static_cast<unsigned>(t));
            try {
                const IKResult r = solver.solve_ik({.target_pose_dict = targets});
                const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
                // The bound is read from the config that the solver was given, so the test follows
                // a changed default threshold without an edit here.
                EXPECT_LT(test_support::fk_pose_error(*robot, r.joint_positions, targets), config->pose_error_threshold)
                    << where;
                check_flags(*robot, q, r, where);
                ++tally.answered;
            } catch (const NoIKSolutionError&) {
                ++tally.missed;
            } catch (const std::exception& e) {
                ADD_FAILURE() << where << ": " << e.what();
                ++tally.other;
            }
        }
        std::printf("[reference] %s\n", tally.text("pink " + m.name).c_str());
    }
}

// ---- Joint-space NLP solver ---------------------------------------------------------------------

double with_room(double t) { return std::sqrt(t * t + 2e-8 * t) * (1.0 + 1e-6) + 1e-9; }

TEST(VerifyReference, JointSpaceAnswersMeetTheirThresholdsAndRowsByFK) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int n = env_int("TARVELKIN_VERIFY_NLP_N", 6);
    for (Model& m : models()) {
        auto robot = m.setup.robot;
        auto config = std::make_shared<GlobalCasadiJointIKConfig>();
        config->max_iterations = env_int("TARVELKIN_VERIFY_NLP_ITERS", 300);
        std::mt19937 rng(seed() + 2);
        Tally tally;
        for (int t = 0; t < n; ++t) {
            // The solver starts from its construction configuration: a start near the goal.
            const Eigen::VectorXd goal = collision_free_q(*robot, rng);
            // Perturbs each joint of the known solution by a normal draw with standard deviation
            // 0.15, then clamps to the limits. The start stays close enough for a local method
            // while the solver still has a real error to remove.
            Eigen::VectorXd start = goal;
            for (int i = 0; i < start.size(); ++i) start(i) += std::normal_distribution<double>(0.0, 0.15)(rng);
            start = start.cwiseMax(robot->model.lowerPositionLimit).cwiseMin(robot->model.upperPositionLimit);
            GlobalCasadiJointIKSolver solver(robot, config, start);
            const PoseMatrixMap targets = test_support::pose_targets(*robot, goal, kHands);
            ++tally.targets;
            const std::string where = m.name + " target " + std::to_string(t);
            test_support::LogCapture logs;
            try {
                const IKResult r = solver.solve_ik({.target_pose_dict = targets});
                const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
                // Forward kinematics on the returned joint values gives the poses to judge, so the
                // solver's own idea of its error plays no part in the two checks below.
                const auto reached = compute_fk(*robot, q, kHands, false);
                for (const auto& [frame, target] : targets) {
                    const kinematics::SE3& pose = *reached.find(frame);
                    // with_room widens the threshold by a hair for the slack an interior-point
                    // solver leaves on its constraints. For a threshold of 0.001 the square root
                    // gives 0.00100001, and the factor and the last term bring it to about
                    // 0.001000012, so an answer must still meet the threshold to within some 12
                    // nanometres.
                    EXPECT_LE((pose.translation - target.topRightCorner<3, 1>()).norm(),
                              with_room(config->position_error_threshold))
                        << where << " " << frame;
                    // The orientation error is the difference of two angle-axis vectors, not the
                    // angle of the relative rotation. For small angles the two nearly agree, but
                    // turns of 3.1 and -3.1 rad about one axis are 0.083 rad apart as rotations
                    // and 6.2 apart here.
                    const Eigen::Vector3d dv = joint_ik::rotation_matrix_to_angle_axis<double>(pose.rotation) -
                                               joint_ik::rotation_matrix_to_angle_axis<double>(target.topLeftCorner<3, 3>());
                    EXPECT_LE(dv.norm(), with_room(config->orientation_error_threshold)) << where << " " << frame;
                }
                check_flags(*robot, q, r, where);
                // The program's rows at the answer: collision rows kept (to Ipopt's tolerances), pose
                // rows at or below 0 within the bound relaxation.
                auto program = solver.build_program(targets);
                Eigen::VectorXd g;
                program->constraints(q, g);
                const int c = program->num_collision_rows();
                // Collision rows come first in g and pose rows last. The guard is needed because
                // Eigen's minCoeff must not be called on an empty vector, which is what head(0)
                // gives when the program has no collision rows.
                if (c > 0) { EXPECT_GE(g.head(c).minCoeff(), -1e-6) << where; }
                EXPECT_LE(g.tail(program->num_pose_rows()).maxCoeff(), 3e-8) << where;
                ++tally.answered;
            } catch (const NoIKSolutionError&) {
                ++tally.missed;
            } catch (const std::exception& e) {
                ADD_FAILURE() << where << ": " << e.what();
                ++tally.other;
            }
        }
        std::printf("[reference] %s\n", tally.text("joint-space NLP " + m.name).c_str());
    }
}

TEST(VerifyReference, JointSpaceProgramDerivativesMatchCentralDifferences) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    for (Model& m : models()) {
        auto robot = m.setup.robot;
        auto config = std::make_shared<GlobalCasadiJointIKConfig>();
        std::mt19937 rng(seed() + 3);
        GlobalCasadiJointIKSolver solver(robot, config, m.setup.qpos);
        // One program per model is enough, since its derivatives are then compared at three random
        // points. They need not lie near a solution: a derivative has to be right wherever the
        // optimiser may evaluate it.
        auto program = solver.build_program(test_support::pose_targets(*robot, collision_free_q(*robot, rng), kHands));
        const int n = program->num_variables();
        const int rows = program->num_constraints();
        double worst_grad = 0, worst_jac = 0, worst_hess = 0;
        for (int trial = 0; trial < 3; ++trial) {
            const Eigen::VectorXd x = test_support::random_q(robot->model, rng, 0.05);
            Eigen::VectorXd lambda(rows);
            // Random multipliers of both signs give the constraint rows different weights in the
            // Hessian, so errors in two rows are unlikely to cancel. The same lambda and the same
            // 0.9 go to both calls, or the two Hessians would describe different functions.
            for (int i = 0; i < rows; ++i) lambda(i) = std::uniform_real_distribution<double>(-1, 1)(rng);
            const test_support::ProgramDerivatives stated = test_support::stated_derivatives(*program, x, 0.9, lambda);
            const test_support::ProgramDerivatives fd = test_support::central_differences(*program, x, 0.9, lambda, 1e-6);
            for (int i = 0; i < n; ++i) {
                // Adding 1 to the denominator makes the error absolute for small entries and
                // relative for large ones, without a division by zero. A stated 1000.01 against
                // 1000 counts as 0.01 / 1001, about 1e-5.
                worst_grad = std::max(worst_grad, std::abs(stated.gradient(i) - fd.gradient(i)) / (1.0 + std::abs(fd.gradient(i))));
                // Judged column by column: the largest deviation in a column over the largest
                // entry of that column, so a small entry next to a large one is measured on the
                // scale of the large one.
                worst_jac = std::max(worst_jac, (stated.jacobian.col(i) - fd.jacobian.col(i)).cwiseAbs().maxCoeff() /
                                                    (1.0 + fd.jacobian.col(i).cwiseAbs().maxCoeff()));
                worst_hess = std::max(worst_hess, (stated.hessian.col(i) - fd.hessian.col(i)).cwiseAbs().maxCoeff() /
                                                      (1.0 + fd.hessian.col(i).cwiseAbs().maxCoeff()));
            }
        }
        std::printf("[reference] derivatives %s: rows %d, worst relative gradient %.2e, jacobian %.2e, hessian %.2e\n",
                    m.name.c_str(), rows, worst_grad, worst_jac, worst_hess);
        EXPECT_LT(worst_grad, 1e-5) << m.name;
        EXPECT_LT(worst_jac, 1e-4) << m.name;
        EXPECT_LT(worst_hess, 1e-3) << m.name;
    }
}

// ---- The forward-mode scalar against central differences ----------------------------------------

TEST(VerifyReference, DualDerivativesOfACompositionMatchCentralDifferences) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    using D1 = nlp::Dual<double, 3>;
    using D2 = nlp::Dual<nlp::Dual<double, 3>, 3>;
    // Generic so that the same formula runs on plain doubles, first-order and nested dual numbers.
    // The using declarations serve the doubles, while argument-dependent lookup finds the dual
    // overloads.
    auto f = [](auto x, auto y, auto z) {
        using std::acos;
        using std::cos;
        using std::fabs;
        using std::fmax;
        using std::sin;
        using std::sqrt;
        using S = decltype(x);
        // The added 0.5 keeps r at 0.7 or more, away from the square root's singular point. As r
        // is also larger than |z|, the argument z / (r + 1) stays strictly inside (-1, 1), where
        // acos has a finite derivative.
        const S r = sqrt(x * x + y * y + z * z + 0.5);
        return sin(x * y) / r + acos(z / (r + 1.0)) * cos(y - 2.0 * z) - fabs(x - 0.3) +
               fmax(S(x * z), S(y)) * 2.0 / (1.0 + y * y);
    };
    std::mt19937 rng(seed() + 4);
    double worst1 = 0, worst2 = 0;
    for (int trial = 0; trial < 200; ++trial) {
        double p[3];
        for (double& v : p) v = std::uniform_real_distribution<double>(-1.5, 1.5)(rng);
        const D1 v1 = f(D1::variable(p[0], 0), D1::variable(p[1], 1), D1::variable(p[2], 2));
        D2 a[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = D2(nlp::Dual<double, 3>::variable(p[k], k));
            // Seeds the outer level; the line before seeded the inner one. With both set,
            // v2.d[k].v holds the first derivative by variable k and v2.d[k].d[l] the second by k
            // and l. Without this seed the outer derivatives would come out as zero.
            a[k].d[static_cast<std::size_t>(k)].v = 1.0;
        }
        const D2 v2 = f(a[0], a[1], a[2]);
        // A compromise between two errors of a central difference: the truncation error grows with
        // h squared, about 1e-10 here, and the rounding error with 1 / h, about 1e-11. Both stay
        // well below the bounds at the end.
        const double h = 1e-5;
        // Kinks (fabs, fmax) within reach of the differences make them meaningless.
        const bool near_kink = std::abs(p[0] - 0.3) < 4 * h || std::abs(p[0] * p[2] - p[1]) < 8 * h;
        for (int k = 0; k < 3; ++k) {
            double pp[3] = {p[0], p[1], p[2]}, pm[3] = {p[0], p[1], p[2]};
            pp[k] += h;
            pm[k] -= h;
            const double fd = (f(pp[0], pp[1], pp[2]) - f(pm[0], pm[1], pm[2])) / (2 * h);
            if (!near_kink) worst1 = std::max(worst1, std::abs(v1.d[static_cast<std::size_t>(k)] - fd));
            // Exact equality is intended: the nested scalar should carry out the same arithmetic
            // for its first derivatives as the plain one. This also holds next to a kink, so those
            // trials are not left out here.
            EXPECT_EQ(v2.d[static_cast<std::size_t>(k)].v, v1.d[static_cast<std::size_t>(k)]);
            // Second derivatives are checked by differencing the first-order dual gradients.
            // Differencing plain values twice would divide by h squared and drown the result in
            // rounding.
            const D1 gp = f(D1::variable(pp[0], 0), D1::variable(pp[1], 1), D1::variable(pp[2], 2));
            const D1 gm = f(D1::variable(pm[0], 0), D1::variable(pm[1], 1), D1::variable(pm[2], 2));
            for (int l = 0; l < 3; ++l) {
                const double hfd = (gp.d[static_cast<std::size_t>(l)] - gm.d[static_cast<std::size_t>(l)]) / (2 * h);
                if (!near_kink)
                    worst2 = std::max(worst2, std::abs(v2.d[static_cast<std::size_t>(k)].d[static_cast<std::size_t>(l)] - hfd));
            }
        }
        EXPECT_EQ(v2.v.v, v1.v);
    }
    std::printf("[reference] dual: worst first-derivative error %.2e, second %.2e\n", worst1, worst2);
    EXPECT_LT(worst1, 1e-7);
    EXPECT_LT(worst2, 1e-5);
}

// ---- Segment distance against dense sampling ----------------------------------------------------

TEST(VerifyReference, SegmentDistanceAgainstDenseSamplingOfBothSegments) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    std::mt19937 rng(seed() + 5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int grid = 600;
    int exact_cases = 0, clamped_cases = 0, over = 0;
    double worst_exact = 0, worst_excess = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Eigen::Vector3d p1(u(rng), u(rng), u(rng)), p2(u(rng), u(rng), u(rng)), q1(u(rng), u(rng), u(rng)),
            q2(u(rng), u(rng), u(rng));
        // Makes the directions proportional, the degenerate case for the closest-point formula.
        // This has to precede the next line: in trials such as 0 and 35, where both apply, q2 is
        // derived from the original p2 before the first segment shrinks to a point.
        if (trial % 5 == 0) q2 = q1 + 0.7 * (p2 - p1);  // parallel
        if (trial % 7 == 0) p2 = p1;                     // a point
        const auto r = joint_ik::segment_closest_points<double>(p1, p2, q1, q2);
        const double value = joint_ik::segment_distance<double>(p1, p2, q1, q2);
        double brute = std::numeric_limits<double>::infinity();
        for (int i = 0; i <= grid; ++i) {
            const Eigen::Vector3d a = p1 + (p2 - p1) * (double(i) / grid);
            for (int j = 0; j <= grid; ++j) brute = std::min(brute, (a - (q1 + (q2 - q1) * (double(j) / grid))).norm());
        }
        // The sampled minimum overshoots the true one by at most half a grid step on each segment.
        const double slack = 0.5 * ((p2 - p1).norm() + (q2 - q1).norm()) / grid + 1e-12;
        // Holds for every trial, degenerate ones included: no pair of points on the segments is
        // closer than the true minimum, and the sampled one lies at most slack above that. Two
        // segments of length 1.2 give a slack of 0.5 * 2.4 / 600 = 0.002.
        EXPECT_GE(value, brute - slack) << "trial " << trial << ": below the true minimum";
        // Interior cases have both closest points strictly between the end points and directions
        // that are not near parallel. Equality with the sampled minimum is required only for
        // these; for the others the excess is measured and printed.
        const bool inside = r.D > 1e-8 && r.s > 0 && r.s < 1 && r.t > 0 && r.t < 1;
        if (inside) {
            ++exact_cases;
            worst_exact = std::max(worst_exact, std::abs(value - brute));
            EXPECT_NEAR(value, brute, slack) << "trial " << trial;
        } else {
            ++clamped_cases;
            worst_excess = std::max(worst_excess, value - brute);
            over += value > brute + slack;
        }
    }
    std::printf("[reference] segment distance: %d interior cases (worst |value - sampled| %.2e), %d clamped "
                "(%d above the sampled minimum, worst excess %.3f)\n",
                exact_cases, worst_exact, clamped_cases, over, worst_excess);
}

// ---- Closed-loop solver -------------------------------------------------------------------------

TEST(VerifyReference, ClosedLoopClaimsOfConvergenceHoldForTheReturnedConfiguration) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_GLOBAL_IK=1";
    const int n = env_int("TARVELKIN_VERIFY_CLIK_N", 10);
    for (Model& m : models()) {
        auto robot = m.setup.robot;
        std::mt19937 rng(seed() + 6);
        int claimed = 0, warned = 0;
        for (int t = 0; t < n; ++t) {
            const Eigen::VectorXd goal = collision_free_q(*robot, rng);
            Eigen::VectorXd start = goal;
            // The perturbed start is not clamped, so it can lie slightly outside the limits. The
            // returned configuration must respect them all the same, which is checked below.
            for (int i = 0; i < start.size(); ++i) start(i) += std::normal_distribution<double>(0.0, 0.1)(rng);
            const PoseMatrixMap targets = test_support::pose_targets(*robot, goal, kHands);
            GlobalClosedLoopIKSolver solver(robot, "L_ee", "R_ee", {.start_qpos = start});
            // The test reads the solver's verdict from what it prints, so stdout is captured
            // around the solve. GetCapturedStdout ends the capture; it must come before the next
            // turn, as googletest allows only one stdout capture at a time.
            testing::internal::CaptureStdout();
            const Eigen::VectorXd q = solver.solve_CLIK(*targets.find("L_ee"), *targets.find("R_ee"));
            const std::string said = testing::internal::GetCapturedStdout();
            const std::string where = m.name + " target " + std::to_string(t);
            EXPECT_TRUE(((q.array() >= robot->model.lowerPositionLimit.array()) &&
                         (q.array() <= robot->model.upperPositionLimit.array()))
                            .all())
                << where;
            // The solve must leave its stored start as it was given, so that it can be called
            // again from the same point.
            EXPECT_EQ(*solver.start_qpos, start) << where;
            const auto reached = compute_fk(*robot, q, kHands, false);
            Eigen::Matrix<double, 12, 1> e;
            // The logarithm of target inverse times reached pose is a six-vector that vanishes
            // when they coincide. Both hands are stacked into one vector under one norm: pure
            // position errors of 3 mm and 4 mm count as 5 mm together.
            e.head<6>() = kinematics::log6(kinematics::SE3(Eigen::Matrix4d(*targets.find("L_ee"))).inverse() * reached.at("L_ee"));
            e.tail<6>() = kinematics::log6(kinematics::SE3(Eigen::Matrix4d(*targets.find("R_ee"))).inverse() * reached.at("R_ee"));
            // The claim is tested in both directions: a reported convergence must lie within the
            // threshold, and a warning must belong to an error above it. A solver that always
            // warned would fail as surely as one that always claimed success.
            if (said.find("Convergence achieved!") != std::string::npos) {
                ++claimed;
                EXPECT_LE(e.norm(), solver.error_threshold) << where;
            } else {
                ++warned;
                EXPECT_NE(said.find("did not converge"), std::string::npos) << where;
                EXPECT_GT(e.norm(), solver.error_threshold) << where;
            }
        }
        std::printf("[reference] closed loop %s: targets %d, converged %d, warned %d\n", m.name.c_str(), n, claimed, warned);
    }
}

}  // namespace
