// The geometric path of a time parametrisation: a cubic spline through joint-space waypoints,
// q(s) for a path parameter s, with its first and second derivatives q'(s) and q''(s).
// End conditions are "not-a-knot" (the third derivative is continuous at the second and the
// second-to-last knot): two waypoints give a straight line, three a single parabola.
#pragma once

#include "tarvelkin/core/eigen.hpp"
namespace tarvelkin::toppra {

class SplineInterpolator {
public:
    // A row of a column-major matrix or a plain vector: where evaluations are written.
    using VectorOut = Eigen::Ref<Eigen::VectorXd, 0, Eigen::InnerStride<>>;

    // `knots`: N >= 2 strictly increasing finite path parameters; `waypoints`: N x dof finite
    // configurations (dof >= 1), row k passed through at s = knots[k].
    // Throws InvalidArgumentError for anything else. Solving takes O(N * dof).
    SplineInterpolator(const Eigen::Ref<const Eigen::VectorXd>& knots,
                       const Eigen::Ref<const Eigen::MatrixXd>& waypoints);
    // The same spline held within per-joint position bounds (dof entries each, infinite where a
    // joint has none): a cubic through waypoints on or next to a bound swings past it between
    // them. Where a joint's piece would leave [lower, upper], its slopes at both ends of the
    // piece are limited (Fritsch-Carlson: each of the chord's sign and at most three times it,
    // both zero on a flat chord), which keeps the piece between its two waypoints; a piece that
    // shares a changed slope is checked again, and takes the same limit if it now leaves the
    // bounds. Such a joint keeps q and q' continuous, q'' may jump at a changed knot; pieces
    // and joints that stay within their bounds are the spline above, bit for bit. Waypoints
    // beyond a bound are not moved. InvalidArgumentError as above, and for bounds of another
    // size, NaN or lower > upper.
    SplineInterpolator(const Eigen::Ref<const Eigen::VectorXd>& knots, const Eigen::Ref<const Eigen::MatrixXd>& waypoints,
                       const Eigen::Ref<const Eigen::VectorXd>& lower, const Eigen::Ref<const Eigen::VectorXd>& upper);

    int dof() const { return static_cast<int>(a_.rows()); }
    Eigen::Index knot_count() const { return knots_.size(); }
    const Eigen::VectorXd& knots() const { return knots_; }
    double path_start() const { return knots_[0]; }
    double path_end() const { return knots_[knots_.size() - 1]; }

    // q(s) (order 0), q'(s) (1), q''(s) (2). Outside the knot range the end pieces are
    // extended. Throws InvalidArgumentError for another order or a non-finite s.
    Eigen::VectorXd eval(double s, int order = 0) const;
    // One row per entry of `ss`: an n x dof array.
    Eigen::MatrixXd eval(const Eigen::Ref<const Eigen::VectorXd>& ss, int order = 0) const;
    // All three at once into caller-owned storage of length dof (no allocation, no checks).
    void eval_all(double s, VectorOut q, VectorOut dq, VectorOut ddq) const;
    // q'(s) and q''(s) alone into dof contiguous values each (no allocation, no checks): the
    // time parametrisation's inner loop needs no positions.
    void eval_derivatives(double s, double* dq, double* ddq) const;
    // The same at each of `count` increasing path parameters, dof values per parameter, found
    // by stepping through the pieces rather than searching them anew.
    void eval_derivatives(const double* ss, Eigen::Index count, double* dq, double* ddq) const;

    // True where holding the path within bounds changed a joint's slopes: q'' may then jump at
    // knots, and an interval that ends on a knot takes its end's q'' from the piece it lies on
    // (piece_end_derivatives), not from the piece that starts there.
    bool has_curvature_jumps() const { return curvature_jumps_; }
    // q' and q'' at the end of piece k (0 <= k < knot_count() - 1): their limits from below at
    // knots[k + 1], dof values each (no allocation, no checks).
    void piece_end_derivatives(Eigen::Index piece, double* dq, double* ddq) const {
        eval_derivatives_on(piece, knots_[piece + 1], dq, ddq);
    }

    // Index of the polynomial piece that evaluates s: k with knots[k] <= s < knots[k+1],
    // clamped to 0 below the range; N-1 at and beyond the last knot (the last piece
    // re-expanded about the last knot, so that q(path_end()) is the last waypoint exactly).
    Eigen::Index piece_index(double s) const;

private:
    void hold_within(Eigen::Index joint, double lower, double upper);
    void set_hermite_piece(Eigen::Index joint, Eigen::Index piece, double m0, double m1);
    void eval_derivatives_on(Eigen::Index piece, double s, double* dq, double* ddq) const;

    Eigen::VectorXd knots_;
    // Piece k: q(s) = a_k + b_k t + c_k t^2 + d_k t^3 with t = s - knots[k]; one column per
    // piece (N columns, the last being the end re-expansion), one row per joint.
    Eigen::MatrixXd a_, b_, c_, d_;
    bool curvature_jumps_ = false;
};

}  // namespace tarvelkin::toppra
