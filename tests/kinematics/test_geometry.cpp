// Collision and distance queries: closed-form sphere pairs, FCL shape pairs, security margins,
// pair bookkeeping and the consistency checks between collision model and collision data.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tests/kinematics/geometry_test_models.hpp"

namespace {

using namespace geom_test;
using tarvelkin::InvalidArgumentError;
using tarvelkin::RuntimeError;

// A configuration for the models with a single coordinate, such as sliderModel().
Eigen::VectorXd q1(double value) { return Eigen::VectorXd::Constant(1, value); }

// ---------------------------------------------------------------------------------------------
// Sphere pairs: the security margin

struct MarginCase {
    // The test turns this into a slider position by adding the sum of the radii, 0.375.
    double gap;  // signed surface distance; negative = penetration
    double margin;
    bool collides;
};

class SphereMargin : public ::testing::TestWithParam<MarginCase> {};

TEST_P(SphereMargin, CollidesExactlyWhenTheGapIsWithinTheMargin) {
    const MarginCase c = GetParam();
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    // The radii 0.25 and 0.125 and their sum are exact in binary, so a gap of 0 puts the spheres
    // at exact contact and the boundary case does not depend on rounding.
    addShape(geom, model, "fixed", "base", kin::Sphere{0.25});
    addShape(geom, model, "moving", "slider", kin::Sphere{0.125});
    geom.addAllCollisionPairs();
    // Guards the [0] accesses below, which need one request and one result for the pair.
    ASSERT_EQ(geom.collisionPairs.size(), 1u);

    kin::Data data(model);
    // Built after the pair list is final, because requests and results are held per pair; adding
    // pairs later would make this data mismatched.
    kin::GeometryData geom_data(geom);
    geom_data.collisionRequests[0].security_margin = c.margin;
    // The return value covers all pairs. With a single pair it has to agree with that pair's own
    // result, which is checked as well.
    const bool any = kin::computeCollisions(model, data, geom, geom_data, q1(0.375 + c.gap));
    EXPECT_EQ(any, c.collides);
    EXPECT_EQ(geom_data.collisionResults[0].isCollision(), c.collides);
}

// The rule is gap <= margin. A negative margin tolerates some overlap: at -0.02, a gap of -0.01 is
// accepted while -0.03 collides. The -0.4 case moves the slider to -0.025, just past the fixed
// centre, so the real gap is 0.025 - 0.375 = -0.35, still a collision.
INSTANTIATE_TEST_SUITE_P(Gaps, SphereMargin,
                         ::testing::Values(MarginCase{0.01, 0.0, false}, MarginCase{0.01, 0.02, true},
                                           MarginCase{0.03, 0.02, false}, MarginCase{0.0, 0.0, true},
                                           MarginCase{-0.05, 0.0, true}, MarginCase{-0.4, 0.0, true},
                                           MarginCase{-0.01, -0.02, false}, MarginCase{-0.03, -0.02, true}));

// ---------------------------------------------------------------------------------------------
// Sphere pairs: distances and nearest points

TEST(SphereDistance, MatchesClosedFormOnARotatingArm) {
    // An arm turning about world z at (0.1, 0, 0.2) carries a sphere 0.5 out along its x axis
    // and 0.05 up; a second sphere sits on the base.
    const kin::Model model =
        makeModel({{"turn", "arm", 0, kin::JointType::Revolute, Eigen::Vector3d::UnitZ(), translation(0.1, 0.0, 0.2)}});
    kin::GeometryModel geom;
    // The height 0.25 equals the arm sphere's 0.2 + 0.05, so both centres stay in one horizontal
    // plane. This centre lies about 0.424 from the turning axis and the arm sphere 0.5, so the
    // centre distance runs from about 0.076 to 0.924 and passes the radius sum 0.18: both signs
    // occur.
    const Eigen::Vector3d c_fixed(0.4, 0.3, 0.25);
    const double r_fixed = 0.07, r_arm = 0.11;
    addShape(geom, model, "fixed", "base", kin::Sphere{r_fixed}, translation(c_fixed.x(), c_fixed.y(), c_fixed.z()));
    addShape(geom, model, "arm_ball", "arm", kin::Sphere{r_arm}, translation(0.5, 0.0, 0.05));
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
    bool saw_penetration = false, saw_gap = false;
    for (int trial = 0; trial < 50; ++trial) {
        const double q = angle(rng);
        // The joint origin plus 0.5 turned by q about z, written out by hand so that the expected
        // value does not use the library's kinematics.
        const Eigen::Vector3d c_arm(0.1 + 0.5 * std::cos(q), 0.5 * std::sin(q), 0.25);
        const double expected = (c_arm - c_fixed).norm() - r_fixed - r_arm;
        (expected < 0 ? saw_penetration : saw_gap) = true;

        const std::size_t closest = kin::computeDistances(model, data, geom, geom_data, q1(q));
        // With one pair, the index of the closest one can only be 0.
        EXPECT_EQ(closest, 0u);
        const kin::DistanceResult& d = geom_data.distanceResults[0];
        EXPECT_NEAR(d.min_distance, expected, 1e-12);
        // Points from the first geometry of the pair to the second. nearest_points follows the
        // same order, so the first point lies along +n from its centre and the second along -n.
        const Eigen::Vector3d n = (c_arm - c_fixed).normalized();
        EXPECT_TRUE(d.nearest_points[0].isApprox(c_fixed + r_fixed * n, 1e-12));
        EXPECT_TRUE(d.nearest_points[1].isApprox(c_arm - r_arm * n, 1e-12));
        // In penetration the two points pass each other, so their difference projects to a
        // negative number along n and still equals the signed distance.
        EXPECT_NEAR((d.nearest_points[1] - d.nearest_points[0]).dot(n), expected, 1e-12);
    }
    // Makes sure the random angles really exercised both signs; otherwise the loop could pass
    // while testing one branch.
    EXPECT_TRUE(saw_penetration);
    EXPECT_TRUE(saw_gap);
}

// With coinciding centres there is no direction between them, and normalizing a zero vector gives
// nothing usable. The direction is therefore left open: only the point radii, finiteness and the
// depth 0.2 + 0.1 are checked.
TEST(SphereDistance, ConcentricSpheresGiveSurfacePointsAndTheFullDepth) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "a", "base", kin::Sphere{0.2});
    addShape(geom, model, "b", "slider", kin::Sphere{0.1});
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    kin::computeDistances(model, data, geom, geom_data, q1(0.0));
    const kin::DistanceResult& d = geom_data.distanceResults[0];
    EXPECT_DOUBLE_EQ(d.min_distance, -0.3);
    // Both centres are at the origin, so the norm of a surface point is simply the sphere's
    // radius.
    EXPECT_NEAR(d.nearest_points[0].norm(), 0.2, 1e-15);
    EXPECT_NEAR(d.nearest_points[1].norm(), 0.1, 1e-15);
    EXPECT_TRUE(d.nearest_points[0].allFinite() && d.nearest_points[1].allFinite());
}

TEST(SphereDistance, ComputeDistancesReturnsTheClosestPair) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "far", "base", kin::Sphere{0.1}, translation(-1.0, 0.0, 0.0));
    addShape(geom, model, "near", "base", kin::Sphere{0.1}, translation(0.0, 0.5, 0.0));
    addShape(geom, model, "ball", "slider", kin::Sphere{0.1});
    geom.addAllCollisionPairs();
    // "far" and "near" share the base and are not paired with each other, which leaves far-ball as
    // pair 0 and near-ball as pair 1.
    ASSERT_EQ(geom.collisionPairs.size(), 2u);
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    // At q = 0 the distances are 1.0 - 0.2 = 0.8 and 0.5 - 0.2 = 0.3, so pair 1 wins. At q = -0.8
    // they are 0 and about 0.743, so pair 0 wins.
    EXPECT_EQ(kin::computeDistances(model, data, geom, geom_data, q1(0.0)), 1u);
    EXPECT_EQ(kin::computeDistances(model, data, geom, geom_data, q1(-0.8)), 0u);
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, 0.2 - 0.2, 1e-12);
    EXPECT_NEAR(geom_data.distanceResults[1].min_distance, std::hypot(0.8, 0.5) - 0.2, 1e-12);

    kin::GeometryModel empty_pairs = geom;
    empty_pairs.removeAllCollisionPairs();
    kin::GeometryData empty_data(empty_pairs);
    // Without pairs the result is 0, which equals the number of pairs. A caller must compare it
    // with the pair count before using it as an index.
    EXPECT_EQ(kin::computeDistances(model, data, empty_pairs, empty_data, q1(0.0)), 0u);
}

// ---------------------------------------------------------------------------------------------
// Shape pairs through FCL

struct ShapeCase {
    const char* name;
    kin::Shape fixed;            // on the base, at the origin, rotated by `fixed_rotation_z`
    double fixed_rotation_z;
    double ball_radius;          // sphere on the slider
    Eigen::Vector3d ball_offset;  // slider link offset; the slider adds x = q
    double q;
    double expected_distance;
    Eigen::Vector3d expected_on_fixed;  // checked only when separated
};

// GoogleTest finds this overload through the argument's namespace and prints the case name on
// failure instead of the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapeSphereDistance : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeSphereDistance, SignedDistanceMatchesHandComputation) {
    const ShapeCase c = GetParam();
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    // Turns only the fixed shape; the ball keeps moving along the world x axis.
    const kin::SE3 rotated(Eigen::AngleAxisd(c.fixed_rotation_z, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                           Eigen::Vector3d::Zero());
    addShape(geom, model, "shape", "base", c.fixed, rotated);
    addShape(geom, model, "ball", "slider", kin::Sphere{c.ball_radius},
             translation(c.ball_offset.x(), c.ball_offset.y(), c.ball_offset.z()));
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    kin::computeDistances(model, data, geom, geom_data, q1(c.q));
    const kin::DistanceResult& d = geom_data.distanceResults[0];
    EXPECT_NEAR(d.min_distance, c.expected_distance, 1e-5) << c.name;
    // The slider's joint sits at the origin and does not rotate, so the ball's centre is its
    // offset plus q along x.
    const Eigen::Vector3d center = c.ball_offset + Eigen::Vector3d(c.q, 0, 0);
    if (c.expected_distance > 0) {
        // GJK's witness points on two curved surfaces converge more slowly than the distance.
        EXPECT_LT((d.nearest_points[0] - c.expected_on_fixed).norm(), 5e-5) << c.name;
        // The ball's closest point lies on the line from its centre towards the witness on the
        // fixed shape, one radius out.
        const Eigen::Vector3d on_ball = center + c.ball_radius * (c.expected_on_fixed - center).normalized();
        EXPECT_LT((d.nearest_points[1] - on_ball).norm(), 5e-5) << c.name;
    } else {
        // Penetrating: the witness points lie on the two surfaces, the depth apart.
        EXPECT_NEAR((d.nearest_points[1] - center).norm(), c.ball_radius, 1e-4) << c.name;
        // expected_distance is negative in this branch, hence the sign flip to compare it with a
        // length.
        EXPECT_NEAR((d.nearest_points[0] - d.nearest_points[1]).norm(), -c.expected_distance, 1e-4) << c.name;
    }

    // The same pair as a collision query, just inside and just outside the margin.
    for (const double margin : {0.0, 0.02}) {
        geom_data.collisionRequests[0].security_margin = margin;
        // The 0.01 case flips between the two margins: free at 0.0, colliding at 0.02. No case
        // lies exactly on a margin, where the solver's small error could decide the outcome.
        const bool expected = c.expected_distance <= margin;
        EXPECT_EQ(kin::computeCollisions(model, data, geom, geom_data, q1(c.q)), expected) << c.name << " " << margin;
    }
}

// A 0.4 x 0.2 x 0.2 box: faces at x = +-0.2, y = +-0.1, z = +-0.1.
const kin::Box kBox{Eigen::Vector3d(0.4, 0.2, 0.2)};
// A capsule of radius 0.05 around the z segment [-0.2, 0.2].
const kin::Capsule kCapsule{0.05, 0.4};

INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeSphereDistance,
    ::testing::Values(
        ShapeCase{"box face", kBox, 0.0, 0.05, Eigen::Vector3d::Zero(), 0.3, 0.05, Eigen::Vector3d(0.2, 0, 0)},
        ShapeCase{"box face within margin", kBox, 0.0, 0.05, Eigen::Vector3d::Zero(), 0.26, 0.01,
                  Eigen::Vector3d(0.2, 0, 0)},
        ShapeCase{"box edge", kBox, 0.0, 0.05, Eigen::Vector3d(0, 0.2, 0.0), 0.3, std::hypot(0.1, 0.1) - 0.05,
                  Eigen::Vector3d(0.2, 0.1, 0)},
        ShapeCase{"box rotated a quarter turn", kBox, std::numbers::pi / 2, 0.05, Eigen::Vector3d::Zero(), 0.3, 0.15,
                  Eigen::Vector3d(0.1, 0, 0)},
        ShapeCase{"box penetrated", kBox, 0.0, 0.05, Eigen::Vector3d::Zero(), 0.18, -0.07, Eigen::Vector3d::Zero()},
        ShapeCase{"capsule side", kCapsule, 0.0, 0.1, Eigen::Vector3d::Zero(), 0.3, 0.15, Eigen::Vector3d(0.05, 0, 0)},
        ShapeCase{"capsule cap", kCapsule, 0.0, 0.1, Eigen::Vector3d(0, 0, 0.3), 0.2,
                  std::hypot(0.2, 0.1) - 0.15,
                  Eigen::Vector3d(0, 0, 0.2) + 0.05 * Eigen::Vector3d(0.2, 0, 0.1).normalized()},
        ShapeCase{"capsule penetrated", kCapsule, 0.0, 0.1, Eigen::Vector3d::Zero(), 0.1, -0.05,
                  Eigen::Vector3d::Zero()},
        ShapeCase{"cylinder side", kin::Cylinder{0.05, 0.4}, 0.0, 0.1, Eigen::Vector3d::Zero(), 0.3, 0.15,
                  Eigen::Vector3d(0.05, 0, 0)}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameterized test names, so
        // "box face" becomes "box_face". The names have to stay distinct after this replacement.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ConvexMeshShape, IsSolidAndMatchesTheBoxItSpans) {
    // The corners of the box above plus points inside it and on its faces.
    kin::ConvexMesh mesh;
    // Bits 0, 1 and 2 of i choose the sign of x, y and z: i = 5 gives (0.2, -0.1, 0.1).
    for (int i = 0; i < 8; ++i)
        mesh.vertices.emplace_back(i & 1 ? 0.2 : -0.2, i & 2 ? 0.1 : -0.1, i & 4 ? 0.1 : -0.1);
    // These three points add nothing to the convex hull, so the distances must still be those of
    // the plain box.
    mesh.vertices.emplace_back(0.0, 0.0, 0.0);
    mesh.vertices.emplace_back(0.2, 0.0, 0.05);
    mesh.vertices.emplace_back(-0.1, 0.05, 0.0);

    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "mesh", "base", mesh);
    // The box and its own ball are both shifted by 2 in y. Their relative placement equals that of
    // the mesh and the first ball, so one slider value drives two identical setups.
    addShape(geom, model, "box", "base", kBox, translation(0.0, 2.0, 0.0));
    addShape(geom, model, "ball", "slider", kin::Sphere{0.05});
    addShape(geom, model, "ball2", "slider", kin::Sphere{0.05}, translation(0.0, 2.0, 0.0));
    // Paired by hand, because addAllCollisionPairs would also match the mesh with the far ball and
    // the box with the near one.
    geom.addCollisionPair({0, 2});
    geom.addCollisionPair({1, 3});
    kin::Data data(model);
    kin::GeometryData geom_data(geom);

    // From a gap of 0.05 through 0.01 to a ball centre just inside the face and finally at the
    // box's centre, so separated and penetrating queries are both compared.
    for (const double q : {0.3, 0.26, 0.19, 0.0}) {
        kin::computeDistances(model, data, geom, geom_data, q1(q));
        EXPECT_NEAR(geom_data.distanceResults[0].min_distance, geom_data.distanceResults[1].min_distance, 1e-5) << q;
    }
    // A small ball deep inside the mesh collides: the mesh is no hollow shell.
    kin::GeometryModel inside;
    addShape(inside, model, "mesh", "base", mesh);
    addShape(inside, model, "speck", "slider", kin::Sphere{0.01});
    inside.addAllCollisionPairs();
    kin::GeometryData inside_data(inside);
    EXPECT_TRUE(kin::computeCollisions(model, data, inside, inside_data, q1(0.0)));
    kin::computeDistances(model, data, inside, inside_data, q1(0.0));
    // The nearest faces from the centre are 0.1 away in y and z; the ball's radius of 0.01 adds to
    // that depth.
    EXPECT_NEAR(inside_data.distanceResults[0].min_distance, -0.11, 1e-5);
}

TEST(GeometryDataCopy, CopiesComputeIndependently) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "box", "base", kBox);
    addShape(geom, model, "ball", "slider", kin::Sphere{0.05});
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData original(geom);
    kin::computeDistances(model, data, geom, original, q1(0.3));

    kin::GeometryData copy(original);
    // The copy brings the results already computed: 0.3 - 0.2 - 0.05 = 0.05.
    EXPECT_NEAR(copy.distanceResults[0].min_distance, 0.05, 1e-6);
    kin::computeDistances(model, data, geom, copy, q1(0.4));
    EXPECT_NEAR(copy.distanceResults[0].min_distance, 0.15, 1e-6);
    // The query on the copy at q = 0.4 must not write through to the original, which still holds
    // the value for q = 0.3.
    EXPECT_NEAR(original.distanceResults[0].min_distance, 0.05, 1e-6);

    // Starts out made for a model with no geometries or pairs, so the assignment has to replace
    // all the per-pair storage before the next query can match `geom`.
    kin::GeometryData assigned(kin::GeometryModel{});
    assigned = copy;
    kin::computeDistances(model, data, geom, assigned, q1(0.5));
    EXPECT_NEAR(assigned.distanceResults[0].min_distance, 0.25, 1e-6);
    EXPECT_NEAR(copy.distanceResults[0].min_distance, 0.15, 1e-6);
}

TEST(GeometryData, RejectsInvalidShapes) {
    const kin::Model model = sliderModel();
    // A negative radius, a NaN radius, one negative box side, a negative capsule length and a mesh
    // without vertices. NaN deserves its own case because a plain `radius < 0` test would let it
    // through.
    for (const kin::Shape& shape : {kin::Shape{kin::Sphere{-0.1}}, kin::Shape{kin::Sphere{std::nan("")}},
                                    kin::Shape{kin::Box{Eigen::Vector3d(0.1, -0.1, 0.1)}},
                                    kin::Shape{kin::Capsule{0.1, -1.0}}, kin::Shape{kin::ConvexMesh{}}}) {
        kin::GeometryModel geom;
        // Outside the try block on purpose for the check: adding the shape has to succeed, and the
        // error is expected when the GeometryData is built.
        addShape(geom, model, "bad_shape", "base", shape);
        try {
            kin::GeometryData geom_data(geom);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            // The message must name the offending geometry in quotes, so that a user can find it
            // in a large model.
            EXPECT_NE(std::string(e.what()).find("'bad_shape'"), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Placements

TEST(GeometryPlacements, ComposeTheJointPlacementWithTheGeometryPlacement) {
    // makeModel normalizes the slanted axes, so they may be given here without unit length.
    const kin::Model model = makeModel(
        {{"j1", "l1", 0, kin::JointType::Revolute, Eigen::Vector3d(0, 1, 1), translation(0.1, 0.2, 0.3)},
         {"j2", "l2", 1, kin::JointType::Prismatic, Eigen::Vector3d(1, 0, 1), translation(0.0, 0.4, 0.0)}});
    kin::GeometryModel geom;
    const kin::SE3 local(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(),
                         Eigen::Vector3d(0.3, -0.1, 0.2));
    addShape(geom, model, "g1", "l1", kin::Sphere{0.1}, local);
    addShape(geom, model, "g2", "l2", kin::Box{Eigen::Vector3d::Ones()}, local);
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    Eigen::VectorXd q(2);
    q << 0.4, -0.3;
    // Takes q itself and also refreshes data.oMi, which the expected values below read; no
    // separate forward kinematics call is needed.
    kin::updateGeometryPlacements(model, data, geom, geom_data, q);
    // oMg is indexed by geometry and oMi by joint id, where 0 is the universe. Geometry 0
    // therefore goes with joint 1.
    EXPECT_TRUE(geom_data.oMg[0].isApprox(data.oMi[1] * local));
    EXPECT_TRUE(geom_data.oMg[1].isApprox(data.oMi[2] * local));
}

// ---------------------------------------------------------------------------------------------
// Pair bookkeeping

TEST(CollisionPairs, AllPairsSkipGeometriesOnTheSameJointInOrder) {
    const kin::Model model =
        makeModel({{"j1", "l1", 0}, {"j2", "l2", 1}});
    kin::GeometryModel geom;
    addShape(geom, model, "g0", "base", kin::Sphere{0.1});
    addShape(geom, model, "g1", "l1", kin::Sphere{0.1});
    addShape(geom, model, "g2", "l1", kin::Sphere{0.1});
    addShape(geom, model, "g3", "l2", kin::Sphere{0.1});
    addShape(geom, model, "g4", "base", kin::Sphere{0.1});
    geom.collisionPairs = {{1, 2}};  // replaced, not kept
    geom.addAllCollisionPairs();
    // Five geometries give ten combinations. g0-g4, both on the base, and g1-g2, both on joint 1,
    // drop out, leaving eight. Geometries on parent and child joints are still paired, and the
    // order is by first index, then second.
    const std::vector<kin::CollisionPair> expected{{0, 1}, {0, 2}, {0, 3}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
    EXPECT_EQ(geom.collisionPairs, expected);
}

TEST(CollisionPairs, AddFindAndRemoveInEitherOrder) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "a", "base", kin::Sphere{0.1});
    addShape(geom, model, "b", "slider", kin::Sphere{0.1});
    addShape(geom, model, "c", "slider", kin::Sphere{0.1});
    geom.addCollisionPair({0, 1});
    geom.addCollisionPair({1, 0});  // the same pair
    geom.addCollisionPair({2, 0});
    // The reversed duplicate was ignored without an error, so two entries remain.
    ASSERT_EQ(geom.collisionPairs.size(), 2u);
    EXPECT_TRUE(geom.existCollisionPair({1, 0}));
    EXPECT_EQ(geom.findCollisionPair({0, 2}), 1u);
    // An absent pair is reported as the number of pairs, here 2, so the result needs a range check
    // before it is used as an index.
    EXPECT_EQ(geom.findCollisionPair({1, 2}), 2u);
    EXPECT_FALSE(geom.existCollisionPair({1, 2}));
    geom.removeCollisionPair({1, 0});
    EXPECT_EQ(geom.collisionPairs, (std::vector<kin::CollisionPair>{{2, 0}}));
    geom.removeCollisionPair({1, 2});  // absent: nothing happens
    EXPECT_EQ(geom.collisionPairs.size(), 1u);
    // Ids run from 0 to 2 here, so 3 names no geometry. Pairing a geometry with itself is refused
    // as well.
    EXPECT_THROW(geom.addCollisionPair({0, 3}), InvalidArgumentError);
    EXPECT_THROW(geom.addCollisionPair({1, 1}), InvalidArgumentError);
    // Removing an absent pair of existing geometries is silent, as above, but naming a geometry
    // that does not exist throws.
    EXPECT_THROW(geom.removeCollisionPair({5, 0}), InvalidArgumentError);
    EXPECT_EQ(geom.getGeometryId("c"), 2);
    // An unknown name gives -1, not the element count as findCollisionPair does.
    EXPECT_EQ(geom.getGeometryId("nope"), -1);
}

// ---------------------------------------------------------------------------------------------
// Data that does not match the model

TEST(CollisionData, MadeForAnotherPairListIsRejected) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "a", "base", kin::Sphere{0.1});
    addShape(geom, model, "b", "slider", kin::Sphere{0.1});
    addShape(geom, model, "c", "slider", kin::Sphere{0.1});
    kin::GeometryData stale(geom);  // made while the model has no pairs
    geom.addAllCollisionPairs();
    kin::Data data(model);

    // Checks both the error type and the wording. An exception of another type is not caught here
    // and fails the test.
    auto expectMismatch = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("does not match"), std::string::npos) << e.what();
        }
    };
    expectMismatch([&] { kin::computeCollisions(model, data, geom, stale, q1(0.0)); });
    // The variant that may stop early has to notice the mismatch too, before it looks at any pair.
    expectMismatch([&] { kin::computeCollisions(model, data, geom, stale, q1(0.0), true); });
    expectMismatch([&] { kin::computeDistances(model, data, geom, stale, q1(0.0)); });
    // Pairs 0 and 1 both exist in `geom`, so the error has to come from comparing data with model
    // and not from a bad index.
    expectMismatch([&] { kin::computeCollision(geom, stale, 0); });
    expectMismatch([&] { kin::computeDistance(geom, stale, 1); });

    kin::GeometryModel more_geometries = geom;
    // The copied pair list is unchanged and only the number of geometries differs, 4 against 3, so
    // comparing pair counts alone would miss it.
    addShape(more_geometries, model, "d", "base", kin::Sphere{0.1});
    kin::GeometryData short_data(geom);
    expectMismatch([&] { kin::updateGeometryPlacements(model, data, more_geometries, short_data, q1(0.0)); });

    kin::GeometryData fresh(geom);
    // The list holds two pairs, (0, 1) and (0, 2), so 2 is the first index out of range. The data
    // matches this time, and the error type differs accordingly.
    EXPECT_THROW(kin::computeCollision(geom, fresh, 2), InvalidArgumentError);
    EXPECT_THROW(kin::computeDistance(geom, fresh, 2), InvalidArgumentError);
}

TEST(CollisionData, PairNamingAMissingGeometryIsAnErrorNotARead) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "a", "base", kin::Sphere{0.1});
    addShape(geom, model, "b", "slider", kin::Sphere{0.1});
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    kin::computeCollisions(model, data, geom, geom_data, q1(0.0));
    // Puts a positive result in place first, so that the check after the failing call can tell a
    // cleared result from an untouched one.
    ASSERT_TRUE(geom_data.collisionResults[0].isCollision());
    // The pair count stays the same, so the size comparison still passes and each pair's own
    // indices have to be checked.
    geom.collisionPairs[0].second = 7;  // edited by hand
    EXPECT_THROW(kin::computeCollisions(model, data, geom, geom_data, q1(0.0)), InvalidArgumentError);
    // A call that throws must not leave the previous "collides" behind for a caller who catches
    // the error and reads the results.
    EXPECT_FALSE(geom_data.collisionResults[0].isCollision());
    EXPECT_THROW(kin::computeDistance(geom, geom_data, 0), InvalidArgumentError);
}

// ---------------------------------------------------------------------------------------------
// Stopping at the first collision

TEST(StopAtFirstCollision, ClearsTheResultsOfLaterPairs) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "far", "base", kin::Sphere{0.1}, translation(-3.0, 0, 0));
    addShape(geom, model, "a", "base", kin::Sphere{0.1});
    addShape(geom, model, "b", "base", kin::Sphere{0.1}, translation(0.0, 0.15, 0));
    addShape(geom, model, "ball", "slider", kin::Sphere{0.1});
    // Written out so that a free pair comes before the first collision and a colliding one after
    // it. At q = 0 the centre distances are 3.0, 0 and 0.15 against a radius sum of 0.2.
    geom.collisionPairs = {{0, 3}, {1, 3}, {2, 3}};
    kin::Data data(model);
    kin::GeometryData geom_data(geom);

    // Without early stopping all three pairs are tested, which also leaves pair 2 marked as
    // colliding for the next step.
    EXPECT_TRUE(kin::computeCollisions(model, data, geom, geom_data, q1(0.0), false));
    EXPECT_FALSE(geom_data.collisionResults[0].isCollision());
    EXPECT_TRUE(geom_data.collisionResults[1].isCollision());
    EXPECT_TRUE(geom_data.collisionResults[2].isCollision());

    EXPECT_TRUE(kin::computeCollisions(model, data, geom, geom_data, q1(0.0), true));
    EXPECT_FALSE(geom_data.collisionResults[0].isCollision());
    EXPECT_TRUE(geom_data.collisionResults[1].isCollision());
    EXPECT_FALSE(geom_data.collisionResults[2].isCollision());  // not tested, not stale

    // At q = 1 the nearest sphere is still 0.8 away, so no pair stops the loop and the collisions
    // recorded before must all be overwritten.
    EXPECT_FALSE(kin::computeCollisions(model, data, geom, geom_data, q1(1.0), true));
    for (const auto& result : geom_data.collisionResults) EXPECT_FALSE(result.isCollision());
}

TEST(CollisionQueries, CollisionLeavesDistanceResultsAlone) {
    const kin::Model model = sliderModel();
    kin::GeometryModel geom;
    addShape(geom, model, "a", "base", kin::Sphere{0.1});
    addShape(geom, model, "b", "slider", kin::Sphere{0.1});
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    EXPECT_TRUE(kin::computeCollisions(model, data, geom, geom_data, q1(0.1)));
    // Infinity is the value before any distance query; the collision query at a centre distance of
    // 0.1 has not written to it.
    EXPECT_TRUE(std::isinf(geom_data.distanceResults[0].min_distance));
    kin::computeDistances(model, data, geom, geom_data, q1(0.5));
    EXPECT_FALSE(kin::computeCollisions(model, data, geom, geom_data, q1(0.1 + 1.0)));
    // Still the 0.5 - 0.2 from the distance query. The later collision query at q = 1.1, where the
    // gap is 0.9, did not refresh it, so a distance belongs to the last distance query and not to
    // the last configuration used.
    EXPECT_NEAR(geom_data.distanceResults[0].min_distance, 0.3, 1e-12);
}

}  // namespace

// Two boxes far out along x (the slider's joint and the base's box both placed at x0): within
// reach of any loaded model the collision library still answers; out at 1e300 m a query ended
// in an abort inside it and is now refused with an error.
TEST(GeometryFarOut, QueriesBeyondAnyRobotsReachAreErrorsNotAborts) {
    // Joint and base box share x0, so the offset cancels out and the face distance is q minus the
    // full side 0.1: 0.2 at q = 0.3 and -0.05 at q = 0.05.
    auto far_model = [](double x0) {
        return makeModel({{"slide", "slider", 0, kin::JointType::Prismatic, Eigen::Vector3d::UnitX(), translation(x0, 0, 0)}});
    };
    auto far_geometry = [](const kin::Model& model, double x0) {
        kin::GeometryModel geom;
        addShape(geom, model, "base_box", "base", kin::Box{Eigen::Vector3d::Constant(0.1)}, translation(x0, 0, 0));
        addShape(geom, model, "slider_box", "slider", kin::Box{Eigen::Vector3d::Constant(0.1)});
        geom.addCollisionPair({0, 1});
        return geom;
    };
    {
        // Neighbouring doubles near 1e8 are about 1.5e-8 apart, so the slider's small offset
        // survives well within the tolerances below.
        const double x0 = 1e8;
        kin::Model model = far_model(x0);
        kin::Data data(model);
        const kin::GeometryModel geom = far_geometry(model, x0);
        kin::GeometryData geom_data(geom);
        kin::computeDistances(model, data, geom, geom_data, q1(0.3));
        EXPECT_NEAR(geom_data.distanceResults[0].min_distance, 0.2, 1e-6);
        kin::computeDistances(model, data, geom, geom_data, q1(0.05));
        EXPECT_NEAR(geom_data.distanceResults[0].min_distance, -0.05, 1e-4);
        EXPECT_TRUE(kin::computeCollisions(model, data, geom, geom_data, q1(0.05), false));
    }
    // At 1e300 adding q no longer changes the position at all. Both values of x0 have to be
    // refused for the separated and the overlapping configuration alike.
    for (const double x0 : {1e10, 1e300}) {
        kin::Model model = far_model(x0);
        kin::Data data(model);
        const kin::GeometryModel geom = far_geometry(model, x0);
        kin::GeometryData geom_data(geom);
        for (const double q : {0.3, 0.05}) {
            try {
                kin::computeDistances(model, data, geom, geom_data, q1(q));
                ADD_FAILURE() << x0 << " " << q;
            } catch (const RuntimeError& e) {
                // Matches the message up to where the position would be printed, so the test does
                // not depend on number formatting.
                EXPECT_NE(std::string(e.what()).find("Collision query between geometries 'base_box' and 'slider_box' refused: "
                                                     "geometry 'base_box' is placed at "),
                          std::string::npos)
                    << e.what();
            }
            // Bounding spheres apart need no exact test; overlapping ones do, and it is refused.
            if (q < 0.1) {
                // Each box has a bounding radius of about 0.087, together 0.173. Centres 0.05
                // apart overlap by that measure, while 0.3 apart they do not.
                EXPECT_THROW(kin::computeCollisions(model, data, geom, geom_data, q1(q), false), RuntimeError) << x0;
            }
        }
    }
}
