// Convex hulls of point clouds: containment, orientation, topology and the degenerate clouds.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/convex_hull.hpp"

namespace {

namespace kin = tarvelkin::kinematics;
using Eigen::Vector3d;

// Each term is six times the signed volume of the tetrahedron spanned by the origin and one face.
// On a closed surface with outward winding the parts outside the hull cancel, so the sum doesn't
// depend on where the origin lies.
double signedVolume(const kin::ConvexMesh& hull) {
    double six_v = 0.0;
    for (const auto& t : hull.triangles)
        six_v += hull.vertices[t[0]].dot(hull.vertices[t[1]].cross(hull.vertices[t[2]]));
    return six_v / 6.0;
}

// Every point is on or below every face plane, faces point outwards, every directed edge has
// exactly one opposite (a closed 2-manifold), and V - E + F = 2.
void expectValidHull(const kin::ConvexMesh& hull, const std::vector<Vector3d>& cloud, double tol) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_GE(hull.triangles.size(), 4u);
    Vector3d centroid = Vector3d::Zero();
    for (const auto& v : hull.vertices) centroid += v;
    centroid /= static_cast<double>(hull.vertices.size());
    std::map<std::pair<int, int>, int> edges;
    for (const auto& t : hull.triangles) {
        const Vector3d& a = hull.vertices[t[0]];
        const Vector3d n = (hull.vertices[t[1]] - a).cross(hull.vertices[t[2]] - a).normalized();
        // The vertex mean lies strictly inside a solid hull, so the strict sign tests the winding.
        // A flat hull would give 0 and fail, so pass only clouds with volume.
        EXPECT_LT(n.dot(centroid - a), 0.0);
        for (const auto& p : cloud) EXPECT_LE(n.dot(p - a), tol);
        // Triangle (0, 1, 2) records 0-1, 1-2 and 2-0; a neighbour wound the same way records the
        // shared edge as 1-0.
        for (int e = 0; e < 3; ++e) ++edges[{t[e], t[(e + 1) % 3]}];
    }
    for (const auto& [edge, count] : edges) {
        EXPECT_EQ(count, 1);
        EXPECT_EQ(edges.count({edge.second, edge.first}), 1u);
    }
    // Both directions of an edge are stored, hence the halving: a cube with 12 triangles has 36
    // entries, 18 edges, and 8 - 18 + 12 = 2.
    const long v = static_cast<long>(hull.vertices.size()), e = static_cast<long>(edges.size()) / 2,
               f = static_cast<long>(hull.triangles.size());
    EXPECT_EQ(v - e + f, 2);
    for (const auto& hv : hull.vertices) {
        bool found = false;
        // Exact comparison: hull vertices must be input points bit for bit, not recomputed ones.
        for (const auto& p : cloud) found = found || p == hv;
        EXPECT_TRUE(found);
    }
}

TEST(ConvexHull, RandomCloudsInABall) {
    std::mt19937 rng(42);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<Vector3d> cloud;
        for (int i = 0; i < 400; ++i) {
            const Vector3d dir = Vector3d(g(rng), g(rng), g(rng)).normalized();
            // The cube root makes the points uniform by volume; a plain uniform radius would crowd
            // them towards the centre.
            cloud.push_back(Vector3d(0.3, -1.0, 2.0) + 0.1 * std::cbrt(u(rng)) * dir);
        }
        const kin::ConvexMesh hull = kin::convexHull(cloud);
        expectValidHull(hull, cloud, 1e-12);
        EXPECT_LT(hull.vertices.size(), cloud.size());
    }
}

TEST(ConvexHull, PointsOnASphereAreAllCorners) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    std::vector<Vector3d> cloud;
    for (int i = 0; i < 300; ++i) cloud.push_back(Vector3d(g(rng), g(rng), g(rng)).normalized());
    const kin::ConvexMesh hull = kin::convexHull(cloud);
    expectValidHull(hull, cloud, 1e-12);
    // No point of a sphere lies in the hull of the others, so a dropped or merged point shows up
    // here.
    EXPECT_EQ(hull.vertices.size(), cloud.size());
}

TEST(ConvexHull, CubeGridKeepsEightCornersAndTheVolume) {
    // A 5 x 5 x 5 grid: many coplanar and collinear points on the faces.
    std::vector<Vector3d> cloud;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k) cloud.emplace_back(0.5 * i, 0.25 * j, 0.1 * k);
    const kin::ConvexMesh hull = kin::convexHull(cloud);
    expectValidHull(hull, cloud, 1e-12);
    EXPECT_EQ(hull.vertices.size(), 8u);
    // Two triangles for each of the six faces, so the grid points within faces and edges must not
    // split them.
    EXPECT_EQ(hull.triangles.size(), 12u);
    EXPECT_NEAR(signedVolume(hull), 2.0 * 1.0 * 0.4, 1e-12);
}

TEST(ConvexHull, DegenerateClouds) {
    // Flat: the outline square, triangulated on both sides.
    std::vector<Vector3d> square;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) square.emplace_back(0.1 * i, 0.2 * j, 0.5);
    const kin::ConvexMesh flat = kin::convexHull(square);
    EXPECT_EQ(flat.vertices.size(), 4u);
    // Two triangles per side with opposite windings, whose volumes cancel.
    EXPECT_EQ(flat.triangles.size(), 4u);
    EXPECT_NEAR(signedVolume(flat), 0.0, 1e-15);

    const kin::ConvexMesh line = kin::convexHull({{0, 0, 0}, {1, 1, 1}, {0.5, 0.5, 0.5}, {-1, -1, -1}});
    // Must be an ASSERT, as both vertices are indexed below. The ends are (1, 1, 1) and (-1, -1,
    // -1), 2 * sqrt(3) apart.
    ASSERT_EQ(line.vertices.size(), 2u);
    EXPECT_TRUE(line.triangles.empty());
    EXPECT_NEAR((line.vertices[0] - line.vertices[1]).norm(), 2.0 * std::sqrt(3.0), 1e-15);

    // Exact duplicates collapse to one vertex instead of forming a segment.
    const kin::ConvexMesh point = kin::convexHull({{1, 2, 3}, {1, 2, 3}});
    EXPECT_EQ(point.vertices.size(), 1u);

    EXPECT_THROW(kin::convexHull({}), tarvelkin::InvalidArgumentError);
    EXPECT_THROW(kin::convexHull({{0, 0, std::nan("")}}), tarvelkin::InvalidArgumentError);
}

}  // namespace
