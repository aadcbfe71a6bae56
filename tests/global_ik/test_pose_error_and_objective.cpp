// The pose error, its analytic gradient and the hybrid objective's collision penalty.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/global_ik/hybrid_optimization.hpp"
#include "tarvelkin/global_ik/pose_error.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"

using namespace tarvelkin;
using kinematics::SE3;

namespace {

// Callers pass axes of any non-zero length, such as (1, -1, 2); AngleAxisd needs a unit axis, and
// without the normalisation its matrix would not be a rotation.
SE3 rotation_about(const Eigen::Vector3d& axis, double angle) {
    return SE3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(), Eigen::Vector3d::Zero());
}

SE3 translation(double x, double y, double z) { return SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(x, y, z)); }

}  // namespace

TEST(PoseError, TableOfDisplacements) {
    const SE3 a(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(), Eigen::Vector3d(0.3, -0.2, 0.9));
    const SE3 b = SE3(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix(), Eigen::Vector3d(-0.4, 0.5, 0.1));
    struct Case {
        const char* name;
        std::vector<SE3> targets, current;
        double expected;
    };
    // The expected values are squared distances plus squared angles, summed over the frames: 0.1 m
    // gives 0.1² = 0.01, 0.5 rad gives 0.5² = 0.25, and the two-frame case 0.01 + 0.25 = 0.26.
    // Multiplying the offset on the right moves along the frame's own axes and on the left along
    // the world's; the distance is 0.1 m either way, so both cases expect 0.01.
    const std::vector<Case> cases = {
        {"identity", {a}, {a}, 0.0},
        {"0.1 m offset along the frame's x", {a}, {a * translation(0.1, 0, 0)}, 0.01},
        {"0.1 m offset in the world", {a}, {translation(0, 0.1, 0) * a}, 0.01},
        {"0.5 rad about an axis through the origin", {a}, {a * rotation_about(Eigen::Vector3d(1, -1, 2), 0.5)}, 0.25},
        {"two frames", {a, b}, {a * translation(0, 0, 0.1), b * rotation_about(Eigen::Vector3d::UnitZ(), 0.5)}, 0.26},
        {"no frames", {}, {}, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(pose_error(c.targets, c.current), c.expected, 1e-12) << c.name;

    // Exchanging target and current gives the same value.
    const SE3 c = b * rotation_about(Eigen::Vector3d(3, 1, 0), 2.0) * translation(0.2, 0.1, -0.3);
    EXPECT_NEAR(pose_error({b}, {c}), pose_error({c}, {b}), 1e-12);
    // The symmetry check above would also pass if both values were 0. This bound rules that out,
    // since c is turned by 2 rad from b as well as shifted.
    EXPECT_GT(pose_error({b}, {c}), 0.1);

    // Near a half turn the value stays finite and close to the squared angle.
    for (double angle : {M_PI - 1e-9, M_PI - 1e-6, M_PI}) {
        // At a half turn sin(angle) is 0, so the antisymmetric part of the rotation matrix, from
        // which an axis is usually read, vanishes. A logarithm that divides by that sine would
        // give NaN or a wrong angle here, where the value should be about π² = 9.87.
        const double e = pose_error({a}, {a * rotation_about(Eigen::Vector3d(0.3, 0.4, 0.5), angle)});
        EXPECT_TRUE(std::isfinite(e)) << angle;
        EXPECT_NEAR(e, angle * angle, 1e-6) << angle;
    }
    EXPECT_THROW(pose_error({a, b}, {a}), InvalidArgumentError);
}

TEST(PoseError, AnalyticGradientMatchesCentralDifferences) {
    const auto setup = test_support::quilo_1_setup();
    auto robot = setup.robot;
    const auto& model = robot->model;
    std::mt19937 rng(11);
    const std::vector<int> ids = {model.getFrameId("L_ee"), model.getFrameId("R_ee")};
    kinematics::Data data(model);
    for (int trial = 0; trial < 5; ++trial) {
        // The targets are the poses at a second random configuration, so they are reachable but
        // far from q in general, and the gradient under test is not close to 0.
        const Eigen::VectorXd goal = test_support::random_q(model, rng);
        std::vector<SE3> targets;
        kinematics::framesForwardKinematics(model, data, goal);
        // The poses are copied out of data here because the same data is handed to the error
        // function below, which works at other configurations.
        for (int id : ids) targets.push_back(data.oMf[static_cast<std::size_t>(id)]);
        const Eigen::VectorXd q = test_support::random_q(model, rng);
        Eigen::VectorXd gradient;
        const double value = pose_error_and_gradient(model, data, q, ids, targets, &gradient);
        // A null gradient pointer asks for the value alone. The differences below rely on that
        // path, so it has to agree with the path that also fills the gradient.
        EXPECT_NEAR(value, pose_error_and_gradient(model, data, q, ids, targets, nullptr), 1e-14);
        const double h = 1e-6;
        for (int i = 0; i < model.nq; ++i) {
            Eigen::VectorXd plus = q, minus = q;
            plus(i) += h;
            minus(i) -= h;
            // Central differences have a truncation error of order h² = 1e-12, while rounding in
            // the two values is divided by 2h = 2e-6. The step of 1e-6 keeps both well under the
            // tolerance below.
            const double numeric = (pose_error_and_gradient(model, data, plus, ids, targets, nullptr) -
                                    pose_error_and_gradient(model, data, minus, ids, targets, nullptr)) /
                                   (2 * h);
            // The tolerance is absolute for small slopes and relative for large ones: 1e-6 where
            // the slope is 0, 5e-6 where it is 4.
            EXPECT_NEAR(gradient(i), numeric, 1e-6 * (1.0 + std::abs(numeric))) << "trial " << trial << " joint " << i;
        }
    }
}

namespace {

// The smallest signed distance over quilo-1's collision pairs (spheres: exact and smooth).
double closest_pair_distance(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    kinematics::Data data(robot.model);
    kinematics::GeometryData geometry(robot.collision_model);
    // The return value is the index of the closest pair, not a distance, so the distance is read
    // from that pair's result. The data objects are local, so a call leaves an objective's own
    // scratch data untouched.
    const std::size_t k = kinematics::computeDistances(robot.model, data, robot.collision_model, geometry, q);
    return geometry.distanceResults[k].min_distance;
}

}  // namespace

// The search objective with its near-contact term: where pairs are within the band, separated or
// overlapping, its gradient is that of the value, as central differences measure it (steps that
// change whether the configuration collides, and so the constant penalty, are left out). With the
// torso active, a torso joint moves both spheres of a torso-arm pair.
TEST(HybridObjective, NearContactGradientMatchesCentralDifferences) {
    const auto setup = test_support::quilo_1_torso_arms_setup();
    const RobotWrapper& robot = *setup.robot;
    const auto& model = robot.model;
    std::mt19937 rng(70012);
    OptimizationArgs args;
    args.target_frame_ids = {model.getFrameId("L_ee"), model.getFrameId("R_ee")};
    // The targets come from one draw unrelated to the trials' configurations, so the pose part of
    // the gradient takes part in the comparison next to the near-contact part.
    for (const auto& [frame, pose] : compute_fk(*setup.robot, test_support::random_q(model, rng), {"L_ee", "R_ee"}, false))
        args.target_poses.push_back(pose);
    args.bounds.resize(model.nq, 2);
    args.bounds.col(0) = model.lowerPositionLimit;
    args.bounds.col(1) = model.upperPositionLimit;
    int separated = 0, overlapping = 0;
    for (int trial = 0; trial < 40; ++trial) {
        // Bisect between a free and a colliding draw to a closest distance in [-0.02, 0.015] m.
        const double wanted = std::uniform_real_distribution<double>(-0.02, 0.015)(rng);
        // The two loops below redraw until above is farther apart than wanted and below is not.
        // The bisection keeps this true of both ends, and since the distance varies continuously
        // along the segment, the value wanted lies between them.
        Eigen::VectorXd above = test_support::random_q(model, rng), below = test_support::random_q(model, rng);
        while (closest_pair_distance(robot, above) <= wanted) above = test_support::random_q(model, rng);
        while (closest_pair_distance(robot, below) > wanted) below = test_support::random_q(model, rng);
        // Forty halvings shrink the segment by 2^40, about 1e12, so a joint difference of 6 rad
        // ends near 5e-12 rad and the closest distance at the chosen end is practically the wanted
        // one.
        for (int halving = 0; halving < 40; ++halving) {
            const Eigen::VectorXd middle = 0.5 * (above + below);
            (closest_pair_distance(robot, middle) > wanted ? above : below) = middle;
        }
        const Eigen::VectorXd q = below;
        EvaluationData scratch(robot);
        HybridObjective objective(robot, scratch.data, scratch.collision_data, args);
        // The largest wanted distance, 0.015, stays below the 0.02 given here, and negative draws
        // down to -0.02 put the closest pair in overlap.
        objective.enable_near_contact_term(0.02, 50.0);
        Eigen::VectorXd gradient;
        objective(q, &gradient);
        const bool colliding = objective.collides(q);
        const double h = 1e-6;
        Eigen::VectorXd numeric(model.nq);
        bool crosses = false;
        for (int i = 0; i < model.nq && !crosses; ++i) {
            Eigen::VectorXd plus = q, minus = q;
            plus(i) += h;
            minus(i) -= h;
            // If just one of the two steps collides, the constant penalty P enters the difference
            // as P / (2h), which is 500000 even for P = 1, and would swamp the slope.
            crosses = objective.collides(plus) != colliding || objective.collides(minus) != colliding;
            numeric(i) = (objective(plus) - objective(minus)) / (2 * h);
        }
        // The joint loop stops at the first crossing and leaves the rest of numeric unset, so the
        // trial must be dropped before numeric is compared.
        if (crosses) continue;
        ++(closest_pair_distance(robot, q) < 0.0 ? overlapping : separated);
        EXPECT_LE((gradient - numeric).norm(), 1e-4 * std::max(1.0, numeric.norm()))
            << "trial " << trial << " closest distance " << closest_pair_distance(robot, q);
    }
    // The draws reach both sides of contact.
    EXPECT_GT(separated, 0);
    // Trials can be skipped above, so without these two counts the test could pass having compared
    // nothing on one side of contact.
    EXPECT_GT(overlapping, 0);
}

TEST(PoseError, RejectsBadFramesSizesAndTargetCounts) {
    auto robot = test_support::arm_robot();
    kinematics::Data data(robot->model);
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(robot->nq());
    const int ee = robot->model.getFrameId("ee");
    // nframes() is one past the last valid index, so this is the smallest id that is too large;
    // the next check takes the first one below the range. The configuration has the right size in
    // both, which leaves the id as the only reason to throw.
    EXPECT_THROW(pose_error_and_gradient(robot->model, data, q, {robot->model.nframes()}, {SE3()}, nullptr), InvalidArgumentError);
    EXPECT_THROW(pose_error_and_gradient(robot->model, data, q, {-1}, {SE3()}, nullptr), InvalidArgumentError);
    EXPECT_THROW(pose_error_and_gradient(robot->model, data, q, {ee, ee}, {SE3()}, nullptr), InvalidArgumentError);
    EXPECT_THROW(pose_error_and_gradient(robot->model, data, Eigen::VectorXd::Zero(2), {ee}, {SE3()}, nullptr),
                 InvalidArgumentError);
}

namespace {

struct ArmObjective : ::testing::Test {
    void SetUp() override {
        robot = test_support::arm_robot();
        ee = robot->model.getFrameId("ee");
        // The slider inside both spheres of link3 (at x = 0.45 and 0.6 along the stretched arm).
        colliding = Eigen::VectorXd::Zero(robot->nq());
        colliding(get_q_idx_from_joint_name(*robot, "j4")) = 0.5;
    }
    // The target is the pose of "ee" at the colliding state, shifted along that frame's own x. The
    // pose error at that state is therefore offset², 0.01 for an offset of 0.1 and 0 for none,
    // which the tests add to the penalty by hand.
    OptimizationArgs args(bool avoid, double offset) {
        const SE3 at = compute_fk(*robot, colliding, {"ee"}, false).at("ee");
        OptimizationArgs a;
        a.initial_state = colliding;
        a.target_poses = {at * translation(offset, 0, 0)};
        a.target_frame_ids = {ee};
        a.bounds.resize(robot->nq(), 2);
        a.bounds.col(0) = robot->model.lowerPositionLimit;
        a.bounds.col(1) = robot->model.upperPositionLimit;
        a.collision_penalty = 1000000.0;
        a.avoid_self_collisions = avoid;
        return a;
    }
    RobotPtr robot;
    int ee = 0;
    Eigen::VectorXd colliding;
};

}  // namespace

TEST_F(ArmObjective, PenaltyIsAddedOnceAndOnlyWhenAvoiding) {
    const auto pairs = check_collisions_at_state(*robot, colliding, 0.0, false);
    // With a single colliding pair, a penalty charged per pair would look the same as one charged
    // per configuration. Two pairs tell them apart: 2000000.01 against the expected 1000000.01.
    ASSERT_GE(pairs.colliding_links.size(), 2u) << "the fixture must collide in several pairs";

    kinematics::Data data(robot->model);
    kinematics::GeometryData collision_data(robot->collision_data);
    {
        HybridObjective objective(*robot, data, collision_data, args(true, 0.1));
        EXPECT_NEAR(objective(colliding), 1000000.0 + 0.01, 1e-9);
        Eigen::VectorXd gradient, pose_gradient;
        objective(colliding, &gradient);
        // The penalty is constant, so it must leave no trace in the gradient, which has to equal
        // that of the pose error alone. The near-contact term is not enabled on this objective.
        pose_error_and_gradient(robot->model, data, colliding, {ee}, args(true, 0.1).target_poses, &pose_gradient);
        EXPECT_LT((gradient - pose_gradient).norm(), 1e-12);
    }
    {
        HybridObjective objective(*robot, data, collision_data, args(false, 0.1));
        EXPECT_NEAR(objective(colliding), 0.01, 1e-12);
        EXPECT_EQ(objective.collision_checks(), 0);
    }
    {
        // At the target and free of collision: exactly 0.
        Eigen::VectorXd free = colliding;
        free(get_q_idx_from_joint_name(*robot, "j4")) = -0.2;
        OptimizationArgs a = args(true, 0.0);
        HybridObjective objective(*robot, data, collision_data, a);
        // The target was taken with j4 at 0.5, yet the error is 0 with j4 at -0.2, because this
        // joint does not move "ee". An exact comparison also shows that no penalty, however small,
        // is added.
        EXPECT_EQ(objective(free), 0.0);
    }
    // The robot's own collision margins are not what the objective's copy uses.
    for (auto& request : robot->collision_data.collisionRequests) request.security_margin = 0.5;
    kinematics::GeometryData padded(robot->collision_data);
    Eigen::VectorXd free = colliding;
    free(get_q_idx_from_joint_name(*robot, "j4")) = -0.2;
    HybridObjective objective(*robot, data, padded, args(true, 0.0));
    EXPECT_EQ(objective(free), 0.0);
}

TEST_F(ArmObjective, ArgumentChecksAndRobotGlobal) {
    kinematics::Data data(robot->model);
    kinematics::GeometryData collision_data(robot->collision_data);
    // bad is rebuilt from args() before each check, so a single argument is wrong at a time and an
    // earlier change cannot cause a later throw.
    OptimizationArgs bad = args(true, 0.0);
    bad.target_frame_ids = {ee, ee};
    EXPECT_THROW(HybridObjective(*robot, data, collision_data, bad), InvalidArgumentError);
    bad = args(true, 0.0);
    bad.target_frame_ids = {robot->model.nframes() + 3};
    EXPECT_THROW(HybridObjective(*robot, data, collision_data, bad), InvalidArgumentError);
    bad = args(true, 0.0);
    bad.initial_state = Eigen::VectorXd::Zero(robot->nq() + 1);
    EXPECT_THROW(optimize_state(*robot, bad), InvalidArgumentError);
    bad = args(true, 0.0);
    bad.bounds.resize(2, 2);
    EXPECT_THROW(optimize_state(*robot, bad), InvalidArgumentError);

    // The argument-only entry point runs on the robot model of robot_global; without a live robot
    // it fails clearly.
    set_robot_global(robot);
    OptimizationArgs a = args(false, 0.0);
    Eigen::VectorXd goal(4);
    goal << 0.3, -0.2, 0.5, -0.2;
    // The target is computed from a known configuration, so a solution exists and a failure to
    // converge cannot be blamed on reach.
    a.target_poses = {compute_fk(*robot, goal, {"ee"}, false).at("ee")};
    a.initial_state(get_q_idx_from_joint_name(*robot, "j4")) = -0.2;
    const OptimizationResult r = _optimize_state(a);
    EXPECT_TRUE(r.success) << r.message;
    // The error is a sum of squares, so 1e-8 corresponds to at most 0.1 mm or 1e-4 rad. Collision
    // avoidance is off in a, so no penalty enters the value.
    EXPECT_LT(r.fun, 1e-8);
    EXPECT_TRUE((r.x.array() >= a.bounds.col(0).array()).all() && (r.x.array() <= a.bounds.col(1).array()).all());
    // The fixture still holds the robot, so the error below comes from clearing the global, not
    // from the robot having been destroyed. Clearing it also keeps this robot from leaking into
    // later tests.
    set_robot_global(nullptr);
    EXPECT_THROW(_optimize_state(a), RuntimeError);
}
