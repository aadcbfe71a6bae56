// Signed distances of overlapping shape pairs against independent references, and the
// agreement of collision verdicts with distances on the quilo model's primitive shapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>
#include <random>

#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tests/kinematics/geometry_test_models.hpp"

namespace {

using namespace geom_test;
using Eigen::Matrix3d;
using Eigen::Vector3d;

Matrix3d randomRotation(std::mt19937& rng) {
    std::normal_distribution<double> g;
    return Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
}

// Penetration depth of two boxes by the separating-axis theorem: the smallest overlap over the
// 15 candidate axes (face normals of both, cross products of their edges).
double boxBoxDepth(const Vector3d& half_a, const kin::SE3& A, const Vector3d& half_b, const kin::SE3& B) {
    auto extent = [](const Vector3d& half, const Matrix3d& R, const Vector3d& u) {
        return (R.transpose() * u).cwiseAbs().dot(half);
    };
    std::vector<Vector3d> axes;
    for (int k = 0; k < 3; ++k) {
        axes.push_back(A.rotation.col(k));
        axes.push_back(B.rotation.col(k));
        for (int l = 0; l < 3; ++l) axes.push_back(A.rotation.col(k).cross(B.rotation.col(l)));
    }
    double depth = std::numeric_limits<double>::infinity();
    for (Vector3d u : axes) {
        if (u.norm() < 1e-9) continue;
        u.normalize();
        const double overlap = extent(half_a, A.rotation, u) + extent(half_b, B.rotation, u) -
                               std::abs(u.dot(B.translation - A.translation));
        depth = std::min(depth, overlap);
    }
    return depth;
}

struct TwoShapes {
    kin::Model model = makeModel({{"free", "mover", 0, kin::JointType::Prismatic, Vector3d::UnitX()}});
    kin::GeometryModel geom;
    TwoShapes(kin::Shape a, const kin::SE3& A, kin::Shape b, const kin::SE3& B) {
        addShape(geom, model, "a", "base", std::move(a), A);
        addShape(geom, model, "b", "mover", std::move(b), B);
        geom.addAllCollisionPairs();
    }
    double distance(kin::DistanceResult* out = nullptr) {
        kin::Data data(model);
        kin::GeometryData geom_data(geom);
        kin::computeDistances(model, data, geom, geom_data, Eigen::VectorXd::Zero(1));
        if (out) *out = geom_data.distanceResults[0];
        return geom_data.distanceResults[0].min_distance;
    }
};

TEST(Penetration, BoxPairsMatchTheSeparatingAxisDepth) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> size(0.05, 0.4), offset(-0.15, 0.15);
    int overlapping = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const Vector3d size_a(size(rng), size(rng), size(rng)), size_b(size(rng), size(rng), size(rng));
        const kin::SE3 A(randomRotation(rng), Vector3d(offset(rng), offset(rng), offset(rng)));
        const kin::SE3 B(randomRotation(rng), Vector3d(offset(rng), offset(rng), offset(rng)));
        const double depth = boxBoxDepth(0.5 * size_a, A, 0.5 * size_b, B);
        if (depth <= 1e-3) continue;  // separated or barely touching: the distance tests cover those
        ++overlapping;
        TwoShapes pair(kin::Box{size_a}, A, kin::Box{size_b}, B);
        kin::DistanceResult result;
        EXPECT_NEAR(pair.distance(&result), -depth, 1e-6) << trial;
        // The witness points are the depth apart.
        EXPECT_NEAR((result.nearest_points[0] - result.nearest_points[1]).norm(), depth, 1e-5) << trial;
    }
    EXPECT_GT(overlapping, 100);
}

// Support point of a cylinder (radius r, half length h, axis z) in its own frame.
Vector3d cylinderSupport(double r, double h, const Vector3d& u) {
    const double radial = std::hypot(u.x(), u.y());
    const double k = radial > 0 ? r / radial : 0.0;
    return {k * u.x(), k * u.y(), u.z() < 0 ? -h : h};
}

TEST(Penetration, CylinderAndBoxMatchADenseSearchOverDirections) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> offset(-0.08, 0.08);
    const Vector3d box_half(0.15, 0.1, 0.05);
    const double r = 0.06, h = 0.12;
    // Directions on a Fibonacci sphere.
    std::vector<Vector3d> directions;
    const int n = 40000;
    for (int k = 0; k < n; ++k) {
        const double z = 1.0 - 2.0 * (k + 0.5) / n, rho = std::sqrt(1 - z * z);
        const double phi = k * std::numbers::pi * (3.0 - std::sqrt(5.0));
        directions.emplace_back(rho * std::cos(phi), rho * std::sin(phi), z);
    }
    for (int trial = 0; trial < 10; ++trial) {
        const kin::SE3 A(randomRotation(rng), Vector3d(offset(rng), offset(rng), offset(rng)));
        const kin::SE3 B(randomRotation(rng), Vector3d(offset(rng), offset(rng), offset(rng)));
        // Translation of the cylinder along u that clears the box.
        auto clearance = [&](const Vector3d& u) {
            const Vector3d ua = A.rotation.transpose() * u, ub = -(B.rotation.transpose() * u);
            return u.dot(A.translation) + ua.cwiseAbs().dot(box_half) - u.dot(B.translation) +
                   ub.dot(cylinderSupport(r, h, ub));
        };
        double reference = std::numeric_limits<double>::infinity();
        Vector3d best = Vector3d::UnitX();
        for (const Vector3d& u : directions) {
            const double t = clearance(u);
            if (t < reference) {
                reference = t;
                best = u;
            }
        }
        // A fine grid around the best direction.
        const Vector3d a = best.unitOrthogonal(), b = best.cross(a);
        for (int x = -100; x <= 100; ++x)
            for (int y = -100; y <= 100; ++y)
                reference = std::min(reference, clearance((best + 2e-4 * (x * a + y * b)).normalized()));
        ASSERT_GT(reference, 0.0);
        TwoShapes pair(kin::Box{2 * box_half}, A, kin::Cylinder{r, 2 * h}, B);
        const double d = pair.distance();
        // Every direction's clearance bounds the true depth from above: the computed depth is no
        // larger than the search's, and the search is close to the truth.
        EXPECT_LE(-d, reference + 1e-7) << trial;
        EXPECT_GT(-d, reference - 2e-4) << trial;
    }
}

// The verdict of the collision query agrees with the signed distance for every pair of the
// quilo model's plain shapes (boxes, cylinders, spheres) over random configurations.
TEST(Penetration, CollisionVerdictsAgreeWithDistancesOnTheQuiloShapes) {
    const std::filesystem::path urdf =
        std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_rc1/quilo.urdf";
    if (!std::filesystem::exists(urdf)) GTEST_SKIP() << "missing " << urdf;
    auto [model, geom] = kin::buildModelsFromUrdf(urdf);
    geom.addAllCollisionPairs();
    kin::Data data(model);
    kin::GeometryData geom_data(geom);
    std::mt19937 rng(2);
    std::size_t penetrating = 0, close = 0;
    for (int trial = 0; trial < 100; ++trial) {
        Eigen::VectorXd q(model.nq);
        for (int i = 0; i < model.nq; ++i) {
            const double lo = std::max(model.lowerPositionLimit(i), -std::numbers::pi);
            const double hi = std::min(model.upperPositionLimit(i), std::numbers::pi);
            q(i) = std::uniform_real_distribution<double>(lo, hi)(rng);
        }
        kin::computeDistances(model, data, geom, geom_data, q);
        for (const double margin : {0.0, 0.02}) {
            for (auto& request : geom_data.collisionRequests) request.security_margin = margin;
            kin::computeCollisions(model, data, geom, geom_data, q);
            for (std::size_t k = 0; k < geom.collisionPairs.size(); ++k) {
                const kin::DistanceResult& d = geom_data.distanceResults[k];
                ASSERT_TRUE(std::isfinite(d.min_distance));
                if (std::abs(d.min_distance - margin) < 1e-6) continue;  // too close to call
                EXPECT_EQ(geom_data.collisionResults[k].isCollision(), d.min_distance <= margin)
                    << "pair " << k << " distance " << d.min_distance << " margin " << margin;
            }
        }
        for (const kin::DistanceResult& d : geom_data.distanceResults) {
            if (d.min_distance < 0) ++penetrating;
            if (d.min_distance >= 0 && d.min_distance < 0.05) {
                ++close;
                EXPECT_NEAR((d.nearest_points[1] - d.nearest_points[0]).norm(), d.min_distance, 1e-6);
            }
        }
    }
    EXPECT_GT(penetrating, 10u);
    EXPECT_GT(close, 10u);
}

}  // namespace
