// Bad input to the manager's entry points on every robot model: wrong sizes, NaN and infinities,
// unknown joints, frames and names. Each call fails with a clear error of the library, and the
// manager afterwards is exactly as it was: configuration, joint maps, frame list, the objects in
// its fields, the solver's own configuration and the robot's kinematic data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

// Takes a snapshot of a manager, makes one bad call after another on it, and compares a fresh
// snapshot with the first after each call. bad_calls() supplies the calls as functions that take
// the manager, each with a label and a piece of the expected error text. Helpers build goals from
// the current hand poses, so a row can start from valid input and spoil one part of it. One
// manager and one first snapshot serve the whole list for a robot type, so a change left by one
// call also shows in the rows after it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Everything a failed call could leave changed.
struct ManagerState {
    Eigen::VectorXd qpos;
    // Includes the locked joints, which qpos leaves out.
    JointMap all_joints;
    std::vector<std::string> target_frames;
    // Addresses of what the manager's pointers hold, kept for comparison and not to be
    // dereferenced. A replaced part gives another address, and a part that was absent has to stay
    // null.
    std::vector<const void*> objects;
    JointMap initial;
    // Stays empty when the local solver is of another class than LocalPinkIKSolver.
    Eigen::VectorXd local_solver_q;
    std::vector<std::string> local_frames, global_frames;
    // Hand placements as stored in the robot's kinematic data, which a call can overwrite even
    // when it leaves the joint vector alone.
    Eigen::Matrix4d data_left, data_right;

    static ManagerState of(MotionManager& manager) {
        ManagerState s;
        s.qpos = manager.get_joint_pos();
        s.all_joints = manager.get_all_qpos_dict();
        s.target_frames = manager.target_frames;
        s.objects = {manager.pin_robot.get(),           manager.global_ik_solver.get(),     manager.local_ik_solver.get(),
                     manager.interpolation_planner.get(), manager.ompl_planner.get(),        manager.trajectory_generator.get(),
                     manager.trajectory_smoother.get(),  manager.visualizer.get(),           manager._joint_name_to_q_idx_dict.get(),
                     manager.locked_joints_dict.get(),   manager.initial_joint_configuration.get(), manager.config.get()};
        s.initial = *manager.initial_joint_configuration;
        if (auto* pink = dynamic_cast<LocalPinkIKSolver*>(manager.local_ik_solver.get())) s.local_solver_q = pink->configuration->q();
        if (manager.local_ik_solver) s.local_frames = manager.local_ik_solver->get_target_frames().keys();
        if (manager.global_ik_solver) s.global_frames = manager.global_ik_solver->get_target_frames().keys();
        const auto& model = manager.pin_robot->model;
        const auto& data = manager.pin_robot->data;
        // Read straight from oMf instead of through fk(), so that the snapshot shows what the last
        // call left there. Both frame names must exist in each model tested.
        s.data_left = data.oMf[static_cast<std::size_t>(model.getFrameId("L_ee"))].toHomogeneousMatrix();
        s.data_right = data.oMf[static_cast<std::size_t>(model.getFrameId("R_ee"))].toHomogeneousMatrix();
        return s;
    }

    // Equality is exact, with no tolerance, because values that nobody touched keep their bits.
    // The checks are EXPECTs, so a failing row goes on to report the other fields that differ.
    void expect_same(const ManagerState& before) const {
        EXPECT_EQ(qpos, before.qpos);
        EXPECT_EQ(all_joints.keys(), before.all_joints.keys());
        for (const auto& [name, value] : before.all_joints) EXPECT_EQ(all_joints.at(name), value) << name;
        EXPECT_EQ(target_frames, before.target_frames);
        EXPECT_EQ(objects, before.objects);
        EXPECT_EQ(initial.keys(), before.initial.keys());
        EXPECT_EQ(local_solver_q, before.local_solver_q);
        EXPECT_EQ(local_frames, before.local_frames);
        EXPECT_EQ(global_frames, before.global_frames);
        EXPECT_EQ(data_left, before.data_left);
        EXPECT_EQ(data_right, before.data_right);
    }
};

// Every part but the viewer, on the model's default locking.
MotionManagerOptions full_options(const std::string& robot_type) {
    // The viewer has to stay off: the row "show without a viewer" depends on it.
    return MotionManagerOptions{.robot_type = robot_type, .init_trajectory_smoother = true, .init_visualizer = false};
}

// Decided while the test runs, so models this build does not offer are left out of the list
// instead of being skipped one by one.
std::vector<std::string> robot_types() {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    if (is_internal_version()) types.insert(types.end(), {"quilo-rc1", "quilo-rc2"});
    return types;
}

struct BadCall {
    std::string label;
    std::function<void(MotionManager&)> call;
    std::string message_part;  // found in the error's text
};

// Returns a 4x4 matrix in a dynamic-size type, as PoseMatrixMap stores it; that type is also what
// lets a row pass a 3x3. When a row calls this helper, its fk() runs inside the bad call, so the
// snapshots cover it too.
Eigen::MatrixXd pose_of(MotionManager& manager, const std::string& frame) {
    return manager.fk({frame}, std::nullopt, false).at(frame).toHomogeneousMatrix();
}

// These are goals the robot already meets, being its present hand poses. What a row then changes
// in them is the reason for its call to fail.
PoseMatrixMap both_hands(MotionManager& manager) {
    PoseMatrixMap poses;
    poses.insert_or_assign("L_ee", pose_of(manager, "L_ee"));
    poses.insert_or_assign("R_ee", pose_of(manager, "R_ee"));
    return poses;
}

FramePoseMap both_hand_poses(MotionManager& manager) { return manager.fk({"L_ee", "R_ee"}, std::nullopt, false); }

// The functions receive the manager as their argument and capture nothing, and matrix widths are
// taken from nq(), so the same list fits each of the robot models.
std::vector<BadCall> bad_calls() {
    std::vector<BadCall> calls;
    auto add = [&calls](std::string label, std::function<void(MotionManager&)> call, std::string part) {
        calls.push_back({std::move(label), std::move(call), std::move(part)});
    };
    // ---- joint state
    add("vector one short", [](MotionManager& m) { m.set_joint_pos(Eigen::VectorXd(m.get_joint_pos().head(m.pin_robot->nq() - 1))); },
        "values, expected");
    add("vector with a NaN", [](MotionManager& m) { Eigen::VectorXd q = m.get_joint_pos(); q(3) = kNaN; m.set_joint_pos(q); },
        "non-finite");
    // The valid joint is listed first. Code that wrote entries while walking the map in this order
    // would set L_arm_j1 to 0.1 before meeting the unknown name, and the snapshot would show it.
    add("map with an unknown joint", [](MotionManager& m) { m.set_joint_pos(JointMap{{"L_arm_j1", 0.1}, {"no_such_joint", 0.0}}); },
        "Joint no_such_joint not found in the robot model.");
    // head_j1 is locked and so no part of the manager's model; it is refused in the same words as
    // an invented name.
    add("map with a locked joint", [](MotionManager& m) { m.set_joint_pos(JointMap{{"head_j1", 0.0}}); },
        "Joint head_j1 not found in the robot model.");
    add("map with an infinity", [](MotionManager& m) { m.set_joint_pos(JointMap{{"R_arm_j2", -kInf}}); }, "non-finite");
    // ---- fk
    add("fk at a short vector", [](MotionManager& m) { m.fk({"L_ee"}, Eigen::VectorXd::Zero(3)); }, "");
    add("fk at a NaN vector", [](MotionManager& m) { Eigen::VectorXd q = m.get_joint_pos(); q(0) = kNaN; m.fk({"L_ee"}, q); }, "");
    add("fk of an unknown frame", [](MotionManager& m) { m.fk({"L_ee", "no_such_frame"}); }, "no_such_frame");
    // ---- ik
    add("ik target with a NaN", [](MotionManager& m) { auto t = both_hands(m); t.at("L_ee")(0, 3) = kNaN; m.ik({.target_pose = t}); },
        "L_ee");
    // Doubling the rotation block R gives (2R)^T (2R) = 4I instead of I: the shape is right, but
    // the content is no rotation.
    add("ik target that is no rotation",
        [](MotionManager& m) { auto t = both_hands(m); t.at("R_ee").block<3, 3>(0, 0) *= 2.0; m.ik({.target_pose = t}); }, "R_ee");
    add("ik target of an unknown frame",
        [](MotionManager& m) { auto t = both_hands(m); t.insert_or_assign("no_such_frame", t.at("L_ee")); m.ik({.target_pose = t}); }, "");
    add("ik target 3x3", [](MotionManager& m) { m.ik({.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd::Identity(3, 3)}}}); }, "");
    add("ik position of two values",
        [](MotionManager& m) { m.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.3, 0.2}}}}); }, "Position must have 3 elements, got 2");
    // Four values, as many as a quaternion has, but in a 2x2 shape: the count alone must not let
    // them through.
    add("ik rotation 2x2",
        [](MotionManager& m) { m.ik({.target_rot = OptionalArrayMap{{"L_ee", NDArray(Eigen::MatrixXd::Identity(2, 2))}}}); },
        "Rotation must be 3 elements");
    add("ik zero quaternion",
        [](MotionManager& m) { m.ik({.target_rot = OptionalArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.0, 0.0}}}}); }, "");
    add("ik relative NaN offset",
        [](MotionManager& m) { m.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.0, kNaN, 0.0}}}, .relative = true}); },
        "non-finite");
    add("ik unknown type", [](MotionManager& m) { m.ik({.target_pose = both_hands(m), .type = "gradient"}); },
        "Unknown IK solver type: gradient. Available types: auto, pink, placo, global_hybrid, global_pink, global_casadi, "
        "global_closed_loop");
    // The type name is checked even when a record comes with it; the record must not stand in for
    // the name.
    add("ik unknown type with a record",
        [](MotionManager& m) {
            m.ik({.target_pose = both_hands(m), .type = "gradient", .custom_config = std::make_shared<LocalPinkIKConfig>()});
        },
        "Unknown IK solver type: gradient");
    // Type and record class go together, so the fault lies in the frame list. If a solver is
    // swapped in for this one call, the manager's own must be back in its field afterwards, which
    // the addresses in the snapshot check.
    add("ik with a record naming an unknown frame",
        [](MotionManager& m) {
            auto record = std::make_shared<LocalPinkIKConfig>();
            record->target_frames = {"L_ee", "no_such_frame"};
            m.ik({.target_pose = both_hands(m), .type = "pink", .custom_config = record});
        },
        "no_such_frame");
    add("ik with a negative tolerance", [](MotionManager& m) { m.ik({.target_pose = both_hands(m), .tolerance = -1.0}); },
        "tolerance");
    // "placo" is among the types ik() lists, yet global_ik() looks for it as "global_placo", and
    // no such solver exists.
    add("global_ik placo", [](MotionManager& m) { m.global_ik({.target_pose = both_hands(m), .type = "placo"}); },
        "Unknown IK solver type: global_placo");
    // ---- plan
    add("plan to a NaN pose",
        [](MotionManager& m) { auto g = both_hand_poses(m); g.at("L_ee").translation.x() = kNaN; m.plan({.goal_pose = g}); }, "");
    add("plan to a position of two values",
        [](MotionManager& m) { m.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.3, 0.2}}}}); }, "Position must have 3 elements, got 2");
    add("plan to a NaN position",
        [](MotionManager& m) { m.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.3, kNaN, 0.9}}}}); }, "");
    // Five values fit neither a quaternion nor a 3x3 matrix.
    add("plan to a rotation of five values",
        [](MotionManager& m) { m.plan({.target_rot = ArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.0, 1.0, 0.0}}}}); }, "");
    // Twice the identity has the nine values of a rotation matrix, but its determinant is 8
    // instead of 1.
    add("plan to a 3x3 rotation that is no rotation",
        [](MotionManager& m) {
            m.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.3, 0.2, 0.9}}},
                    .target_rot = ArrayMap{{"L_ee", NDArray(Eigen::MatrixXd(2.0 * Eigen::MatrixXd::Identity(3, 3)))}},
                    .planner_type = "interpolation"});
        },
        "");
    add("plan to a zero quaternion",
        [](MotionManager& m) {
            m.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.3, 0.2, 0.9}}},
                    .target_rot = ArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.0, 0.0}}},
                    .planner_type = "interpolation"});
        },
        "");
    add("plan relative with an infinite offset",
        [](MotionManager& m) { m.plan({.goal_pos = ArrayMap{{"L_ee", NDArray{0.0, 0.0, kInf}}}, .relative = true}); }, "");
    add("plan to a configuration naming an unknown joint",
        [](MotionManager& m) { m.plan({.goal_config = JointMap{{"no_such_joint", 0.0}}, .planner_type = "interpolation"}); },
        "no_such_joint");
    add("plan to a configuration with a NaN",
        [](MotionManager& m) {
            JointMap goal = m.get_joint_pos_dict();
            goal.at("L_arm_j4") = kNaN;
            m.plan({.goal_config = goal, .planner_type = "ompl"});
        },
        "");
    // The goal is the present pose; the start lacks one joint. The gap must be reported, not
    // filled in from the current configuration.
    add("plan from a start missing a joint",
        [](MotionManager& m) {
            JointMap start = m.get_joint_pos_dict();
            start.erase("R_arm_j7");
            m.plan({.goal_pose = both_hand_poses(m), .start_config = start, .planner_type = "interpolation"});
        },
        "");
    // Planner names are case-sensitive: the capital letter alone makes this one unknown.
    add("plan with a capitalised planner", [](MotionManager& m) { m.plan({.goal_pose = both_hand_poses(m), .planner_type = "Interpolation"}); },
        "Unknown planner type: Interpolation. Use 'interpolation', 'ompl', or 'auto'");
    // The two ways of giving a goal exclude each other; neither takes precedence.
    add("plan with pose and position goals",
        [](MotionManager& m) { m.plan({.goal_pose = both_hand_poses(m), .goal_pos = ArrayMap{{"L_ee", NDArray{0.3, 0.2, 0.9}}}}); },
        "Cannot specify both goal_pose and goal_pos/target_rot");
    add("plan without a goal", [](MotionManager& m) { m.plan({}); }, "Must provide either goal_config or goal_poses");
    // head_l1 gets the left hand's own pose, so the pose is valid and the frame is what has to be
    // refused.
    add("plan to a frame the planner does not plan for",
        [](MotionManager& m) {
            auto g = both_hand_poses(m);
            g.insert_or_assign("head_l1", g.at("L_ee"));
            m.plan({.goal_pose = g, .planner_type = "interpolation"});
        },
        "");
    // ---- smoothing and display
    add("smooth one waypoint", [](MotionManager& m) { m.smooth_trajectory(Eigen::MatrixXd(m.get_joint_pos().transpose())); },
        "At least 2 waypoints are required for trajectory generation");
    add("smooth NaN waypoints",
        [](MotionManager& m) {
            Eigen::MatrixXd w(2, m.pin_robot->nq());
            w.row(0) = m.get_joint_pos().transpose();
            w.row(1) = w.row(0);
            w(1, 2) = kNaN;
            m.smooth_trajectory(w, {.method = "toppra"});
        },
        "");
    // The matrix is two columns too wide, but the expected text is about the method, so that
    // complaint has to come before one about the width.
    add("smooth waypoints of another width",
        [](MotionManager& m) { m.smooth_trajectory(Eigen::MatrixXd::Zero(3, m.pin_robot->nq() + 2), {.method = "ruckig"}); },
        "Trajectory method 'ruckig' is not available: ");
    add("smooth by an unknown method", [](MotionManager& m) { m.smooth_trajectory(Eigen::MatrixXd::Zero(3, m.pin_robot->nq()), {.method = "spline"}); },
        "Trajectory method 'spline' is not available: ");
    // The second row is 0.01 away from the first in each column, so the waypoints differ and the
    // rate is the one bad value.
    add("smooth at a NaN rate",
        [](MotionManager& m) {
            Eigen::MatrixXd w(2, m.pin_robot->nq());
            w.row(0) = m.get_joint_pos().transpose();
            w.row(1) = w.row(0).array() + 0.01;
            m.smooth_trajectory(w, {.method = "toppra", .control_frequency = kNaN});
        },
        "");
    add("show without a viewer", [](MotionManager& m) { m.visualize_motion_plan(Eigen::MatrixXd::Zero(2, m.pin_robot->nq())); },
        "Visualizer not initialized");
    return calls;
}

TEST(FailedCallsChangeNothing, EveryBadCallOnEveryModelFailsClearlyAndLeavesTheManagerAsItWas) {
    for (const std::string& robot_type : robot_types()) {
        SCOPED_TRACE(robot_type);
        MotionManager manager(full_options(robot_type));
        // Kinematic data at the current configuration, as every successful change leaves them.
        manager.set_joint_pos(manager.get_joint_pos());
        const ManagerState before = ManagerState::of(manager);
        for (const BadCall& bad : bad_calls()) {
            SCOPED_TRACE(bad.label);
            std::string message;
            // Kept apart from the message so that an exception with no text can be told from no
            // exception at all.
            bool thrown = false;
            try {
                bad.call(manager);
            } catch (const std::exception& e) {
                thrown = true;
                message = e.what();
            }
            EXPECT_TRUE(thrown) << "the call succeeded";
            EXPECT_NE(message.find(bad.message_part), std::string::npos) << message;
            EXPECT_FALSE(message.empty());
            // Stands after the handler, so the state is compared even when a call that should have
            // failed went through.
            ManagerState::of(manager).expect_same(before);
        }
    }
}

}  // namespace
}  // namespace tarvelkin
