// Residuals and Jacobians of the tasks and of the self-collision barrier against central finite
// differences, and the configuration's own evaluation (copied scratch, integration, updates).
#include <gtest/gtest.h>

#include <random>

#include "tests/diffik/diffik_test_support.hpp"
#include "tests/support/ik_robots.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/diffik/barriers.hpp"
#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/diffik/tasks.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace tarvelkin {
namespace {

using diffik::Configuration;
using test_support::random_q;

using test_support::make_configuration;

// Builds a configuration of its own because the differencing helper moves the one it is given
// through q plus and minus h.
Eigen::MatrixXd task_fd(const diffik::Task& task, const RobotWrapper& robot, const Eigen::VectorXd& q) {
    Configuration c = make_configuration(robot, q);
    return test_support::residual_jacobian_by_differences(c, task);
}

TEST(FrameTaskTest, JacobianMatchesFiniteDifferencesOnQuiloArms) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 6; ++trial) {
        const Eigen::VectorXd q = random_q(robot->model, rng, 0.05);
        const Eigen::VectorXd q_target = random_q(robot->model, rng, 0.05);
        for (const char* frame : {"L_ee", "R_ee"}) {
            diffik::FrameTask task(frame, 50.0, 10.0);
            // Targets up to a large rotation away, so Jlog6 is exercised away from the identity.
            task.set_target_from_configuration(make_configuration(*robot, q_target));
            const Configuration c = make_configuration(*robot, q);
            const Eigen::MatrixXd J = task.compute_jacobian(c);
            const Eigen::MatrixXd fd = task_fd(task, *robot, q);
            // The bound holds for the worst single entry. A central difference with h = 1e-6 has a
            // rounding error near 1e-10 for residuals of order one, so 1e-6 leaves room for that
            // but not for a wrong term.
            EXPECT_LT((J - fd).cwiseAbs().maxCoeff(), 1e-6) << frame << " trial " << trial;
        }
    }
}

TEST(FrameTaskTest, JacobianMatchesFiniteDifferencesOnBranchingTree) {
    // General joint axes, a prismatic and a continuous joint.
    auto robot = std::make_shared<RobotWrapper>(
        kinematics::buildModelsFromUrdf(std::string(TARVELKIN_TEST_FIXTURES) + "/kinematics/branching_tree.urdf").first,
        kinematics::GeometryModel{});
    // The collision model is empty here; data built from it keeps the two consistent when
    // make_configuration passes both on.
    robot->collision_data = kinematics::GeometryData(robot->collision_model);
    std::mt19937 rng(3);
    for (int f = 0; f < robot->model.nframes(); ++f) {
        // Frames whose parent is joint 0 are left out; every other frame gets its own task, start
        // and random target.
        if (robot->model.frames[static_cast<std::size_t>(f)].parentJoint == 0) continue;
        const Eigen::VectorXd q = random_q(robot->model, rng);
        diffik::FrameTask task(robot->model.frames[static_cast<std::size_t>(f)].name, 1.0, 1.0);
        task.set_target_from_configuration(make_configuration(*robot, random_q(robot->model, rng)));
        const Eigen::MatrixXd J = task.compute_jacobian(make_configuration(*robot, q));
        EXPECT_LT((J - task_fd(task, *robot, q)).cwiseAbs().maxCoeff(), 1e-6) << robot->model.frames[f].name;
    }
}

TEST(FrameTaskTest, ResidualIsTheLogOfTheCurrentPlacementSeenFromTheTarget) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    const Eigen::VectorXd q = quilo.qpos;
    const Configuration c = make_configuration(*robot, q);
    diffik::FrameTask task("L_ee", 50.0, 10.0);
    task.set_target_from_configuration(c);
    // The target is the frame's own placement, so the relative transform is the identity and its
    // log is zero.
    EXPECT_LT(task.compute_error(c).norm(), 1e-12);

    // A pure translation of the target by t gives e = [R' (p - p_t); 0] = [-R' t; 0].
    kinematics::SE3 target = c.get_transform_frame_to_world(c.frame_id("L_ee"));
    // Only the translation is shifted, so the relative rotation stays the identity, where the
    // log's linear part is the plain translation with no coupling from the angular part.
    const Eigen::Vector3d t(0.01, -0.02, 0.03);
    const Eigen::Vector3d expected = -(target.rotation.transpose() * t);
    target.translation += t;
    task.set_target(target);
    const Eigen::VectorXd e = task.compute_error(c);
    EXPECT_LT((e.head<3>() - expected).norm(), 1e-12);
    EXPECT_LT(e.tail<3>().norm(), 1e-12);

    Eigen::VectorXd cost(6);
    task.weights(c, cost);
    // The position cost fills the first three entries and the orientation cost the last three, the
    // same linear-then-angular order as the residual.
    EXPECT_EQ(cost, (Eigen::VectorXd(6) << 50, 50, 50, 10, 10, 10).finished());
}

TEST(FrameTaskTest, MisuseIsReported) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    const Configuration c = make_configuration(*robot, quilo.qpos);
    diffik::FrameTask no_target("L_ee", 1.0, 1.0);
    EXPECT_THROW(no_target.compute_error(c), InvalidArgumentError);
    // Construction accepts an unknown frame name; the lookup fails only once a configuration, and
    // with it a model, is supplied.
    diffik::FrameTask unknown("no_such_frame", 1.0, 1.0);
    EXPECT_THROW(unknown.set_target_from_configuration(c), InvalidArgumentError);
    EXPECT_THROW(diffik::FrameTask("L_ee", -1.0, 1.0), InvalidArgumentError);
    diffik::FrameTask nan_target("L_ee", 1.0, 1.0);
    kinematics::SE3 bad;
    bad.translation.x() = std::nan("");
    // set_target takes the NaN without complaint. It surfaces when the residual is evaluated, and
    // as NoSolutionError rather than InvalidArgumentError, so callers can tell bad numbers from
    // misuse.
    nan_target.set_target(bad);
    EXPECT_THROW(nan_target.compute_error(c), diffik::NoSolutionError);
}

TEST(PostureTaskTest, ResidualIsTheDifferenceAndJacobianTheIdentity) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    std::mt19937 rng(11);
    const Eigen::VectorXd q = random_q(robot->model, rng), target = random_q(robot->model, rng);
    diffik::PostureTask task(200.0, 0.0, 1.0);
    task.set_target(target);
    const Configuration c = make_configuration(*robot, q);
    EXPECT_LT((task.compute_error(c) - (q - target)).norm(), 1e-15);
    // The residual is q - target, so its derivative is the identity whatever q and the costs are;
    // costs enter through the weights, not the Jacobian.
    EXPECT_TRUE(task.compute_jacobian(c).isIdentity());

    // A wrong length is likewise found at evaluation, when there is a configuration to compare the
    // target with.
    task.set_target(Eigen::VectorXd::Zero(3));
    EXPECT_THROW(task.compute_error(c), InvalidArgumentError);
    Eigen::VectorXd nan_target = target;
    // Infinity here, where the frame task was given NaN, so both kinds of non-finite target are
    // covered.
    nan_target(2) = std::numeric_limits<double>::infinity();
    task.set_target(nan_target);
    EXPECT_THROW(task.compute_error(c), diffik::NoSolutionError);
}

TEST(SelfCollisionBarrierTest, GradientsMatchFiniteDifferencesOfThePairDistances) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    std::mt19937 rng(5);
    const double d_min = 0.02;
    // Up to 40 rows, gain 20, regularisation weight 1, and a margin measured from d_min.
    diffik::SelfCollisionBarrier barrier(40, 20.0, 1.0, d_min);
    for (int trial = 0; trial < 4; ++trial) {
        const Eigen::VectorXd q = random_q(robot->model, rng, 0.05);
        Configuration c = make_configuration(*robot, q);
        const Eigen::Index m = barrier.dimension(c);
        ASSERT_EQ(m, 40);
        Eigen::VectorXd h(m);
        Eigen::MatrixXd G(m, robot->nv());
        barrier.compute(c, h, G);
        // Row r of h and G belongs to pairs[r], which is an index into the collision model's pair
        // list. Everything below relies on this mapping.
        const auto pairs = barrier.selected_pairs();

        // The selected rows are the 40 smallest distances among pairs that motion can change.
        double largest_selected = -1e9;
        for (Eigen::Index r = 0; r < m; ++r) {
            const std::size_t k = pairs[static_cast<std::size_t>(r)];
            EXPECT_DOUBLE_EQ(h(r), c.collision_data()->distanceResults[k].min_distance - d_min);
            // Adding d_min back turns the margin into a distance again, so that it can be compared
            // with the raw distances of the pairs left out.
            largest_selected = std::max(largest_selected, h(r) + d_min);
        }
        const auto& geometry = robot->collision_model;
        for (std::size_t k = 0; k < geometry.collisionPairs.size(); ++k) {
            const auto& pair = geometry.collisionPairs[k];
            // Two geometries on the same joint move together and keep their distance. Such a pair
            // may be closer than the selected ones and still be rightly absent, so it is exempt
            // from the ranking check.
            const bool movable = geometry.geometryObjects[pair.first].parentJoint !=
                                 geometry.geometryObjects[pair.second].parentJoint;
            if (movable && std::find(pairs.begin(), pairs.end(), k) == pairs.end()) {
                // Not strictly greater, because a pair left out may tie with the last one
                // selected.
                EXPECT_GE(c.collision_data()->distanceResults[k].min_distance, largest_selected);
            }
        }

        const double step = 1e-6;
        for (int i = 0; i < robot->nv(); ++i) {
            Eigen::VectorXd qp = q, qm = q;
            qp(i) += step;
            qm(i) -= step;
            // Distances are looked up by pair index k, not by row: the ranking may change between
            // q - step and q + step, so the same row could stand for different pairs there, while
            // k names the same pair in every configuration.
            Configuration cp = make_configuration(*robot, qp), cm = make_configuration(*robot, qm);
            for (Eigen::Index r = 0; r < m; ++r) {
                const std::size_t k = pairs[static_cast<std::size_t>(r)];
                const double fd = (cp.collision_data()->distanceResults[k].min_distance -
                                   cm.collision_data()->distanceResults[k].min_distance) /
                                  (2 * step);
                EXPECT_NEAR(G(r, i), fd, 1e-6) << "pair " << k << " joint " << i;
            }
        }
        // With weight 1 the term is the squared Frobenius norm of G averaged over its rows. The
        // slider test below uses weight 0 and expects exactly 0.
        EXPECT_NEAR(barrier.regularisation(h, G), G.squaredNorm() / static_cast<double>(m), 1e-12);
    }
}

TEST(SelfCollisionBarrierTest, PenetratingSpheresGetTheSeparatingDirection) {
    // Slider sphere (r 0.05) at x = q against the base sphere (r 0.1) at the origin: d = |q| - 0.15.
    auto robot = test_support::load_fixture_robot("collision/two_spheres_slider.urdf", "collision/two_spheres_slider.srdf");
    // The limit of 10 is only a cap: this robot has one pair, so the dimension is 1.
    diffik::SelfCollisionBarrier barrier(10, 1.0, 0.0, 0.0);
    // The distances are 0.25, -0.05 and -0.05. At 0.1 and -0.1 the spheres overlap by the same
    // depth, but moving apart means +x in one case and -x in the other, so the gradient must
    // change sign with q.
    for (const double q : {0.4, 0.1, -0.1}) {
        Configuration c = make_configuration(*robot, Eigen::VectorXd::Constant(1, q));
        ASSERT_EQ(barrier.dimension(c), 1);
        Eigen::VectorXd h(1);
        Eigen::MatrixXd G(1, 1);
        barrier.compute(c, h, G);
        EXPECT_NEAR(h(0), std::abs(q) - 0.15, 1e-12);
        EXPECT_NEAR(G(0, 0), q > 0 ? 1.0 : -1.0, 1e-12) << q;
        EXPECT_EQ(barrier.regularisation(h, G), 0.0);
    }
    EXPECT_THROW(diffik::SelfCollisionBarrier(-1, 1.0, 1.0, 0.0), InvalidArgumentError);
    EXPECT_THROW(diffik::SelfCollisionBarrier(1, 0.0, 1.0, 0.0), InvalidArgumentError);
    // A configuration may be made with neither collision model nor data, but the barrier then has
    // no distances to work on and refuses it.
    Configuration no_geometry(robot->model, robot->data, Eigen::VectorXd::Zero(1));
    EXPECT_THROW(barrier.dimension(no_geometry), InvalidArgumentError);
}

TEST(ConfigurationTest, KeepsItsOwnDataAndChangesOnlyThroughUpdate) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    std::mt19937 rng(2);
    const Eigen::VectorXd q0 = random_q(robot->model, rng), q1 = random_q(robot->model, rng);
    Configuration c = make_configuration(*robot, q0);
    // Frame ids are resolved once and stay usable across updates, since they belong to the model
    // and not to the joint vector.
    const int ee = c.frame_id("R_ee");
    const kinematics::SE3 at_q0 = c.get_transform_frame_to_world(ee);

    // Evaluating the robot's own data elsewhere leaves the configuration's kinematics alone.
    check_collisions_at_state(*robot, q1, 0.0, false);
    EXPECT_TRUE(c.get_transform_frame_to_world(ee).isApprox(at_q0));

    // Distances after an update are those of the pairs at that configuration.
    kinematics::computeDistances(robot->model, robot->data, robot->collision_model, robot->collision_data, q0);
    for (std::size_t k = 0; k < robot->collision_model.collisionPairs.size(); ++k)
        EXPECT_DOUBLE_EQ(c.collision_data()->distanceResults[k].min_distance,
                         robot->collision_data.distanceResults[k].min_distance);

    // Each joint gets a different velocity, so a mixed-up index in the integration would show.
    const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(robot->nv(), -1.0, 1.0);
    EXPECT_LT((c.integrate(v, 0.02) - (q0 + 0.02 * v)).norm(), 1e-15);
    // integrate returns the new vector without storing it; moving the configuration takes a
    // separate update.
    EXPECT_EQ(c.q(), q0);

    Eigen::VectorXd bad = q1;
    bad(3) = std::nan("");
    EXPECT_THROW(c.update(bad), InvalidArgumentError);
    EXPECT_THROW(c.update(Eigen::VectorXd::Zero(3)), InvalidArgumentError);
    // After either rejection the vector and the placements must still be the old ones and agree
    // with each other, so a caller can catch the error and carry on from q0.
    EXPECT_EQ(c.q(), q0);
    EXPECT_TRUE(c.get_transform_frame_to_world(ee).isApprox(at_q0));

    c.update(q1);
    // compute_fk gives the expected placement by a route that does not go through the
    // configuration, and shows that a valid update still works after the rejected ones.
    EXPECT_TRUE(c.get_transform_frame_to_world(ee).isApprox(compute_fk(*robot, q1, {"R_ee"}).at("R_ee"), 1e-12));

    // Collision model and data come as a pair: data without a model is refused.
    EXPECT_THROW(Configuration(robot->model, robot->data, q0, nullptr, &robot->collision_data), InvalidArgumentError);
    EXPECT_THROW(Configuration(robot->model, robot->data, q0, &robot->collision_model, nullptr, -0.1),
                 InvalidArgumentError);
}

// A recomputation that fails leaves the configuration at the vector it had, evaluated there, and
// reports its own failure: here the collision model lost a pair after the configuration was made,
// so the collision data no longer fits it.
TEST(ConfigurationTest, AFailedUpdateKeepsTheVectorItHad) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    auto robot = quilo.robot;
    std::mt19937 rng(3);
    const Eigen::VectorXd q0 = random_q(robot->model, rng), q1 = random_q(robot->model, rng);
    // A local copy, so that a pair can be removed later without touching the robot. The
    // configuration keeps looking at this object through the pointer, which is why the removal
    // affects its next update and why the copy is declared first and outlives it.
    kinematics::GeometryModel collision_model = robot->collision_model;
    Configuration c(robot->model, robot->data, q0, &collision_model, &robot->collision_data);
    const int ee = c.frame_id("R_ee");
    const kinematics::SE3 at_q0 = c.get_transform_frame_to_world(ee);
    // Without a visible difference between the placements at q0 and q1, the final check would pass
    // even if the failed update had moved the configuration.
    ASSERT_FALSE(at_q0.isApprox(compute_fk(*robot, q1, {"R_ee"}).at("R_ee"), 1e-6));

    // front() on an empty list would be undefined behaviour, hence the assertion first.
    ASSERT_FALSE(collision_model.collisionPairs.empty());
    collision_model.removeCollisionPair(collision_model.collisionPairs.front());
    try {
        c.update(q1);
        // FAIL returns from the test body, so the checks after the handler run only when the
        // update did throw.
        FAIL() << "an update with collision data that does not fit its model succeeded";
    } catch (const RuntimeError& e) {
        // rfind with start position 0 can match only at the beginning, so this tests the prefix
        // and leaves the rest of the message free. It also shows that the original failure is
        // reported, not one raised while going back to q0.
        EXPECT_EQ(std::string(e.what()).rfind("Collision data does not match the collision model", 0), 0u) << e.what();
    }
    EXPECT_EQ(c.q(), q0);
    // Checked besides q because restoring the vector alone would leave placements computed for q1.
    EXPECT_TRUE(c.get_transform_frame_to_world(ee).isApprox(at_q0));
}

}  // namespace
}  // namespace tarvelkin
