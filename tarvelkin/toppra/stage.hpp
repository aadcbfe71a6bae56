// One stage of the time parametrisation: the grid interval [s0, s0 + h], which lies on one cubic
// piece of the path, under one constant path acceleration u, so that x = sdot^2 runs linearly from
// x0 to x0 + 2 h u. Along it each joint's
//   velocity^2      q'(s)^2 x(s)               (degree 5 in s)
//   acceleration    q'(s) u + q''(s) x(s)      (degree 2 in s)
// are polynomials whose coefficients are linear in (u, x0). A polynomial lies within the convex
// hull of its Bernstein coefficients, so bounding those coefficients bounds the polynomial over the
// whole interval: the rows built here keep every limit between gridpoints, not only at them, and
// the bound tightens as h^2 when the grid is refined (the coefficients approach the values).
#pragma once

#include <limits>
#include <utility>
#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::toppra::detail {

// One limit row a u + b x <= c in the stage's (u, x0).
struct Row {
    double a;
    double b;
    double c;
};

// The range of u the rows allow at a given x, with the rows that set its ends (-1: unbounded).
struct URange {
    double lo;
    double hi;
    int lo_row;
    int hi_row;
};

// The largest x of a stage, with the rows active there, indices among the upper and the lower rows
// (-1 where x_cap or a bound on x alone holds it). `from_cap`: the search started from x_cap, below
// the bound the rows without u set (a larger x_cap may give another answer; a smaller one at or
// above that bound would not).
struct StageMax {
    double x;
    int lo_row;
    int hi_row;
    bool from_cap = false;
};

// The limit rows of one stage, kept by the side they bound u from: a row with a > 0 from above,
// one with a < 0 from below, each divided by |a| when it is added, so that a side holds a row as
// the line u = alpha - beta x (alpha = c / a, beta = b / a) and a scan over it is a multiply and a
// subtraction per row, with no division; a row with a = 0 bounds x alone. The rows are reported
// in that form, a = +1 or -1. Each side keeps its rows in the order they were added, ties going to
// the first row.
//
// Building reuses the arrays' storage; the queries change nothing, so that several threads may
// query one stage at once.
class Stage {
public:
    // No rows.
    void clear();
    // Adds the rows of the interval of length h whose ends have the derivatives dq0, ddq0 and
    // dq1, ddq1 (dof values each) under the squared velocity limits `v2` and the acceleration
    // limits `acc` (+infinity: unlimited, no row). Joints that do not move on the interval add no
    // rows. `reversed`: the rows with the stage's ends swapped, (u, x0) -> (-u, x1), as
    // x0 = x1 - 2 h u (each row's a taken to 2 h b - a).
    void add_interval(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                      const Eigen::VectorXd& v2, const Eigen::VectorXd& acc, bool reversed = false) {
        add_interval(h, dq0, ddq0, dq1, ddq1, v2.data(), acc.data(), static_cast<int>(v2.size()), nullptr, reversed);
    }
    // The same for `dof` joints given as arrays; `joints`, where not null, names each of them (what
    // upper_joint and the others report), else they are 0 .. dof - 1.
    void add_interval(double h, const double* dq0, const double* ddq0, const double* dq1, const double* ddq1,
                      const double* v2, const double* acc, int dof, const int* joints, bool reversed);
    // Adds one row (divided by |a| as it is kept).
    void add_row(const Row& row);

    int upper_count() const { return upper_.n; }
    int lower_count() const { return lower_.n; }
    Row upper(int k) const { return upper_.row(k); }
    Row lower(int k) const { return lower_.row(k); }
    // The joint a row of add_interval's belongs to (-1: a row add_row added).
    int upper_joint(int k) const { return upper_.joint[static_cast<std::size_t>(k)]; }
    int lower_joint(int k) const { return lower_.joint[static_cast<std::size_t>(k)]; }
    // The joint whose row without u sets x_bound() (-1: none does).
    int x_bound_joint() const;
    // The largest x the rows without u allow: the least max(0, c / b) over those with b > 0.
    double x_bound() const;

    // The range of u at x; its rows are indices among the upper and the lower rows.
    URange u_range(double x) const;

    // The largest x in [0, x_cap] at which some u meets every row. The rows must admit
    // (u, x) = (0, 0) (true of every stage: a path at rest meets every limit), so there always is
    // one; near-parallel or duplicate rows (joints that move alike up to rounding) cannot make it
    // fail, as the search never intersects two rows bounding u from the same side.
    StageMax max_x(double x_cap) const;
    // The same with the stage's end x0 + 2 h u held to [0, k_end] (two_h = 2 h): the rows
    // 2 h u + x <= k_end and -2 h u - x <= 0 after the stage's own, indexed upper_count() and
    // lower_count(). `own`, where not null: the range of u the stage's own rows allow at the
    // answer (lo = +infinity where the search ended between the x it scanned).
    StageMax max_x(double x_cap, double two_h, double k_end, URange* own) const;

private:
    // A side's rows as lines u = alpha - beta x; the arrays run on past n to a multiple of the
    // scans' width with rows that bound nothing. sign: that of the rows' a.
    struct Side {
        std::vector<double> alpha, beta;
        std::vector<int> joint;
        int n = 0;
        double sign = 1.0;
        Row row(int k) const {
            const auto i = static_cast<std::size_t>(k);
            return {sign, sign * beta[i], sign * alpha[i]};
        }
    };
    // The rows without u, b x <= c, as they are given.
    struct Free {
        std::vector<double> b, c;
        std::vector<int> joint;
        int n = 0;
    };
    std::pair<double, int> free_bound() const;
    void reserve(int extra);
    void pad();
    void put(const Row& r);
    void put_free(double b, double c);
    void put_joint(int i, double h, const double* const* src, double* w, int stride, bool reversed);
    // The stage's end rows of max_x, where there are any, divided by |a| as the sides' rows are.
    struct End {
        bool held;
        Row upper, lower;
    };
    URange with_end(URange r, double x, const End& end) const;
    Row upper(int k, const End& end) const { return k == upper_.n ? end.upper : upper(k); }
    Row lower(int k, const End& end) const { return k == lower_.n ? end.lower : lower(k); }
    bool meets(double u, double x, const End& end) const;
    bool feasible_at(double x, const End& end) const;
    StageMax search(double x_cap, const End& end, URange* own) const;

    Side upper_, lower_{{}, {}, {}, 0, -1.0};
    int joint_ = -1;             // the joint the rows being put belong to
    Free free_;                  // the rows without u (a = 0, b != 0)
    std::vector<double> work_;   // add_interval's coefficients and rows, joint by joint
    std::vector<int> names_;     // add_interval's moving joints' names
    int rows_ = 0;               // all of them
};

}  // namespace tarvelkin::toppra::detail
