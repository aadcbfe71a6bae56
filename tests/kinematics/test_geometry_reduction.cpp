// Reducing a model together with its collision geometry: geometries move to the joints that
// still carry them and keep their world placements.
#include <gtest/gtest.h>

#include <random>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tests/kinematics/geometry_test_models.hpp"

namespace {

using namespace geom_test;

kin::SE3 pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& p) {
    return kin::SE3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(), p);
}

// A branching tree: j1 -> j2 -> j3, and j4 on j1.
struct Tree {
    // The third field of each row is the parent joint's id, with 0 for the universe, and the rows
    // become joints 1 to 4 in order. So j2 and j4 both hang on joint 1.
    kin::Model model = makeModel({
        {"j1", "l1", 0, kin::JointType::Revolute, Eigen::Vector3d::UnitZ(), pose(0.2, {1, 0, 0}, {0.0, 0.0, 0.3})},
        {"j2", "l2", 1, kin::JointType::Revolute, Eigen::Vector3d::UnitY(), pose(-0.4, {0, 1, 1}, {0.2, 0.0, 0.1})},
        {"j3", "l3", 2, kin::JointType::Prismatic, Eigen::Vector3d(1, 1, 0), pose(0.9, {1, 2, 3}, {0.0, 0.3, 0.0})},
        {"j4", "l4", 1, kin::JointType::Continuous, Eigen::Vector3d(0, 1, 1), pose(1.1, {3, 1, 0}, {-0.2, 0.1, 0.0})},
    });
    kin::GeometryModel geom;
    // Each link gets its sphere first and its box second, so geometry g belongs to link g / 2: 2
    // and 3 sit on l1, 6 and 7 on l3, 8 and 9 on l4. The index arithmetic in the tests depends on
    // this order.
    Tree() {
        const char* links[] = {"base", "l1", "l2", "l3", "l4"};
        int k = 0;
        for (const char* link : links) {
            // Scaling by k gives each link a different local placement, so a geometry attached
            // with another link's offset would show up. At k = 4 the sphere is turned by 1.2 and
            // shifted 0.4 along x.
            addShape(geom, model, std::string("s_") + link, link, kin::Sphere{0.05},
                     pose(0.3 * k, {1, -1, 2}, {0.1 * k, -0.05, 0.02}));
            addShape(geom, model, std::string("b_") + link, link, kin::Box{Eigen::Vector3d(0.1, 0.2, 0.3)},
                     pose(-0.2 * k, {0, 1, 0}, {0.0, 0.04 * k, 0.1}));
            ++k;
        }
        geom.addAllCollisionPairs();
    }
};

TEST(ReducedGeometry, KeepsWorldPlacementsAndReattachesToTheCarryingJoint) {
    Tree t;
    Eigen::VectorXd qref(4);
    qref << 0.3, -0.7, 0.15, 1.2;
    const std::vector<int> locked{2, 3, 2};  // j2 and j3 (and a duplicate)
    const auto [reduced, reduced_geom] = kin::buildReducedModel(t.model, t.geom, locked, qref);
    // Two of the four joints remain although three ids were passed, since the repeated 2 counts
    // once. The check is fatal because the configurations below are sized for two values.
    ASSERT_EQ(reduced.nq, 2);
    ASSERT_EQ(reduced_geom.ngeoms(), t.geom.ngeoms());
    EXPECT_TRUE(reduced_geom.collisionPairs.empty());

    // Geometries of l2 and l3 now ride on j1; the rest keep their joint (by name).
    const char* carrier[] = {"universe", "j1", "j1", "j1", "j4"};
    for (std::size_t g = 0; g < reduced_geom.ngeoms(); ++g) {
        const kin::GeometryObject& before = t.geom.geometryObjects[g];
        const kin::GeometryObject& after = reduced_geom.geometryObjects[g];
        EXPECT_EQ(after.name, before.name);
        // Joint ids shift when joints are removed, j4 going from 4 to 2, so the carrier is
        // compared by name. For g = 6 the expected entry is carrier[3], which is j1.
        EXPECT_EQ(reduced.names[static_cast<std::size_t>(after.parentJoint)], carrier[g / 2]) << after.name;
        EXPECT_EQ(reduced.frames[static_cast<std::size_t>(after.parentFrame)].name,
                  t.model.frames[static_cast<std::size_t>(before.parentFrame)].name);
        EXPECT_EQ(after.shape.index(), before.shape.index());
    }

    // World placements agree at the reference configuration and wherever the free joints go.
    kin::Data full_data(t.model), reduced_data(reduced);
    kin::GeometryData full_geom_data(t.geom);
    kin::GeometryData reduced_geom_data(reduced_geom);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int trial = 0; trial < 5; ++trial) {
        Eigen::VectorXd q_full = qref, q_reduced(2);
        if (trial > 0) {
            // Only j1 and j4 may move here. Entries 1 and 2 must stay at qref, because the reduced
            // placements were built with those two values.
            q_full(0) = u(rng);
            q_full(3) = u(rng);
        }
        q_reduced << q_full(0), q_full(3);
        kin::updateGeometryPlacements(t.model, full_data, t.geom, full_geom_data, q_full);
        kin::updateGeometryPlacements(reduced, reduced_data, reduced_geom, reduced_geom_data, q_reduced);
        for (std::size_t g = 0; g < t.geom.ngeoms(); ++g)
            EXPECT_TRUE(reduced_geom_data.oMg[g].isApprox(full_geom_data.oMg[g], 1e-12)) << g;
    }

    // Pairs set afterwards follow the new joints: l1, l2 and l3 geometries share j1 now.
    kin::GeometryModel paired = reduced_geom;
    paired.addAllCollisionPairs();
    EXPECT_LT(paired.collisionPairs.size(), t.geom.collisionPairs.size());
    // Geometries 2 and 6 are the spheres of l1 and l3, which now ride on one joint and so form no
    // pair. Geometry 8 belongs to l4 and still moves against them on j4.
    EXPECT_FALSE(paired.existCollisionPair({2, 6}));
    EXPECT_TRUE(paired.existCollisionPair({2, 8}));
}

TEST(ReducedGeometry, NothingLockedKeepsEverything) {
    Tree t;
    const Eigen::VectorXd qref = Eigen::VectorXd::Zero(4);
    const auto [reduced, reduced_geom] = kin::buildReducedModel(t.model, t.geom, {}, qref);
    EXPECT_EQ(reduced.nq, 4);
    for (std::size_t g = 0; g < t.geom.ngeoms(); ++g) {
        EXPECT_EQ(reduced_geom.geometryObjects[g].parentJoint, t.geom.geometryObjects[g].parentJoint);
        EXPECT_TRUE(reduced_geom.geometryObjects[g].placement.isApprox(t.geom.geometryObjects[g].placement));
    }
}

TEST(ReducedGeometry, BadInputIsAnError) {
    Tree t;
    const Eigen::VectorXd qref = Eigen::VectorXd::Zero(4);
    // The ids that can be locked run from 1 to 4: 7 is past the end, and 0 is the universe, which
    // has no motion to lock.
    EXPECT_THROW(kin::buildReducedModel(t.model, t.geom, {7}, qref), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(kin::buildReducedModel(t.model, t.geom, {0}, qref), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(kin::buildReducedModel(t.model, t.geom, {1}, Eigen::VectorXd::Zero(3)),
                 tarvelkin::InvalidArgumentError);
    kin::GeometryModel broken = t.geom;
    // The joint ids of this model end at 4. The lock list and the reference are valid here, so the
    // error can only come from the geometry's parent.
    broken.geometryObjects[3].parentJoint = 9;
    EXPECT_THROW(kin::buildReducedModel(t.model, broken, {1}, qref), tarvelkin::InvalidArgumentError);
}

}  // namespace
