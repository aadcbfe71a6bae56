#include "tarvelkin/global_ik/joint_ik_program.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/forward_kinematics.hxx"
#include "tarvelkin/logging/logger.hpp"

#include <fmt/format.h>

namespace tarvelkin::kinematics {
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

long extract_number(const std::string& name) {
    const auto first = std::find_if(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (first == name.end()) return 0;
    long value = 0;
    for (auto it = first; it != name.end() && std::isdigit(static_cast<unsigned char>(*it)); ++it) {
        // Saturate rather than overflow on absurdly long digit runs.
        if (value > (std::numeric_limits<long>::max() - 9) / 10) return std::numeric_limits<long>::max();
        value = value * 10 + (*it - '0');
    }
    return value;
}

std::vector<std::string> sort_arm_frames(const std::vector<std::string>& frames) {
    std::vector<std::string> sorted = frames;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return extract_number(a) < extract_number(b); });
    return sorted;
}

bool are_segments_adjacent(const std::string& j1_start, const std::string& j1_end, const std::string& j2_start,
                           const std::string& j2_end) {
    return j1_start == j2_start || j1_start == j2_end || j1_end == j2_start || j1_end == j2_end;
}

bool repair_joint_limits(const std::vector<std::string>& joint_names, const Eigen::VectorXd& lower,
                         const Eigen::VectorXd& upper, Eigen::VectorXd& q) {
    constexpr double kTolerance = 0.017;
    bool within = true;
    for (std::size_t i = 0; i < joint_names.size(); ++i) {
        const Eigen::Index k = static_cast<Eigen::Index>(i);
        const double lb = lower(k);
        const double ub = upper(k);
        const double v = q(k);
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

const std::vector<std::string> kTorsoChain = {"torso_j1", "torso_j2", "torso_j3", "head_l3"};
const std::vector<std::string> kRightArmChain = {"R_arm_j1", "R_arm_j2", "R_arm_j3", "R_arm_j4", "R_arm_j5",
                                                 "R_arm_j6", "R_arm_j7", "R_ee",     "R_mf_tip"};
const std::vector<std::string> kLeftArmChain = {"L_arm_j1", "L_arm_j2", "L_arm_j3", "L_arm_j4", "L_arm_j5",
                                                "L_arm_j6", "L_arm_j7", "L_ee",     "L_mf_tip"};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

const std::vector<std::string>& collision_frame_table() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> t = kTorsoChain;
        t.insert(t.end(), kRightArmChain.begin(), kRightArmChain.end());
        t.insert(t.end(), kLeftArmChain.begin(), kLeftArmChain.end());
        return t;
    }();
    return table;
}

CollisionChains select_collision_chains(const std::vector<std::string>& model_frame_names) {
    const std::set<std::string> present(model_frame_names.begin(), model_frame_names.end());
    CollisionChains out;
    std::vector<std::string> present_table;
    for (const std::string& name : collision_frame_table())
        if (present.count(name)) present_table.push_back(name);
    if (static_cast<double>(present_table.size()) > 0.5 * static_cast<double>(collision_frame_table().size())) {
        out.fixed_table = true;
        out.joint_frames = std::move(present_table);
        out.chains = {kTorsoChain, kRightArmChain, kLeftArmChain};
        return out;
    }
    static const char* const keywords[] = {"arm", "joint", "link", "ee", "tip"};
    for (const std::string& name : model_frame_names) {
        const std::string low = lower(name);
        if (std::any_of(std::begin(keywords), std::end(keywords), [&](const char* k) { return contains(low, k); }))
            out.joint_frames.push_back(name);
    }
    std::vector<std::string> left, right;
    for (const std::string& name : out.joint_frames) {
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

constexpr int kN1 = ADScalar::directions;
constexpr int kN2 = AD2Scalar::directions;

}  // namespace

struct JointIKProgram::Workspace {
    kinematics::Data data;
    kinematics::DataTpl<ADScalar> data1;
    std::unique_ptr<kinematics::DataTpl<AD2Scalar>> data2;  // only when second derivatives are asked

    // Value pass at value_x.
    Eigen::VectorXd value_x;
    bool have_values = false;
    double kinematic_cost = 0.0;
    Eigen::VectorXd rows;

    // Derivative pass at deriv_x: gradient of the kinematic cost and the Jacobian's active columns.
    Eigen::VectorXd deriv_x;
    bool have_derivatives = false;
    Eigen::VectorXd cost_gradient;  // per active coordinate
    Eigen::MatrixXd jacobian;       // m x active

    VectorX<ADScalar> q1;
    VectorX<ADScalar> rows1;
    VectorX<AD2Scalar> q2;
    VectorX<AD2Scalar> rows2;

    explicit Workspace(const kinematics::Model& model) : data(model), data1(model) {}
};

JointIKProgram::JointIKProgram(const kinematics::Model& model, JointIKProgramSpec spec)
    : model_(model), spec_(std::move(spec)) {
    const Eigen::Index nq = model_.nq;
    if (spec_.reference.size() != nq || spec_.weights.size() != nq || spec_.lower.size() != nq ||
        spec_.upper.size() != nq)
        throw InvalidArgumentError("joint IK program: reference, weights and bounds need " + std::to_string(nq) +
                                   " entries each");
    const int nframes = model_.nframes();
    std::vector<int> frames;
    for (const PoseTarget& t : spec_.targets) frames.push_back(t.frame_id);
    for (int f : spec_.collision_frame_ids) frames.push_back(f);
    for (int f : frames)
        if (f < 0 || f >= nframes) throw InvalidArgumentError("joint IK program: frame id " + std::to_string(f) + " is out of range");
    const int ncf = static_cast<int>(spec_.collision_frame_ids.size());
    for (const SegmentPair& p : spec_.pairs)
        for (int i : {p.a_start, p.a_end, p.b_start, p.b_end})
            if (i < 0 || i >= ncf) throw InvalidArgumentError("joint IK program: segment end out of range");

    // Coordinates on the path from the root to any frame used.
    std::vector<bool> moves(static_cast<std::size_t>(nq), false);
    for (int f : frames) {
        for (int j = model_.frames[static_cast<std::size_t>(f)].parentJoint; j > 0; j = model_.parents[static_cast<std::size_t>(j)])
            moves[static_cast<std::size_t>(model_.idx_qs[static_cast<std::size_t>(j)])] = true;
    }
    for (Eigen::Index i = 0; i < nq; ++i)
        if (moves[static_cast<std::size_t>(i)]) active_.push_back(static_cast<int>(i));
    ws_ = std::make_unique<Workspace>(model_);
}

JointIKProgram::~JointIKProgram() = default;

void JointIKProgram::variable_bounds(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
    lower = spec_.lower;
    upper = spec_.upper;
}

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
        const Vector3<S> dr = rotation_matrix_to_angle_axis<S>(M.rotation) - t.rotation_vector.template cast<S>();
        const S rot2 = dot3(dr, dr);
        pos_cost += pos2;
        rot_cost += rot2;
        // Divided by the threshold: the solver's absolute tolerances on a row then stay small
        // against the threshold itself, however small that is.
        const double tp = spec_.position_error_threshold;
        const double to = spec_.orientation_error_threshold;
        rows(r++) = (pos2 - tp * tp) / tp;
        rows(r++) = (rot2 - to * to) / to;
    }
    kinematic_cost = pos_cost + rot_cost * spec_.rot_weight;

    if (c == 0) return;
    std::vector<Vector3<S>> points;
    points.reserve(spec_.collision_frame_ids.size());
    for (int f : spec_.collision_frame_ids) points.push_back(kinematics::updateFramePlacement(model_, data, f).translation);
    for (int k = 0; k < c; ++k) {
        const SegmentPair& p = spec_.pairs[static_cast<std::size_t>(k)];
        rows(k) = segment_distance<S>(points[static_cast<std::size_t>(p.a_start)], points[static_cast<std::size_t>(p.a_end)],
                                      points[static_cast<std::size_t>(p.b_start)], points[static_cast<std::size_t>(p.b_end)]) -
                  spec_.collision_threshold;
    }
}

template void JointIKProgram::evaluate<double>(const Eigen::VectorXd&, kinematics::Data&, double&, Eigen::VectorXd&) const;
template void JointIKProgram::evaluate<ADScalar>(const VectorX<ADScalar>&, kinematics::DataTpl<ADScalar>&, ADScalar&,
                                                 VectorX<ADScalar>&) const;
template void JointIKProgram::evaluate<AD2Scalar>(const VectorX<AD2Scalar>&, kinematics::DataTpl<AD2Scalar>&,
                                                  AD2Scalar&, VectorX<AD2Scalar>&) const;

double JointIKProgram::penalty(const Eigen::VectorXd& x) const {
    return (spec_.weights.array() * (x - spec_.reference).array().square()).sum();
}

void JointIKProgram::ensure_values(const Eigen::VectorXd& x) {
    Workspace& w = *ws_;
    if (w.have_values && w.value_x.size() == x.size() && w.value_x == x) return;
    w.have_values = false;
    evaluate<double>(x, w.data, w.kinematic_cost, w.rows);
    w.value_x = x;
    w.have_values = true;
}

void JointIKProgram::ensure_derivatives(const Eigen::VectorXd& x) {
    Workspace& w = *ws_;
    if (w.have_derivatives && w.deriv_x.size() == x.size() && w.deriv_x == x) return;
    w.have_derivatives = false;
    const int m = num_constraints();
    const int k = static_cast<int>(active_.size());
    w.cost_gradient.setZero(k);
    w.jacobian.setZero(m, k);
    w.q1.resize(x.size());
    // One pass per block of kN1 active coordinates.
    for (int start = 0; start < k; start += kN1) {
        const int count = std::min(kN1, k - start);
        for (Eigen::Index i = 0; i < x.size(); ++i) w.q1(i) = ADScalar(x(i));
        for (int s = 0; s < count; ++s) w.q1(active_[static_cast<std::size_t>(start + s)]) = ADScalar::variable(x(active_[static_cast<std::size_t>(start + s)]), s);
        ADScalar cost;
        evaluate<ADScalar>(w.q1, w.data1, cost, w.rows1);
        for (int s = 0; s < count; ++s) {
            w.cost_gradient(start + s) = cost.d[static_cast<std::size_t>(s)];
            for (int r = 0; r < m; ++r) w.jacobian(r, start + s) = w.rows1(r).d[static_cast<std::size_t>(s)];
        }
        if (start == 0) {
            // The value part is the double evaluation: keep it for the value callbacks.
            w.kinematic_cost = cost.v;
            w.rows.resize(m);
            for (int r = 0; r < m; ++r) w.rows(r) = w.rows1(r).v;
            w.value_x = x;
            w.have_values = true;
        }
    }
    if (k == 0) ensure_values(x);
    w.deriv_x = x;
    w.have_derivatives = true;
}

double JointIKProgram::objective(const Eigen::VectorXd& x) {
    ensure_values(x);
    return ws_->kinematic_cost + penalty(x);
}

void JointIKProgram::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    ensure_derivatives(x);
    grad = 2.0 * spec_.weights.cwiseProduct(x - spec_.reference);
    for (std::size_t s = 0; s < active_.size(); ++s) grad(active_[s]) += ws_->cost_gradient(static_cast<Eigen::Index>(s));
}

void JointIKProgram::constraints(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    ensure_values(x);
    g = ws_->rows;
}

void JointIKProgram::jacobian_structure(std::vector<int>& rows, std::vector<int>& cols) const {
    rows.clear();
    cols.clear();
    for (int r = 0; r < num_constraints(); ++r)
        for (int c : active_) {
            rows.push_back(r);
            cols.push_back(c);
        }
}

void JointIKProgram::jacobian_values(const Eigen::VectorXd& x, Eigen::VectorXd& values) {
    ensure_derivatives(x);
    const int m = num_constraints();
    const int k = static_cast<int>(active_.size());
    values.resize(static_cast<Eigen::Index>(m) * k);
    Eigen::Index n = 0;
    for (int r = 0; r < m; ++r)
        for (int s = 0; s < k; ++s) values(n++) = ws_->jacobian(r, s);
}

Eigen::MatrixXd JointIKProgram::dense_jacobian(const Eigen::VectorXd& x) {
    ensure_derivatives(x);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(num_constraints(), model_.nq);
    for (std::size_t s = 0; s < active_.size(); ++s) J.col(active_[s]) = ws_->jacobian.col(static_cast<Eigen::Index>(s));
    return J;
}

// Lower triangle of the active block (row-major: (a, b) with b <= a), then the diagonal of the
// coordinates that only the joint-motion term touches.
void JointIKProgram::hessian_structure(std::vector<int>& rows, std::vector<int>& cols) const {
    rows.clear();
    cols.clear();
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

void JointIKProgram::hessian_values(const Eigen::VectorXd& x, double sigma, const Eigen::VectorXd& lambda,
                                    Eigen::VectorXd& values) {
    Workspace& w = *ws_;
    if (!w.data2) w.data2 = std::make_unique<kinematics::DataTpl<AD2Scalar>>(model_);
    const int k = static_cast<int>(active_.size());
    const int m = num_constraints();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(k, k);
    w.q2.resize(x.size());
    // Block pairs (I, J), I >= J: outer derivatives along block I, inner along block J.
    for (int bi = 0; bi < k; bi += kN2) {
        for (int bj = 0; bj <= bi; bj += kN2) {
            const int ci = std::min(kN2, k - bi);
            const int cj = std::min(kN2, k - bj);
            for (Eigen::Index i = 0; i < x.size(); ++i) w.q2(i) = AD2Scalar(x(i));
            for (int s = 0; s < cj; ++s) {
                const int coord = active_[static_cast<std::size_t>(bj + s)];
                w.q2(coord).v.d[static_cast<std::size_t>(s)] = 1.0;
            }
            for (int s = 0; s < ci; ++s) {
                const int coord = active_[static_cast<std::size_t>(bi + s)];
                w.q2(coord).d[static_cast<std::size_t>(s)].v = 1.0;
            }
            AD2Scalar cost;
            evaluate<AD2Scalar>(w.q2, *w.data2, cost, w.rows2);
            AD2Scalar L = cost * sigma;
            for (int r = 0; r < m; ++r) L += w.rows2(r) * lambda(r);
            for (int a = 0; a < ci; ++a)
                for (int b = 0; b < cj; ++b) {
                    const double h = L.d[static_cast<std::size_t>(a)].d[static_cast<std::size_t>(b)];
                    H(bi + a, bj + b) = h;
                }
        }
    }
    const Eigen::Index nnz_active = static_cast<Eigen::Index>(k) * (k + 1) / 2;
    const Eigen::Index n_inactive = model_.nq - k;
    values.resize(nnz_active + n_inactive);
    Eigen::Index n = 0;
    for (int a = 0; a < k; ++a)
        for (int b = 0; b <= a; ++b) {
            double h = H(a, b);
            if (a == b) h += 2.0 * sigma * spec_.weights(active_[static_cast<std::size_t>(a)]);
            values(n++) = h;
        }
    std::vector<bool> is_active(static_cast<std::size_t>(model_.nq), false);
    for (int c : active_) is_active[static_cast<std::size_t>(c)] = true;
    for (int i = 0; i < model_.nq; ++i)
        if (!is_active[static_cast<std::size_t>(i)]) values(n++) = 2.0 * sigma * spec_.weights(i);
}

}  // namespace tarvelkin::joint_ik
