// Barriers of the differential-IK layer: inequality rows that keep a function h(q) from falling
// too fast toward zero within one step, plus a regularisation of the step's Hessian.
//
// A barrier with values h(q) and gradients dh/dq adds, for each of its rows,
//
//     h(q + dq) >= (1 - gain dt) h(q)   to first order:   -dh/dq dq <= gain dt h(q),
//
// so with gain dt < 1 a row that starts non-negative stays non-negative, and a negative one must
// climb back by the fraction gain dt of its deficit.
#pragma once

#include <optional>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/diffik/configuration.hpp"

namespace tarvelkin::diffik {

class Barrier {
public:
    virtual ~Barrier() = default;

    // Number of rows the barrier adds for this configuration.
    virtual Eigen::Index dimension(const Configuration& configuration) const = 0;
    // Values h (dimension entries) and gradients (dimension x nv) at the configuration.
    virtual void compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> values,
                         Eigen::Ref<Eigen::MatrixXd> gradients) const = 0;
    // Added to the step's Hessian (in displacement units) once values and gradients are known.
    virtual double regularisation(const Eigen::Ref<const Eigen::VectorXd>& values,
                                  const Eigen::Ref<const Eigen::MatrixXd>& gradients) const = 0;
    virtual double gain() const = 0;
    // The true values, at configuration vector `q` (nq entries), of the rows of the last compute()
    // on `configuration` (the same rows in the same order), leaving `configuration` unchanged.
    // solve_ik compares them with what the linearised rows promised, to take the step's
    // linearisation error into account.
    virtual void values_at(const Configuration& configuration, const Eigen::VectorXd& q,
                           Eigen::Ref<Eigen::VectorXd> values) const = 0;
};

// Keeps pairs of collision geometries at least d_min apart.
//
// Rows: h_k(q) = distance_k(q) - d_min for the n_collision_pairs pairs with the smallest distance
// at the configuration (all pairs when there are fewer), taken from the configuration's collision
// distances (computed by its update). Pairs whose two geometries hang from the same joint are
// left out: nothing can change their distance.
//
// Gradient: with p1 and p2 the pair's nearest points (world) and n the unit normal from the first
// geometry to the second, d distance / dq = n' (J_p2 - J_p1), J_p the Jacobian of the body point
// at p (the rate of change of a distance is that of its nearest points moving with their bodies).
// When the nearest points coincide, n is the direction between the two geometries' origins.
//
// Safe displacement: the step's Hessian gets safe_displacement_gain times the mean squared norm
// of the rows' gradients on its diagonal, so the displacement is held back in proportion to how
// fast the constrained distances react to joint motion; the linearised rows are only trustworthy
// for such small steps.
//
// compute() keeps scratch buffers in the object: one barrier is used by one thread at a time.
class SelfCollisionBarrier : public Barrier {
public:
    // InvalidArgumentError unless n_collision_pairs >= 0, gain > 0, safe_displacement_gain >= 0 and
    // d_min are finite.
    SelfCollisionBarrier(int n_collision_pairs, double gain, double safe_displacement_gain, double d_min);

    Eigen::Index dimension(const Configuration& configuration) const override;
    void compute(const Configuration& configuration, Eigen::Ref<Eigen::VectorXd> values,
                 Eigen::Ref<Eigen::MatrixXd> gradients) const override;
    double regularisation(const Eigen::Ref<const Eigen::VectorXd>& values,
                          const Eigen::Ref<const Eigen::MatrixXd>& gradients) const override;
    double gain() const override { return gain_; }
    void values_at(const Configuration& configuration, const Eigen::VectorXd& q,
                   Eigen::Ref<Eigen::VectorXd> values) const override;

    int n_collision_pairs() const { return n_collision_pairs_; }
    double safe_displacement_gain() const { return safe_displacement_gain_; }
    double d_min() const { return d_min_; }
    // Pair indices of the rows of the last compute(), in row order.
    const std::vector<std::size_t>& selected_pairs() const { return selected_; }

private:
    // Pairs that motion can change, ordered by distance, the closest n_collision_pairs kept.
    void select_pairs(const Configuration& configuration) const;

    int n_collision_pairs_;
    double gain_;
    double safe_displacement_gain_;
    double d_min_;
    mutable std::vector<std::size_t> selected_;
    mutable std::vector<std::pair<double, std::size_t>> candidates_;
    // Scratch kinematics and collision data for values_at, made for scratch_model_.
    mutable const kinematics::GeometryModel* scratch_model_ = nullptr;
    mutable std::optional<kinematics::Data> scratch_data_;
    mutable std::optional<kinematics::GeometryData> scratch_geometry_;
};

}  // namespace tarvelkin::diffik
