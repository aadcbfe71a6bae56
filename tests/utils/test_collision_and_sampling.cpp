/*
 * Checks the self-collision query and the random state sampler, on a small four-joint arm and on
 * robots modelled as spheres. The query keeps its margins inside the robot it is given, so tests
 * load robots of their own and some call it again on the same one to see what carries over. For
 * the sphere models the expected pairs are worked out from the URDF text. The sampler's time-out
 * test overwrites the model's position limits, which decides beforehand whether a draw can
 * succeed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/random.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/utils/urdf_text.hpp"
#include "tests/utils/utils_fixture.hpp"

using namespace tarvelkin;
using tarvelkin::test_support::arm_q;
using tarvelkin::test_support::load_arm;

namespace {
// Goes from a geometry's name to its index and on to its parent frame, whose name is the link's,
// so geometries of one link give the same answer. The index is used unchecked: the name must
// belong to this robot's collision model.
std::string link_of(const RobotWrapper& robot, const std::string& geometry) {
    const int id = robot.collision_model.getGeometryId(geometry);
    return robot.model.frames[robot.collision_model.geometryObjects[id].parentFrame].name;
}
}  // namespace

TEST(SelfCollision, StopAtFirstReportsExactlyTheFirstCollidingPair) {
    auto robot = load_arm();
    // The slider between link3's two spheres touches both of them.
    const Eigen::VectorXd q = arm_q(*robot, {{"j4", 0.525}});
    // The last argument switches off stopping at the first hit; where it is left out, as below,
    // the check stops there.
    const auto all = check_collisions_at_state(*robot, q, 0.0, false);
    ASSERT_TRUE(all.is_collision_present);
    ASSERT_EQ(all.colliding_links.size(), 2u);
    for (const auto& [a, b] : all.colliding_links) {
        std::set<std::string> links{link_of(*robot, a), link_of(*robot, b)};
        EXPECT_EQ(links, (std::set<std::string>{"link3", "slider"}));
    }
    // A second robot, so that the early stop cannot get its pair from results the full check left
    // behind.
    auto fresh = load_arm();
    const auto first = check_collisions_at_state(*fresh, q);
    ASSERT_EQ(first.colliding_links.size(), 1u);
    EXPECT_EQ(first.colliding_links[0], all.colliding_links[0]);

    // A later stop-at-first check leaves nothing stale from the full one.
    const auto again = check_collisions_at_state(*robot, q);
    EXPECT_EQ(again.colliding_links.size(), 1u);
    EXPECT_FALSE(check_collisions_at_state(*robot, robot->q0).is_collision_present);
}

// The sphere models at seeded configurations, with and without a margin: a pair is reported
// exactly when its spheres, placed by the file's joints, come closer than the margin.
TEST(SelfCollision, SphereModelsCollideExactlyWhereTheSpheresComeCloserThanTheMargin) {
    // Declared outside the loop, so the second robot's configurations continue the sequence where
    // the first one's draws ended.
    std::mt19937 rng(7);
    for (const char* entry : {"quilo_1", "quilo_rc2"}) {
        SCOPED_TRACE(entry);
        const std::string urdf = test_support::quilo_file(entry, "quilo.collision_spheres.urdf");
        auto robot = load_robot(urdf, std::filesystem::path(test_support::quilo_file(entry, "quilo.srdf")));
        const std::string text = test_support::read_text(urdf);
        // Joints and spheres are parsed from the text itself, so the expected distances do not
        // rest on the loaded model's kinematics.
        const auto joints = test_support::urdf_joints(text);
        const auto spheres = test_support::urdf_spheres(text);
        const auto names = get_joint_names(*robot);
        const auto limits = get_joint_position_limits(*robot);
        const auto& geometry = robot->collision_model;
        // Finds a geometry's sphere in the parsed text: the parent frame gives the link, the
        // digits after the last underscore the place in that link's list, so a name ending in _12
        // takes entry 12. A link or entry that is absent throws.
        auto sphere_of = [&](std::size_t g) {
            const std::string& name = geometry.geometryObjects[g].name;
            const std::string link = robot->model.frames[geometry.geometryObjects[g].parentFrame].name;
            return std::make_pair(link, spheres.at(link).at(std::stoul(name.substr(name.rfind('_') + 1))));
        };
        int colliding = 0;
        for (int trial = 0; trial < 150; ++trial) {
            std::map<std::string, double> by_name;
            Eigen::VectorXd q(robot->nq());
            for (const auto& name : names) {
                const auto [lower, upper] = limits.at(name);
                // One draw feeds both sides: by joint name for the reference poses, by
                // configuration index for the robot.
                by_name[name] = q(get_q_idx_from_joint_name(*robot, name)) =
                    std::uniform_real_distribution<double>(lower, upper)(rng);
            }
            // Cycles through 0, 0.02 and 0.04, so 50 of the 150 trials run at each margin.
            const double margin = 0.02 * (trial % 3);
            const auto poses = test_support::compose_link_poses(joints, by_name);
            std::set<std::pair<std::string, std::string>> expected, ambiguous;
            for (const auto& pair : geometry.collisionPairs) {
                const auto [link_a, a] = sphere_of(pair.first);
                const auto [link_b, b] = sphere_of(pair.second);
                // Distance between the surfaces, negative where the spheres overlap. Centres 0.10
                // apart with radii 0.04 and 0.05 leave 0.01: a hit at margin 0.02, none at margin
                // 0.
                const double gap = (poses.at(link_a) * a.origin - poses.at(link_b) * b.origin).norm() - a.radius - b.radius;
                const std::pair<std::string, std::string> names_ab{geometry.geometryObjects[pair.first].name,
                                                                   geometry.geometryObjects[pair.second].name};
                // Within 1e-9 of the margin, rounding may tip the verdict either way, so such
                // pairs are set aside and later erased from the reported ones.
                if (gap < margin - 1e-9) expected.insert(names_ab);
                else if (gap < margin + 1e-9) ambiguous.insert(names_ab);
            }
            const auto result = check_collisions_at_state(*robot, q, margin, false);
            std::set<std::pair<std::string, std::string>> reported(result.colliding_links.begin(), result.colliding_links.end());
            for (const auto& pair : ambiguous) reported.erase(pair);
            EXPECT_EQ(reported, expected) << "trial " << trial;
            // Compared with the unfiltered list, because the flag counts the ambiguous pairs as
            // well.
            EXPECT_EQ(result.is_collision_present, !result.colliding_links.empty());
            EXPECT_EQ(check_collisions_at_state(*robot, q, margin, true).is_collision_present, !expected.empty());
            colliding += !expected.empty();
        }
        // The draws reach both verdicts.
        EXPECT_GT(colliding, 0);
        EXPECT_LT(colliding, 150);
    }
}

TEST(SelfCollision, PaddingReportsNearPairsAndStaysInTheRequests) {
    auto robot = load_arm();
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(4);  // post - link3 and slider - link2 gaps are 0.05
    // Both gaps are 0.05, so a margin of 0.04 must find nothing and 0.06 both pairs.
    EXPECT_FALSE(check_collisions_at_state(*robot, q, 0.04).is_collision_present);
    const auto near = check_collisions_at_state(*robot, q, 0.06, false);
    std::set<std::string> near_links;
    for (const auto& [a, b] : near.colliding_links) near_links.insert(link_of(*robot, a) + "-" + link_of(*robot, b));
    EXPECT_EQ(near_links, (std::set<std::string>{"base_link-link3", "link2-slider"}));
    // The margin stays in the requests after the call, so the next check must write its own even
    // when that is zero; otherwise 0.06 would still apply and the gaps of 0.05 would count as
    // hits.
    for (const auto& request : robot->collision_data.collisionRequests) EXPECT_EQ(request.security_margin, 0.06);
    EXPECT_FALSE(check_collisions_at_state(*robot, q).is_collision_present);
    for (const auto& request : robot->collision_data.collisionRequests) EXPECT_EQ(request.security_margin, 0.0);
}

// A NaN margin compares false against every distance: without the check a colliding
// configuration would be reported free. Bad input changes nothing, the margins included.
TEST(SelfCollision, NonFiniteInputsAreRefusedBeforeTheMarginsChange) {
    auto robot = load_arm();
    const Eigen::VectorXd colliding = arm_q(*robot, {{"j4", 0.525}});
    // Leaves 0.01 in the requests as a mark, which must still be there after the four refused
    // calls.
    ASSERT_TRUE(check_collisions_at_state(*robot, colliding, 0.01).is_collision_present);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double padding : {nan, inf, -inf}) {
        try {
            const auto r = check_collisions_at_state(*robot, colliding, padding, false);
            ADD_FAILURE() << "padding " << padding << " accepted, collision " << r.is_collision_present;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "distance_padding must be finite, got " + py::repr(padding));
        }
    }
    Eigen::VectorXd broken = colliding;
    broken(0) = nan;
    // The padding is valid here and differs from 0.01, so storing it before looking at the
    // configuration would show in the loop below.
    EXPECT_THROW(check_collisions_at_state(*robot, broken, 0.05), InvalidArgumentError);
    for (const auto& request : robot->collision_data.collisionRequests) EXPECT_EQ(request.security_margin, 0.01);
}

TEST(SelfCollision, ReportOfTheLastComputation) {
    auto robot = load_arm();
    {
        test_support::LogCapture log;
        print_collision_pairs(*robot);
        EXPECT_EQ(log.infos(), (std::vector<std::string>{"Number of collision pairs: 12", "No collision pairs found"}));
    }
    // Two sphere pairs collide here, yet one line is expected, since the report names links and
    // drops repeats. The capture starts after the check and so holds the report alone.
    check_collisions_at_state(*robot, arm_q(*robot, {{"j4", 0.525}}), 0.0, false);
    test_support::LogCapture log;
    print_collision_pairs(*robot);
    EXPECT_EQ(log.infos(), (std::vector<std::string>{"Number of collision pairs: 12", "Unique collision pairs:",
                                                     "  link3 - slider"}));
}

TEST(Sampling, DrawsStayWithinTheLimits) {
    auto robot = load_arm();
    seed_random(7);
    const Eigen::MatrixXd samples = sample_states(*robot, {.num_of_samples = 500});
    ASSERT_EQ(samples.rows(), 500);
    ASSERT_EQ(samples.cols(), 4);
    for (Eigen::Index c = 0; c < 4; ++c) {
        EXPECT_GE(samples.col(c).minCoeff(), robot->model.lowerPositionLimit(c));
        EXPECT_LE(samples.col(c).maxCoeff(), robot->model.upperPositionLimit(c));
        // A constant would also stay within the bounds, so the draws must span more than 0.8 of
        // each joint's range as well.
        EXPECT_GT(samples.col(c).maxCoeff() - samples.col(c).minCoeff(),
                  0.8 * (robot->model.upperPositionLimit(c) - robot->model.lowerPositionLimit(c)));
    }
    EXPECT_EQ(sample_states(*robot, {.num_of_samples = 0}).rows(), 0);
    EXPECT_EQ(sample_states(*robot, {.collision_free = true, .num_of_samples = 0}).rows(), 0);

    const Eigen::MatrixXd free = sample_states(*robot, {.collision_free = true, .num_of_samples = 50});
    for (Eigen::Index r = 0; r < free.rows(); ++r)
        EXPECT_FALSE(check_collisions_at_state(*robot, free.row(r).transpose()).is_collision_present);
}

// A NaN time-out is never exceeded, so a request that no configuration meets would never end.
TEST(Sampling, NanTimeOutIsRefused) {
    auto robot = load_arm();
    EXPECT_THROW(sample_states(*robot, {.collision_free = true, .num_of_samples = 1, .timeout = std::nan("")}),
                 InvalidArgumentError);
    // An infinite one is a wait without limit, and a satisfiable request still ends.
    const auto samples =
        sample_states(*robot, {.collision_free = true, .num_of_samples = 2, .timeout = std::numeric_limits<double>::infinity()});
    EXPECT_EQ(samples.rows(), 2);
}

TEST(Sampling, TimeOutIsReadAfterEveryDrawTheLastOneToo) {
    auto robot = load_arm();
    // A time-out already past when the first draw completes the request: the call still fails,
    // and the second warning counts the rows it had. The ranges are squeezed onto q = 0
    // (collision-free) so that the first draw is always accepted.
    auto pinned = load_arm();
    pinned->model.lowerPositionLimit.setZero();
    pinned->model.upperPositionLimit.setZero();
    {
        test_support::LogCapture log;
        try {
            // Elapsed time is not negative, so a limit of -1.0 is past at the first reading,
            // however fast the machine.
            sample_states(*pinned, {.collision_free = true, .num_of_samples = 1, .timeout = -1.0});
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "Sampling states timed out after -1.0 seconds");
        }
        // The count of 1 out of 1 shows that the row was accepted before the time-out was acted
        // on: a full request still throws.
        EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Sampling states timed out after -1.0 seconds",
                                                            "Only 1 states were sampled out of 1"}));
    }
    EXPECT_EQ(sample_states(*pinned, {.collision_free = true, .num_of_samples = 2}).rows(), 2);

    // Squeeze every range onto one colliding configuration (slider inside link3's first sphere).
    robot->model.lowerPositionLimit(get_q_idx_from_joint_name(*robot, "j4")) = 0.45;
    robot->model.upperPositionLimit(get_q_idx_from_joint_name(*robot, "j4")) = 0.45;
    robot->model.lowerPositionLimit(get_q_idx_from_joint_name(*robot, "j3")) = 0.0;
    robot->model.upperPositionLimit(get_q_idx_from_joint_name(*robot, "j3")) = 0.0;
    robot->model.lowerPositionLimit(get_q_idx_from_joint_name(*robot, "j2")) = 0.0;
    robot->model.upperPositionLimit(get_q_idx_from_joint_name(*robot, "j2")) = 0.0;
    robot->model.lowerPositionLimit(get_q_idx_from_joint_name(*robot, "j1")) = 0.0;
    robot->model.upperPositionLimit(get_q_idx_from_joint_name(*robot, "j1")) = 0.0;
    test_support::LogCapture log;
    try {
        // Lower and upper bounds are equal for all four joints, so each draw is the same colliding
        // configuration and only the time-out ends the call.
        sample_states(*robot, {.collision_free = true, .num_of_samples = 3, .timeout = 0.05});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Sampling states timed out after 0.05 seconds");
    }
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Sampling states timed out after 0.05 seconds",
                                                        "Only 0 states were sampled out of 3"}));
}
