// The joint-space IK program: its building blocks (rotation vector, segment distance, arm-frame
// ordering) and the nonlinear program itself over the whole configuration vector, with exact first
// and second derivatives assembled from the program's structure: every row depends on a few frames
// and every frame on the joints of its chain, so the frames' positions, Jacobians and second
// derivatives come once per point from the joint axes, and each row adds its own small derivatives
// in its few frame numbers by the chain rule.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/global_ik/segment_distance.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/nlp/dense_nlp.hpp"
#include "tarvelkin/nlp/dual.hpp"

namespace tarvelkin::joint_ik {

template <typename S>
using Matrix3 = Eigen::Matrix<S, 3, 3>;

// Forward-mode scalars through a whole evaluation (the reference derivatives): first order with 16
// directions per pass, second order with 8 x 8.
using ADScalar = nlp::Dual<double, 16>;
using AD2Scalar = nlp::Dual<nlp::Dual<double, 8>, 8>;

// Rotation vector of R as the solver measures rotation error: angle * axis, the axis from the skew
// part scaled by 1 / (2 (sin angle + 1e-6)). The angle is atan2 of the skew part's half length
// (sin angle) and the trace's (cos angle): the arc-cosine of the trace alone knows an angle near 0
// only to about 1e-8, which put rounding noise into the cost far above the decrease the solver must
// confirm near an answer at the identity. Each ingredient stays exact there: the skew part is a
// plain difference of entries, and the factor angle / (sin angle + 1e-6) has no cancellation.
// A trace that rounds above 3 (or below -1) is harmless: the skew part fixes the angle's sine.
template <typename S>
Vector3<S> rotation_matrix_to_angle_axis(const Matrix3<S>& R) {
    using std::atan2;
    using std::fabs;
    using std::sin;
    using std::sqrt;
    const S trace_R = (R(0, 0) + R(1, 1)) + R(2, 2);
    const Vector3<S> skew_part(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));  // 2 sin(angle) axis
    // Its length is not differentiable where it vanishes (the identity, a half turn): there the
    // derivatives of the length are taken as 0, the mean of its one-sided slopes, and a length
    // below 1e-100 counts as 0, so that its second derivatives (1 / length) cannot overflow.
    const S length2 = dot3(skew_part, skew_part);
    const S sin_part = length2 > 1e-200 ? S(sqrt(length2) * 0.5) : S(0.0);
    const S angle = atan2(sin_part, (trace_R - 1.0) / 2.0);
    const S sin_angle = sin(angle) + 1e-6;
    const S axis_scale = fabs(sin_angle) < 1e-6 ? S(0.5) : S(1.0 / (2.0 * sin_angle));
    const S factor = axis_scale * angle;
    return Vector3<S>(skew_part(0) * factor, skew_part(1) * factor, skew_part(2) * factor);
}

// |r(R) - target|^2: the squared rotation-vector error of the cost and the orientation rows.
template <typename S>
S squared_rotation_error(const Matrix3<S>& R, const Eigen::Vector3d& target_rotation_vector) {
    const Vector3<S> dr = rotation_matrix_to_angle_axis<S>(R) - target_rotation_vector.template cast<S>();
    return dot3(dr, dr);
}

// The first run of decimal digits of `name` as an integer; 0 when it has none.
long extract_number(const std::string& name);
// Stable ascending order by extract_number.
std::vector<std::string> sort_arm_frames(const std::vector<std::string>& frames);
// Whether the segments (j1_start, j1_end) and (j2_start, j2_end) share a frame name.
bool are_segments_adjacent(const std::string& j1_start, const std::string& j1_end, const std::string& j2_start,
                           const std::string& j2_end);

// Moves each value that lies at most 0.017 outside its bounds onto the bound (an info line per
// joint) and leaves the others, with a warning per joint. True when no value was left outside.
bool repair_joint_limits(const std::vector<std::string>& joint_names, const Eigen::VectorXd& lower,
                         const Eigen::VectorXd& upper, Eigen::VectorXd& q);

// The frames of the self-collision chains and the chains themselves.
struct CollisionChains {
    bool fixed_table = false;               // the robot's own frame table, else the keyword filter
    std::vector<std::string> joint_frames;  // frames whose positions are needed
    std::vector<std::vector<std::string>> chains;
};
// The 22 frame names of the torso and arm chains, in table order.
const std::vector<std::string>& collision_frame_table();
// The fixed table when more than half of its names are frames of the model, else the chains found
// by name among the model's frames (arms only, left first).
CollisionChains select_collision_chains(const std::vector<std::string>& model_frame_names);

// The threshold t of a pose row (|e|^2 - t^2) / t: t itself, and a micrometre (a microradian) for
// a threshold of 0, the target itself, which no row can be divided by. Its square |e|^2 <= 0 would
// have no interior and a vanishing slope at the target, where the solver wanders, and Ipopt meets
// any row only within its bound relaxation (1e-8) anyway; the distance |e| <= 0 itself, with its
// kink at the target, left the solver wandering as well. A micrometre is the target itself for
// every purpose of the robot; a positive threshold, however small, is taken as it is given.
inline double pose_row_threshold(double threshold) { return threshold > 0.0 ? threshold : 1e-6; }

// One segment pair constrained to keep its distance: indices into the program's collision frames.
struct SegmentPair {
    int a_start, a_end, b_start, b_end;
};

struct PoseTarget {
    std::string frame;
    int frame_id = 0;
    Eigen::Vector3d position;
    Eigen::Vector3d rotation_vector;  // rotation_matrix_to_angle_axis of the target rotation
};

// Everything the program needs, fixed for one solve.
struct JointIKProgramSpec {
    std::vector<PoseTarget> targets;
    std::vector<int> collision_frame_ids;  // frames whose positions the pairs use
    std::vector<SegmentPair> pairs;
    double collision_threshold = 0.08;
    double rot_weight = 0.8;
    double position_error_threshold = 1e-4;
    double orientation_error_threshold = 0.08;
    Eigen::VectorXd reference;   // joint-motion reference and starting point (nq)
    Eigen::VectorXd weights;     // joint-motion weight per coordinate (nq)
    Eigen::VectorXd lower, upper;  // variable bounds (nq)
};

// minimise   sum_f |p_f(q) - p*_f|^2 + rot_weight sum_f |r(R_f(q)) - r(R*_f)|^2 + sum_i w_i (q_i - q0_i)^2
// subject to lower <= q <= upper,
//            dist(segment pair) - collision_threshold >= 0           (collision rows first),
//            (|p_f(q) - p*_f|^2 - tp^2) / tp <= 0        (per target: position row, tp the position threshold,
//            (|r(R_f(q)) - r(R*_f)|^2 - to^2) / to <= 0   then orientation row, to the orientation threshold;
//                                                          both as pose_row_threshold gives them).
// Derivatives are taken only along the coordinates that move a frame of the program; the others
// enter the cost through their joint-motion term alone, whose derivatives are written directly.
// A constraint row's Jacobian entries are the coordinates that move its frames. Where a segment
// distance sits on one of its switches (parallel arms), each entry is the derivative as its own
// coordinate increases, and the Hessian takes the branch with those switches held
// (segment_distance.hpp).
class JointIKProgram final : public nlp::DenseNlp {
public:
    JointIKProgram(const kinematics::Model& model, JointIKProgramSpec spec);
    ~JointIKProgram() override;

    int num_variables() const override { return model_.nq; }
    int num_constraints() const override { return num_collision_rows() + num_pose_rows(); }
    int num_collision_rows() const { return static_cast<int>(spec_.pairs.size()); }
    int num_pose_rows() const { return 2 * static_cast<int>(spec_.targets.size()); }
    void variable_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const override;
    void constraint_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const override;
    Eigen::VectorXd starting_point() const override { return spec_.reference; }
    void jacobian_structure(std::vector<int>& rows, std::vector<int>& cols) const override;
    double objective(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) override;
    void constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    void jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& values) override;
    bool has_hessian() const override { return true; }
    void hessian_structure(std::vector<int>& rows, std::vector<int>& cols) const override;
    void hessian_values(const Eigen::VectorXd& x, double sigma, const Eigen::VectorXd& lambda,
                        Eigen::VectorXd& values) override;

    // The coordinates that move at least one frame of the program, ascending.
    const std::vector<int>& active_coordinates() const { return active_; }
    // The dense constraint Jacobian (m x nq), for checks.
    Eigen::MatrixXd dense_jacobian(const Eigen::VectorXd& x);
    // How fast each target's errors can change with each coordinate at x: row 2 t holds
    // |d p_t / d q_i| (bounding the slope of the position distance), row 2 t + 1 holds
    // |d r(R_t) / d q_i| (bounding the slope of the rotation-vector distance); targets x nq columns,
    // 0 where a coordinate does not move the target's frame.
    Eigen::MatrixXd pose_error_slopes(const Eigen::VectorXd& x);
    const JointIKProgramSpec& spec() const { return spec_; }

    // The kinematic part of the cost (pose terms, without the joint-motion term) and every
    // constraint row, for any scalar; `rows` has num_constraints() entries. Instantiated for double
    // (the values) and for the forward-mode scalars, whose derivatives of the whole evaluation are
    // an independent reference for the structured ones.
    template <typename S>
    void evaluate(const Eigen::Matrix<S, Eigen::Dynamic, 1>& q, kinematics::DataTpl<S>& data, S& kinematic_cost,
                  Eigen::Matrix<S, Eigen::Dynamic, 1>& rows) const;

private:
    double penalty(const Eigen::VectorXd& x) const;
    void ensure_values(const Eigen::VectorXd& x);
    void ensure_kinematics(const Eigen::VectorXd& x);
    void ensure_derivatives(const Eigen::VectorXd& x);

    const kinematics::Model& model_;
    JointIKProgramSpec spec_;
    std::vector<int> active_;
    // Per active coordinate: its joint and whether the joint turns (else it slides).
    std::vector<int> active_joint_;
    std::vector<bool> active_revolute_;
    // The program's points: the collision frames, then the target frames.
    std::vector<int> point_frames_;
    // Per point, the active coordinates (indices into active_) that move it, root first.
    std::vector<std::vector<int>> point_supports_;
    // Per constraint row, the active coordinates its Jacobian row holds, ascending.
    std::vector<std::vector<int>> row_supports_;

    struct Workspace;
    std::unique_ptr<Workspace> ws_;
};

}  // namespace tarvelkin::joint_ik
