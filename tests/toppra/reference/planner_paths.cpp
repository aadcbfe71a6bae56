/*
 * Records path cases by running the planners on a robot model. record_planner_paths loads the
 * model and passes it to the generators in turn, which append to one shared list: one-arm
 * interpolation moves, both-hands moves, then sampled plans between random configurations. Each
 * accepted plan goes through to_case, which attaches the joint names and limits. Attempts are
 * bounded, so a list can come out shorter than the counts ask for.
 */
#include "tests/toppra/reference/planner_paths.hpp"

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"
#include "tarvelkin/configs/smooth_trajectory/smooth_trajectory_config.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/interpolation_planner.hpp"
#include "tarvelkin/plan/ompl_planner.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::toppra::reference {

namespace {

struct Model {
    std::string name;
    RobotSetup setup;
    InitialJointConfiguration initial;
};

Model load(const std::string& name) {
    if (name == "quilo-1") {
        const Quilo1MotionManagerConfig record;
        return {name, setup_robot(record), record.initial_joint_configuration};
    }
    if (name == "quilo-rc1") {
        const QuiloRC1MotionManagerConfig record;
        return {name, setup_robot(record), record.initial_joint_configuration};
    }
    if (name == "quilo-rc2") {
        const QuiloRC2MotionManagerConfig record;
        return {name, setup_robot(record), record.initial_joint_configuration};
    }
    throw std::invalid_argument("unknown model " + name);
}

// Pairs the i-th joint name with q(i), so q must follow the order of get_joint_names with one
// value per joint.
JointMap joint_map(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    JointMap map;
    const auto names = get_joint_names(robot);
    for (std::size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], q(static_cast<Eigen::Index>(i)));
    return map;
}

PathCase to_case(const RobotWrapper& robot, const PlannerResult& plan, const std::string& family, const std::string& name) {
    PathCase c;
    c.family = family;
    c.name = name;
    c.joints = get_joint_names(robot);
    const auto dof = static_cast<Eigen::Index>(c.joints.size());
    c.waypoints.resize(static_cast<Eigen::Index>(plan.size()), dof);
    for (std::size_t k = 0; k < plan.size(); ++k)
        for (Eigen::Index j = 0; j < dof; ++j) c.waypoints(static_cast<Eigen::Index>(k), j) = plan[k].at(c.joints[j]);
    // Both limit vectors must be ordered like the waypoint columns, which follow get_joint_names.
    // The acceleration limit is a single configured number repeated for each joint.
    c.velocity_limits = get_joint_velocity_limits(robot);
    c.acceleration_limits = Eigen::VectorXd::Constant(dof, ToppraTrajectoryConfig().joint_acc_limits);
    return c;
}

// The record's pose with both elbows bent to about a right angle.
Eigen::VectorXd ready_pose(const Model& m) {
    const RobotWrapper& robot = *m.setup.robot;
    // Joints the record does not list stay at zero; listed ones the model lacks are skipped.
    Eigen::VectorXd q = Eigen::VectorXd::Zero(robot.nq());
    for (const auto& [region, joints] : m.initial)
        for (const auto& [name, value] : joints)
            if (robot.model.existJointName(name)) q(get_q_idx_from_joint_name(robot, name)) = value;
    for (const char* elbow : {"L_arm_j4", "R_arm_j4"})
        if (robot.model.existJointName(elbow)) {
            // v refers into q, so the assignment below changes the pose: an elbow at 0.2 becomes
            // -1.0, one at -1.4 is kept.
            double& v = q(get_q_idx_from_joint_name(robot, elbow));
            if (std::abs(v) < 0.5) v = -1.0;
        }
    return q;
}

// Normalising three normal draws gives a direction with no preferred axis, which uniform draws
// from a cube would not; the length is then drawn uniformly between lo and hi.
Eigen::Vector3d random_offset(std::mt19937& rng, double lo, double hi) {
    std::normal_distribution<double> n;
    Eigen::Vector3d d(n(rng), n(rng), n(rng));
    return d.normalized() * std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Each attempt seeds its own generator with s, so its start and offsets depend on s alone and not
// on which earlier attempts failed; s also ends the case name. At most 4 * count seeds are tried:
// seed 100 with count 5 covers 100 to 119 and stops early after five plans.
void interpolation_moves(Model& m, unsigned seed, int count, bool both, std::vector<PathCase>& out) {
    const RobotPtr& robot = m.setup.robot;
    const Eigen::VectorXd ready = ready_pose(m);
    const std::string family = m.name + "/interpolation";
    int made = 0;
    for (unsigned s = seed; made < count && s < seed + 4u * static_cast<unsigned>(count); ++s) {
        std::mt19937 rng(s);
        // half of the both-hands moves mirror each other from the (symmetric) ready pose: mirrored
        // joints then move alike up to rounding, as they do in the system's own both-hands moves
        const bool mirrored = both && s % 2 == 0;
        Eigen::VectorXd start = ready;
        // else a little away from the ready pose, so the moves do not all start alike
        if (!mirrored)
            for (Eigen::Index i = 0; i < start.size(); ++i)
                start(i) += std::uniform_real_distribution<double>(-0.1, 0.1)(rng);
        if (check_collisions_at_state(*robot, start).is_collision_present) continue;
        try {
            auto ik = std::make_shared<LocalPinkIKSolver>(robot, std::make_shared<LocalPinkIKConfig>(), start);
            // Both hands are targets even when one moves: the goal of the other stays at its start
            // pose, taken from compute_fk.
            ik->add_target_frame("L_ee");
            ik->add_target_frame("R_ee");
            InterpolationPlanner planner(robot, std::make_shared<InterpolationPlannerConfig>(), ik, {"L_ee", "R_ee"});
            FramePoseMap goal = compute_fk(*robot, start, {"L_ee", "R_ee"}, false);
            const bool left = rng() % 2;
            // both hands together reach less far before one leaves the workspace
            const double reach = both ? 0.12 : 0.25;
            const Eigen::Vector3d d = random_offset(rng, 0.03, reach);
            if (mirrored) {
                goal.at("L_ee").translation += d;
                // Mirrors the left offset across the x-z plane: (0.10, 0.05, 0.02) becomes (0.10,
                // -0.05, 0.02).
                goal.at("R_ee").translation += Eigen::Vector3d(d.x(), -d.y(), d.z());
            } else {
                // When both hands move here, the right one gets a fresh draw, so the two offsets
                // are independent.
                if (both || left) goal.at("L_ee").translation += d;
                if (both || !left) goal.at("R_ee").translation += random_offset(rng, 0.03, reach);
            }
            const PlannerResult plan = planner.plan_to_pose(joint_map(*robot, start), goal);
            // A path needs two waypoints to be timed, and read_cases rejects fewer.
            if (plan.size() < 2) continue;
            out.push_back(to_case(*robot, plan, family,
                                  m.name + (mirrored ? "_mirrored_hands_" : both ? "_both_hands_" : "_arm_move_") + std::to_string(s)));
            ++made;
        } catch (const std::exception&) {
            // A throw from the solver or planner only uses up this seed; the loop goes on to the
            // next.
            continue;
        }
    }
}

void rrt_connect_plans(Model& m, unsigned seed, int count, std::vector<PathCase>& out) {
    if (!OMPL_AVAILABLE() || count == 0) return;
    RobotWrapper& robot = *m.setup.robot;
    seed_random(seed);
    OMPLPlanner planner(m.setup.robot, std::make_shared<OMPLPlannerConfig>());
    std::mt19937 rng(seed);
    auto draw_free = [&] {
        Eigen::VectorXd q(robot.nq());
        // Redraws the whole configuration until it is free of collision. The position limits must
        // be finite, as uniform_real_distribution requires.
        do {
            for (int i = 0; i < robot.nq(); ++i)
                q(i) = std::uniform_real_distribution<double>(robot.model.lowerPositionLimit(i),
                                                              robot.model.upperPositionLimit(i))(rng);
        } while (check_collisions_at_state(robot, q).is_collision_present);
        return q;
    };
    // pairs whose straight line collides (tested at 200 points), as hard as the benchmark's
    auto draw_pair = [&] {
        for (;;) {
            // Both ends are already free, so only the inner points k = 1 to 199 are tested; k = 50
            // is a quarter of the way. The first hit accepts the pair, and a line with no hit
            // leads to a new pair.
            const Eigen::VectorXd a = draw_free(), b = draw_free();
            for (int k = 1; k < 200; ++k)
                if (check_collisions_at_state(robot, a + (b - a) * (k / 200.0)).is_collision_present)
                    return std::make_pair(a, b);
        }
    };
    int made = 0;
    // One generator runs through all tries, so a pair depends on every draw before it; repeating a
    // case means starting again from the seed. The name carries tries rather than made, so failed
    // plans leave gaps in the numbering.
    for (int tries = 0; made < count && tries < 2 * count; ++tries) {
        const auto [a, b] = draw_pair();
        const PlannerResult plan = planner.plan_to_configuration(joint_map(robot, a), joint_map(robot, b));
        if (plan.size() < 2) continue;
        out.push_back(to_case(robot, plan, m.name + "/rrtconnect", m.name + "_rrtconnect_" + std::to_string(seed) + "_" +
                                                                       std::to_string(tries)));
        ++made;
    }
}

}  // namespace

std::vector<std::string> offered_models() {
    std::vector<std::string> models{"quilo-1"};
    if (is_internal_version()) models.insert(models.end(), {"quilo-rc1", "quilo-rc2"});
    return models;
}

std::vector<PathCase> record_planner_paths(const std::string& model, unsigned seed, const PlannerPathCounts& counts) {
    logging::log().set_level(spdlog::level::err);
    Model m = load(model);
    std::vector<PathCase> out;
    interpolation_moves(m, seed, counts.arm_moves, false, out);
    // The seed offsets keep the generators apart: one-arm attempts use seeds up to seed + 4 *
    // arm_moves - 1, which stays below seed + 10000 for up to 2500 moves. The same holds between
    // both-hands moves and the offset of 20000.
    interpolation_moves(m, seed + 10000u, counts.both_hands, true, out);
    rrt_connect_plans(m, seed + 20000u, counts.rrt_connect, out);
    return out;
}

}  // namespace tarvelkin::toppra::reference
