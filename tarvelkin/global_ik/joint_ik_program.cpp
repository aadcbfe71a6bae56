/*
 * Supplies a constrained nonlinear solver with the cost, the constraint rows and their first and
 * second derivatives for bringing several target frames to their poses while pairs of segments
 * keep apart. The free functions prepare names, chains and joint limits; the constructor of
 * JointIKProgram then fixes point numbering, active coordinates and sparsity. Values come from
 * evaluate, while derivatives are assembled by the chain rule from the joint axes and point
 * Jacobians of ensure_kinematics. Passes are cached in one Workspace by the last x, so calls at
 * the same x share work whatever their order. Collision rows come first, then a position and an
 * orientation row per target, and value methods must follow the entry order of their structure
 * methods.
 */
#include "tarvelkin/global_ik/joint_ik_program.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/forward_kinematics.hxx"
#include "tarvelkin/logging/logger.hpp"

#include <fmt/format.h>

namespace tarvelkin::kinematics {
// The kinematics templates get their bodies from the included .hxx; these instantiations cover the
// two derivative scalars that evaluate is instantiated for further down.
template void forwardKinematics<joint_ik::ADScalar>(const Model&, DataTpl<joint_ik::ADScalar>&,
                                                    const std::type_identity_t<Eigen::Matrix<joint_ik::ADScalar, Eigen::Dynamic, 1>>&);
template const SE3Tpl<joint_ik::ADScalar>& updateFramePlacement<joint_ik::ADScalar>(const Model&,
                                                                                     DataTpl<joint_ik::ADScalar>&, int);
template void forwardKinematics<joint_ik::AD2Scalar>(
    const Model&, DataTpl<joint_ik::AD2Scalar>&,
    const std::type_identity_t<Eigen::Matrix<joint_ik::AD2Scalar, Eigen::Dynamic, 1>>&);
template const SE3Tpl<joint_ik::AD2Scalar>& updateFramePlacement<joint_ik::AD2Scalar>(const Model&,
                                                                                       DataTpl<joint_ik::AD2Scalar>&, int);
}  // namespace tarvelkin::kinematics

namespace tarvelkin::joint_ik {

// Reads the first run of digits and ignores whatever follows it: "L_arm_j12" gives 12, "arm2_j5"
// gives 2, and a name without digits gives 0.
long extract_number(const std::string& name) {
    const auto first = std::find_if(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (first == name.end()) return 0;
    long value = 0;
    for (auto it = first; it != name.end() && std::isdigit(static_cast<unsigned char>(*it)); ++it) {
        // Saturate rather than overflow on absurdly long digit runs.
        if (value > (std::numeric_limits<long>::max() - 9) / 10) return std::numeric_limits<long>::max();
        // The guard above keeps value * 10 + 9 within long, so this step cannot overflow. For
        // "j12" value goes 0, 1, 12.
        value = value * 10 + (*it - '0');
    }
    return value;
}

// Orders names by extract_number on a copy. Names without a digit have key 0 and so come ahead of
// j1, and the stable sort keeps equal keys in input order: {j2, ee, j1} becomes {ee, j1, j2}.
std::vector<std::string> sort_arm_frames(const std::vector<std::string>& frames) {
    std::vector<std::string> sorted = frames;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return extract_number(a) < extract_number(b); });
    return sorted;
}

// Two segments count as adjacent when they share an end by name, in either direction: (j1, j2) and
// (j2, j3) do, (j1, j2) and (j3, j4) do not. Positions play no part, so two differently named
// frames at one place are not adjacent.
bool are_segments_adjacent(const std::string& j1_start, const std::string& j1_end, const std::string& j2_start,
                           const std::string& j2_end) {
    return j1_start == j2_start || j1_start == j2_end || j1_end == j2_start || j1_end == j2_end;
}

// Pulls slightly exceeded limits back in place and returns false if some coordinate lies further
// out. Name i belongs to coordinate i, so the three vectors need at least as many entries as there
// are names. The loop goes on after a violation, so later coordinates are still clipped and
// reported even when the result is false.
bool repair_joint_limits(const std::vector<std::string>& joint_names, const Eigen::VectorXd& lower,
                         const Eigen::VectorXd& upper, Eigen::VectorXd& q) {
    // In the coordinate's own unit. With a lower limit of -1.0, a value of -1.01 is set to -1.0,
    // while -1.05 is left unchanged and makes the result false.
    constexpr double kTolerance = 0.017;
    bool within = true;
    for (std::size_t i = 0; i < joint_names.size(); ++i) {
        const Eigen::Index k = static_cast<Eigen::Index>(i);
        const double lb = lower(k);
        const double ub = upper(k);
        const double v = q(k);
        // A NaN fails this test and both clipping tests, so it ends in the last branch and is
        // reported as a violation.
        if (lb <= v && v <= ub) continue;
        if (v < lb && std::abs(v - lb) <= kTolerance) {
            logging::log().info(fmt::format("Clipping joint {} from {:.4f} to lower limit {:.4f}", joint_names[i], v, lb));
            q(k) = lb;
        } else if (v > ub && std::abs(v - ub) <= kTolerance) {
            logging::log().info(fmt::format("Clipping joint {} from {:.4f} to upper limit {:.4f}", joint_names[i], v, ub));
            q(k) = ub;
        } else {
            logging::log().warn(
                fmt::format("WARNING: Joint {} violates limits: {:.4f} not in [{:.4f}, {:.4f}]", joint_names[i], v, lb, ub));
            within = false;
        }
    }
    return within;
}

namespace {

// The order within a chain runs along the limb and is handed on unchanged by
// select_collision_chains. The three chains hold 4 + 9 + 9 = 22 names, which sets the majority
// threshold there.
const std::vector<std::string> kTorsoChain = {"torso_j1", "torso_j2", "torso_j3", "head_l3"};
const std::vector<std::string> kRightArmChain = {"R_arm_j1", "R_arm_j2", "R_arm_j3", "R_arm_j4", "R_arm_j5",
                                                 "R_arm_j6", "R_arm_j7", "R_ee",     "R_mf_tip"};
const std::vector<std::string> kLeftArmChain = {"L_arm_j1", "L_arm_j2", "L_arm_j3", "L_arm_j4", "L_arm_j5",
                                                "L_arm_j6", "L_arm_j7", "L_ee",     "L_mf_tip"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// Joins the chains in the order torso, right arm, left arm. The list is built on the first call
// and the same object is returned by reference afterwards.
const std::vector<std::string>& collision_frame_table() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t = kTorsoChain;
        t.insert(t.end(), kRightArmChain.begin(), kRightArmChain.end());
        t.insert(t.end(), kLeftArmChain.begin(), kLeftArmChain.end());
        return t;
    }();
    return table;
}

// Uses the fixed table when the model has most of its names, and otherwise guesses from keywords
// in the frame names. The first way yields three chains, the second two, either of which may be
// empty. With the fixed table joint_frames holds just the names present, but the chains are given
// whole, so a chain may name a frame that joint_frames lacks.
CollisionChains select_collision_chains(const std::vector<std::string>& model_frame_names) {
    const std::set<std::string> present(model_frame_names.begin(), model_frame_names.end());
    CollisionChains out;
    std::vector<std::string> present_table;
    for (const std::string& name : collision_frame_table())
        if (present.count(name)) present_table.push_back(name);
    // The comparison is strict: of 22 names 12 must be present, and exactly 11 falls through to
    // the keyword search.
    if (static_cast<double>(present_table.size()) > 0.5 * static_cast<double>(collision_frame_table().size())) {
        out.fixed_table = true;
        out.joint_frames = std::move(present_table);
        out.chains = {kTorsoChain, kRightArmChain, kLeftArmChain};
        return out;
    }
    static const char* const keywords[] = {"arm", "joint", "link", "ee", "tip"};
    // Keywords match anywhere in the lower-cased name, so "Tool_Tip" is taken through "tip". The
    // frames keep their original spelling and the model's order.
    for (const std::string& name : model_frame_names) {
        const std::string low = lower(name);
        if (std::any_of(std::begin(keywords), std::end(keywords), [&](const char* k) { return contains(low, k); }))
            out.joint_frames.push_back(name);
    }
    std::vector<std::string> left, right;
    for (const std::string& name : out.joint_frames) {
        // Case matters here, unlike in the keyword search: "L_ARM_1" goes to neither side. The two
        // tests are independent, so a name that holds both patterns joins both chains.
        if (contains(name, "L_arm") || contains(name, "l_arm")) left.push_back(name);
        if (contains(name, "R_arm") || contains(name, "r_arm")) right.push_back(name);
    }
    out.chains = {sort_arm_frames(left), sort_arm_frames(right)};
    return out;
}

// ---- The program -------------------------------------------------------------------------------

namespace {

template <typename S>
using VectorX = Eigen::Matrix<S, Eigen::Dynamic, 1>;
using Vector9d = Eigen::Matrix<double, 9, 1>;
using Matrix9d = Eigen::Matrix<double, 9, 9>;

// The rotation error as a function of the nine entries of R (column-major), for its derivatives.
using RotationGradScalar = nlp::Dual<double, 9>;
using RotationHessScalar = nlp::Dual<nlp::Dual<double, 9>, 9>;

// Cross product as a matrix: skew(w) * v equals w x v. For w = (0, 0, 1) and v = (1, 0, 0) it
// gives (0, 1, 0).
Eigen::Matrix3d skew(const Eigen::Vector3d& w) {
    Eigen::Matrix3d S;
    S << 0.0, -w(2), w(1), w(2), 0.0, -w(0), -w(1), w(0), 0.0;
    return S;
}

// Gradient (3 x 3, entry by entry) of the squared rotation error at R.
Eigen::Matrix3d rotation_error_gradient(const Eigen::Matrix3d& R, const Eigen::Vector3d& target) {
    Matrix3<RotationGradScalar> Rd;
    // Entry k sits at row k % 3, column k / 3, so k = 5 is R(2, 1). This is Eigen's default
    // storage order, which lets derivative index k line up with the data() of a 3 x 3 matrix. The
    // nine entries are treated as independent; callers restrict the result to rotations by
    // multiplying with d R / d q.
    for (int k = 0; k < 9; ++k) Rd(k % 3, k / 3) = RotationGradScalar::variable(R(k % 3, k / 3), k);
    const RotationGradScalar phi = squared_rotation_error<RotationGradScalar>(Rd, target);
    Eigen::Matrix3d G;
    for (int k = 0; k < 9; ++k) G(k % 3, k / 3) = phi.d[static_cast<std::size_t>(k)];
    return G;
}

// Jacobian (3 x 9, column-major entries) of the rotation vector at R.
Eigen::Matrix<double, 3, 9> rotation_vector_jacobian(const Eigen::Matrix3d& R) {
    // Same seeding as in rotation_error_gradient, but the rotation vector itself is
    // differentiated, so no target enters.
    Matrix3<RotationGradScalar> Rd;
    for (int k = 0; k < 9; ++k) Rd(k % 3, k / 3) = RotationGradScalar::variable(R(k % 3, k / 3), k);
    const Vector3<RotationGradScalar> r = rotation_matrix_to_angle_axis<RotationGradScalar>(Rd);
    Eigen::Matrix<double, 3, 9> J;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 9; ++k) J(i, k) = r(i).d[static_cast<std::size_t>(k)];
    return J;
}

// Gradient and Hessian (9 x 9, column-major entries) of the squared rotation error at R.
void rotation_error_hessian(const Eigen::Matrix3d& R, const Eigen::Vector3d& target, Eigen::Matrix3d& G, Matrix9d& H) {
    Matrix3<RotationHessScalar> Rd;
    for (int k = 0; k < 9; ++k) {
        // Each entry is seeded at both levels: the inner seed gives first derivatives through
        // phi.v.d, and both together give second derivatives through phi.d[k].d[l]. Dropping one
        // of them would lose the mixed terms.
        RotationHessScalar x(R(k % 3, k / 3));
        x.v.d[static_cast<std::size_t>(k)] = 1.0;
        x.d[static_cast<std::size_t>(k)].v = 1.0;
        Rd(k % 3, k / 3) = x;
    }
    const RotationHessScalar phi = squared_rotation_error<RotationHessScalar>(Rd, target);
    for (int k = 0; k < 9; ++k) {
        G(k % 3, k / 3) = phi.v.d[static_cast<std::size_t>(k)];
        for (int l = 0; l < 9; ++l) H(k, l) = phi.d[static_cast<std::size_t>(k)].d[static_cast<std::size_t>(l)];
    }
}

}  // namespace

// Cached results and scratch matrices of one program. The caches are keyed by x alone, so a change
// to the spec after a pass would leave them stale. The evaluating methods write here, so two
// threads must not evaluate the same program at once.
struct JointIKProgram::Workspace {
    kinematics::Data data;      // value pass
    kinematics::Data kin_data;  // derivative passes

    // Value pass at value_x.
    Eigen::VectorXd value_x;
    // Guards value_x, kinematic_cost and rows, which are valid together or not at all.
    bool have_values = false;
    double kinematic_cost = 0.0;
    Eigen::VectorXd rows;

    // Kinematics at kin_x: per active coordinate its world axis and joint origin, per point its
    // position, per target its rotation, and the points' Jacobians stacked (3 per point x active).
    Eigen::VectorXd kin_x;
    bool have_kinematics = false;
    std::vector<Eigen::Vector3d> axes, origins, points;
    std::vector<Eigen::Matrix3d> rotations;
    Eigen::MatrixXd point_jacobians;

    // Derivative pass at deriv_x: gradient of the kinematic cost and the Jacobian's active columns.
    Eigen::VectorXd deriv_x;
    bool have_derivatives = false;
    Eigen::VectorXd cost_gradient;  // per active coordinate
    Eigen::MatrixXd jacobian;       // m x active

    // Hessian scratch: the second-derivative weights between points (3 per point, both ways), the
    // weighted first derivatives per point, and the active block.
    Eigen::MatrixXd point_weights;
    // Column i belongs to point i, in the numbering of point_frames_.
    Eigen::Matrix3Xd point_gradients;
    Eigen::MatrixXd hessian, weighted_jacobians;

    // Two separate kinematic records let a value pass at a trial point leave the placements of the
    // last derivative pass untouched.
    explicit Workspace(const kinematics::Model& model) : data(model), kin_data(model) {}
};

// Validates the spec, then derives the index tables the other methods rely on. Throws
// InvalidArgumentError on a wrong vector size, a frame id outside the model or a segment end
// outside the collision frames; these checks precede the walks over the joint tree, which index
// without checking.
JointIKProgram::JointIKProgram(const kinematics::Model& model, JointIKProgramSpec spec)
    : model_(model), spec_(std::move(spec)) {
    const Eigen::Index nq = model_.nq;
    if (spec_.reference.size() != nq || spec_.weights.size() != nq || spec_.lower.size() != nq ||
        spec_.upper.size() != nq)
        throw InvalidArgumentError("joint IK program: reference, weights and bounds need " + std::to_string(nq) +
                                   " entries each");
    const int nframes = model_.nframes();
    // Points are numbered with the collision frames first, so target t is point ncf + t
    // throughout. Duplicates are kept: a frame that is both a collision frame and a target has two
    // points.
    point_frames_ = spec_.collision_frame_ids;
    for (const PoseTarget& t : spec_.targets) point_frames_.push_back(t.frame_id);
    for (int f : point_frames_)
        if (f < 0 || f >= nframes) throw InvalidArgumentError("joint IK program: frame id " + std::to_string(f) + " is out of range");
    const int ncf = static_cast<int>(spec_.collision_frame_ids.size());
    // Segment ends are positions in collision_frame_ids, not model frame ids: with three collision
    // frames the valid ends are 0 to 2.
    for (const SegmentPair& p : spec_.pairs)
        for (int i : {p.a_start, p.a_end, p.b_start, p.b_end})
            if (i < 0 || i >= ncf) throw InvalidArgumentError("joint IK program: segment end out of range");

    // Coordinates on the path from the root to any frame used.
    std::vector<bool> moves(static_cast<std::size_t>(nq), false);
    // Climbs from the frame's joint through its parents and stops at joint 0, which carries no
    // coordinate. Each joint is taken to own the single coordinate idx_qs[j].
    for (int f : point_frames_) {
        for (int j = model_.frames[static_cast<std::size_t>(f)].parentJoint; j > 0; j = model_.parents[static_cast<std::size_t>(j)])
            moves[static_cast<std::size_t>(model_.idx_qs[static_cast<std::size_t>(j)])] = true;
    }
    std::vector<int> joint_of_coordinate(static_cast<std::size_t>(nq), 0);
    for (int j = 1; j < model_.njoints; ++j) joint_of_coordinate[static_cast<std::size_t>(model_.idx_qs[static_cast<std::size_t>(j)])] = j;
    // Maps a configuration coordinate to its place among the active ones, with -1 for the rest. If
    // coordinates 1 and 2 of three move a point, active_ is {1, 2} and active_index is {-1, 0, 1}.
    // The supports below look up just the joints marked above, so -1 does not get into them.
    std::vector<int> active_index(static_cast<std::size_t>(nq), -1);
    for (Eigen::Index i = 0; i < nq; ++i)
        if (moves[static_cast<std::size_t>(i)]) {
            // Read before the push, so it is the index the new entry is about to get. Going
            // through i upwards keeps active_ ascending, which hessian_structure needs for its
            // lower triangle.
            active_index[static_cast<std::size_t>(i)] = static_cast<int>(active_.size());
            active_.push_back(static_cast<int>(i));
            const int j = joint_of_coordinate[static_cast<std::size_t>(i)];
            active_joint_.push_back(j);
            // Whatever is not prismatic is treated as turning about its axis in the derivative
            // formulas.
            active_revolute_.push_back(model_.jointTypes[static_cast<std::size_t>(j)] != kinematics::JointType::Prismatic);
        }

    // Each point's moving coordinates in joint order: along one chain a lower joint id is an
    // ancestor, which the second derivatives rely on.
    for (int f : point_frames_) {
        std::vector<int> joints;
        for (int j = model_.frames[static_cast<std::size_t>(f)].parentJoint; j > 0; j = model_.parents[static_cast<std::size_t>(j)])
            joints.push_back(j);
        std::sort(joints.begin(), joints.end());
        std::vector<int> support;
        for (int j : joints) support.push_back(active_index[static_cast<std::size_t>(model_.idx_qs[static_cast<std::size_t>(j)])]);
        point_supports_.push_back(std::move(support));
    }
    // Union of the points' supports, sorted and without repeats, so a coordinate that moves
    // several ends of a pair gives one Jacobian entry in that row.
    auto merged = [&](std::initializer_list<int> points) {
        std::set<int> all;
        for (int p : points) all.insert(point_supports_[static_cast<std::size_t>(p)].begin(), point_supports_[static_cast<std::size_t>(p)].end());
        return std::vector<int>(all.begin(), all.end());
    };
    for (const SegmentPair& p : spec_.pairs) row_supports_.push_back(merged({p.a_start, p.a_end, p.b_start, p.b_end}));
    for (std::size_t t = 0; t < spec_.targets.size(); ++t) {
        const int point = ncf + static_cast<int>(t);
        // One support for the position row and the same for the orientation row, in the order
        // evaluate writes them. Sliders stay listed in the orientation row, where their entry is a
        // stored zero.
        row_supports_.push_back(merged({point}));
        row_supports_.push_back(merged({point}));
    }
    ws_ = std::make_unique<Workspace>(model_);
}

// Defined here because Workspace is complete only in this file, and the unique_ptr that owns it
// needs the full type to delete it.
JointIKProgram::~JointIKProgram() = default;

void JointIKProgram::variable_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
    lower = spec_.lower;
    upper = spec_.upper;
}

// Collision rows must be at least 0, pose rows at most 0. With three pairs and two targets, rows 0
// to 2 lie in [0, inf) and rows 3 to 6 in (-inf, 0].
void JointIKProgram::constraint_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
    const int c = num_collision_rows();
    const int m = num_constraints();
    lower.resize(m);
    upper.resize(m);
    lower.head(c).setZero();
    upper.head(c).setConstant(nlp::kInfinity);
    lower.tail(m - c).setConstant(-nlp::kInfinity);
    upper.tail(m - c).setZero();
}

// One forward pass yields both the pose part of the cost and the constraint rows. The joint-motion
// term is left out and added by objective through penalty. Row order and scaling here must stay in
// step with constraint_bounds, ensure_derivatives and hessian_values, which repeat them by hand.
template <typename S>
void JointIKProgram::evaluate(const Eigen::Matrix<S, Eigen::Dynamic, 1>& q, kinematics::DataTpl<S>& data,
                              S& kinematic_cost, Eigen::Matrix<S, Eigen::Dynamic, 1>& rows) const {
    kinematics::forwardKinematics(model_, data, q);
    rows.resize(num_constraints());
    const int c = num_collision_rows();

    S pos_cost(0.0);
    S rot_cost(0.0);
    int r = c;
    for (const PoseTarget& t : spec_.targets) {
        const kinematics::SE3Tpl<S>& M = kinematics::updateFramePlacement(model_, data, t.frame_id);
        const Vector3<S> dp = M.translation - t.position.template cast<S>();
        const S pos2 = dot3(dp, dp);
        const S rot2 = squared_rotation_error<S>(M.rotation, t.rotation_vector);
        pos_cost += pos2;
        rot_cost += rot2;
        // Divided by the threshold: the solver's absolute tolerances on a row then stay small
        // against the threshold itself, however small that is (pose_row_threshold).
        const double tp = pose_row_threshold(spec_.position_error_threshold);
        const double to = pose_row_threshold(spec_.orientation_error_threshold);
        // Zero exactly at the threshold and negative inside it. With tp = 0.01, an error of 0.02
        // gives (0.0004 - 0.0001) / 0.01 = 0.03, and no error gives -0.01. Squared errors avoid
        // the square root, whose slope is undefined at zero error.
        rows(r++) = (pos2 - tp * tp) / tp;
        rows(r++) = (rot2 - to * to) / to;
    }
    // The weight applies to the cost alone; the orientation rows above stay unweighted, so
    // changing it does not move the feasible set.
    kinematic_cost = pos_cost + rot_cost * spec_.rot_weight;

    if (c == 0) return;
    // Positions are gathered once per collision frame, since several pairs may share an end.
    std::vector<Vector3<S>> points;
    points.reserve(spec_.collision_frame_ids.size());
    for (int f : spec_.collision_frame_ids) points.push_back(kinematics::updateFramePlacement(model_, data, f).translation);
    for (int k = 0; k < c; ++k) {
        const SegmentPair& p = spec_.pairs[static_cast<std::size_t>(k)];
        // Signed clearance beyond the threshold: a distance of 0.12 with a threshold of 0.05 gives
        // 0.07, and touching segments give -0.05, which violates the row.
        rows(k) = segment_distance<S>(points[static_cast<std::size_t>(p.a_start)], points[static_cast<std::size_t>(p.a_end)],
                                      points[static_cast<std::size_t>(p.b_start)], points[static_cast<std::size_t>(p.b_end)]) -
                  spec_.collision_threshold;
    }
}

// The template body is in this file, so a scalar type used from another source file has to be
// instantiated here. Within this file ensure_values calls the double version.
template void JointIKProgram::evaluate<double>(const Eigen::VectorXd&, kinematics::Data&, double&, Eigen::VectorXd&) const;
template void JointIKProgram::evaluate<ADScalar>(const VectorX<ADScalar>&, kinematics::DataTpl<ADScalar>&, ADScalar&,
                                                 VectorX<ADScalar>&) const;
template void JointIKProgram::evaluate<AD2Scalar>(const VectorX<AD2Scalar>&, kinematics::DataTpl<AD2Scalar>&,
                                                  AD2Scalar&, VectorX<AD2Scalar>&) const;

// Weighted squared distance from the reference: weights (1, 2) and offsets (0.1, 0.2) give 0.01 +
// 0.08 = 0.09. Its derivatives are added directly in gradient and hessian_values, so the three
// must change together.
double JointIKProgram::penalty(const Eigen::VectorXd& x) const {
    return (spec_.weights.array() * (x - spec_.reference).array().square()).sum();
}

// Reuses the last value pass if x is bitwise-equal in effect, with no tolerance, so nearby points
// are computed afresh. Sizes are compared first because Eigen's == requires equal sizes. An x
// holding NaN does not equal itself and is evaluated again on each call.
void JointIKProgram::ensure_values(const Eigen::VectorXd& x) {
    Workspace& w = *ws_;
    if (w.have_values && w.value_x.size() == x.size() && w.value_x == x) return;
    // Cleared before the work starts, so an exception on the way leaves the cache marked invalid
    // rather than half overwritten. The other two passes do the same.
    w.have_values = false;
    evaluate<double>(x, w.data, w.kinematic_cost, w.rows);
    w.value_x = x;
    w.have_values = true;
}

// Fills the geometry that first derivatives, slopes and the Hessian are built from. It uses
// kin_data and its own key, so the Hessian can be formed at x without a gradient call there first.
void JointIKProgram::ensure_kinematics(const Eigen::VectorXd& x) {
    Workspace& w = *ws_;
    if (w.have_kinematics && w.kin_x.size() == x.size() && w.kin_x == x) return;
    w.have_kinematics = false;
    kinematics::forwardKinematics(model_, w.kin_data, x);
    const std::size_t k = active_.size();
    w.axes.resize(k);
    w.origins.resize(k);
    for (std::size_t s = 0; s < k; ++s) {
        // oMi is filled by the forward pass just above. The joint axis is stored in the joint's
        // own frame and has to be turned into world axes before it is crossed with world lever
        // arms.
        const kinematics::SE3& M = w.kin_data.oMi[static_cast<std::size_t>(active_joint_[s])];
        w.axes[s] = M.rotation * model_.jointAxes[static_cast<std::size_t>(active_joint_[s])];
        w.origins[s] = M.translation;
    }
    const std::size_t np = point_frames_.size();
    const std::size_t ncf = spec_.collision_frame_ids.size();
    w.points.resize(np);
    w.rotations.resize(np - ncf);
    // Columns outside a point's support are not written below and have to be zero, because later
    // products use the full rows.
    w.point_jacobians.setZero(3 * static_cast<Eigen::Index>(np), static_cast<Eigen::Index>(k));
    for (std::size_t i = 0; i < np; ++i) {
        const kinematics::SE3& F = kinematics::updateFramePlacement(model_, w.kin_data, point_frames_[i]);
        w.points[i] = F.translation;
        if (i >= ncf) w.rotations[i - ncf] = F.rotation;
        // d p / d q_s: the axis times the lever arm for a turning joint, the axis for a slider.
        for (int s : point_supports_[i]) {
            const std::size_t su = static_cast<std::size_t>(s);
            // For an axis (0, 0, 1) through the origin and a point at (1, 0, 0) the column is (0,
            // 1, 0). The explicit Vector3d gives both branches of the conditional one type.
            w.point_jacobians.block<3, 1>(3 * static_cast<Eigen::Index>(i), s) =
                active_revolute_[su] ? Eigen::Vector3d(w.axes[su].cross(F.translation - w.origins[su])) : w.axes[su];
        }
    }
    w.kin_x = x;
    w.have_kinematics = true;
}

// Builds the active columns of the constraint Jacobian and the gradient of the pose cost in one
// pass, in the row order of evaluate. Coordinates outside active_ have no column because they move
// no point.
void JointIKProgram::ensure_derivatives(const Eigen::VectorXd& x) {
    Workspace& w = *ws_;
    if (w.have_derivatives && w.deriv_x.size() == x.size() && w.deriv_x == x) return;
    w.have_derivatives = false;
    ensure_kinematics(x);
    const int m = num_constraints();
    const int c = num_collision_rows();
    const Eigen::Index k = static_cast<Eigen::Index>(active_.size());
    const Eigen::MatrixXd& PJ = w.point_jacobians;
    // Cleared because the targets add to the gradient below, and because Jacobian entries without
    // a contribution must read as zero.
    w.cost_gradient.setZero(k);
    w.jacobian.setZero(m, k);

    for (int r = 0; r < c; ++r) {
        const SegmentPair& p = spec_.pairs[static_cast<std::size_t>(r)];
        const int ends[4] = {p.a_start, p.a_end, p.b_start, p.b_end};
        // Each entry the derivative along its own coordinate, on the side that coordinate moves
        // the distance's switches to.
        segment_distance_slopes(w.points[static_cast<std::size_t>(ends[0])], w.points[static_cast<std::size_t>(ends[1])],
                                w.points[static_cast<std::size_t>(ends[2])], w.points[static_cast<std::size_t>(ends[3])],
                                PJ.middleRows<3>(3 * ends[0]), PJ.middleRows<3>(3 * ends[1]),
                                PJ.middleRows<3>(3 * ends[2]), PJ.middleRows<3>(3 * ends[3]), w.jacobian.row(r));
    }

    const int ncf = static_cast<int>(spec_.collision_frame_ids.size());
    const double tp = pose_row_threshold(spec_.position_error_threshold);
    const double to = pose_row_threshold(spec_.orientation_error_threshold);
    for (std::size_t t = 0; t < spec_.targets.size(); ++t) {
        const PoseTarget& target = spec_.targets[t];
        const int point = ncf + static_cast<int>(t);
        const int row = c + 2 * static_cast<int>(t);
        const Eigen::Vector3d dp = w.points[static_cast<std::size_t>(point)] - target.position;
        // Derivative of |dp|^2, that is 2 dp^T (d p / d q). The squared threshold in the row is
        // constant and drops out, which leaves just the division by tp further down.
        const Eigen::RowVectorXd pos_grad = 2.0 * dp.transpose() * PJ.middleRows<3>(3 * point);
        // d R / d q_s = [axis]x R for a turning joint; a slider leaves R alone.
        const Eigen::Matrix3d& R = w.rotations[t];
        const Eigen::Matrix3d G = rotation_error_gradient(R, target.rotation_vector);
        Eigen::RowVectorXd rot_grad = Eigen::RowVectorXd::Zero(k);
        // Chain rule through the entries of R: the sum over i, j of G(i, j) * dR(i, j). Sliders
        // are skipped and keep the zero set above.
        for (int s : point_supports_[static_cast<std::size_t>(point)])
            if (active_revolute_[static_cast<std::size_t>(s)])
                rot_grad(s) = (G.array() * (skew(w.axes[static_cast<std::size_t>(s)]) * R).array()).sum();
        w.jacobian.row(row) = pos_grad / tp;
        w.jacobian.row(row + 1) = rot_grad / to;
        // The cost takes the gradients before the division by the thresholds, since evaluate
        // scales the rows but not the cost.
        w.cost_gradient += (pos_grad + spec_.rot_weight * rot_grad).transpose();
    }
    w.deriv_x = x;
    w.have_derivatives = true;
}

double JointIKProgram::objective(const Eigen::VectorXd& x) {
    ensure_values(x);
    return ws_->kinematic_cost + penalty(x);
}

// The assignment covers all nq coordinates with the joint-motion term and sizes grad; the pose
// part is then added at the active ones. It has to come first, or it would overwrite that part.
void JointIKProgram::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    ensure_derivatives(x);
    grad = 2.0 * spec_.weights.cwiseProduct(x - spec_.reference);
    for (std::size_t s = 0; s < active_.size(); ++s) grad(active_[s]) += ws_->cost_gradient(static_cast<Eigen::Index>(s));
}

// Shares its pass with objective, so asking for both at one x runs the kinematics once.
void JointIKProgram::constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    ensure_values(x);
    g = ws_->rows;
}

// Lists entries row by row with ascending columns; jacobian_values writes in this same order. A
// row with support {0, 2} and active_ = {1, 3, 4} gives columns 1 and 4.
void JointIKProgram::jacobian_structure(std::vector<int>& rows, std::vector<int>& cols) const {
    rows.clear();
    cols.clear();
    for (int r = 0; r < num_constraints(); ++r)
        for (int s : row_supports_[static_cast<std::size_t>(r)]) {
            rows.push_back(r);
            cols.push_back(active_[static_cast<std::size_t>(s)]);
        }
}

void JointIKProgram::jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& values) {
    ensure_derivatives(x);
    // Counted from the supports rather than from nonzero values, so the length is the same at
    // every x and entries that happen to be zero are still sent.
    Eigen::Index nnz = 0;
    for (const auto& support : row_supports_) nnz += static_cast<Eigen::Index>(support.size());
    values.resize(nnz);
    Eigen::Index n = 0;
    for (int r = 0; r < num_constraints(); ++r)
        for (int s : row_supports_[static_cast<std::size_t>(r)]) values(n++) = ws_->jacobian(r, s);
}

// The same Jacobian spread over all nq columns; coordinates that move no point keep a zero column.
Eigen::MatrixXd JointIKProgram::dense_jacobian(const Eigen::VectorXd& x) {
    ensure_derivatives(x);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(num_constraints(), model_.nq);
    for (std::size_t s = 0; s < active_.size(); ++s) J.col(active_[s]) = ws_->jacobian.col(static_cast<Eigen::Index>(s));
    return J;
}

// For target t, row 2t tells how fast its position moves per unit of each coordinate and row 2t +
// 1 how fast its rotation vector changes. These are lengths, so not negative, and neither the
// target pose nor the thresholds enter. Rows start at 0, without the collision rows.
Eigen::MatrixXd JointIKProgram::pose_error_slopes(const Eigen::VectorXd& x) {
    ensure_kinematics(x);
    const Workspace& w = *ws_;
    const int ncf = static_cast<int>(spec_.collision_frame_ids.size());
    Eigen::MatrixXd slopes = Eigen::MatrixXd::Zero(2 * static_cast<Eigen::Index>(spec_.targets.size()), model_.nq);
    for (std::size_t t = 0; t < spec_.targets.size(); ++t) {
        const int point = ncf + static_cast<int>(t);
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
        const Eigen::Matrix3d& R = w.rotations[t];
        const Eigen::Matrix<double, 3, 9> Jr = rotation_vector_jacobian(R);
        for (int s : point_supports_[static_cast<std::size_t>(point)]) {
            const std::size_t su = static_cast<std::size_t>(s);
            const int column = active_[su];
            slopes(row, column) = w.point_jacobians.block<3, 1>(3 * point, s).norm();
            if (!active_revolute_[su]) continue;
            const Eigen::Matrix3d dR = skew(w.axes[su]) * R;
            // dR is stored in a named matrix so that its data() outlives the Map; its column-major
            // entries match the columns of Jr.
            slopes(row + 1, column) = (Jr * Eigen::Map<const Vector9d>(dR.data())).norm();
        }
    }
    return slopes;
}

// Lower triangle of the active block (row-major: (a, b) with b <= a), then the diagonal of the
// coordinates that only the joint-motion term touches.
void JointIKProgram::hessian_structure(std::vector<int>& rows, std::vector<int>& cols) const {
    rows.clear();
    cols.clear();
    // Active indices ascend, so active_[b] <= active_[a] and the entries lie in the lower
    // triangle. For active_ = {0, 2} and three coordinates the list is (0,0), (2,0), (2,2), then
    // (1,1).
    for (std::size_t a = 0; a < active_.size(); ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            rows.push_back(active_[a]);
            cols.push_back(active_[b]);
        }
    std::vector<bool> is_active(static_cast<std::size_t>(model_.nq), false);
    for (int c : active_) is_active[static_cast<std::size_t>(c)] = true;
    for (int i = 0; i < model_.nq; ++i)
        if (!is_active[static_cast<std::size_t>(i)]) {
            rows.push_back(i);
            cols.push_back(i);
        }
}

// Every row is a function of a few points (and a target's rotation). With the rows' weights
// summed per point pair into W (second derivatives) and per point into G (first derivatives),
//   H = J^T W J + sum_points sum_c G_c d^2 p_c / dq^2 + the rotation terms,
// where J stacks the points' Jacobians. Along a chain, for joints a (the ancestor, or a itself)
// and b that move the point p: d^2 p / dq_a dq_b = axis_a x (dp / dq_b), and
// d^2 R / dq_a dq_b = [axis_a]x [axis_b]x R.
void JointIKProgram::hessian_values(const Eigen::VectorXd& x, double sigma, const Eigen::VectorXd& lambda,
                                    Eigen::VectorXd& values) {
    // Computes sigma times the Hessian of the cost plus the sum of lambda(r) times that of row r,
    // so lambda needs one entry per constraint row. The scratch matrices are zeroed at each call
    // because what follows accumulates into them.
    Workspace& w = *ws_;
    ensure_kinematics(x);
    const int k = static_cast<int>(active_.size());
    const int c = num_collision_rows();
    const int ncf = static_cast<int>(spec_.collision_frame_ids.size());
    const Eigen::Index np = static_cast<Eigen::Index>(point_frames_.size());
    w.point_weights.setZero(3 * np, 3 * np);
    w.point_gradients.setZero(3, np);
    w.hessian.setZero(k, k);
    Eigen::MatrixXd& W = w.point_weights;
    Eigen::Matrix3Xd& G = w.point_gradients;
    Eigen::MatrixXd& H = w.hessian;

    for (int r = 0; r < c; ++r) {
        const double weight = lambda(r);
        // Rows with a zero multiplier contribute nothing, so their second derivatives need not be
        // computed.
        if (weight == 0.0) continue;
        const SegmentPair& p = spec_.pairs[static_cast<std::size_t>(r)];
        const int ends[4] = {p.a_start, p.a_end, p.b_start, p.b_end};
        const SegmentDistanceDerivatives dd =
            segment_distance_derivatives(w.points[static_cast<std::size_t>(ends[0])], w.points[static_cast<std::size_t>(ends[1])],
                                         w.points[static_cast<std::size_t>(ends[2])], w.points[static_cast<std::size_t>(ends[3])], true);
        for (int e = 0; e < 4; ++e) {
            // Added rather than assigned: a point may be an end of several pairs, and
            // contributions from them meet in the same blocks.
            G.col(ends[e]) += weight * dd.gradient.segment<3>(3 * e);
            for (int f = 0; f < 4; ++f)
                W.block<3, 3>(3 * ends[e], 3 * ends[f]) += weight * dd.hessian.block<3, 3>(3 * e, 3 * f);
        }
    }

    const double tp = pose_row_threshold(spec_.position_error_threshold);
    const double to = pose_row_threshold(spec_.orientation_error_threshold);
    for (std::size_t t = 0; t < spec_.targets.size(); ++t) {
        const PoseTarget& target = spec_.targets[t];
        const int point = ncf + static_cast<int>(t);
        const int row = c + 2 * static_cast<int>(t);
        // |p - p*|^2 in the cost and in the position row.
        const double pos_weight = sigma + lambda(row) / tp;
        G.col(point) += pos_weight * 2.0 * (w.points[static_cast<std::size_t>(point)] - target.position);
        W.block<3, 3>(3 * point, 3 * point) += pos_weight * 2.0 * Eigen::Matrix3d::Identity();

        // The rotation error in the cost and in the orientation row, through R's entries.
        const double rot_weight = sigma * spec_.rot_weight + lambda(row + 1) / to;
        if (rot_weight == 0.0) continue;
        const Eigen::Matrix3d& R = w.rotations[t];
        Eigen::Matrix3d gR;
        Matrix9d hR;
        rotation_error_hessian(R, target.rotation_vector, gR, hR);
        // Keeps the ancestor-first order of the support, which the loop over a and b relies on for
        // the order of the two axes.
        std::vector<int> turning;
        for (int s : point_supports_[static_cast<std::size_t>(point)])
            if (active_revolute_[static_cast<std::size_t>(s)]) turning.push_back(s);
        const Eigen::Index nt = static_cast<Eigen::Index>(turning.size());
        Eigen::Matrix<double, 9, Eigen::Dynamic> dR(9, nt);
        for (Eigen::Index a = 0; a < nt; ++a)
            dR.col(a) = Eigen::Map<const Vector9d>(Eigen::Matrix3d(skew(w.axes[static_cast<std::size_t>(turning[static_cast<std::size_t>(a)])]) * R).data());
        // Curvature of the error in the entries of R, carried to the joints; the bending of R
        // itself is added as second below.
        const Eigen::MatrixXd first = dR.transpose() * hR * dR;
        const Eigen::Matrix3d M = gR * R.transpose();
        const double trace = M.trace();
        for (Eigen::Index a = 0; a < nt; ++a) {
            const Eigen::Vector3d& wa = w.axes[static_cast<std::size_t>(turning[static_cast<std::size_t>(a)])];
            // Starts at a so that wa is the ancestor's axis, which has to be the left factor in
            // the second derivative of R. The other half is filled by symmetry.
            for (Eigen::Index b = a; b < nt; ++b) {
                const Eigen::Vector3d& wb = w.axes[static_cast<std::size_t>(turning[static_cast<std::size_t>(b)])];
                // The sum of gR over [wa]x [wb]x R, without forming it: [wa]x [wb]x = wb wa^T -
                // (wa . wb) I, and moving R across turns gR into M = gR R^T. That leaves wb . M wa
                // - (wa . wb) trace(M).
                const double second = wb.dot(M * wa) - wa.dot(wb) * trace;
                const int sa = turning[static_cast<std::size_t>(a)];
                const int sb = turning[static_cast<std::size_t>(b)];
                H(sa, sb) += rot_weight * (first(a, b) + second);
                if (a != b) H(sb, sa) += rot_weight * (first(b, a) + second);
            }
        }
    }

    // J^T W J.
    const Eigen::MatrixXd& PJ = w.point_jacobians;
    // Formed after all pairs and targets have added to W. The product goes to its own matrix, so
    // noalias holds, and H is added to because it already carries the rotation terms.
    w.weighted_jacobians.noalias() = W * PJ;
    H.noalias() += PJ.transpose() * w.weighted_jacobians;

    // The points' second derivatives along their chains, weighted by G.
    for (Eigen::Index i = 0; i < np; ++i) {
        const Eigen::Vector3d g = G.col(i);
        // A tolerance of 0.0 skips exact zeros alone, so small gradients still count.
        if (g.isZero(0.0)) continue;
        const std::vector<int>& support = point_supports_[static_cast<std::size_t>(i)];
        for (std::size_t a = 0; a < support.size(); ++a) {
            const int sa = support[a];
            // Sliding an ancestor shifts a later joint and the point alike, leaving lever arms and
            // axes unchanged, so these second derivatives vanish. A slider can still be b, where a
            // turning ancestor swings its axis.
            if (!active_revolute_[static_cast<std::size_t>(sa)]) continue;
            // Uses g . (axis x v) = (g x axis) . v, so one cross product per a serves each b.
            const Eigen::Vector3d lever = g.cross(w.axes[static_cast<std::size_t>(sa)]);
            for (std::size_t b = a; b < support.size(); ++b) {
                const int sb = support[b];
                const double h = lever.dot(PJ.block<3, 1>(3 * i, sb));
                H(sa, sb) += h;
                // Mirrors the off-diagonal term; the diagonal must not be added twice.
                if (b != a) H(sb, sa) += h;
            }
        }
    }

    // Three active coordinates out of five give 3 * 4 / 2 = 6 entries plus 2 diagonal ones, 8 in
    // total, in the order of hessian_structure.
    const Eigen::Index nnz_active = static_cast<Eigen::Index>(k) * (k + 1) / 2;
    const Eigen::Index n_inactive = model_.nq - k;
    values.resize(nnz_active + n_inactive);
    Eigen::Index n = 0;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b <= a; ++b) {
            double h = H(a, b);
            // The joint-motion term is separable, so it touches the diagonal alone. It scales with
            // sigma because it belongs to the cost and not to a row.
            if (a == b) h += 2.0 * sigma * spec_.weights(active_[static_cast<std::size_t>(a)]);
            values(n++) = h;
        }
    std::vector<bool> is_active(static_cast<std::size_t>(model_.nq), false);
    // Walks the inactive coordinates in ascending order, as hessian_structure does; their
    // curvature comes from the joint-motion term alone.
    for (int ci : active_) is_active[static_cast<std::size_t>(ci)] = true;
    for (int i = 0; i < model_.nq; ++i)
        if (!is_active[static_cast<std::size_t>(i)]) values(n++) = 2.0 * sigma * spec_.weights(i);
}

}  // namespace tarvelkin::joint_ik
