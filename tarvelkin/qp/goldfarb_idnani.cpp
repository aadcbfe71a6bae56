/*
 * Solves a convex quadratic program with a dual active-set method and checks the answer against
 * the optimality conditions. `solve` validates the data, `prepare` factors the Hessian and puts x_
 * at the unconstrained minimum, and `run_dual_method` feeds constraints to `add_violated`, which
 * keeps x_, u_, J_ and R_ consistent. `finish` copies that state into result_, `kkt_failure`
 * judges it, and `resolve_on_active_set` recomputes it when the check fails or an infeasibility
 * claim is doubtful. All of them share one constraint numbering: equality rows, inequality rows, n
 * lower bounds, n upper bounds.
 */
#include "tarvelkin/qp/goldfarb_idnani.hpp"

#include <fmt/format.h>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

namespace tarvelkin::qp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string shape_text(Eigen::Index rows, Eigen::Index cols) { return fmt::format("({}, {})", rows, cols); }

[[noreturn]] void throw_sizes(const std::string& what) {
    throw NoSolutionError("QP problem has inconsistent sizes: " + what);
}

[[noreturn]] void throw_non_finite(const char* field) {
    throw NoSolutionError(fmt::format("QP problem has non-finite values in {}", field));
}

// Rotation (c, s) with c*a + s*b = h and -s*a + c*b = 0.
inline void make_givens(double a, double b, double& c, double& s, double& h) {
    // Without this branch a pair of zeros would be divided by a zero h. Here h keeps the sign of
    // a, so diagonal entries of R_ can be negative, which the triangular solves accept.
    if (b == 0.0) {
        c = 1.0;
        s = 0.0;
        h = a;
        return;
    }
    // With a = 3 and b = 4 this gives h = 5, c = 0.6 and s = 0.8, and -s*a + c*b = -2.4 + 2.4 = 0.
    h = std::hypot(a, b);
    c = a / h;
    s = b / h;
}

// Columns i and j of M become c*Mi + s*Mj and -s*Mi + c*Mj.
inline void rotate_columns(Eigen::MatrixXd& M, Eigen::Index i, Eigen::Index j, double c, double s) {
    double* mi = M.col(i).data();
    double* mj = M.col(j).data();
    for (Eigen::Index k = 0; k < M.rows(); ++k) {
        // Both old entries are read before either is written, since each new value needs both.
        const double a = mi[k];
        const double b = mj[k];
        mi[k] = c * a + s * b;
        mj[k] = -s * a + c * b;
    }
}

}  // namespace

// Must run before `prepare`, which copies and factors the data relying on the sizes checked here.
void GoldfarbIdnaniSolver::validate(const Problem& p) const {
    const Eigen::Index n = p.H.rows();
    if (p.H.cols() != n) throw_sizes("H is " + shape_text(p.H.rows(), p.H.cols()) + ", expected a square matrix");
    if (p.g.size() != n) throw_sizes(fmt::format("g has {} entries, expected {}", p.g.size(), n));
    const Eigen::Index me = p.b_eq.size();
    // With no rows, a 0 x 0 matrix is accepted as well as 0 x n, so an empty block need not carry
    // the column count.
    if (p.A_eq.rows() != me || !(p.A_eq.cols() == n || (me == 0 && p.A_eq.cols() == 0)))
        throw_sizes("A_eq is " + shape_text(p.A_eq.rows(), p.A_eq.cols()) + ", expected " + shape_text(me, n));
    const Eigen::Index mi = p.d.size();
    if (p.C.rows() != mi || !(p.C.cols() == n || (mi == 0 && p.C.cols() == 0)))
        throw_sizes("C is " + shape_text(p.C.rows(), p.C.cols()) + ", expected " + shape_text(mi, n));
    if (p.lb.size() != 0 && p.lb.size() != n)
        throw_sizes(fmt::format("lb has {} entries, expected {} or none", p.lb.size(), n));
    if (p.ub.size() != 0 && p.ub.size() != n)
        throw_sizes(fmt::format("ub has {} entries, expected {} or none", p.ub.size(), n));

    // These checks precede the symmetry and bound tests because a comparison with NaN is false and
    // would let the bad entry pass.
    if (!p.H.allFinite()) throw_non_finite("H");
    if (!p.g.allFinite()) throw_non_finite("g");
    if (!p.A_eq.allFinite()) throw_non_finite("A_eq");
    if (!p.b_eq.allFinite()) throw_non_finite("b_eq");
    if (!p.C.allFinite()) throw_non_finite("C");
    if (!p.d.allFinite()) throw_non_finite("d");
    // An infinite bound means no limit on that side, so only NaN is refused here; +inf below or
    // -inf above is rejected further down.
    if (p.lb.hasNaN()) throw_non_finite("lb");
    if (p.ub.hasNaN()) throw_non_finite("ub");

    // Products like J'WJ are symmetric only up to rounding; anything beyond that is a caller's error.
    const double h_scale = n > 0 ? p.H.cwiseAbs().maxCoeff() : 0.0;
    // The allowance grows with the largest entry: 1e4 permits a mismatch of 1e-6. Symmetry matters
    // because the Cholesky factorisation reads only the lower triangle while products with H use
    // both.
    const double symmetry_tolerance = 1e-10 * std::max(1.0, h_scale);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j + 1; i < n; ++i)
            if (std::abs(p.H(i, j) - p.H(j, i)) > symmetry_tolerance)
                throw NoSolutionError(fmt::format("QP Hessian is not symmetric: H({}, {}) = {} but H({}, {}) = {}", i, j,
                                                  p.H(i, j), j, i, p.H(j, i)));

    for (Eigen::Index i = 0; i < p.lb.size(); ++i)
        if (p.lb(i) == kInf)
            throw NoSolutionError(fmt::format("QP is infeasible: the lower bound of x[{}] is +inf", i));
    for (Eigen::Index i = 0; i < p.ub.size(); ++i) {
        if (p.ub(i) == -kInf)
            throw NoSolutionError(fmt::format("QP is infeasible: the upper bound of x[{}] is -inf", i));
        if (p.lb.size() != 0 && p.lb(i) > p.ub(i))
            throw NoSolutionError(
                fmt::format("QP is infeasible: the lower bound of x[{}] ({}) is above its upper bound ({})", i, p.lb(i), p.ub(i)));
    }
}

// Resets the state of the previous solve. Resizing does not clear the workspace, so R_, u_, r_ and
// the active lists may hold old values; only the part covered by q_ has meaning.
void GoldfarbIdnaniSolver::prepare(const Problem& p) {
    n_ = static_cast<int>(p.H.rows());
    me_ = static_cast<int>(p.b_eq.size());
    mi_ = static_cast<int>(p.d.size());
    const int m = me_ + mi_;

    h_norm_ = p.H.norm();
    llt_.compute(p.H);
    if (llt_.info() != Eigen::Success) throw NoSolutionError("QP Hessian is not positive definite");
    const auto L = llt_.matrixL();

    J_.resize(n_, n_);
    R_.resize(n_, n_);
    normals_.resize(n_, m);
    normal_norms_.resize(m);
    row_values_.resize(m);
    x_.resize(n_);
    dvec_.resize(n_);
    z_.resize(n_);
    r_.resize(n_);
    u_.resize(n_);
    tmp_.resize(n_);
    active_id_.resize(n_);
    active_sign_.resize(n_);
    is_active_.assign(m + 2 * n_, 0);
    result_.active_set.reserve(n_);
    result_.multipliers.reserve(n_);

    // J = L^-T: the empty active set's factor.
    J_.setIdentity();
    L.transpose().solveInPlace(J_);

    if (me_ > 0) normals_.leftCols(me_) = p.A_eq.transpose();
    if (mi_ > 0) normals_.rightCols(mi_) = p.C.transpose();
    for (int k = 0; k < m; ++k) normal_norms_(k) = normals_.col(k).norm();

    x_ = -p.g;
    llt_.solveInPlace(x_);
    // The start counts as an iterate, so a distant unconstrained minimum is remembered even if the
    // first step lands near the origin.
    x_peak_ = x_.norm();
    infeasibility_claimed_ = false;

    q_ = 0;
    q_equality_ = 0;
    iterations_ = 0;
    // With n = 7 and m = 5 the limit is 10 * (5 + 14) = 190; small problems get 100.
    max_iterations_ = std::max(100, 10 * (m + 2 * n_));
}

// Positive means violated. An equality row can be missed from either side, so `sign` orients it;
// other constraints ignore `sign`. With n = 3, me = 1 and mi = 2, id 4 is the lower bound of x(1)
// and id 7 its upper bound.
double GoldfarbIdnaniSolver::violation(const Problem& p, int id, int sign) const {
    if (id < me_) return sign * (normals_.col(id).dot(x_) - p.b_eq(id));
    if (id < me_ + mi_) return normals_.col(id).dot(x_) - p.d(id - me_);
    const int i = id - me_ - mi_;
    if (i < n_) return p.lb(i) - x_(i);
    return x_(i - n_) - p.ub(i - n_);
}

// Callers skip infinite bounds first, since those would make the tolerance infinite. A bound of 2,
// a normal of length 3 and x_norm = 4 give 1e-9 * (1 + 2 + 12) = 1.5e-8.
double GoldfarbIdnaniSolver::tolerance(const Problem& p, int id, double x_norm) const {
    double bound = 0.0;
    double norm = 1.0;
    if (id < me_ + mi_) {
        bound = id < me_ ? p.b_eq(id) : p.d(id - me_);
        norm = normal_norms_(id);
    } else {
        const int i = id - me_ - mi_;
        bound = i < n_ ? p.lb(i) : p.ub(i - n_);
    }
    return kFeasibilityTolerance * (1.0 + std::abs(bound) + norm * x_norm);
}

// The first q_ entries of dvec_ drive the active multipliers and the rest give the free direction.
// A bound's normal is a unit vector, so its product is just a row of J_. The result goes stale
// whenever J_ is rotated.
void GoldfarbIdnaniSolver::load_normal_product(int id, int sign) {
    if (id < me_ + mi_) {
        dvec_.noalias() = J_.transpose() * normals_.col(id);
        dvec_ *= -static_cast<double>(sign);
        return;
    }
    const int i = id - me_ - mi_;
    if (i < n_)
        dvec_ = J_.row(i).transpose();  // lb <= x_i: inward normal +e_i
    else
        dvec_ = -J_.row(i - n_).transpose();  // x_i <= ub: inward normal -e_i
}

// Needs q_ < n_ and a dvec_ loaded for this constraint with the present J_. Only columns of J_
// from q_ on are rotated; the active normals have no component along them, so the earlier columns
// of R_ stay valid.
void GoldfarbIdnaniSolver::append_active(int id, int sign, double multiplier) {
    // Rotate the trailing part of d onto its first entry, carrying J's trailing columns along,
    // so that J'N stays [R; 0] with the new normal as R's last column.
    for (int j = n_ - 1; j > q_; --j) {
        if (dvec_(j) == 0.0) continue;
        double c, s, h;
        // Working upwards from the end, each rotation folds entry j into entry j - 1: trailing
        // values (1, 2, 2) become (1, 2.83, 0) and then (3, 0, 0).
        make_givens(dvec_(j - 1), dvec_(j), c, s, h);
        dvec_(j - 1) = h;
        dvec_(j) = 0.0;
        rotate_columns(J_, j - 1, j, c, s);
    }
    R_.col(q_).head(q_ + 1) = dvec_.head(q_ + 1);
    active_id_[q_] = id;
    active_sign_[q_] = sign;
    u_(q_) = multiplier;
    is_active_[id] = 1;
    ++q_;
}

// The remaining entries keep their order, so equality rows stay in front. With q_ = 4 and position
// = 1, columns 2 and 3 of R_ move left, and rotations of rows (1, 2) and (2, 3) restore the
// triangle.
void GoldfarbIdnaniSolver::drop_active(int position) {
    is_active_[active_id_[position]] = 0;
    for (int k = position; k < q_ - 1; ++k) {
        R_.col(k).head(k + 2) = R_.col(k + 1).head(k + 2);
        active_id_[k] = active_id_[k + 1];
        active_sign_[k] = active_sign_[k + 1];
        u_(k) = u_(k + 1);
    }
    --q_;
    // The shifted columns carry one entry below the diagonal; rotate rows (and J's columns) to clear it.
    for (int k = position; k < q_; ++k) {
        double c, s, h;
        make_givens(R_(k, k), R_(k + 1, k), c, s, h);
        R_(k, k) = h;
        R_(k + 1, k) = 0.0;
        for (int col = k + 1; col < q_; ++col) {
            const double a = R_(k, col);
            const double b = R_(k + 1, col);
            R_(k, col) = c * a + s * b;
            R_(k + 1, col) = -s * a + c * b;
        }
        // J_ must take the same rotation as R_, or J'N = [R; 0] would no longer hold. Column q_ of
        // J_ then counts as a free direction again.
        rotate_columns(J_, k, k + 1, c, s);
    }
}

// Each pass either takes the full step, which makes the constraint tight and ends the loop, or
// stops where an active multiplier reaches zero, drops that constraint and tries again. The new
// multiplier accumulates in u_new across passes. While equality rows are being added nothing can
// block, so one pass decides.
bool GoldfarbIdnaniSolver::add_violated(const Problem& p, int id, int sign) {
    const bool equality = id < me_;
    double u_new = 0.0;  // multiplier of the constraint being added
    for (;;) {
        if (++iterations_ > max_iterations_)
            throw NoSolutionError(fmt::format("QP solver reached its iteration limit ({})", max_iterations_));

        load_normal_product(id, sign);
        const int free_dims = n_ - q_;
        const double d2_sq = dvec_.tail(free_dims).squaredNorm();
        const double d_sq = dvec_.squaredNorm();
        // d2_sq measures the part of the normal outside the span of the active ones. A zero normal
        // or a full active set (q_ = n_) gives zero and counts as dependent, which keeps the later
        // division by d2_sq from being reached.
        const bool dependent = d2_sq <= kDependenceTolerance * kDependenceTolerance * d_sq;

        // Dual direction: how the active multipliers change per unit of the new one.
        r_.head(q_) = dvec_.head(q_);
        R_.topLeftCorner(q_, q_).triangularView<Eigen::Upper>().solveInPlace(r_.head(q_));

        double t_dual = kInf;
        int blocking = -1;
        if (q_ > q_equality_) {
            // Entries at rounding level would give meaningless ratios, so they are ignored. The
            // search starts after the equality rows because their multipliers may take either sign
            // and they must stay active.
            const double r_floor = 1e-14 * r_.segment(q_equality_, q_ - q_equality_).cwiseAbs().maxCoeff();
            for (int j = q_equality_; j < q_; ++j) {
                if (r_(j) > r_floor) {
                    // Multiplier j falls by r_(j) per unit step. Multipliers 3 and 1 with rates 2
                    // and 1 reach zero at 1.5 and 1, so the second one blocks.
                    const double t = u_(j) / r_(j);
                    if (t < t_dual) {
                        t_dual = t;
                        blocking = j;
                    }
                }
            }
        }

        if (dependent) {
            if (blocking < 0) {
                const double x_norm = x_.norm();
                // A dependent equality row that x_ already meets adds nothing and stays out of the
                // active set. Otherwise no multiplier is left to trade and the constraint is
                // reported as infeasible.
                if (equality && violation(p, id, sign) <= tolerance(p, id, x_norm)) return false;
                throw_infeasible(id);
            }
            // Only the multipliers move: shift weight onto the new constraint until one drops out.
            u_.head(q_) -= t_dual * r_.head(q_);
            u_new += t_dual;
            drop_active(blocking);
            continue;
        }

        z_.noalias() = J_.rightCols(free_dims) * dvec_.tail(free_dims);
        // Moving along z_ leaves the active constraints tight and reduces the violation by d2_sq
        // per unit of t: a violation of 2 with d2_sq = 4 closes at t = 0.5. The clamp stops
        // rounding after a partial step from producing a backward step.
        const double t_primal = std::max(0.0, violation(p, id, sign)) / d2_sq;
        const double t = std::min(t_primal, t_dual);
        x_ += t * z_;
        x_peak_ = std::max(x_peak_, x_.norm());
        u_.head(q_) -= t * r_.head(q_);
        u_new += t;
        if (t_primal <= t_dual) {
            append_active(id, sign, u_new);
            // Equality rows are all added before any inequality row, so they lead the active set.
            if (equality) ++q_equality_;
            return true;
        }
        // After a partial step the constraint is still violated, and the drop has rotated J_ and
        // R_, so the next pass recomputes the direction from scratch.
        drop_active(blocking);
    }
}

void GoldfarbIdnaniSolver::throw_infeasible(int id) {
    // The flag lets `solve` tell this claim, which cancellation can cause, from an iteration
    // limit, which it passes on unchanged.
    infeasibility_claimed_ = true;
    std::string what;
    if (id < me_)
        what = fmt::format("equality row {}", id);
    else if (id < me_ + mi_)
        what = fmt::format("inequality row {}", id - me_);
    else if (id < me_ + mi_ + n_)
        what = fmt::format("the lower bound of x[{}]", id - me_ - mi_);
    else
        what = fmt::format("the upper bound of x[{}]", id - me_ - mi_ - n_);
    throw NoSolutionError(fmt::format("QP is infeasible: {} cannot be met together with the other constraints", what));
}

// Also called after a doubtful infeasibility claim. The point is then not optimal, and the purpose
// is to hand the current active set to `resolve_on_active_set`.
void GoldfarbIdnaniSolver::finish(const Problem& p) {
    if (!x_.allFinite()) throw NoSolutionError("QP solver lost numerical accuracy: the solution is not finite");
    Result& res = result_;
    res.x = x_;
    tmp_.noalias() = p.H * x_;
    res.objective = 0.5 * x_.dot(tmp_) + p.g.dot(x_);
    res.iterations = iterations_;
    res.active_set.resize(q_);
    res.multipliers.resize(q_);
    for (int j = 0; j < q_; ++j) {
        const int id = active_id_[j];
        // An equality row entered with sign -1 and u = 2 is reported as -2, in the orientation of
        // the row as given. Inequality multipliers are clamped to remove small negatives left by
        // rounding.
        res.active_set[j] = id;
        // Internally Hx + g = sum u_j n_j with inward normals n_j = -sign_j a_j.
        res.multipliers[j] = id < me_ ? u_(j) * active_sign_[j] : std::max(0.0, u_(j));
    }
    // Insertion sort by constraint number keeps the pairs together and allocates nothing.
    for (int j = 1; j < q_; ++j) {
        const int id = res.active_set[j];
        const double mu = res.multipliers[j];
        int k = j - 1;
        for (; k >= 0 && res.active_set[k] > id; --k) {
            res.active_set[k + 1] = res.active_set[k];
            res.multipliers[k + 1] = res.multipliers[k];
        }
        res.active_set[k + 1] = id;
        res.multipliers[k + 1] = mu;
    }
}

// Pairs with `row_bound` to put every constraint in the form a'x <= b. A lower bound is negated on
// both sides: x = 1 with lb = 3 gives -1 against -3, a violation of 2.
double GoldfarbIdnaniSolver::row_dot(const Problem& /*problem*/, int id, const Eigen::VectorXd& x) const {
    if (id < me_ + mi_) return normals_.col(id).dot(x);
    const int i = id - me_ - mi_;
    return i < n_ ? -x(i) : x(i - n_);
}

double GoldfarbIdnaniSolver::row_bound(const Problem& p, int id) const {
    if (id < me_) return p.b_eq(id);
    if (id < me_ + mi_) return p.d(id - me_);
    const int i = id - me_ - mi_;
    return i < n_ ? -p.lb(i) : p.ub(i - n_);
}

double GoldfarbIdnaniSolver::row_norm(int id) const { return id < me_ + mi_ ? normal_norms_(id) : 1.0; }

// Reads result_ rather than x_, so it can judge the answer of either method. Multiplier signs need
// no test of their own: both methods clamp them, and clamping a large negative one shows up in the
// stationarity residual.
const char* GoldfarbIdnaniSolver::kkt_failure(const Problem& p) {
    const Result& res = result_;
    const double x_norm = res.x.norm();
    auto exists = [&](int id) {
        if (id < me_ + mi_) return true;
        const int i = id - me_ - mi_;
        return i < n_ ? p.lb.size() != 0 && std::isfinite(p.lb(i)) : p.ub.size() != 0 && std::isfinite(p.ub(i - n_));
    };
    const int total = me_ + mi_ + 2 * n_;
    for (int id = 0; id < total; ++id) {
        if (!exists(id)) continue;
        const double v = row_dot(p, id, res.x) - row_bound(p, id);
        const double tol = tolerance(p, id, x_norm);
        if (v > tol || (id < me_ && -v > tol)) return "a constraint is violated";
    }
    tmp_.noalias() = p.H * res.x;
    tmp_ += p.g;
    // The scale sums the sizes of the terms that should cancel, so the residual is compared with
    // the rounding those terms can produce.
    double scale = 1.0 + p.g.norm() + h_norm_ * x_norm;
    for (std::size_t k = 0; k < res.active_set.size(); ++k) {
        const int id = res.active_set[k];
        const double mu = res.multipliers[k];
        if (std::abs(row_dot(p, id, res.x) - row_bound(p, id)) > tolerance(p, id, x_norm)) return "an active constraint is not tight";
        if (id < me_ + mi_) {
            tmp_.noalias() += mu * normals_.col(id);
        } else {
            const int i = id - me_ - mi_;
            if (i < n_)
                tmp_(i) -= mu;
            else
                tmp_(i - n_) += mu;
        }
        scale += std::abs(mu) * row_norm(id);
    }
    // Written as a negated comparison so that a NaN residual counts as a failure.
    if (!(tmp_.norm() <= kOptimalityTolerance * scale)) return "the stationarity condition fails";
    return nullptr;
}

// Solves  min 1/2 x'Hx + g'x  with the working set W held as equalities, by a null-space method on
// the column-pivoted QR of W's (scaled) normals, then drops the most negative inequality multiplier
// or adds the most violated constraint outside W, until neither is left. W starts as the final
// active set of the dual method, which is right in all but rare cases.
void GoldfarbIdnaniSolver::resolve_on_active_set(const Problem& p) {
    const int total = me_ + mi_ + 2 * n_;
    std::vector<char> in_set(static_cast<std::size_t>(total), 0);
    // All equality rows go in, including those the dual method left out as redundant; the rank
    // decision below sorts out which are independent.
    for (int id = 0; id < me_; ++id) in_set[id] = 1;
    for (int id : result_.active_set) in_set[id] = 1;
    auto exists = [&](int id) {
        if (id < me_ + mi_) return true;
        const int i = id - me_ - mi_;
        return i < n_ ? p.lb.size() != 0 && std::isfinite(p.lb(i)) : p.ub.size() != 0 && std::isfinite(p.ub(i - n_));
    };

    Eigen::VectorXd x(n_), mu_all = Eigen::VectorXd::Zero(total);
    const int max_rounds = 2 * total + 10;
    // Each round is determined by its working set, so a set met again would repeat forever (a
    // violated constraint that depends on the set is added and dropped in turn).
    std::vector<std::vector<char>> seen;
    for (int round = 0; round < max_rounds; ++round) {
        if (std::find(seen.begin(), seen.end(), in_set) != seen.end())
            throw NoSolutionError("QP solver could not settle the active set: a working set came back");
        seen.push_back(in_set);
        std::vector<int> ids;
        for (int id = 0; id < total; ++id)
            if (in_set[id]) ids.push_back(id);
        const int q = static_cast<int>(ids.size());
        Eigen::MatrixXd N(n_, q);
        Eigen::VectorXd b(q), scale(q);
        for (int k = 0; k < q; ++k) {
            const int id = ids[k];
            N.col(k).setZero();
            if (id < me_ + mi_) {
                N.col(k) = normals_.col(id);
            } else {
                const int i = id - me_ - mi_;
                if (i < n_)
                    N(i, k) = -1.0;
                else
                    N(i - n_, k) = 1.0;
            }
            // Unit normals make the rank threshold compare directions instead of row scales, and
            // the right-hand side takes the same factor. A zero row keeps factor 1 to avoid
            // dividing by zero.
            scale(k) = row_norm(id) > 0.0 ? 1.0 / row_norm(id) : 1.0;
            N.col(k) *= scale(k);
            b(k) = row_bound(p, id) * scale(k);
        }

        // N P = Q [R11 R12; 0 0]: the first `rank` pivoted columns are independent; the others are
        // implied by them and carry no multiplier (feasibility is checked below).
        int rank = 0;
        // With an empty working set these defaults leave Y empty and Z the identity, so the round
        // becomes an unconstrained solve.
        Eigen::MatrixXd Q = Eigen::MatrixXd::Identity(n_, n_);
        Eigen::MatrixXd R11;
        Eigen::VectorXi perm;
        if (q > 0) {
            Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(N.rows(), N.cols());
            qr.setThreshold(kDependenceTolerance);
            qr.compute(N);
            rank = static_cast<int>(qr.rank());
            Q = qr.householderQ();
            perm = qr.colsPermutation().indices();
            R11 = qr.matrixR().topLeftCorner(rank, rank).template triangularView<Eigen::Upper>();
        }
        const Eigen::MatrixXd Y = Q.leftCols(rank);
        const Eigen::MatrixXd Z = Q.rightCols(n_ - rank);
        Eigen::VectorXd b1(rank);
        for (int k = 0; k < rank; ++k) b1(k) = b(perm(k));
        // N1' x = b1 with N1 = Y R11: Y'x = R11^-T b1.
        const Eigen::VectorXd y =
            rank > 0 ? Eigen::VectorXd(R11.triangularView<Eigen::Upper>().transpose().solve(b1)) : Eigen::VectorXd();
        // This point meets the independent constraints. The correction along Z cannot disturb
        // them, because Z is orthogonal to their normals; at rank = n_ there is no correction and
        // the constraints alone fix x.
        x = Y * y;
        if (n_ - rank > 0) {
            const Eigen::MatrixXd ZHZ = Z.transpose() * p.H * Z;
            const Eigen::LDLT<Eigen::MatrixXd> ldlt(ZHZ);
            if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0.0).all())
                throw NoSolutionError("QP Hessian is not positive definite on the feasible directions");
            const Eigen::VectorXd rhs = -(Z.transpose() * (p.g + p.H * x));
            x += Z * ldlt.solve(rhs);
        }
        // H x + g + N1 mu1 = 0  ->  R11 mu1 = -Y'(Hx + g).
        mu_all.setZero();
        if (rank > 0) {
            const Eigen::VectorXd mu1 = R11.triangularView<Eigen::Upper>().solve(-(Y.transpose() * (p.H * x + p.g)));
            // mu1 belongs to the scaled normal, so the scaling is undone: a row of length 2 with
            // mu1 = 6 has multiplier 3.
            for (int k = 0; k < rank; ++k) mu_all(ids[perm(k)]) = mu1(k) * scale(perm(k));
        }
        for (int k = rank; k < q; ++k)
            if (ids[perm(k)] >= me_) in_set[ids[perm(k)]] = 0;  // implied inequality: not active

        // The most negative inequality multiplier leaves the set.
        double mu_scale = 1.0 + p.g.norm() + h_norm_ * x.norm();
        int drop = -1;
        double most_negative = -kOptimalityTolerance * mu_scale;
        for (int k = 0; k < rank; ++k) {
            const int id = ids[perm(k)];
            if (id >= me_ && mu_all(id) / row_norm(id) < most_negative) {
                most_negative = mu_all(id) / row_norm(id);
                drop = id;
            }
        }
        // Only one constraint is dropped or added per round, because x and the multipliers belong
        // to the old set and must be recomputed before the next decision.
        if (drop >= 0) {
            in_set[drop] = 0;
            continue;
        }
        // The most violated constraint outside the set joins it.
        const double x_norm = x.norm();
        int add = -1;
        double worst = 0.0;
        for (int id = me_; id < total; ++id) {
            if (in_set[id] || !exists(id)) continue;
            const double v = row_dot(p, id, x) - row_bound(p, id);
            if (v > tolerance(p, id, x_norm) && v / row_norm(id) > worst) {
                worst = v / row_norm(id);
                add = id;
            }
        }
        if (add >= 0) {
            in_set[add] = 1;
            continue;
        }

        Result& res = result_;
        res.x = x;
        tmp_.noalias() = p.H * x;
        res.objective = 0.5 * x.dot(tmp_) + p.g.dot(x);
        res.active_set.clear();
        res.multipliers.clear();
        for (int k = 0; k < rank; ++k) {
            const int id = ids[perm(k)];
            res.active_set.push_back(id);
            res.multipliers.push_back(id < me_ ? mu_all(id) : std::max(0.0, mu_all(id)));
        }
        for (std::size_t j = 1; j < res.active_set.size(); ++j)
            for (std::size_t k = j; k > 0 && res.active_set[k - 1] > res.active_set[k]; --k) {
                std::swap(res.active_set[k - 1], res.active_set[k]);
                std::swap(res.multipliers[k - 1], res.multipliers[k]);
            }
        return;
    }
    throw NoSolutionError(fmt::format("QP solver could not settle the active set in {} rounds", max_rounds));
}

// The dual method's answer is returned if it passes the check. Otherwise the direct solve starts
// from the active set that `finish` stored, and its answer must pass the same check.
Result& GoldfarbIdnaniSolver::solve(const Problem& p) {
    validate(p);
    prepare(p);
    try {
        run_dual_method(p);
    } catch (const NoSolutionError&) {
        // With x_peak_ = 1e7 and |x_| = 9 the threshold is 1e4 * 10 = 1e5, so the claim is
        // re-examined; with x_peak_ = 1e3 it stands. Other errors are rethrown as they are.
        if (!infeasibility_claimed_ || !x_.allFinite() || !(x_peak_ > kCancellationRatio * (1.0 + x_.norm()))) throw;
        // Keeps the original claim, so that the caller receives it and not an error from inside
        // the rescue attempt.
        const std::exception_ptr claim = std::current_exception();
        finish(p);
        try {
            resolve_on_active_set(p);
        } catch (const NoSolutionError&) {
            std::rethrow_exception(claim);
        }
        if (kkt_failure(p) != nullptr) std::rethrow_exception(claim);
        return result_;
    }

    finish(p);
    if (kkt_failure(p) == nullptr) return result_;
    resolve_on_active_set(p);
    if (const char* failure = kkt_failure(p))
        throw NoSolutionError(fmt::format("QP solver lost numerical accuracy: {} at the solution found", failure));
    return result_;
}

void GoldfarbIdnaniSolver::run_dual_method(const Problem& p) {
    for (int i = 0; i < me_; ++i) {
        // The sign is chosen so that the violation starts out nonnegative, as the step length in
        // `add_violated` expects. A row exactly met gets +1 and is still added, so that later
        // steps keep it.
        const int sign = normals_.col(i).dot(x_) - p.b_eq(i) >= 0.0 ? 1 : -1;
        add_violated(p, i, sign);
    }
    const bool has_lb = p.lb.size() != 0;
    const bool has_ub = p.ub.size() != 0;
    for (;;) {
        const double x_norm = x_.norm();
        if (mi_ > 0) row_values_.tail(mi_).noalias() = normals_.rightCols(mi_).transpose() * x_;
        // Most violated constraint, measured as a distance so that row scaling does not bias the pick.
        int pick = -1;
        double worst = 0.0;
        for (int k = 0; k < mi_; ++k) {
            const int id = me_ + k;
            if (is_active_[id]) continue;
            const double v = row_values_(id) - p.d(k);
            // A zero row with d = -1 gives 1 / 0 = inf and is picked first; `add_violated` then
            // finds it dependent and reports infeasibility. A zero row with d >= 0 never passes
            // the tolerance test.
            if (v > tolerance(p, id, x_norm) && v / normal_norms_(id) > worst) {
                worst = v / normal_norms_(id);
                pick = id;
            }
        }
        for (int i = 0; i < n_; ++i) {
            if (has_lb && std::isfinite(p.lb(i))) {
                const int id = me_ + mi_ + i;
                const double v = p.lb(i) - x_(i);
                // A bound's normal has length 1, so v is already a distance. A row of length 10
                // violated by 5 counts as 0.5 and loses to a bound violated by 1.
                if (!is_active_[id] && v > tolerance(p, id, x_norm) && v > worst) {
                    worst = v;
                    pick = id;
                }
            }
            if (has_ub && std::isfinite(p.ub(i))) {
                const int id = me_ + mi_ + n_ + i;
                const double v = x_(i) - p.ub(i);
                if (!is_active_[id] && v > tolerance(p, id, x_norm) && v > worst) {
                    worst = v;
                    pick = id;
                }
            }
        }
        if (pick < 0) break;
        // One addition can move x_ and drop other constraints, so all violations are measured
        // again before the next pick.
        add_violated(p, pick, 1);
    }
}

}  // namespace tarvelkin::qp
