/*
 * Turns the closest collision pairs of a configuration into barrier rows: a distance margin and
 * its gradient for each. A caller sizes its outputs with dimension() and passes them to compute(),
 * which picks the pairs, stores their indices in selected_ and fills one row per pair. values_at()
 * then measures those same pairs at another q, so it depends on the compute() before it. The
 * selection and the scratch data are mutable members that change inside const methods.
 */
#include "tarvelkin/diffik/barriers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::diffik {
namespace {

const kinematics::GeometryModel& collision_model_of(const Configuration& configuration) {
    if (!configuration.collision_model())
        throw InvalidArgumentError("SelfCollisionBarrier needs a configuration built with a collision model");
    return *configuration.collision_model();
}

bool is_movable(const kinematics::GeometryModel& geometry, const kinematics::CollisionPair& pair) {
    // Pairs hold indices into geometryObjects, and the joint is looked up there. Two geometries on
    // one joint move as one rigid body.
    return geometry.geometryObjects[pair.first].parentJoint != geometry.geometryObjects[pair.second].parentJoint;
}

// gradients.row(row) += sign * d/dq (n . p) for the body point p of the geometry's joint, using the
// world-frame joint Jacobians: the point's velocity for joint column c is v_c + w_c x p, and
// n . (w x p) = w . (p x n).
void add_point_term(const kinematics::Model& model, const kinematics::Data& data, int joint, const Eigen::Vector3d& p,
                    const Eigen::Vector3d& n, double sign, Eigen::Ref<Eigen::MatrixXd> gradients, Eigen::Index row) {
    // Taken once, as it is the same for every joint. With p = (1, 0, 0) and n = (0, 1, 0) it is
    // (0, 0, 1), so a joint turning about the z axis through the origin contributes 1: the point
    // moves along n at unit rate.
    const Eigen::Vector3d p_cross_n = p.cross(n);
    // Only the joint and its ancestors move the point. Joint 0 ends the walk and has no column, so
    // a geometry attached to it adds nothing.
    for (int j = joint; j > 0; j = model.parents[static_cast<std::size_t>(j)]) {
        const int col = model.idx_vs[static_cast<std::size_t>(j)];
        const auto twist = data.J.col(col);
        gradients(row, col) += sign * (n.dot(twist.head<3>()) + p_cross_n.dot(twist.tail<3>()));
    }
}

}  // namespace

SelfCollisionBarrier::SelfCollisionBarrier(int n_collision_pairs, double gain, double safe_displacement_gain,
                                           double d_min)
    : n_collision_pairs_(n_collision_pairs), gain_(gain), safe_displacement_gain_(safe_displacement_gain), d_min_(d_min) {
    if (n_collision_pairs < 0) throw InvalidArgumentError("n_collision_pairs must not be negative");
    // The isfinite test is needed because NaN <= 0.0 is false and NaN would pass the comparison
    // alone.
    if (!std::isfinite(gain) || gain <= 0.0) throw InvalidArgumentError("Barrier gain must be finite and positive");
    if (!std::isfinite(safe_displacement_gain) || safe_displacement_gain < 0.0)
        throw InvalidArgumentError("safe_displacement_gain must be finite and not negative");
    // Negative values are accepted: with d_min = -0.01 a row stays non-negative until the overlap
    // exceeds 0.01.
    if (!std::isfinite(d_min)) throw InvalidArgumentError("d_min must be finite");
}

Eigen::Index SelfCollisionBarrier::dimension(const Configuration& configuration) const {
    const auto& geometry = collision_model_of(configuration);
    Eigen::Index movable = 0;
    for (const auto& pair : geometry.collisionPairs) movable += is_movable(geometry, pair) ? 1 : 0;
    // Must agree with the number of pairs select_pairs keeps, since compute() rejects outputs of
    // another size. With a limit of 3, five movable pairs give 3 rows and two give 2.
    return std::min<Eigen::Index>(movable, n_collision_pairs_);
}

void SelfCollisionBarrier::select_pairs(const Configuration& configuration) const {
    const auto& geometry = collision_model_of(configuration);
    const auto& distances = configuration.collision_data()->distanceResults;
    candidates_.clear();
    // distanceResults runs parallel to collisionPairs, so k indexes both. With the distance first
    // in each candidate, the default comparison orders by distance and breaks ties by the lower
    // pair index.
    for (std::size_t k = 0; k < geometry.collisionPairs.size(); ++k)
        if (is_movable(geometry, geometry.collisionPairs[k])) candidates_.emplace_back(distances[k].min_distance, k);
    const std::size_t keep = std::min<std::size_t>(candidates_.size(), static_cast<std::size_t>(n_collision_pairs_));
    // Moves the closest keep candidates to the front in no particular order, which is enough
    // because they are sorted again below.
    if (keep < candidates_.size())
        std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep), candidates_.end());
    candidates_.resize(keep);
    // Pair order keeps the rows in a stable order from one step to the next.
    std::sort(candidates_.begin(), candidates_.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    selected_.clear();
    for (const auto& candidate : candidates_) selected_.push_back(candidate.second);
}

void SelfCollisionBarrier::compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> values,
                                   Eigen::Ref<Eigen::MatrixXd> gradients) const {
    select_pairs(configuration);
    // Dereferenced without a test because select_pairs has already thrown if there is no collision
    // model.
    const auto& geometry = *configuration.collision_model();
    const auto& collision_data = *configuration.collision_data();
    const auto& model = configuration.model();
    const auto& data = configuration.data();
    if (values.size() != static_cast<Eigen::Index>(selected_.size()) || gradients.rows() != values.size() ||
        gradients.cols() != model.nv)
        throw InvalidArgumentError("SelfCollisionBarrier::compute: output sizes do not match dimension()");
    // add_point_term accumulates into the row, and a pair without a direction skips it, so both
    // need zeros to start from.
    gradients.setZero();
    for (std::size_t row = 0; row < selected_.size(); ++row) {
        const std::size_t k = selected_[row];
        const auto& pair = geometry.collisionPairs[k];
        const auto& result = collision_data.distanceResults[k];
        const Eigen::Index r = static_cast<Eigen::Index>(row);
        values(r) = result.min_distance - d_min_;

        const Eigen::Vector3d& p1 = result.nearest_points[0];
        const Eigen::Vector3d& p2 = result.nearest_points[1];
        // For a distance of -0.02 and p2 - p1 = (-0.02, 0, 0), the sign flip below gives n = (1,
        // 0, 0), so the gradient still points toward growing distance.
        Eigen::Vector3d n = p2 - p1;
        double length = n.norm();
        if (length > 1e-12) {
            // Penetrating pairs report nearest points whose difference points the other way.
            n *= (result.min_distance < 0.0 ? -1.0 : 1.0) / length;
        } else {
            // The nearest points are too close together to normalise their difference.
            n = collision_data.oMg[pair.second].translation - collision_data.oMg[pair.first].translation;
            length = n.norm();
            if (length <= 1e-12) continue;  // no direction: the row keeps a zero gradient
            n /= length;
        }
        const auto& objects = geometry.geometryObjects;
        // The second body's motion along n opens the gap and the first body's closes it, hence the
        // opposite signs. Joints that carry both bodies cancel out, as they leave the distance
        // unchanged.
        add_point_term(model, data, objects[pair.second].parentJoint, p2, n, 1.0, gradients, r);
        add_point_term(model, data, objects[pair.first].parentJoint, p1, n, -1.0, gradients, r);
    }
}

void SelfCollisionBarrier::values_at(const Configuration& configuration, const Eigen::VectorXd& q,
                                     Eigen::Ref<Eigen::VectorXd> values) const {
    const auto& geometry = collision_model_of(configuration);
    const auto& model = configuration.model();
    if (q.size() != model.nq || values.size() != static_cast<Eigen::Index>(selected_.size()))
        throw InvalidArgumentError("SelfCollisionBarrier::values_at: sizes do not match the last compute()");
    // The scratch copies are reused between calls and rebuilt when the geometry model is another
    // object or its pair count has changed.
    if (scratch_model_ != &geometry || !scratch_geometry_ ||
        scratch_geometry_->distanceResults.size() != geometry.collisionPairs.size()) {
        scratch_data_.emplace(configuration.data());
        scratch_geometry_.emplace(*configuration.collision_data());
        scratch_model_ = &geometry;
    }
    // Placements must be updated for q first, because the distances are measured from them.
    kinematics::updateGeometryPlacements(model, *scratch_data_, geometry, *scratch_geometry_, q);
    // Only the selected pairs are refreshed; the other entries of the scratch distanceResults keep
    // older values and must not be read.
    kinematics::computeDistances(geometry, *scratch_geometry_, selected_);
    for (std::size_t row = 0; row < selected_.size(); ++row)
        values(static_cast<Eigen::Index>(row)) = scratch_geometry_->distanceResults[selected_[row]].min_distance - d_min_;
}

double SelfCollisionBarrier::regularisation(const Eigen::Ref<const Eigen::VectorXd>& values,
                                            const Eigen::Ref<const Eigen::MatrixXd>& gradients) const {
    // No rows means nothing to hold back, and the mean below would divide by zero.
    if (values.size() == 0) return 0.0;
    // squaredNorm sums over all rows, so rows (3, 4) and (0, 0) with a gain of 0.5 give 0.5 * 25 /
    // 2 = 6.25.
    return safe_displacement_gain_ * gradients.squaredNorm() / static_cast<double>(values.size());
}

}  // namespace tarvelkin::diffik
