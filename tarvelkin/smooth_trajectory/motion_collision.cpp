#include "tarvelkin/smooth_trajectory/motion_collision.hpp"

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tarvelkin/utils/segment_certifier.hpp"

namespace tarvelkin {
namespace {

// As many exact checks as the planner's own path certificate may take for one step.
constexpr int kCertificateChecks = 20000;

}  // namespace

std::string MotionCollision::describe(Eigen::Index rows) const {
    const std::string where = within_step ? "the step from row " + std::to_string(row) + " to row " + std::to_string(row + 1)
                                          : "row " + std::to_string(row);
    return where + " of " + std::to_string(rows) + " (" + first + (touching ? " with " : " too close to ") + second + ")";
}

std::optional<MotionCollision> first_motion_collision(RobotWrapper& robot, const Eigen::MatrixXd& rows) {
    if (rows.cols() != robot.nq())
        throw InvalidArgumentError("Motion rows have " + std::to_string(rows.cols()) + " values, expected " +
                                   std::to_string(robot.nq()));
    const Eigen::Index n = rows.rows();
    if (n == 0) return std::nullopt;
    const SegmentCertifier certifier(robot);
    const auto& pairs = robot.collision_model.collisionPairs;
    const auto& objects = robot.collision_model.geometryObjects;
    auto named = [&](MotionCollision collision, std::size_t pair) {
        collision.first = objects[pairs[pair].first].name;
        collision.second = objects[pairs[pair].second].name;
        return collision;
    };

    // Each certificate measures its first state and bounds the rest of its step, its last state
    // included, so a row is measured once, as the start of the step that leaves it. A row the motion
    // rests on for several rows is reported by its first index.
    Eigen::Index from = 0;
    Eigen::VectorXd a = rows.row(0).transpose(), b(rows.cols());
    bool stepped = false;
    for (Eigen::Index r = 1; r < n; ++r) {
        if (rows.row(r) == rows.row(from)) continue;
        b = rows.row(r).transpose();
        stepped = true;
        SegmentContact contact;
        if (!certifier.segment_is_free(robot, a, b, 0.0, kCertificateChecks, nullptr, &contact)) {
            if (contact.within_padding && contact.fraction <= 0.0) return named({.row = from}, contact.pair);
            // The step ends in a colliding row, or touches between two free ones.
            const CollisionCheckResult at_end = check_collisions_at_state(robot, b);
            if (at_end.is_collision_present)
                return MotionCollision{.row = r, .first = at_end.colliding_links[0].first, .second = at_end.colliding_links[0].second};
            return named({.row = r - 1, .within_step = true, .touching = contact.within_padding}, contact.pair);
        }
        from = r;
        a = b;
    }
    // A motion that never leaves its first row: that one state.
    if (!stepped) {
        SegmentContact contact;
        if (!certifier.segment_is_free(robot, a, a, 0.0, kCertificateChecks, nullptr, &contact))
            return named({.row = 0}, contact.pair);
    }
    return std::nullopt;
}

}  // namespace tarvelkin
