#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/nlp/dense_nlp.hpp"

namespace tarvelkin {
namespace {

const GlobalCasadiJointIKConfig& require_config(const std::shared_ptr<IKConfig>& config) {
    const auto* record = dynamic_cast<const GlobalCasadiJointIKConfig*>(config.get());
    if (!record) throw InvalidArgumentError("GlobalCasadiJointIKSolver needs a GlobalCasadiJointIKConfig");
    return *record;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int frame_id_of(const kinematics::Model& model, const std::string& frame_name) {
    const int id = model.getFrameId(frame_name);
    if (id < 0 || id >= model.nframes())
        throw InvalidArgumentError("Frame " + py::quote(frame_name) + " does not exist in the robot model");
    return id;
}

// The pose matrix of a target, checked (4 x 4, finite, rigid) and with the nearest rotation.
Eigen::Matrix4d checked_pose(const std::string& frame, const Eigen::MatrixXd& pose) {
    if (pose.rows() != 4 || pose.cols() != 4)
        throw InvalidArgumentError("Target pose for frame " + py::quote(frame) + " must be a 4x4 matrix, got shape " +
                                   py::shape({static_cast<std::size_t>(pose.rows()), static_cast<std::size_t>(pose.cols())}));
    if (!pose.allFinite())
        throw InvalidArgumentError("Target pose for frame " + py::quote(frame) + " contains non-finite values");
    return rigid_target_pose(frame, pose);
}

// Settings that would make the program meaningless: a NaN or infinite weight or threshold gives
// rows Ipopt cannot evaluate, and a negative pose threshold turns its row around (far from the
// target instead of near it).
void check_settings(const GlobalCasadiJointIKConfig& cfg, double collision_threshold) {
    auto finite = [](const char* name, double value) {
        if (!std::isfinite(value)) throw InvalidArgumentError(std::string(name) + " must be a finite number, got " + py::repr(value));
    };
    finite("rot_weight", cfg.rot_weight);
    finite("arm_penalty", cfg.arm_penalty);
    finite("torso_penalty", cfg.torso_penalty);
    finite("collision_threshold", collision_threshold);
    for (const auto& [name, value] : {std::pair{"position_error_threshold", cfg.position_error_threshold},
                                      std::pair{"orientation_error_threshold", cfg.orientation_error_threshold}}) {
        finite(name, value);
        if (value < 0.0) throw InvalidArgumentError(std::string(name) + " must not be negative, got " + py::repr(value));
    }
}

// For each frame, the index of the first frame of the list whose origin coincides with it at
// three configurations (the middle of the bounds and two fixed points between them): a rigid
// coincidence, not a chance meeting.
std::vector<int> coincident_point_classes(const kinematics::Model& model, const std::vector<int>& frame_ids,
                                          const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
    const std::size_t n = frame_ids.size();
    std::vector<int> cls(n);
    for (std::size_t i = 0; i < n; ++i) cls[i] = static_cast<int>(i);
    const Eigen::VectorXd lo = lower.cwiseMax(-std::numbers::pi);
    const Eigen::VectorXd hi = upper.cwiseMin(std::numbers::pi);
    std::vector<std::vector<Eigen::Vector3d>> samples;
    kinematics::Data d(model);
    for (double w : {0.5, 0.23, 0.71}) {
        Eigen::VectorXd q = lo + w * (hi - lo);
        for (Eigen::Index k = 0; k < q.size(); ++k) q(k) = lo(k) + std::fmod(w + 0.37 * static_cast<double>(k), 1.0) * (hi(k) - lo(k));
        kinematics::forwardKinematics(model, d, q);
        std::vector<Eigen::Vector3d> pts;
        for (int id : frame_ids) pts.push_back(kinematics::updateFramePlacement(model, d, id).translation);
        samples.push_back(std::move(pts));
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            bool same = true;
            for (const auto& pts : samples) same = same && (pts[i] - pts[j]).norm() < 1e-9;
            if (same) {
                cls[i] = cls[j];
                break;
            }
        }
    return cls;
}

}  // namespace

GlobalCasadiJointIKSolver::GlobalCasadiJointIKSolver(std::shared_ptr<RobotWrapper> robot_,
                                                     std::shared_ptr<IKConfig> config_,
                                                     Eigen::VectorXd initial_joint_configuration_)
    : BaseIKSolver(std::move(robot_), std::move(config_), std::move(initial_joint_configuration_)) {
    if (!robot) throw InvalidArgumentError("GlobalCasadiJointIKSolver needs a robot model");
    collision_threshold = require_config(config).collision_threshold;
    model = &robot->model;
    data = &robot->data;
    model_casadi = robot->model;
    joint_limits = get_joint_position_limits(*robot);
    if (robot->collision_model.ngeoms() > 0) {
        collision_model = &robot->collision_model;
        collision_data.emplace(*collision_model);
    } else {
        logging::log().warn("No collision model available for the robot");
    }
}

const GlobalCasadiJointIKConfig& GlobalCasadiJointIKSolver::casadi_config() const { return require_config(config); }

bool GlobalCasadiJointIKSolver::_are_segments_adjacent(const std::string& j1_start, const std::string& j1_end,
                                                       const std::string& j2_start, const std::string& j2_end) {
    return joint_ik::are_segments_adjacent(j1_start, j1_end, j2_start, j2_end);
}

void GlobalCasadiJointIKSolver::check_program_inputs(std::size_t targets) const {
    if (targets == 0) throw InvalidArgumentError("No target frames registered. Use add_target_frame() first.");
    check_settings(casadi_config(), collision_threshold);
    if (initial_joint_configuration.size() != model_casadi.nq || !initial_joint_configuration.allFinite())
        throw InvalidArgumentError("Initial joint configuration must hold " + std::to_string(model_casadi.nq) +
                                   " finite values, got " + std::to_string(initial_joint_configuration.size()));
}

PoseGoals GlobalCasadiJointIKSolver::target_goals(const PoseMatrixMap& target_pose_dict) const {
    check_program_inputs(target_pose_dict.size());
    // Frame by frame in map order: the pose checked in this solver's words, then the frame found.
    std::vector<std::string> frames;
    std::vector<int> frame_ids;
    std::vector<SE3> poses;
    for (const auto& [frame, pose] : target_pose_dict) {
        poses.emplace_back(checked_pose(frame, pose));
        frames.push_back(frame);
        frame_ids.push_back(frame_id_of(model_casadi, frame));
    }
    return PoseGoals::of_checked_poses(std::make_shared<const GoalFrames>(std::move(frames), std::move(frame_ids)),
                                       std::move(poses));
}

PoseGoals GlobalCasadiJointIKSolver::target_goals(const PoseGoals& goals) const {
    check_program_inputs(goals.size());
    std::vector<int> frame_ids;
    for (const auto& frame : goals.frame_names()) frame_ids.push_back(frame_id_of(model_casadi, frame));
    return goals.ordered_to(std::make_shared<const GoalFrames>(goals.frame_names(), std::move(frame_ids)));
}

std::unique_ptr<joint_ik::JointIKProgram> GlobalCasadiJointIKSolver::build_program(
    const PoseMatrixMap& target_pose_dict) const {
    return program_for(target_goals(target_pose_dict));
}

std::unique_ptr<joint_ik::JointIKProgram> GlobalCasadiJointIKSolver::program_for(const PoseGoals& goals) const {
    const GlobalCasadiJointIKConfig& cfg = casadi_config();
    const kinematics::Model& m = model_casadi;
    joint_ik::JointIKProgramSpec spec;
    for (std::size_t i = 0; i < goals.size(); ++i) {
        joint_ik::PoseTarget t;
        t.frame = goals.frame_names()[i];
        t.frame_id = goals.frame_ids()[i];
        t.position = goals.poses()[i].translation;
        t.rotation_vector = joint_ik::rotation_matrix_to_angle_axis<double>(goals.poses()[i].rotation);
        spec.targets.push_back(std::move(t));
    }

    // Joint-motion weights and bounds, by joint name; one coordinate per joint.
    const std::vector<std::string> joint_names = get_joint_names(*robot);
    spec.reference = initial_joint_configuration;
    spec.weights.resize(m.nq);
    spec.lower.resize(m.nq);
    spec.upper.resize(m.nq);
    for (std::size_t i = 0; i < joint_names.size(); ++i) {
        const std::string& name = joint_names[i];
        const Eigen::Index k = static_cast<Eigen::Index>(i);
        spec.weights(k) = lower(name).find("arm") != std::string::npos ? cfg.arm_penalty : cfg.torso_penalty;
        if (const auto* limits = joint_limits.find(name)) {
            spec.lower(k) = limits->first;
            spec.upper(k) = limits->second;
        } else {
            spec.lower(k) = -std::numbers::pi;
            spec.upper(k) = std::numbers::pi;
            logging::log().warn("Joint limits not found for " + name + ", using default [-π, π]");
        }
    }

    // Self-collision rows over the torso and arm chains.
    if (!cfg.avoid_self_collisions) {
        logging::log().info("Self collision avoidance disabled");
    } else {
        logging::log().info("Self collision avoidance enabled");
        std::vector<std::string> frame_names;
        for (const kinematics::Frame& f : m.frames) frame_names.push_back(f.name);
        const joint_ik::CollisionChains chains = joint_ik::select_collision_chains(frame_names);
        logging::log().info(chains.fixed_table ? "Using original hardcoded frame approach for collision detection"
                                               : "Using dynamic frame approach for collision detection");
        OrderedMap<std::string, int> point_index;  // frame name -> index into collision_frame_ids
        for (const std::string& name : chains.joint_frames) {
            if (point_index.contains(name)) continue;
            const int id = m.getFrameId(name);
            if (id < 0 || id >= m.nframes()) {
                logging::log().warn("Error computing FK for " + name + ": frame not found in the model");
                continue;
            }
            point_index.insert_or_assign(name, static_cast<int>(spec.collision_frame_ids.size()));
            spec.collision_frame_ids.push_back(id);
        }
        struct Segment {
            std::string start, end;
            int a, b;
        };
        std::vector<Segment> segments;
        for (const auto& chain : chains.chains)
            for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
                const int* a = point_index.find(chain[k]);
                const int* b = point_index.find(chain[k + 1]);
                if (a && b) segments.push_back({chain[k], chain[k + 1], *a, *b});
            }
        // Frames whose origins coincide in every configuration (a spherical wrist's joints) are one
        // point: two segments meeting there touch whatever the configuration, so a distance row
        // between them could never hold. Such pairs count as adjacent too.
        const std::vector<int> point_class = coincident_point_classes(m, spec.collision_frame_ids, spec.lower, spec.upper);
        auto share_point = [&](const Segment& s, const Segment& t) {
            for (int a : {s.a, s.b})
                for (int b : {t.a, t.b})
                    if (point_class[static_cast<std::size_t>(a)] == point_class[static_cast<std::size_t>(b)]) return true;
            return false;
        };
        for (std::size_t i = 0; i < segments.size(); ++i)
            for (std::size_t j = i + 1; j < segments.size(); ++j) {
                const Segment& s = segments[i];
                const Segment& t = segments[j];
                if (_are_segments_adjacent(s.start, s.end, t.start, t.end) || share_point(s, t)) continue;
                spec.pairs.push_back({s.a, s.b, t.a, t.b});
            }
        logging::log().info("Created " + std::to_string(spec.pairs.size()) + " collision constraints");
    }
    spec.collision_threshold = collision_threshold;
    spec.rot_weight = cfg.rot_weight;
    spec.position_error_threshold = cfg.position_error_threshold;
    spec.orientation_error_threshold = cfg.orientation_error_threshold;
    return std::make_unique<joint_ik::JointIKProgram>(m, std::move(spec));
}

namespace {

// Ipopt's own bound relaxation factor and slack correction, which the solve leaves at their defaults.
constexpr double kIpoptBoundRelaxFactor = 1e-8;
const double kIpoptSlackMove = std::pow(std::numeric_limits<double>::epsilon(), 0.75);

// How far from its thresholds an answer that Ipopt reports on a pose row's boundary can be found,
// per target (position, then rotation-vector distance), after a run of `iterations` iterations.
// Ipopt relaxes every bound b by bound_relax_factor * max(1, |b|) before it solves, and moves it on
// by slack_move * max(1, |b|) where an iterate's slack to it has shrunk to rounding (seen: a pose
// row met 3.9e-12 past its relaxed bound after 380 iterations), allowed for here as one such move
// an iteration (`move` below). An answer meets the bounds so moved to within constr_viol_tol. For a
// pose row (e^2 - t^2) / t <= 0 (bound 0, moved by the factors themselves) that leaves e^2 <= t^2 +
// (move + constr_viol_tol) t. A joint may so end up to move * max(1, |b|) past its bound, where
// Ipopt then puts it back onto the bound: that move changes e by at most its length times e's slope
// in that joint (the joint's column of the frame's Jacobian, for the position), summed over the
// joints that the answer has on a bound. A relative 1e-12 covers the rounding of the two
// evaluations of e.
std::vector<std::pair<double, double>> pose_allowances(joint_ik::JointIKProgram& program, const Eigen::VectorXd& q,
                                                       const nlp::IpoptOptions& options, int iterations) {
    const joint_ik::JointIKProgramSpec& spec = program.spec();
    const double move = options.bound_relax_factor.value_or(kIpoptBoundRelaxFactor) +
                        (std::max(iterations, 0) + 1) * kIpoptSlackMove;
    Eigen::VectorXd moved = Eigen::VectorXd::Zero(q.size());
    for (Eigen::Index i = 0; i < q.size(); ++i) {
        if (q(i) == spec.lower(i)) moved(i) = move * std::max(1.0, std::abs(spec.lower(i)));
        if (q(i) == spec.upper(i)) moved(i) = move * std::max(1.0, std::abs(spec.upper(i)));
    }
    const Eigen::VectorXd shift = program.pose_error_slopes(q) * moved;
    // The largest error whose row value stays within its moved bound.
    auto on_relaxed_row = [&](double threshold) {
        const double t = joint_ik::pose_row_threshold(threshold);
        return std::sqrt(t * t + (move + options.constr_viol_tol) * t);
    };
    std::vector<std::pair<double, double>> allowances;
    for (std::size_t t = 0; t < spec.targets.size(); ++t) {
        const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
        allowances.emplace_back((on_relaxed_row(spec.position_error_threshold) + shift(row)) * (1.0 + 1e-12),
                                (on_relaxed_row(spec.orientation_error_threshold) + shift(row + 1)) * (1.0 + 1e-12));
    }
    return allowances;
}

// How much shorter the program's rotation vector of a rotation by `angle` is than the rotation
// vector itself: angle * 1e-6 / (sin angle + 1e-6), from the 1e-6 in its axis scaling. About 1e-6
// rad at most angles, it grows to the whole angle at a half turn, whose vector is the identity's.
double rotation_vector_shortening(double angle) { return angle * 1e-6 / (std::sin(angle) + 1e-6); }

// The largest orientation error, the angle from target to answer, that an answer whose rotation
// vectors lie `allowance` apart may have: rotation vectors that are exact lie at least as far apart
// as the angle between their rotations (a step in a rotation vector turns the rotation by at most
// its length), and each of the program's vectors is the exact one shortened as above. Where those
// shortenings together exceed the allowance itself (within about 4e-5 rad of a half turn at the
// default 0.08 rad) the rows cannot tell the answer from a rotation far off it: every half turn
// has the identity's vector. There the angle is held to the allowance alone.
double orientation_error_allowance(double allowance, double target_angle, double answer_angle) {
    const double shortening = rotation_vector_shortening(target_angle) + rotation_vector_shortening(answer_angle);
    return shortening <= allowance ? allowance + shortening : allowance;
}

}  // namespace

nlp::IpoptOptions GlobalCasadiJointIKSolver::solver_options() const {
    // Every tolerance at 1e-12 and Ipopt's own stopping criteria, so a run may use the whole
    // iteration budget; nothing else departs from Ipopt's defaults.
    nlp::IpoptOptions options;
    options.print_level = 0;
    options.max_iterations = casadi_config().max_iterations;
    options.tol = 1e-12;
    options.constr_viol_tol = 1e-12;
    options.acceptable_tol = 1e-12;
    options.exact_hessian = exact_hessian;
    return options;
}

IKResult GlobalCasadiJointIKSolver::solve_ik(const IKRequest& request) {
    return solve_goals(target_goals(request.target_pose_dict.value_or(PoseMatrixMap{})));
}

IKResult GlobalCasadiJointIKSolver::solve_pose_goals(const PoseGoals& goals) { return solve_goals(target_goals(goals)); }

IKResult GlobalCasadiJointIKSolver::solve_goals(const PoseGoals& goals) {
    const GlobalCasadiJointIKConfig& cfg = casadi_config();
    std::unique_ptr<joint_ik::JointIKProgram> program = program_for(goals);

    const nlp::IpoptOptions options = solver_options();

    try {
        logging::log().info("Starting CasADi solver...");
        const auto t0 = std::chrono::steady_clock::now();
        last_run.reset();
        const nlp::IpoptResult run = nlp::solve_with_ipopt(*program, options);
        last_run = run;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!run.x) throw RuntimeError("Ipopt returned no iterate (status " + run.status + ")");
        Eigen::VectorXd q_opt = *run.x;
        logging::log().info(fmt::format("CasADi solver completed in {:.4f} seconds", seconds));
        // Logged whenever the run returns, converged or not: what decides is the check of the
        // answer against its thresholds below, not Ipopt's status.
        logging::log().info("Optimization successful! Cost: " + py::repr(run.objective));

        const std::vector<SE3> final_poses = compute_fk_by_index(*robot, q_opt, goals.frame_ids(), /*update_robot_state=*/false);
        // The program's targets are the goals, in their order.
        const std::vector<std::pair<double, double>> allowances = pose_allowances(*program, q_opt, options, run.iterations);
        std::string misses;
        for (std::size_t i = 0; i < goals.size(); ++i) {
            const auto [position_allowance, orientation_allowance] = allowances[i];
            // The target the program solved for: the given rotation's nearest rotation, so that a
            // rotation written to a few decimals is judged as it was solved.
            const std::string& frame = goals.frame_names()[i];
            const SE3& pose = goals.poses()[i];
            const SE3& reached = final_poses[i];
            const double pos_err = (pose.translation - reached.translation).norm();
            const Eigen::Matrix3d diff = pose.rotation.transpose() * reached.rotation;
            const double ori_err = kinematics::log3(diff).norm();
            logging::log().info(fmt::format("  Position Error of {}: {:.6f} m", frame, pos_err));
            logging::log().info(fmt::format("  Orientation Error of {}: {:.6f} rad", frame, ori_err));
            // Judged as the program's own pose rows measure it (position distance, rotation-vector
            // distance), with room for what the solver's bound relaxation can leave only.
            const double rv_err = (joint_ik::rotation_matrix_to_angle_axis<double>(reached.rotation) -
                                   joint_ik::rotation_matrix_to_angle_axis<double>(pose.rotation))
                                      .norm();
            const bool position_met = pos_err <= position_allowance;
            // And by the angle itself, which the rows judge blindly near a half turn.
            const bool orientation_met =
                rv_err <= orientation_allowance &&
                ori_err <= orientation_error_allowance(orientation_allowance, kinematics::log3(pose.rotation).norm(),
                                                       kinematics::log3(reached.rotation).norm());
            if (!position_met || !orientation_met)
                misses += fmt::format("{}{}: position error {:.6f} m, rotation error {:.6f} rad", misses.empty() ? "" : "; ",
                                      frame, pos_err, ori_err);
        }
        // Whatever Ipopt's status, an answer off its own thresholds is no solution.
        if (!misses.empty())
            throw NoIKSolutionError("IK solver failed to converge from any initial guess: the answer misses the "
                                    "position threshold " + py::repr(cfg.position_error_threshold) +
                                    " m or the orientation threshold " + py::repr(cfg.orientation_error_threshold) +
                                    " (" + misses + ")");

        const std::vector<std::string> joint_names = get_joint_names(*robot);
        const joint_ik::JointIKProgramSpec& spec = program->spec();
        const bool joints_within_limits = joint_ik::repair_joint_limits(joint_names, spec.lower, spec.upper, q_opt);
        const bool is_in_collision = check_collisions_at_state(*robot, q_opt, 0.0, /*stop_at_first_collision=*/false)
                                         .is_collision_present;
        if (joints_within_limits) logging::log().info("All joints within specified limits");

        IKResult result;
        for (std::size_t i = 0; i < joint_names.size(); ++i)
            result.joint_positions.insert_or_assign(joint_names[i], q_opt(static_cast<Eigen::Index>(i)));
        result.in_collision = is_in_collision;
        result.within_limits = joints_within_limits;
        return result;
    } catch (const NoIKSolutionError& e) {
        logging::log().error(std::string("Optimization failed: ") + e.what());
        std::throw_with_nested(NoIKSolutionError(std::string("Optimization failed: ") + e.what()));
    } catch (const std::exception& e) {
        // No half-made result: the caller gets the failure, after the error line.
        logging::log().error(std::string("Optimization failed: ") + e.what());
        std::throw_with_nested(RuntimeError(std::string("Optimization failed: ") + e.what()));
    }
}

// ---- the kind ----------------------------------------------------------------------------------

namespace {

std::shared_ptr<BaseIKSolver> construct_global_casadi_joint(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                            const Eigen::VectorXd& initial_qpos) {
    return std::make_shared<GlobalCasadiJointIKSolver>(std::move(robot), std::move(config), initial_qpos);
}

constexpr const char* kIKNames[] = {"global_casadi", "global_casadi_joint"};

}  // namespace

constinit const SolverKindRow solver_kind_rows::global_casadi_joint{
    .registry_name = "global_casadi_joint",
    .class_name = "GlobalCasadiJointIKSolver",
    .local = false,
    .ik_names = kIKNames,
    .planner_short_type = "casadi",
    .class_word = "Casadi",
    .refusal = "Global CasADi IK solver not available",
    .takes_iteration_settings = false,
    .registry_place = 6,
    .ik_type_place = 5,
    .presence = SolverPresence::when_component_loads,
    .default_record = &default_record_of<GlobalCasadiJointIKConfig>,
    .record_text = &record_text_of<GlobalCasadiJointIKConfig>,
    .load_component = nullptr,
    .construct = &construct_global_casadi_joint,
};

}  // namespace tarvelkin
