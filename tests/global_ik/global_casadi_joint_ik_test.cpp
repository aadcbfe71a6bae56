// The joint-space NLP solver: its rotation vector and segment distance, the collision chains, the
// program's exact derivatives against central differences, end-to-end solves on quilo-1 re-checked
// by FK, the limit repair, the errors, the registry entry and the chain plot.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"
#include "tests/global_ik/program_derivatives.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

using joint_ik::ADScalar;
using test_support::LogCapture;

// Normalises the axis first, because Eigen's AngleAxisd takes a unit vector and would not give a
// rotation matrix for a longer one.
Eigen::Matrix3d rot(const Eigen::Vector3d& axis, double angle) {
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// The rotation vector on a plain matrix and on a matrix of AD constants.
Eigen::Vector3d rotvec_ad(const Eigen::Matrix3d& R) {
    // The cast makes AD numbers that depend on no variable, so the AD instantiation of the
    // rotation vector runs on the same input as the double one. The derivatives are dropped and
    // the plain values are returned for comparison.
    const joint_ik::Matrix3<ADScalar> Ra = R.cast<ADScalar>();
    const joint_ik::Vector3<ADScalar> v = joint_ik::rotation_matrix_to_angle_axis<ADScalar>(Ra);
    return Eigen::Vector3d(v(0).v, v(1).v, v(2).v);
}

// The expected lengths fit angle * sin(angle) / (sin(angle) + 1e-6) rather than the bare angle.
// For 0.5 rad, sin is 0.479426 and the length 0.49999895708735; at 1e-7 rad short of a half turn
// it is about pi * 1e-7 / 1.1e-6 = 0.2856. At the half turn itself the vector falls to about zero,
// as for the identity, so its length alone cannot tell the two apart.
TEST(RotationVector, TableOfRotationsAgreesBetweenDoubleAndAD) {
    Eigen::Matrix3d over = Eigen::Matrix3d::Identity();
    // Here (trace - 1) / 2 lies just above 1, where an unguarded arccosine is NaN. Rounding in a
    // product of rotations can give such a matrix, and it must still yield a finite zero vector.
    over(0, 0) = over(1, 1) = over(2, 2) = 1.0 + 1e-15;  // trace rounds above 3
    struct Case {
        const char* name;
        Eigen::Matrix3d R;
        Eigen::Vector3d expected;
        // Largest error allowed in a component. A tolerance of 0.0 demands an exact zero, and the
        // coarse 1e-3 goes with an expected value given to four digits.
        double tol;
    } cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0},
        {"0.5 about z", rot({0, 0, 1}, 0.5), {0, 0, 0.49999895708735}, 1e-12},
        {"1.0 about x", rot({1, 0, 0}, 1.0), {0.99999881160630, 0, 0}, 1e-12},
        {"half turn", rot({0, 1, 0}, std::numbers::pi), Eigen::Vector3d::Zero(), 1e-8},
        {"just short of a half turn", rot({0, 0, 1}, std::numbers::pi - 1e-7), {0, 0, 0.2856}, 1e-3},
        {"trace above 3", over, Eigen::Vector3d::Zero(), 0.0},
    };
    for (const Case& c : cases) {
        const Eigen::Vector3d v = joint_ik::rotation_matrix_to_angle_axis<double>(c.R);
        // Checked before the comparison, since Eigen's maxCoeff does not promise to carry a NaN
        // through to its result.
        ASSERT_TRUE(v.allFinite()) << c.name;
        EXPECT_LE((v - c.expected).cwiseAbs().maxCoeff(), c.tol) << c.name << ": " << v.transpose();
        // Exact equality, not a tolerance: the double and AD instantiations must go through the
        // same arithmetic and the same branches. A change that treats one scalar type differently
        // shows up here.
        EXPECT_EQ(rotvec_ad(c.R), v) << c.name;
    }
}

// The rotation is built by one generic lambda, once with an AD number that carries d/dt and once
// with plain doubles at t + h and t - h, so both derivatives describe the same function.
TEST(RotationVector, ADDerivativeMatchesCentralDifferences) {
    // R(t) = Rz(t) Ry(0.3 t) Rx(-0.2): derivative of the rotation vector in t.
    auto R = [](auto t) {
        using S = decltype(t);
        using std::cos;
        using std::sin;
        // Rx does not depend on t, but it is cast to S so that the product has a single scalar
        // type. Its fixed -0.2 rad also keeps the rotation away from the identity when t is small.
        joint_ik::Matrix3<S> Rz, Ry, Rx = rot({1, 0, 0}, -0.2).cast<S>();
        Rz << cos(t), -sin(t), S(0.0), sin(t), cos(t), S(0.0), S(0.0), S(0.0), S(1.0);
        const S u = t * 0.3;
        Ry << cos(u), S(0.0), sin(u), S(0.0), S(1.0), S(0.0), -sin(u), S(0.0), cos(u);
        return joint_ik::Matrix3<S>(Rz * Ry * Rx);
    };
    // The three rotations run from a small turn to one of about 2 rad, clear of the half turn,
    // near which the vector changes too fast for a finite step to follow.
    for (double t : {0.1, 0.9, 2.0}) {
        // Slot 0 of the derivative array is seeded with dt/dt = 1, which is why d[0] is the entry
        // compared below.
        const auto v = joint_ik::rotation_matrix_to_angle_axis<ADScalar>(R(ADScalar::variable(t, 0)));
        const double h = 1e-6;
        // With h = 1e-6 the truncation error is of the order of h^2 = 1e-12 and the rounding error
        // about 1e-16 / 1e-6 = 1e-10, both far below the 1e-6 tolerance.
        const Eigen::Vector3d fd = (joint_ik::rotation_matrix_to_angle_axis<double>(R(t + h)) -
                                    joint_ik::rotation_matrix_to_angle_axis<double>(R(t - h))) / (2 * h);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(v(i).d[0], fd(i), 1e-6) << "t=" << t << " i=" << i;
    }
}

// These values pin the formula the program uses, which differs from the shortest distance in some
// layouts. In the independent clamping case the two lines meet at parameters -5 and -1; each is
// clamped to 0 on its own, so the result is the distance of the starts (0,0,0) and (-1,1,0),
// sqrt(2). Parallel segments are measured between their starts too: (0,0,0) to (2,1,0) gives
// sqrt(4 + 1).
TEST(SegmentDistance, WorkedValues) {
    using V = Eigen::Vector3d;
    struct Case {
        const char* name;
        V p1, p2, q1, q2;
        double expected;
    } cases[] = {
        {"crossing", {-1, 0, 0}, {1, 0, 0}, {0, -1, 1}, {0, 1, 1}, 1.0},
        {"parallel, overlapping", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 1.0},
        {"parallel, apart: distance of the starts", {0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}, std::sqrt(5.0)},
        {"independent clamping", {0, 0, 0}, {1, 0, 0}, {-1, 1, 0}, {3, 2, 0}, std::sqrt(2.0)},
        {"shared start", {0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}, 0.0},
        {"two points", {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(GlobalCasadiJointIKSolver::casadi_segment_dist<double>(c.p1, c.p2, c.q1, c.q2), c.expected, 1e-12)
            << c.name;
        // The AD instantiation must also survive the degenerate cases. The shared start has
        // distance 0, where the derivative of a plain square root divides by zero, and the two
        // points have zero length, where a division by the squared length would do the same.
        const ADScalar ad = GlobalCasadiJointIKSolver::casadi_segment_dist<ADScalar>(
            c.p1.cast<ADScalar>(), c.p2.cast<ADScalar>(), c.q1.cast<ADScalar>(), c.q2.cast<ADScalar>());
        EXPECT_NEAR(ad.v, c.expected, 1e-12) << c.name;
        EXPECT_TRUE(nlp::isfinite(ad)) << c.name;
    }
}

// Two segments count as adjacent when they share an end frame by name, whichever end it is and in
// whichever order the segments come. L_arm_j1-L_arm_j2 and L_arm_j3-L_arm_j4 are neighbours along
// the arm but share no frame, so they stay a pair to be checked.
TEST(SegmentRules, AdjacencyNumbersAndArmOrder) {
    const auto adj = &GlobalCasadiJointIKSolver::_are_segments_adjacent;
    EXPECT_TRUE(adj("L_arm_j3", "L_arm_j4", "L_arm_j4", "L_arm_j5"));
    EXPECT_TRUE(adj("L_arm_j4", "L_arm_j5", "L_arm_j3", "L_arm_j4"));
    EXPECT_TRUE(adj("a", "b", "a", "c"));
    EXPECT_TRUE(adj("b", "a", "c", "a"));
    EXPECT_FALSE(adj("L_arm_j1", "L_arm_j2", "L_arm_j3", "L_arm_j4"));

    // The number is the first run of digits in the name, read as decimal: 12 from a12b3, 7 from
    // x007. A name without digits gives 0.
    EXPECT_EQ(joint_ik::extract_number("L_arm_j7"), 7);
    EXPECT_EQ(joint_ik::extract_number("L_ee"), 0);
    EXPECT_EQ(joint_ik::extract_number("L_mf_tip"), 0);
    EXPECT_EQ(joint_ik::extract_number("a12b3"), 12);
    EXPECT_EQ(joint_ik::extract_number("x007"), 7);
    // Frames without a number sort as 0, ahead of the first joint, and here keep their input order
    // among themselves.
    EXPECT_EQ(joint_ik::sort_arm_frames({"L_arm_j2", "L_ee", "L_arm_j1", "L_mf_tip"}),
              (std::vector<std::string>{"L_ee", "L_mf_tip", "L_arm_j1", "L_arm_j2"}));
    EXPECT_TRUE(joint_ik::sort_arm_frames({}).empty());
}

// The choice between the fixed table and the name filter depends on how many table names are
// present, not on how many frames there are: both lists below hold twelve names, but the first has
// only eleven from the table.
TEST(CollisionChains, FixedTableFromTwelveNamesElseNameFilter) {
    const auto& table = joint_ik::collision_frame_table();
    ASSERT_EQ(table.size(), 22u);
    EXPECT_EQ(table[3], "head_l3");

    std::vector<std::string> eleven(table.begin(), table.begin() + 11);
    eleven.push_back("B_wheel_j1");
    const auto dynamic = joint_ik::select_collision_chains(eleven);
    EXPECT_FALSE(dynamic.fixed_table);
    // Arms only, left first; "wheel" passes the keyword filter but joins no chain.
    ASSERT_EQ(dynamic.chains.size(), 2u);
    // The left chain keeps its place even when it is empty, so index 0 stays the left arm and
    // index 1 the right.
    EXPECT_TRUE(dynamic.chains[0].empty());
    EXPECT_EQ(dynamic.chains[1], (std::vector<std::string>{"R_arm_j1", "R_arm_j2", "R_arm_j3", "R_arm_j4", "R_arm_j5",
                                                           "R_arm_j6", "R_arm_j7"}));
    EXPECT_NE(std::find(dynamic.joint_frames.begin(), dynamic.joint_frames.end(), "B_wheel_j1"), dynamic.joint_frames.end());

    std::vector<std::string> twelve(table.begin(), table.begin() + 12);
    const auto fixed = joint_ik::select_collision_chains(twelve);
    EXPECT_TRUE(fixed.fixed_table);
    EXPECT_EQ(fixed.joint_frames, twelve);
    ASSERT_EQ(fixed.chains.size(), 3u);
    EXPECT_EQ(fixed.chains[1].back(), "R_mf_tip");  // chains keep absent names

    // Joints are ordered by their number, not as text: a string sort would put L_arm_j10 before
    // L_arm_j2 and make segments between frames that are not neighbours.
    const auto numeric = joint_ik::select_collision_chains({"L_arm_j10", "L_arm_j2"});
    EXPECT_EQ(numeric.chains[0], (std::vector<std::string>{"L_arm_j2", "L_arm_j10"}));
}

// ---- quilo-1 -----------------------------------------------------------------------------------

class Quilo1 : public ::testing::Test {
protected:
    // Each test gets a robot, a configuration and a solver of its own, so a test may change them
    // freely. The solver starts from q0, the setup's default joint positions.
    void SetUp() override {
        const RobotSetup setup = test_support::quilo_1_setup();
        robot = setup.robot;
        q0 = setup.qpos;
        config = std::make_shared<GlobalCasadiJointIKConfig>();
        solver = std::make_unique<GlobalCasadiJointIKSolver>(robot, config, q0);
    }
    RobotPtr robot;
    Eigen::VectorXd q0;
    // Shared with the solver: tests change its fields after construction and the next solve or
    // program build uses the new values. The collision threshold is the exception, being copied
    // when the solver is built.
    std::shared_ptr<GlobalCasadiJointIKConfig> config;
    std::unique_ptr<GlobalCasadiJointIKSolver> solver;
};

TEST_F(Quilo1, ConstructionCopiesTheThresholdAndKeepsItsOwnCollisionData) {
    EXPECT_EQ(solver->solver_name, "global_casadi_joint");
    EXPECT_EQ(solver->joint_limits.keys(), get_joint_names(*robot));
    EXPECT_FALSE(solver->joint_limits.contains(robot->model.names[0]));
    ASSERT_TRUE(solver->collision_data.has_value());
    // Compares addresses: the solver holds a collision data object separate from the robot's, so
    // replacing or updating one leaves the other as it was.
    EXPECT_NE(&*solver->collision_data, &robot->collision_data);
    EXPECT_EQ(solver->model_casadi.nq, robot->model.nq);
    // Frame ids must agree between the solver's own model and the robot's, or an id looked up in
    // one would name a different frame in the other.
    for (const auto& f : robot->model.frames) EXPECT_EQ(solver->model_casadi.getFrameId(f.name), robot->model.getFrameId(f.name));
    config->collision_threshold = 0.5;
    // The earlier value still stands after the configuration was changed, because the threshold
    // was copied at construction. A new collision threshold needs a new solver.
    EXPECT_EQ(solver->collision_threshold, 0.08);
    EXPECT_THROW(solver->add_posture_task(), NotImplementedError);

    // A robot without collision geometry is still accepted: the solver is built with no collision
    // data and says so in one warning.
    auto bare = std::make_shared<RobotWrapper>(robot->model, kinematics::GeometryModel{});
    LogCapture logs;
    GlobalCasadiJointIKSolver without(bare, config, q0);
    EXPECT_FALSE(without.collision_data.has_value());
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"No collision model available for the robot"});
}

TEST_F(Quilo1, ProgramRowsBoundsAndTheWristPairsThatCouldNeverHold) {
    const PoseMatrixMap targets = test_support::pose_targets(*robot, q0, {"L_ee", "R_ee"});
    LogCapture logs;
    auto program = solver->build_program(targets);
    // All 22 table frames: 19 segments, 155 non-adjacent pairs, less the two wrist pairs whose
    // segments meet at the coincident origins of joints 6 and 7.
    EXPECT_EQ(logs.infos(), (std::vector<std::string>{"Self collision avoidance enabled",
                                                      "Using original hardcoded frame approach for collision detection",
                                                      "Created 153 collision constraints"}));
    // Three chains over 22 frames give 22 - 3 = 19 segments and 19 * 18 / 2 = 171 pairs. The 16
    // pairs that share a frame are left out, which leaves 155, and the two wrist pairs bring it to
    // 153. Two target frames then add a position and an orientation row each: 153 + 4 = 157.
    ASSERT_EQ(program->num_collision_rows(), 153);
    ASSERT_EQ(program->num_constraints(), 157);
    Eigen::VectorXd lo, up;
    program->constraint_bounds(lo, up);
    // Row order matters here: the collision rows come first and must be at least 0, then the pose
    // rows, which must be at most 0 and have no lower bound. Code that reads multipliers or
    // residuals by index relies on this layout.
    EXPECT_TRUE((lo.head(153).array() == 0.0).all());
    EXPECT_TRUE(up.head(153).array().isInf().all());
    EXPECT_TRUE(lo.tail(4).array().isInf().all());
    EXPECT_TRUE((up.tail(4).array() == 0.0).all());
    program->variable_bounds(lo, up);
    const auto limits = get_joint_position_limits(*robot);
    // The variables follow the order of the joint limits, so the first and the last of the 14
    // bounds are enough to catch a shift.
    EXPECT_EQ(lo(0), limits.values()[0].first);
    EXPECT_EQ(up(13), limits.values()[13].second);

    config->avoid_self_collisions = false;
    LogCapture logs2;
    auto bare = solver->build_program(test_support::pose_targets(*robot, q0, {"R_ee"}));
    EXPECT_EQ(logs2.infos(), std::vector<std::string>{"Self collision avoidance disabled"});
    // With collision avoidance off, a single target leaves just its position row and its
    // orientation row.
    EXPECT_EQ(bare->num_constraints(), 2);
}

// Checks the derivatives handed to Ipopt at three random configurations from a fixed seed, so a
// failure repeats. The collision rows take part as well, since the configuration leaves avoidance
// on.
TEST_F(Quilo1, GradientJacobianAndHessianMatchCentralDifferences) {
    std::mt19937 rng(11);
    const PoseMatrixMap targets = test_support::pose_targets(*robot, test_support::random_q(robot->model, rng, 0.2),
                                                             {"L_ee", "R_ee"});
    auto program = solver->build_program(targets);
    const int n = program->num_variables();
    const int m = program->num_constraints();
    for (int trial = 0; trial < 3; ++trial) {
        const Eigen::VectorXd x = test_support::random_q(robot->model, rng, 0.1);
        // Multipliers that differ from row to row and take both signs keep an error in one row's
        // second derivatives from being cancelled by another's. The objective gets a weight of its
        // own, 0.7, so a Hessian that forgets that factor fails too.
        const Eigen::VectorXd lambda = Eigen::VectorXd::LinSpaced(m, -1.0, 2.0);
        const test_support::ProgramDerivatives stated = test_support::stated_derivatives(*program, x, 0.7, lambda);
        const test_support::ProgramDerivatives fd = test_support::central_differences(*program, x, 0.7, lambda, 1e-6);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(stated.gradient(i), fd.gradient(i), 1e-5) << i;
            // The tolerance grows with the largest entry of the column; the added 1 keeps it from
            // shrinking to nothing for a column of zeros. The Hessian gets a wider one below, as
            // its reference comes from differences of gradients.
            EXPECT_LE((stated.jacobian.col(i) - fd.jacobian.col(i)).cwiseAbs().maxCoeff(),
                      1e-4 * (1.0 + fd.jacobian.col(i).cwiseAbs().maxCoeff()))
                << "column " << i;
            // Hessian column: central difference of the Lagrangian's gradient.
            EXPECT_LE((stated.hessian.col(i) - fd.hessian.col(i)).cwiseAbs().maxCoeff(),
                      1e-3 * (1.0 + fd.hessian.col(i).cwiseAbs().maxCoeff()))
                << "H column " << i;
        }
    }
}

TEST_F(Quilo1, AnExactlyReachableTargetIsMetExactly) {
    // The start configuration reaches the targets: one-sided pose rows keep it.
    const PoseMatrixMap targets = test_support::pose_targets(*robot, q0, {"L_ee", "R_ee"});
    IKRequest request;
    request.target_pose_dict = targets;
    const IKResult r = solver->solve_ik(request);
    // At the start the error e is 0, so a row (e^2 - t^2) / t has the value -t, for instance -1e-4
    // for a threshold of 1e-4. It lies inside its bound and does not push the answer away from the
    // target.
    EXPECT_LT(test_support::fk_pose_error(*robot, r.joint_positions, targets), 1e-12);
    EXPECT_TRUE(r.within_limits);
    EXPECT_FALSE(r.in_collision);
    EXPECT_EQ(r.joint_positions.keys(), get_joint_names(*robot));
}

// A target rotation within the rigid tolerance is solved as its nearest rotation; the answer must
// be judged and reported against that same rotation. Scaled by 1.045 (R^T R off the identity by
// 0.092), the start's own hand rotations have rotation vectors 0.044 from those of the rotations
// they stand for: judged on the raw matrices, the exact answer missed a 0.02 threshold.
TEST_F(Quilo1, ATargetRotationIsJudgedAsTheNearestRotationItWasSolvedAs) {
    // Set below the 0.044 by which the raw and the nearest rotation differ, so judging against the
    // wrong one would refuse the answer.
    config->orientation_error_threshold = 0.02;
    PoseMatrixMap targets = test_support::pose_targets(*robot, q0, {"L_ee", "R_ee"});
    for (auto& [frame, pose] : targets) pose.topLeftCorner<3, 3>() *= 1.045;
    LogCapture logs;
    const IKResult r = solver->solve_ik({.target_pose_dict = targets});
    // The reference is built afresh without the scaling: the nearest rotation to a rotation times
    // a positive factor is that rotation itself, so the start still meets the target exactly.
    EXPECT_LT(test_support::fk_pose_error(*robot, r.joint_positions, test_support::pose_targets(*robot, q0, {"L_ee", "R_ee"})),
              1e-12);
    EXPECT_TRUE(logs.contains("  Orientation Error of L_ee: 0.000000 rad"));
    EXPECT_TRUE(logs.errors().empty());
}

// A pose threshold t as Ipopt meets it: its default bound relaxation (1e-8 on the row
// (e^2 - t^2) / t) lets an answer on the boundary lie at e^2 = t^2 + 1e-8 t; its last iterate may
// lie a few 1e-10 beyond that (seen: 4e-10 m), for which 1e-8 is ample.
double within_relaxation(double t) { return std::sqrt(t * t + 1e-8 * t) * (1 + 1e-6) + 1e-8; }

TEST_F(Quilo1, AReachableTargetMeetsBothThresholdsAndSetJointPosChangesNothing) {
    Eigen::VectorXd qt = q0;
    // Even joints move by -0.1 rad and odd ones by +0.15, so the target is away from the start but
    // known to be reachable, at qt.
    for (int i = 0; i < qt.size(); ++i) qt(i) += (i % 2 ? 0.15 : -0.1);
    const PoseMatrixMap targets = test_support::pose_targets(*robot, qt, {"L_ee", "R_ee"});
    IKRequest request;
    request.target_pose_dict = targets;
    request.target_configuration = qt;  // accepted, not read
    LogCapture logs;
    const IKResult r = solver->solve_ik(request);
    EXPECT_TRUE(logs.contains("Optimization successful! Cost: ")) << solver->last_run->status;
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*robot, r.joint_positions);
    const auto reached = compute_fk(*robot, q, {"L_ee", "R_ee"}, false);
    for (const auto& [frame, target] : targets) {
        const kinematics::SE3& pose = *reached.find(frame);
        EXPECT_LE((pose.translation - target.topRightCorner<3, 1>()).norm(), within_relaxation(config->position_error_threshold))
            << frame;
        // Measures orientation as the difference of the two rotation vectors, not as the angle of
        // the relative rotation, to match the quantity that the orientation row limits.
        const Eigen::Vector3d dv = joint_ik::rotation_matrix_to_angle_axis<double>(pose.rotation) -
                                   joint_ik::rotation_matrix_to_angle_axis<double>(target.topLeftCorner<3, 3>());
        EXPECT_LE(dv.norm(), within_relaxation(config->orientation_error_threshold)) << frame;
    }
    EXPECT_TRUE(r.within_limits);

    // Equal to the last bit: the second run starts from the same configuration as the first.
    // Starting from qt, or from the previous answer, would send Ipopt along another path and
    // change the digits.
    solver->set_joint_pos(qt);
    const IKResult again = solver->solve_ik(IKRequest{.target_pose_dict = targets});
    EXPECT_EQ(again.joint_positions.values(), r.joint_positions.values());
}

// Ipopt is asked for exactly the tolerances and budget of the configuration, and is left to its own
// stopping criteria: a target it cannot settle within a small budget takes every iteration.
TEST_F(Quilo1, IpoptRunsWithTheConfiguredBudgetAndItsOwnStoppingCriteria) {
    config->max_iterations = 123;
    // The options are built from the configuration at the time of the call, so the budget set just
    // above is already in them.
    const nlp::IpoptOptions options = solver->solver_options();
    EXPECT_EQ(options.print_level, 0);
    EXPECT_EQ(options.max_iterations, 123);
    EXPECT_EQ(options.tol, 1e-12);
    EXPECT_EQ(options.constr_viol_tol, 1e-12);
    EXPECT_EQ(options.acceptable_tol, 1e-12);
    // Unset options stay at Ipopt's defaults. The default bound relaxation of 1e-8 is what
    // within_relaxation allows for, so giving the factor a value here means changing that helper
    // as well.
    EXPECT_FALSE(options.mu_strategy.has_value());
    EXPECT_FALSE(options.bound_relax_factor.has_value());

    Eigen::VectorXd qt = q0;
    for (int i = 0; i < qt.size(); ++i) qt(i) += (i % 2 ? 0.15 : -0.1);
    const PoseMatrixMap targets = test_support::pose_targets(*robot, qt, {"L_ee", "R_ee"});
    for (const int budget : {3, 8}) {
        SCOPED_TRACE(budget);
        config->max_iterations = budget;
        LogCapture logs;
        // Both outcomes are allowed, because last_run is filled in before the answer is judged and
        // can be read after a return or a throw.
        try {
            solver->solve_ik({.target_pose_dict = targets});
        } catch (const std::exception&) {
            // An answer cut short may miss the thresholds; how that is told is not at issue here.
        }
        ASSERT_TRUE(solver->last_run.has_value());
        EXPECT_EQ(solver->last_run->status, "Maximum_Iterations_Exceeded");
        EXPECT_EQ(solver->last_run->iterations, budget);
        // The run's status is not examined: the cost line comes whenever the run returns, and
        // only the check of the answer against its thresholds decides.
        EXPECT_TRUE(logs.contains("Optimization successful! Cost: "));
        EXPECT_FALSE(logs.contains("Optimization did not converge"));
    }
}

TEST_F(Quilo1, BadRequestsFailClearly) {
    // Returns the text of an InvalidArgumentError. An exception of another type is not caught here
    // and fails the test, so the type is checked along with the message.
    auto message = [&](const IKRequest& request) {
        try {
            solver->solve_ik(request);
        } catch (const InvalidArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({}), "No target frames registered. Use add_target_frame() first.");
    // Registering a frame does not stand in for a pose: a request with an empty target map still
    // fails with the same message.
    solver->add_target_frame("L_ee");
    EXPECT_EQ(message({.target_pose_dict = PoseMatrixMap{}}), "No target frames registered. Use add_target_frame() first.");
    PoseMatrixMap unknown;
    unknown.insert_or_assign("no_such_frame", Eigen::MatrixXd::Identity(4, 4));
    EXPECT_EQ(message({.target_pose_dict = unknown}), "Frame 'no_such_frame' does not exist in the robot model");
    PoseMatrixMap small;
    small.insert_or_assign("L_ee", Eigen::MatrixXd::Identity(3, 3));
    EXPECT_EQ(message({.target_pose_dict = small}), "Target pose for frame 'L_ee' must be a 4x4 matrix, got shape (3, 3)");
    PoseMatrixMap nan;
    nan.insert_or_assign("L_ee", Eigen::MatrixXd::Identity(4, 4));
    // Only the x translation is NaN, so the frame name and the 4x4 shape pass and the check for
    // finite values is the one that answers.
    nan.at("L_ee")(0, 3) = std::nan("");
    EXPECT_EQ(message({.target_pose_dict = nan}), "Target pose for frame 'L_ee' contains non-finite values");

    // The constructor refuses the configuration type of another solver, before a solve is tried.
    EXPECT_THROW(GlobalCasadiJointIKSolver(robot, std::make_shared<GlobalHybridIKConfig>(), q0), InvalidArgumentError);
}

// A pose threshold of 0 asks for the target itself: its row divided by the threshold was 0 / 0, so
// every run ended at its first evaluation and was reported as a miss. It is now met to a
// micrometre. Settings that leave the program meaningless are refused before anything is built or
// logged.
TEST_F(Quilo1, AZeroPoseThresholdAsksForTheTargetItselfAndMeaninglessSettingsAreRefused) {
    Eigen::VectorXd qt = q0;
    for (int i = 0; i < qt.size(); ++i) qt(i) += (i % 2 ? 0.04 : -0.04);
    const PoseMatrixMap targets = test_support::pose_targets(*robot, qt, {"L_ee", "R_ee"});
    config->position_error_threshold = 0.0;
    config->max_iterations = 200;
    const IKResult r = solver->solve_ik({.target_pose_dict = targets});
    const auto reached = compute_fk(*robot, get_qpos_from_joint_dict(*robot, r.joint_positions), {"L_ee", "R_ee"}, false);
    // A threshold of 0 is treated as t = 1e-6, and the relaxed row then admits sqrt(1e-12 + 1e-8 *
    // 1e-6) = 1.005e-6 m. The limit of 1.02e-6 leaves a little room above that.
    for (const auto& [frame, target] : targets)
        EXPECT_LE((reached.find(frame)->translation - target.topRightCorner<3, 1>()).norm(), 1.02e-6) << frame;

    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // A pointer to member lets one loop spoil a different field in each case while the others
        // keep their defaults.
        double GlobalCasadiJointIKConfig::*field;
        double value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {&GlobalCasadiJointIKConfig::rot_weight, nan, "rot_weight must be a finite number, got nan"},
        {&GlobalCasadiJointIKConfig::arm_penalty, inf, "arm_penalty must be a finite number, got inf"},
        {&GlobalCasadiJointIKConfig::torso_penalty, -inf, "torso_penalty must be a finite number, got -inf"},
        {&GlobalCasadiJointIKConfig::position_error_threshold, -1e-4, "position_error_threshold must not be negative, got -0.0001"},
        {&GlobalCasadiJointIKConfig::orientation_error_threshold, nan,
         "orientation_error_threshold must be a finite number, got nan"},
        {&GlobalCasadiJointIKConfig::collision_threshold, nan, "collision_threshold must be a finite number, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto bad = std::make_shared<GlobalCasadiJointIKConfig>();
        (*bad).*c.field = c.value;
        // Construction succeeds with the bad value; the refusal comes from solve_ik, so settings
        // changed after construction are checked too.
        GlobalCasadiJointIKSolver s(robot, bad, q0);
        LogCapture logs;
        try {
            s.solve_ik({.target_pose_dict = targets});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // No log line and no last_run show that the request was turned down before a program was
        // built or Ipopt started.
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_FALSE(s.last_run.has_value());
    }
}

// The solver builds its program with its own collision data, so the run itself goes through. The
// final check uses the robot's, which was replaced after the solver was built, and its failure
// must reach the caller as an exception instead of a result.
TEST_F(Quilo1, AFailureAfterTheRunIsLoggedAndRaisedNeverHalfReturned) {
    // Collision data that no longer fits the robot's pairs makes the final check fail.
    robot->collision_data = kinematics::GeometryData(kinematics::GeometryModel{});
    LogCapture logs;
    try {
        solver->solve_ik({.target_pose_dict = test_support::pose_targets(*robot, q0, {"R_ee"})});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        // rfind with position 0 tests for a prefix: the text after it comes from the inner error
        // and is not fixed here.
        EXPECT_EQ(std::string(e.what()).rfind("Optimization failed: ", 0), 0u) << e.what();
    }
    ASSERT_EQ(logs.errors().size(), 1u);
    EXPECT_EQ(logs.errors()[0].rfind("Optimization failed: ", 0), 0u);
}

TEST_F(Quilo1, RegistryBuildsTheSolverByName) {
    const IKSolverClass cls = get_ik_solver("global_casadi_joint");
    EXPECT_EQ(cls.class_name, "GlobalCasadiJointIKSolver");
    auto built = cls.construct(robot, get_ik_config("global_casadi_joint"), q0);
    // The registry hands back a pointer to the base type, so the cast is what proves that the name
    // leads to this solver.
    EXPECT_NE(std::dynamic_pointer_cast<GlobalCasadiJointIKSolver>(built), nullptr);
}

// Values slightly past a limit are moved onto it in place, with one info line each; values further
// out are left alone and reported. The cases put the switch between 0.017, which is clipped, and
// 0.02, which is not.
TEST(LimitRepair, ClipsWithinTheToleranceAndWarnsBeyond) {
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    const Eigen::VectorXd lower = Eigen::VectorXd::Constant(5, -1.0);
    Eigen::VectorXd upper = Eigen::VectorXd::Constant(5, 1.0);
    // A limit of 0 shows that the tolerance is an absolute distance: one taken as a share of the
    // limit would be 0 here and refuse 0.017.
    upper(1) = 0.0;
    Eigen::VectorXd q(5);
    q << -1.010, 0.017, 0.5, -1.0, 1.0;
    LogCapture logs;
    EXPECT_TRUE(joint_ik::repair_joint_limits(names, lower, upper, q));
    EXPECT_EQ(q(0), -1.0);
    EXPECT_EQ(q(1), 0.0);
    EXPECT_EQ(q(3), -1.0);  // on a bound: no line
    EXPECT_EQ(logs.infos(), (std::vector<std::string>{"Clipping joint a from -1.0100 to lower limit -1.0000",
                                                      "Clipping joint b from 0.0170 to upper limit 0.0000"}));
    q << -1.02, 0.0, 0.0, 0.0, 0.0;
    LogCapture logs2;
    // Beyond the tolerance the function returns false and keeps the value as it was, so the caller
    // sees the real violation and not a quietly altered joint.
    EXPECT_FALSE(joint_ik::repair_joint_limits(names, lower, upper, q));
    EXPECT_EQ(q(0), -1.02);
    EXPECT_EQ(logs2.warnings(), std::vector<std::string>{"WARNING: Joint a violates limits: -1.0200 not in [-1.0000, 1.0000]"});
}

// ---- the chain plot ----------------------------------------------------------------------------

TEST_F(Quilo1, PlotWithoutDataPrintsOneLineAndDrawsNothing) {
    const auto path = std::filesystem::temp_directory_path() / "tvk_chain_plot_none.svg";
    // Removes what an earlier run may have left, or the check that no file was written could fail
    // for the wrong reason.
    std::filesystem::remove(path);
    testing::internal::CaptureStdout();
    solver->plot_robot_kinematic_chain({.initial_fk_dict = FramePoseMap{}, .output_path = path});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning: No FK data provided for plotting\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Quilo1, PlotWritesAWellFormedSvgAndTheErrorReport) {
    std::vector<std::string> frames = joint_ik::collision_frame_table();
    const FramePoseMap initial = compute_fk(*robot, q0, frames, false);
    Eigen::VectorXd q1 = q0;
    // Only the first joint moves. It carries the left hand and not the right, which is why the
    // report expects exactly zero for R_ee.
    q1(0) += 0.2;
    FramePoseMap optimized = compute_fk(*robot, q1, frames, false);
    PoseMatrixMap targets = test_support::pose_targets(*robot, q0, {"L_ee", "R_ee"});
    // A target that is not a hand: the expected report ends with R_ee and L_ee alone, so this
    // frame must not add a line.
    targets.insert_or_assign("head_l3", Eigen::MatrixXd::Identity(4, 4));
    FramePoseMap no_torso = initial;
    // Without these frames the initial torso cannot be drawn, which brings out the warning checked
    // below; the optimized chain keeps them and is still plotted.
    for (const char* f : {"torso_j1", "torso_j2", "torso_j3", "head_l3"}) no_torso.erase(f);

    const auto path = std::filesystem::temp_directory_path() / "tvk_chain_plot.svg";
    testing::internal::CaptureStdout();
    solver->plot_robot_kinematic_chain(
        {.initial_fk_dict = no_torso, .optimized_fk_dict = optimized, .target_pose_dict = targets, .output_path = path});
    const std::string out = testing::internal::GetCapturedStdout();
    // The targets were taken at q0, so the distance between the optimized and the initial hand
    // equals the error from the target that the report prints.
    const double l_err = (optimized.at("L_ee").translation - initial.at("L_ee").translation).norm();
    std::ostringstream expected_tail;
    expected_tail << "\n=== End Effector Position Errors ===\nR_ee: 0.000000m\nL_ee: " << std::fixed << std::setprecision(6)
                  << l_err << "m\n";
    EXPECT_EQ(out.rfind("Warning: No positions found for torso initial\n  Available frames: ['R_arm_j1', ", 0), 0u) << out;
    EXPECT_NE(out.find("  Requested frames: ['torso_j1', 'torso_j2', 'torso_j3', 'head_l3']\n"), std::string::npos) << out;
    // Compares the end of the output only, since the torso warning and its list of available
    // frames come before it.
    EXPECT_EQ(out.substr(out.size() - expected_tail.str().size()), expected_tail.str()) << out;

    std::ifstream in(path);
    std::stringstream svg;
    svg << in.rdbuf();
    const std::string text = svg.str();
    EXPECT_EQ(text.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 7), "</svg>\n");
    // Labels from the title, both configurations, the targets and the axes show that each of these
    // parts was drawn, without fixing any coordinates.
    for (const char* label : {"Robot Configuration: Initial vs Optimized", "right_arm INITIAL", "left_arm OPTIMIZED",
                              "torso OPTIMIZED", "L_ee target", "optimized shoulder triangle", "X (m)", "Z (m)"})
        EXPECT_NE(text.find(label), std::string::npos) << label;
    // No initial torso: no initial shoulder triangle either (its head frame is missing).
    EXPECT_EQ(text.find("torso INITIAL"), std::string::npos);
    EXPECT_EQ(text.find("initial shoulder triangle"), std::string::npos);
    // Every element that opens closes: each line is one self-closed element or a text pair.
    std::istringstream lines(text);
    std::string line;
    // Skips the opening svg tag, which stays open until the last line and would fail the check
    // below.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line == "</svg>") break;
        // The size test must come first: for a shorter line, size() - 2 can wrap around and substr
        // would throw.
        const bool closed = line.size() > 2 && (line.substr(line.size() - 2) == "/>" || line.find("</text>") != std::string::npos);
        EXPECT_TRUE(closed) << line;
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvelkin
