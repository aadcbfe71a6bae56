// The whole-list queries (every pair's verdict in one call, distances of all or of listed pairs)
// give exactly what the pair-by-pair queries give at the same placements: on quilo-1's sphere
// model, on quilo-rc1's boxes, cylinders and spheres (FCL), with margins that differ per pair.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tests/kinematics/geometry_test_models.hpp"

namespace {

using namespace geom_test;

struct Robot {
    const char* what;
    std::filesystem::path urdf;
};

const Robot kRobots[] = {
    {"quilo-1 spheres", std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_1/quilo.collision_spheres.urdf"},
    {"quilo-rc1 shapes", std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_rc1/quilo.urdf"},
};

Eigen::VectorXd randomConfiguration(const kin::Model& model, std::mt19937& rng) {
    Eigen::VectorXd q(model.nq);
    for (int i = 0; i < model.nq; ++i) {
        const double lo = std::max(model.lowerPositionLimit(i), -std::numbers::pi);
        const double hi = std::min(model.upperPositionLimit(i), std::numbers::pi);
        q(i) = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    return q;
}

void expectSameDistance(const kin::DistanceResult& batched, const kin::DistanceResult& single, const std::string& where) {
    EXPECT_EQ(batched.min_distance, single.min_distance) << where;
    EXPECT_EQ(batched.nearest_points[0], single.nearest_points[0]) << where;
    EXPECT_EQ(batched.nearest_points[1], single.nearest_points[1]) << where;
}

TEST(BatchedQueries, MatchThePairByPairQueriesExactly) {
    for (const Robot& robot : kRobots) {
        if (!std::filesystem::exists(robot.urdf)) GTEST_SKIP() << "missing " << robot.urdf;
        auto [model, geom] = kin::buildModelsFromUrdf(robot.urdf);
        geom.addAllCollisionPairs();
        const std::size_t npairs = geom.collisionPairs.size();
        ASSERT_GT(npairs, 0u) << robot.what;
        kin::Data data(model);
        kin::GeometryData batched(geom), single(geom), at_q(geom);
        std::mt19937 rng(11);
        std::size_t colliding = 0, penetrating = 0;
        for (int trial = 0; trial < 30; ++trial) {
            const Eigen::VectorXd q = randomConfiguration(model, rng);
            // Margins differ per pair and include negative ones (an overlap allowed up to a depth).
            for (std::size_t k = 0; k < npairs; ++k) {
                const double margin = std::uniform_real_distribution<double>(-0.02, 0.05)(rng);
                batched.collisionRequests[k].security_margin = single.collisionRequests[k].security_margin = margin;
            }
            for (const bool stop : {false, true}) {
                const bool any = kin::computeCollisions(model, data, geom, batched, q, stop);
                kin::updateGeometryPlacements(model, data, geom, single, q);
                bool single_any = false;
                for (std::size_t k = 0; k < npairs; ++k) {
                    const std::string where = std::string(robot.what) + " trial " + std::to_string(trial) + " pair " +
                                              std::to_string(k) + (stop ? " (stop)" : "");
                    const bool expected = !(stop && single_any) && kin::computeCollision(geom, single, k);
                    EXPECT_EQ(batched.collisionResults[k].isCollision(), expected) << where;
                    single_any = single_any || expected;
                }
                EXPECT_EQ(any, single_any) << robot.what << " trial " << trial;
                colliding += any;
            }
            for (std::size_t g = 0; g < geom.ngeoms(); ++g) {
                EXPECT_EQ(batched.oMg[g].rotation, single.oMg[g].rotation) << robot.what << " geometry " << g;
                EXPECT_EQ(batched.oMg[g].translation, single.oMg[g].translation) << robot.what << " geometry " << g;
            }

            // Every pair (at the placements, and at q), then a shuffled sublist with a repeat, against
            // one pair at a time.
            const std::size_t closest = kin::computeDistances(geom, batched);
            EXPECT_EQ(kin::computeDistances(model, data, geom, at_q, q), closest) << robot.what << " trial " << trial;
            std::size_t single_closest = npairs;
            for (std::size_t k = 0; k < npairs; ++k) {
                const double d = kin::computeDistance(geom, single, k);
                if (single_closest == npairs || d < single.distanceResults[single_closest].min_distance) single_closest = k;
                const std::string where = std::string(robot.what) + " trial " + std::to_string(trial) + " pair " + std::to_string(k);
                expectSameDistance(batched.distanceResults[k], single.distanceResults[k], where);
                expectSameDistance(at_q.distanceResults[k], single.distanceResults[k], where + " at q");
                penetrating += d < 0.0;
            }
            EXPECT_EQ(closest, single_closest) << robot.what << " trial " << trial;
            if (trial < 3) {
                // Copies, made whole or assigned, answer as the data they were copied from.
                kin::GeometryData copied(at_q), assigned(geom);
                assigned = at_q;
                for (kin::GeometryData* copy : {&copied, &assigned}) {
                    EXPECT_EQ(kin::computeDistances(model, data, geom, *copy, q), closest) << robot.what;
                    for (std::size_t k = 0; k < npairs; ++k)
                        expectSameDistance(copy->distanceResults[k], single.distanceResults[k],
                                           std::string(robot.what) + " copy, pair " + std::to_string(k));
                }
            }

            std::vector<std::size_t> listed;
            for (std::size_t k = 0; k < npairs; k += 3) listed.push_back(k);
            std::shuffle(listed.begin(), listed.end(), rng);
            listed.push_back(listed.front());
            for (auto& result : batched.distanceResults) result.clear();
            kin::computeDistances(geom, batched, listed);
            for (std::size_t k = 0; k < npairs; ++k) {
                const std::string where = std::string(robot.what) + " listed, pair " + std::to_string(k);
                if (k % 3 == 0)
                    expectSameDistance(batched.distanceResults[k], single.distanceResults[k], where);
                else
                    EXPECT_EQ(batched.distanceResults[k].min_distance, std::numeric_limits<double>::infinity()) << where;
            }
        }
        // The family holds colliding configurations and overlapping pairs.
        EXPECT_GT(colliding, 0u) << robot.what;
        EXPECT_GT(penetrating, 0u) << robot.what;
    }
}

// Pairs whose sphere centres coincide, among pairs computed several at a time, and pairs at equal
// distances: each result is the pair-by-pair one, a coincident pair has the full depth, and the
// closest pair is the first of the least distance in list order.
// Three spheres on the slider model's base and three on its slider, nine pairs; the third base
// sphere repeats the first, so their pairs tie.
kin::GeometryModel threeAndThreeSpheres(const kin::Model& model) {
    kin::GeometryModel geom;
    addShape(geom, model, "a0", "base", kin::Sphere{0.2});
    addShape(geom, model, "a1", "base", kin::Sphere{0.1}, translation(1, 0, 0));
    addShape(geom, model, "a2", "base", kin::Sphere{0.2});
    addShape(geom, model, "b0", "slider", kin::Sphere{0.1});
    addShape(geom, model, "b1", "slider", kin::Sphere{0.2}, translation(0, 1, 0));
    addShape(geom, model, "b2", "slider", kin::Sphere{0.05}, translation(1, 0, 0));
    geom.addAllCollisionPairs();
    return geom;
}

TEST(BatchedQueries, CoincidentCentresAndEqualDistancesAmongManyPairs) {
    const kin::Model model = sliderModel();
    const kin::GeometryModel geom = threeAndThreeSpheres(model);
    const std::size_t npairs = geom.collisionPairs.size();
    ASSERT_EQ(npairs, 9u);
    kin::Data data(model);
    kin::GeometryData at_q(geom), placed(geom), single(geom);
    // At 0 the centres of pairs 0, 5 and 6 coincide, at 1 those of pair 3, at 0.25 none.
    for (const double x : {0.0, 1.0, 0.25}) {
        const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, x);
        const std::size_t closest = kin::computeDistances(model, data, geom, at_q, q);
        kin::updateGeometryPlacements(model, data, geom, placed, q);
        kin::updateGeometryPlacements(model, data, geom, single, q);
        EXPECT_EQ(kin::computeDistances(geom, placed), closest) << x;
        std::size_t first_least = 0;
        for (std::size_t k = 0; k < npairs; ++k) {
            const std::string where = "slider at " + std::to_string(x) + ", pair " + std::to_string(k);
            const double d = kin::computeDistance(geom, single, k);
            expectSameDistance(at_q.distanceResults[k], single.distanceResults[k], where);
            expectSameDistance(placed.distanceResults[k], single.distanceResults[k], where);
            if (d < single.distanceResults[first_least].min_distance) first_least = k;
            const kin::DistanceResult& r = single.distanceResults[k];
            const kin::CollisionPair& pair = geom.collisionPairs[k];
            const Eigen::Vector3d c1 = single.oMg[pair.first].translation, c2 = single.oMg[pair.second].translation;
            const double r1 = std::get<kin::Sphere>(geom.geometryObjects[pair.first].shape).radius;
            const double r2 = std::get<kin::Sphere>(geom.geometryObjects[pair.second].shape).radius;
            EXPECT_NEAR(d, (c2 - c1).norm() - r1 - r2, 1e-15) << where;
            EXPECT_NEAR((r.nearest_points[0] - c1).norm(), r1, 1e-15) << where;
            EXPECT_NEAR((r.nearest_points[1] - c2).norm(), r2, 1e-15) << where;
        }
        EXPECT_EQ(closest, first_least) << x;
        // The same pairs listed backwards.
        std::vector<std::size_t> backwards(npairs);
        for (std::size_t k = 0; k < npairs; ++k) backwards[k] = npairs - 1 - k;
        for (auto& result : placed.distanceResults) result.clear();
        kin::computeDistances(geom, placed, backwards);
        for (std::size_t k = 0; k < npairs; ++k)
            expectSameDistance(placed.distanceResults[k], single.distanceResults[k],
                               "listed backwards, slider at " + std::to_string(x) + ", pair " + std::to_string(k));
    }
    // At 0 the coincident pairs 0 and 6 tie for the least distance, -0.3.
    EXPECT_EQ(kin::computeDistances(model, data, geom, at_q, Eigen::VectorXd::Zero(1)), 0u);
    EXPECT_DOUBLE_EQ(at_q.distanceResults[0].min_distance, -0.3);
    EXPECT_EQ(at_q.distanceResults[6].min_distance, at_q.distanceResults[0].min_distance);
    EXPECT_DOUBLE_EQ(at_q.distanceResults[5].min_distance, -0.15);
}

// Placements edited to a NaN or an infinite coordinate, along any axis, make the distances of
// their pairs not finite: every distance query refuses them rather than storing NaN.
TEST(BatchedQueries, RefuseDistancesAtPlacementsThatAreNotFinite) {
    const kin::Model model = sliderModel();
    const kin::GeometryModel geom = threeAndThreeSpheres(model);
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    std::vector<std::size_t> all(geom.collisionPairs.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    const std::size_t with_b1 = geom.findCollisionPair({0, 4});  // the first pair of "b1"
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        for (int axis = 0; axis < 3; ++axis)
            for (int query = 0; query < 3; ++query) {
                kin::updateGeometryPlacements(model, data, geom, geom_data, Eigen::VectorXd::Zero(1));
                geom_data.oMg[4].translation[axis] = value;
                const std::string where =
                    "value " + std::to_string(value) + ", axis " + std::to_string(axis) + ", query " + std::to_string(query);
                try {
                    if (query == 0) kin::computeDistances(geom, geom_data);
                    if (query == 1) kin::computeDistances(geom, geom_data, all);
                    if (query == 2) kin::computeDistance(geom, geom_data, with_b1);
                    ADD_FAILURE() << where << ": accepted, distance " << geom_data.distanceResults[with_b1].min_distance;
                } catch (const tarvelkin::RuntimeError& e) {
                    EXPECT_NE(std::string(e.what()).find("'a0' and 'b1' is not finite"), std::string::npos)
                        << where << e.what();
                }
            }
}

// The whole-list check skips groups of pairs by what it derived from the pair list and the
// margins of an earlier call; a pair replaced in place (same count) and wider margins must still
// be seen at the next call.
TEST(BatchedQueries, PairsEditedInPlaceAndNewMarginsCountAtTheNextCall) {
    const Robot& robot = kRobots[0];
    if (!std::filesystem::exists(robot.urdf)) GTEST_SKIP() << "missing " << robot.urdf;
    auto [model, geom] = kin::buildModelsFromUrdf(robot.urdf);
    geom.addAllCollisionPairs();
    const std::vector<kin::CollisionPair> all = geom.collisionPairs;
    kin::Data data(model);
    const Eigen::VectorXd q = kin::neutral(model);
    kin::GeometryData probe(geom);
    kin::updateGeometryPlacements(model, data, geom, probe, q);
    std::vector<kin::CollisionPair> apart, touching;
    for (std::size_t k = 0; k < all.size(); ++k) (kin::computeCollision(geom, probe, k) ? touching : apart).push_back(all[k]);
    ASSERT_GE(apart.size(), 12u);
    ASSERT_FALSE(touching.empty());

    geom.collisionPairs.assign(apart.begin(), apart.begin() + 12);
    kin::GeometryData geom_data(geom);
    for (const bool stop : {false, true}) {
        geom.collisionPairs[5] = apart[5];
        EXPECT_FALSE(kin::computeCollisions(model, data, geom, geom_data, q, stop));
        geom.collisionPairs[5] = touching.front();
        EXPECT_TRUE(kin::computeCollisions(model, data, geom, geom_data, q, stop)) << (stop ? "stop" : "all");
        for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(geom_data.collisionResults[k].isCollision(), k == 5) << k;
    }

    // Twenty pairs: edits in the part of the list read several pairs at a time and in its rest,
    // among them an index that differs from the old one only above its low 32 bits.
    geom.collisionPairs.assign(apart.begin(), apart.begin() + 20);
    kin::GeometryData twenty(geom);
    for (const std::size_t k : {3u, 18u}) {
        for (const bool stop : {false, true}) {
            EXPECT_FALSE(kin::computeCollisions(model, data, geom, twenty, q, stop));
            geom.collisionPairs[k].second += std::size_t{1} << 32;
            EXPECT_THROW(kin::computeCollisions(model, data, geom, twenty, q, stop), tarvelkin::InvalidArgumentError)
                << k;
            geom.collisionPairs[k] = touching.front();
            EXPECT_TRUE(kin::computeCollisions(model, data, geom, twenty, q, stop)) << k;
            EXPECT_EQ(twenty.collisionResults[k].isCollision(), true) << k;
            geom.collisionPairs[k] = apart[k];
            // A margin that reaches the pair's distance, edited alone.
            twenty.collisionRequests[k].security_margin = 10.0;
            EXPECT_TRUE(kin::computeCollisions(model, data, geom, twenty, q, stop)) << k;
            EXPECT_EQ(twenty.collisionResults[k].isCollision(), true) << k;
            twenty.collisionRequests[k].security_margin = 0.0;
        }
    }

    // Margins wide enough that distant pairs are flagged too, one pair at a time as the reference.
    geom.collisionPairs = all;
    kin::GeometryData wide(geom), single(geom);
    for (const double margin : {0.0, 0.4, 0.0}) {
        for (std::size_t k = 0; k < all.size(); ++k)
            wide.collisionRequests[k].security_margin = single.collisionRequests[k].security_margin = margin;
        kin::computeCollisions(model, data, geom, wide, q, false);
        kin::updateGeometryPlacements(model, data, geom, single, q);
        std::size_t flagged = 0;
        for (std::size_t k = 0; k < all.size(); ++k) {
            const bool expected = kin::computeCollision(geom, single, k);
            EXPECT_EQ(wide.collisionResults[k].isCollision(), expected) << "margin " << margin << " pair " << k;
            flagged += expected;
        }
        if (margin > 0.0) {
            EXPECT_GT(flagged, touching.size()) << "the wide margin flags more pairs";
        }
    }
}

// Collision data keeps each geometry's joint from when it was made: kinematic data of a model
// without that joint is refused, naming the geometry, before any placement is written.
TEST(BatchedQueries, RefuseJointPlacementsWithoutTheGeometriesJoint) {
    const kin::Model model = makeModel({{"slide", "slider", 0, kin::JointType::Prismatic, Eigen::Vector3d::UnitX()},
                                        {"lift", "lifter", 1, kin::JointType::Prismatic, Eigen::Vector3d::UnitZ()}});
    kin::GeometryModel geom;
    addShape(geom, model, "sliding", "slider", kin::Sphere{0.1}, translation(0, 0.3, 0));
    addShape(geom, model, "lifted", "lifter", kin::Sphere{0.05}, translation(0.5, 0, 0));
    geom.addAllCollisionPairs();
    ASSERT_EQ(geom.collisionPairs.size(), 1u);
    kin::GeometryData geom_data(geom);
    kin::Data data(model);
    ASSERT_FALSE(kin::computeCollisions(model, data, geom, geom_data, Eigen::Vector2d(0.5, 0.5), false));
    const std::vector<kin::SE3> placed = geom_data.oMg;

    // The slider alone, at another place: the first geometry's joint exists, the second's not.
    const kin::Model bare = sliderModel();
    kin::Data bare_data(bare);
    const Eigen::VectorXd none = Eigen::VectorXd::Constant(1, -0.25);
    for (const bool check : {false, true}) {
        try {
            if (check)
                kin::computeCollisions(bare, bare_data, geom, geom_data, none, false);
            else
                kin::updateGeometryPlacements(bare, bare_data, geom, geom_data, none);
            ADD_FAILURE() << "accepted";
        } catch (const tarvelkin::InvalidArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find("'lifted' is attached to joint 2"), std::string::npos) << e.what();
        }
        for (std::size_t g = 0; g < placed.size(); ++g) {
            EXPECT_EQ(geom_data.oMg[g].rotation, placed[g].rotation) << g;
            EXPECT_EQ(geom_data.oMg[g].translation, placed[g].translation) << g;
        }
    }
}

// A bad index in the list is refused before any distance is written; data made for another pair
// list is refused as by the single-pair query.
TEST(BatchedQueries, RefuseABadIndexBeforeWritingAnything) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "fixed", "base", kin::Sphere{0.1});
    addShape(geom, model, "moving", "slider", kin::Box{Eigen::Vector3d(0.1, 0.2, 0.3)}, translation(0.5, 0, 0));
    addShape(geom, model, "other", "slider", kin::Sphere{0.05}, translation(-0.5, 0, 0));
    geom.addAllCollisionPairs();
    ASSERT_EQ(geom.collisionPairs.size(), 2u);
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    kin::updateGeometryPlacements(model, data, geom, geom_data, Eigen::VectorXd::Zero(1));
    const std::vector<std::size_t> bad = {0, 1, 2};
    EXPECT_THROW(kin::computeDistances(geom, geom_data, bad), tarvelkin::InvalidArgumentError);
    for (const auto& result : geom_data.distanceResults)
        EXPECT_EQ(result.min_distance, std::numeric_limits<double>::infinity());
    // The sphere 0.5 - 0.05 - 0.1 and the box face 0.5 - 0.05 - 0.1 away.
    kin::computeDistances(geom, geom_data, std::vector<std::size_t>{1, 0});
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, 0.35, 1e-9);
    EXPECT_NEAR(geom_data.distanceResults[1].min_distance, 0.35, 1e-9);

    kin::GeometryModel fewer = geom;
    fewer.removeCollisionPair({0, 2});
    EXPECT_THROW(kin::computeDistances(fewer, geom_data), tarvelkin::RuntimeError);
    EXPECT_THROW(kin::computeDistances(fewer, geom_data, std::vector<std::size_t>{0}), tarvelkin::RuntimeError);
}

}  // namespace

// A configuration with NaN or an infinity places spheres nowhere: the whole-list check would call
// every pair with them free. It is refused, in both modes, before any verdict is written.
TEST(BatchedQueries, RefuseConfigurationsThatAreNotFinite) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "fixed", "base", kin::Sphere{0.2});
    addShape(geom, model, "sliding", "slider", kin::Sphere{0.2}, translation(0.1, 0, 0));
    geom.addAllCollisionPairs();
    ASSERT_EQ(geom.collisionPairs.size(), 1u);
    kin::GeometryData geom_data(geom);
    kin::Data data(model);
    for (const bool stop : {false, true}) {
        ASSERT_TRUE(kin::computeCollisions(model, data, geom, geom_data, Eigen::VectorXd::Zero(1), stop));
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()}) {
            try {
                const bool any = kin::computeCollisions(model, data, geom, geom_data, Eigen::VectorXd::Constant(1, bad), stop);
                ADD_FAILURE() << "answered " << any << " at q = " << bad;
            } catch (const tarvelkin::InvalidArgumentError& e) {
                EXPECT_STREQ(e.what(), "Configuration vector has non-finite entries");
            }
            EXPECT_TRUE(geom_data.collisionResults[0].isCollision()) << "the verdict at q = 0 stays";
        }
    }
}

namespace {

bool sameBits(const kin::SE3& a, const kin::SE3& b) {
    return std::memcmp(a.rotation.data(), b.rotation.data(), 9 * sizeof(double)) == 0 &&
           std::memcmp(a.translation.data(), b.translation.data(), 3 * sizeof(double)) == 0;
}

// A sphere on every joint, pairs between all of them.
kin::GeometryModel sphereOnEveryJoint(const kin::Model& model) {
    kin::GeometryModel geom;
    for (int j = 0; j < model.njoints; ++j) {
        kin::GeometryObject object;
        object.name = "ball_" + std::to_string(j);
        object.parentJoint = j;
        object.placement = translation(0.01 * j, -0.02, 0.03);
        object.shape = kin::Sphere{0.05};
        geom.addGeometryObject(std::move(object));
    }
    geom.addAllCollisionPairs();
    return geom;
}

}  // namespace

// The queries at a configuration place the joints themselves: the joint placements they leave in
// the kinematic data, in the world and relative to the parent, are forwardKinematics' to the bit,
// for every kind of joint (coordinate axes either way round, with and without a rotated origin,
// general axes, sliders, a fixed joint), whatever the data held before.
TEST(BatchedQueries, LeaveTheJointPlacementsOfForwardKinematics) {
    const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const kin::SE3 tilted(tilt, Eigen::Vector3d(0.1, -0.2, 0.3));
    std::vector<kin::Model> models;
    models.push_back(makeModel({{"x", "lx", 0, kin::JointType::Revolute, Eigen::Vector3d::UnitX(), translation(0.1, 0, 0)},
                                {"y", "ly", 1, kin::JointType::Continuous, -Eigen::Vector3d::UnitY(), tilted},
                                {"z", "lz", 2, kin::JointType::Revolute, Eigen::Vector3d::UnitZ(), tilted},
                                {"nx", "lnx", 3, kin::JointType::Revolute, -Eigen::Vector3d::UnitX()},
                                {"g", "lg", 1, kin::JointType::Revolute, Eigen::Vector3d(1, -2, 0.5), tilted},
                                {"p", "lp", 5, kin::JointType::Prismatic, Eigen::Vector3d(0, 1, 1), tilted},
                                {"pz", "lpz", 6, kin::JointType::Prismatic, Eigen::Vector3d::UnitZ()},
                                {"nz", "lnz", 7, kin::JointType::Revolute, -Eigen::Vector3d::UnitZ(), translation(0, 0, 0.2)},
                                {"f", "lf", 3, kin::JointType::Fixed, Eigen::Vector3d::UnitX(), tilted}}));
    const std::filesystem::path general = std::filesystem::path(TARVELKIN_TEST_FIXTURES) / "kinematics/quilo_1_general_axes.urdf";
    if (std::filesystem::exists(general)) models.push_back(kin::buildModelsFromUrdf(general).first);
    std::mt19937 rng(23);
    for (const kin::Model& model : models) {
        const kin::GeometryModel geom = sphereOnEveryJoint(model);
        kin::GeometryData geom_data(geom);
        kin::Data data(model), reference(model);
        for (int trial = 0; trial < 20; ++trial) {
            const Eigen::VectorXd q = randomConfiguration(model, rng);
            kin::forwardKinematics(model, reference, q);
            for (int query = 0; query < 3; ++query) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                const kin::SE3 stale(Eigen::Matrix3d::Constant(nan), Eigen::Vector3d::Constant(nan));
                std::fill(data.oMi.begin(), data.oMi.end(), stale);
                std::fill(data.liMi.begin(), data.liMi.end(), stale);
                if (query == 2)
                    kin::computeDistances(model, data, geom, geom_data, q);
                else
                    kin::computeCollisions(model, data, geom, geom_data, q, query == 1);
                for (std::size_t j = 0; j < data.oMi.size(); ++j) {
                    EXPECT_TRUE(sameBits(data.oMi[j], reference.oMi[j]))
                        << model.name << " trial " << trial << " query " << query << " joint " << j << "\n"
                        << data.oMi[j].rotation << "\n" << reference.oMi[j].rotation;
                    EXPECT_TRUE(sameBits(data.liMi[j], reference.liMi[j]))
                        << model.name << " trial " << trial << " query " << query << " joint " << j << "\n"
                        << data.liMi[j].rotation << "\n" << reference.liMi[j].rotation;
                }
            }
        }
    }
}

// Collision data keyed on the model it came from: handed another model with as many geometries
// and pairs (or one assigned into the model's variable) whose geometries differ, it answers for
// that model, as fresh data does; a model it cannot derive from is refused with the data unchanged.
TEST(BatchedQueries, DataHandedAnotherModelAnswersForIt) {
    const kin::Model model = sliderModel();
    auto twoSpheres = [&](double offset, double radius) {
        kin::GeometryModel geom;
        addShape(geom, model, "fixed", "base", kin::Sphere{0.1});
        addShape(geom, model, "sliding", "slider", kin::Sphere{radius}, translation(offset, 0, 0));
        geom.addAllCollisionPairs();
        return geom;
    };
    const kin::GeometryModel apart = twoSpheres(1.0, 0.1), together = twoSpheres(0.1, 0.1);
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(1);
    kin::Data data(model);
    for (const bool stop : {false, true}) {
        kin::GeometryData geom_data(apart);
        ASSERT_FALSE(kin::computeCollisions(model, data, apart, geom_data, q, stop));
        EXPECT_TRUE(kin::computeCollisions(model, data, together, geom_data, q, stop)) << "stop " << stop;
        EXPECT_TRUE(geom_data.collisionResults[0].isCollision());
        EXPECT_FALSE(kin::computeCollisions(model, data, apart, geom_data, q, stop)) << "stop " << stop;
    }
    // Distances and placements, at q and at the placements.
    kin::GeometryData geom_data(apart);
    kin::computeDistances(model, data, apart, geom_data, q);
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, 0.8, 1e-12);
    kin::computeDistances(model, data, together, geom_data, q);
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, -0.1, 1e-12);
    kin::updateGeometryPlacements(model, data, apart, geom_data, q);
    EXPECT_EQ(geom_data.oMg[1].translation, Eigen::Vector3d(1.0, 0, 0));
    // At these placements a wider sliding sphere reaches the fixed one.
    const kin::GeometryModel wide = twoSpheres(1.0, 0.95);
    EXPECT_NEAR(kin::computeDistance(wide, geom_data, 0), -0.05, 1e-12);
    EXPECT_TRUE(kin::computeCollision(wide, geom_data, 0));
    EXPECT_FALSE(kin::computeCollision(apart, geom_data, 0));
    kin::computeDistances(wide, geom_data);
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, -0.05, 1e-12);

    // Another model assigned into the variable the data was made from.
    kin::GeometryModel geom = apart;
    kin::GeometryData in_place(geom);
    ASSERT_FALSE(kin::computeCollisions(model, data, geom, in_place, q, false));
    geom = together;
    EXPECT_TRUE(kin::computeCollisions(model, data, geom, in_place, q, false));
    // A geometry replaced through the model's own functions.
    geom.geometryObjects.pop_back();
    geom.collisionPairs.clear();
    addShape(geom, model, "sliding", "slider", kin::Sphere{0.1}, translation(1.0, 0, 0));
    geom.addCollisionPair({0, 1});
    EXPECT_FALSE(kin::computeCollisions(model, data, geom, in_place, q, false));

    // A model with a sphere of negative radius: refused, and the data still answers as before.
    kin::GeometryModel broken = together;
    std::get<kin::Sphere>(broken.geometryObjects[1].shape).radius = -1.0;
    kin::GeometryData kept(together);
    ASSERT_TRUE(kin::computeCollisions(model, data, together, kept, q, false));
    EXPECT_THROW(kin::computeCollisions(model, data, broken, kept, q, false), tarvelkin::InvalidArgumentError);
    EXPECT_TRUE(kin::computeCollisions(model, data, together, kept, q, false));
    EXPECT_NEAR(kin::computeDistance(together, kept, 0), -0.1, 1e-12);
}

// Spheres slid out to infinity (a finite configuration whose sum overflows) with an infinite
// margin: a pair of a finite and an infinitely far sphere collides, as the pair-by-pair query
// says, in both modes.
TEST(BatchedQueries, InfiniteMarginReachesSpheresPlacedAtInfinity) {
    const kin::Model model = makeModel({{"near", "near_link", 0, kin::JointType::Prismatic, Eigen::Vector3d::UnitX()},
                                        {"far", "far_link", 1, kin::JointType::Prismatic, Eigen::Vector3d::UnitX()}});
    kin::GeometryModel geom;
    addShape(geom, model, "finite", "near_link", kin::Sphere{0.1});
    addShape(geom, model, "overflowing", "near_link", kin::Sphere{0.1}, translation(1.7e308, 0, 0));
    addShape(geom, model, "beyond", "far_link", kin::Sphere{0.1});
    geom.addAllCollisionPairs();
    ASSERT_EQ(geom.collisionPairs.size(), 2u);
    kin::GeometryData batched(geom), single(geom);
    for (auto* d : {&batched, &single})
        for (auto& request : d->collisionRequests) request.security_margin = std::numeric_limits<double>::infinity();
    kin::Data data(model);
    const Eigen::Vector2d q(1.7e308, 1.7e308);
    kin::updateGeometryPlacements(model, data, geom, single, q);
    ASSERT_EQ(single.oMg[2].translation.x(), std::numeric_limits<double>::infinity());
    std::vector<bool> expected;
    for (std::size_t k = 0; k < geom.collisionPairs.size(); ++k) expected.push_back(kin::computeCollision(geom, single, k));
    ASSERT_TRUE(expected[geom.findCollisionPair({0, 2})]);
    for (const bool stop : {false, true}) {
        EXPECT_TRUE(kin::computeCollisions(model, data, geom, batched, q, stop)) << "stop " << stop;
        bool seen = false;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(batched.collisionResults[k].isCollision(), expected[k] && !(stop && seen)) << k << " stop " << stop;
            seen = seen || expected[k];
        }
    }
}
