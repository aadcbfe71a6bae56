// Certification that straight joint-space segments are free of self-collision at every point, not
// only at sampled states: a question of the robot's geometry alone, asked by the sampling-based
// planner of its motions and by the smoothers of the paths they reshape.
//
// Along a segment a -> b no point of a collision geometry moves farther than
// sum_j |b_j - a_j| * lever_j, where lever_j bounds the distance from joint j to any point of the
// geometry (the link offsets down the chain plus the geometry's own extent; 1 per unit for a
// slider). A pair at distance d - padding > 0 thus stays apart for the fraction of the segment over
// which its two geometries' bounds add up to less than that clearance. Stepping by that fraction
// from one exactly checked state to the next (conservative advancement) certifies the segment or
// finds where it touches.
#pragma once

#include <cstddef>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/utils/robot_wrapper.hpp"

namespace tarvelkin {

// Why a segment was not certified: the pair that stopped it (an index into the collision pairs),
// where along the segment (a fraction of it), and whether that pair was within the padding there
// (false: the certificate ran out of checks while the pair kept closing in).
struct SegmentContact {
    std::size_t pair = 0;
    double fraction = 0.0;
    bool within_padding = false;
};

class SegmentCertifier {
public:
    // Lever bounds for the robot's joints and geometries. The robot must keep its joints and pairs
    // while the certifier is used.
    explicit SegmentCertifier(const RobotWrapper& robot);

    // True when every point of the segment is free of self-collision at `distance_padding` (every
    // active pair farther apart than the padding). Uses the robot's kinematic and collision data
    // as scratch. False as well when certifying would take more than `max_checks` exact checks
    // (a segment that grazes a collision). With `last_free`, a false answer stores there the
    // fraction of the segment up to which it is known free (0 when a itself is not), and with
    // `contact` what stopped it.
    bool segment_is_free(RobotWrapper& robot, const Eigen::VectorXd& a, const Eigen::VectorXd& b,
                         double distance_padding, int max_checks = 20000, double* last_free = nullptr,
                         SegmentContact* contact = nullptr) const;

    // Exact distance checks made by the calls so far.
    long checks() const { return checks_; }

private:
    // Bound on how far any point of geometry g moves for a joint displacement |dq| (per coordinate).
    double motion_bound(std::size_t geometry, const Eigen::VectorXd& abs_dq) const;

    // lever_(g, v): for velocity coordinate v, the motion of geometry g per unit of it (0 when the
    // joint does not carry g).
    Eigen::MatrixXd lever_;
    mutable long checks_ = 0;
};

}  // namespace tarvelkin
