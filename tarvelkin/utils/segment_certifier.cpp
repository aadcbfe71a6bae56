#include "tarvelkin/utils/segment_certifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry.hpp"

namespace tarvelkin {
namespace {

// Radius of a ball about the geometry's own origin that holds all of it.
double extent(const kinematics::Shape& shape) {
    return std::visit(
        [](const auto& s) -> double {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, kinematics::Sphere>) {
                return s.radius;
            } else if constexpr (std::is_same_v<S, kinematics::Box>) {
                return 0.5 * s.size.norm();
            } else if constexpr (std::is_same_v<S, kinematics::Cylinder>) {
                return std::hypot(s.radius, 0.5 * s.length);
            } else if constexpr (std::is_same_v<S, kinematics::Capsule>) {
                return s.radius + 0.5 * s.length;
            } else {
                double r = 0.0;
                for (const auto& v : s.vertices) r = std::max(r, v.norm());
                return r;
            }
        },
        shape);
}

}  // namespace

SegmentCertifier::SegmentCertifier(const RobotWrapper& robot) {
    const auto& model = robot.model;
    const auto& objects = robot.collision_model.geometryObjects;
    lever_ = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(objects.size()), model.nv);
    for (std::size_t g = 0; g < objects.size(); ++g) {
        // Walking up from the geometry's joint, `reach` bounds the distance from the current joint's
        // origin to any point of the geometry, whatever the joints below do.
        double reach = objects[g].placement.translation.norm() + extent(objects[g].shape);
        for (int j = objects[g].parentJoint; j > 0; j = model.parents[static_cast<std::size_t>(j)]) {
            const auto type = model.jointTypes[static_cast<std::size_t>(j)];
            const int v = model.idx_vs[static_cast<std::size_t>(j)];
            if (type == kinematics::JointType::Prismatic) {
                lever_(static_cast<Eigen::Index>(g), v) = 1.0;
                const double travel = std::max(std::abs(model.lowerPositionLimit(v)), std::abs(model.upperPositionLimit(v)));
                reach += std::isfinite(travel) ? travel : std::numeric_limits<double>::infinity();
            } else if (type == kinematics::JointType::Revolute || type == kinematics::JointType::Continuous) {
                lever_(static_cast<Eigen::Index>(g), v) = reach;
            }
            reach += model.jointPlacements[static_cast<std::size_t>(j)].translation.norm();
        }
    }
}

double SegmentCertifier::motion_bound(std::size_t geometry, const Eigen::VectorXd& abs_dq) const {
    return lever_.row(static_cast<Eigen::Index>(geometry)).dot(abs_dq);
}

bool SegmentCertifier::segment_is_free(RobotWrapper& robot, const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                                       double distance_padding, int max_checks, double* last_free,
                                       SegmentContact* contact) const {
    const auto& geometry = robot.collision_model;
    if (robot.collision_data.distanceResults.size() != geometry.collisionPairs.size())
        throw RuntimeError("Collision data does not match the collision pairs");
    const Eigen::VectorXd delta = b - a;
    const Eigen::VectorXd abs_delta = delta.cwiseAbs();
    // Per pair: how far its two geometries can close in on each other over the whole segment.
    std::vector<double> closing(geometry.collisionPairs.size());
    for (std::size_t k = 0; k < closing.size(); ++k)
        closing[k] = motion_bound(geometry.collisionPairs[k].first, abs_delta) +
                     motion_bound(geometry.collisionPairs[k].second, abs_delta);

    double t = 0.0, known_free = 0.0;
    // The open pair closest to the padding at the latest check: the one that keeps the steps short.
    std::size_t closest = 0;
    auto refuse = [&](bool within_padding) {
        if (last_free) *last_free = known_free;
        if (contact) *contact = SegmentContact{closest, within_padding ? t : known_free, within_padding};
        return false;
    };
    // Pairs whose clearance at a point covers their closing bound over the rest of the segment are
    // done; only the others are measured again at the next point.
    std::vector<std::size_t> open(closing.size());
    for (std::size_t k = 0; k < open.size(); ++k) open[k] = k;
    Eigen::VectorXd q(a.size());
    for (int check = 0; check < max_checks; ++check) {
        q = t >= 1.0 ? b : Eigen::VectorXd(a + t * delta);
        ++checks_;
        kinematics::updateGeometryPlacements(robot.model, robot.data, geometry, robot.collision_data, q);
        kinematics::computeDistances(geometry, robot.collision_data, open);
        double step = std::numeric_limits<double>::infinity();
        std::size_t kept = 0;
        for (const std::size_t k : open) {
            const double clearance = robot.collision_data.distanceResults[k].min_distance - distance_padding;
            if (!(clearance > 0.0)) {
                closest = k;
                return refuse(true);
            }
            if (closing[k] * (1.0 - t) < clearance) continue;  // free up to b
            if (clearance / closing[k] < step) {
                step = clearance / closing[k];
                closest = k;
            }
            open[kept++] = k;
        }
        open.resize(kept);
        if (t >= 1.0 || t + step >= 1.0) return true;
        known_free = t;
        t += step;
    }
    return refuse(false);
}

}  // namespace tarvelkin
