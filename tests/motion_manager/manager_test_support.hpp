// Shared pieces of the motion-manager tests: quilo-1 manager options, a recording viewer, recording
// IK solvers registered in place of a registry entry for one test, and helpers on poses.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <Eigen/Core>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tests/support/file_helpers.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin::test_support {

inline std::string repo_path(const std::string& relative) { return std::string(TARVELKIN_REPO_ROOT) + "/" + relative; }
inline std::string quilo_1_srdf() { return repo_path("halvorn_urdf/robots/humanoid/quilo_1/quilo.srdf"); }
inline std::string quilo_1_urdf() { return repo_path("halvorn_urdf/robots/humanoid/quilo_1/quilo.collision_spheres.urdf"); }

// quilo-1 with the robot, its default locking and the local IK solver; the other steps off.
inline MotionManagerOptions local_only_options() {
    return MotionManagerOptions{
        .robot_type = "quilo-1",
        .init_global_ik = false,
        .init_planner = false,
        .init_trajectory_generator = false,
        .init_trajectory_smoother = false,
        .init_visualizer = false,
    };
}

// The robot, the local IK solver and the interpolation planner; with `bent_arms` both elbows bent
// (-1.2 rad) and the arms a little out, away from the straight arms' singularity.
inline MotionManagerOptions interpolation_options(bool bent_arms) {
    MotionManagerOptions options = local_only_options();
    options.init_planner = true;
    options.planner_type = "interpolation_planner";
    if (bent_arms)
        options.initial_joint_configuration_dict = JointMap{
            {"L_arm_j1", 0.3},  {"L_arm_j2", -0.3}, {"L_arm_j3", 0.0}, {"L_arm_j4", -1.2}, {"L_arm_j5", 0.0},
            {"L_arm_j6", 0.0},  {"L_arm_j7", 0.0},  {"R_arm_j1", -0.3}, {"R_arm_j2", 0.3}, {"R_arm_j3", 0.0},
            {"R_arm_j4", -1.2}, {"R_arm_j5", 0.0},  {"R_arm_j6", 0.0},  {"R_arm_j7", 0.0}};
    return options;
}

// Every set-up step off except the robot step.
inline MotionManagerOptions robot_only_options() {
    MotionManagerOptions options = local_only_options();
    options.init_local_ik = false;
    return options;
}

// A shared call log that fakes append to, so a test can see the order of calls across objects.
using CallLog = std::vector<std::string>;

class RecordingViewer : public ManagerViewer {
public:
    explicit RecordingViewer(std::shared_ptr<CallLog> log = std::make_shared<CallLog>()) : calls(std::move(log)) {}
    void set_joint_pos(const Eigen::VectorXd& qpos) override {
        calls->push_back("viewer.set_joint_pos");
        last_qpos = qpos;
    }
    void set_joint_positions(const JointMap& joints) override {
        calls->push_back("viewer.set_joint_positions");
        last_joints = joints;
    }
    void update_motion_plan(const Eigen::MatrixXd& plan, const std::vector<std::string>& names, double duration) override {
        calls->push_back("viewer.update_motion_plan");
        last_plan = plan;
        last_names = names;
        last_duration = duration;
    }
    std::shared_ptr<CallLog> calls;
    Eigen::VectorXd last_qpos;
    JointMap last_joints;
    Eigen::MatrixXd last_plan;
    std::vector<std::string> last_names;
    double last_duration = -1.0;
};

// What a recording solver does; shared by every solver a loader builds during one test.
struct RecordingSolverScript {
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    bool throw_in_solve = false;
    bool throw_in_add_target_frame = false;
    std::string tag;  // written into every call, to tell solvers of different entries apart
};

// The class names carry the words by which the manager tells the kind of a solver installed
// directly, which carries no kind; built through a registry entry, a recording carries the entry's.
template <typename Tag>
class RecordingIKSolver : public BaseIKSolver {
public:
    RecordingIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config, const Eigen::VectorXd& q,
                      std::shared_ptr<RecordingSolverScript> script)
        : BaseIKSolver(std::move(robot), std::move(config), q), script_(std::move(script)) {
        script_->calls->push_back(script_->tag + ".construct");
    }
    void add_target_frame(const std::string& frame) override {
        if (script_->throw_in_add_target_frame) throw InvalidArgumentError("Invalid frame name: " + frame);
        BaseIKSolver::add_target_frame(frame);
        script_->calls->push_back(script_->tag + ".add_target_frame " + frame);
    }
    void add_posture_task() override { script_->calls->push_back(script_->tag + ".add_posture_task"); }
    IKResult solve_ik(const IKRequest& request) override {
        script_->calls->push_back(script_->tag + ".solve_ik");
        last_request = request;
        if (script_->throw_in_solve) throw RuntimeError("solve failed on purpose");
        IKResult result;
        result.joint_positions.insert_or_assign(script_->tag, 1.0);
        return result;
    }
    void set_joint_pos(const Eigen::VectorXd& q) override {
        script_->calls->push_back(script_->tag + ".set_joint_pos");
        last_set = q;
    }
    IKRequest last_request;
    Eigen::VectorXd last_set;

private:
    std::shared_ptr<RecordingSolverScript> script_;
};

struct HybridTag {};
struct GlobalPinkTag {};
struct LocalTag {};
using RecordingHybridIKSolver = RecordingIKSolver<HybridTag>;
using RecordingGlobalPinkIKSolver = RecordingIKSolver<GlobalPinkTag>;
using RecordingLocalIKSolver = RecordingIKSolver<LocalTag>;

// Replaces the registry's solver class of `name` for the lifetime of the object.
class ScopedSolverEntry {
public:
    template <typename Solver>
    static std::unique_ptr<ScopedSolverEntry> install(const std::string& name, std::shared_ptr<RecordingSolverScript> script) {
        auto entry = std::unique_ptr<ScopedSolverEntry>(new ScopedSolverEntry(name));
        entry->previous_ = configs::detail::replace_ik_solver_component_for_testing(name, [script] {
            return IKSolverClass{"Recording", [script](std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                       const Eigen::VectorXd& q) -> std::shared_ptr<BaseIKSolver> {
                                     return std::make_shared<Solver>(std::move(robot), std::move(config), q, script);
                                 }};
        });
        configs::detail::reset_ik_solver_table_for_testing();
        return entry;
    }
    ~ScopedSolverEntry() {
        configs::detail::replace_ik_solver_component_for_testing(name_, previous_);
        configs::detail::reset_ik_solver_table_for_testing();
    }

private:
    explicit ScopedSolverEntry(std::string name) : name_(std::move(name)) {}
    std::string name_;
    configs::detail::IKSolverLoader previous_;
};

// The message of an exception thrown by `f` of type E (fails the test if none or another type).
template <typename E, typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return "";
    }
    ADD_FAILURE() << "no exception";
    return "";
}

inline Eigen::Vector3d translation_of(const Eigen::MatrixXd& pose) { return pose.block<3, 1>(0, 3); }

}  // namespace tarvelkin::test_support
