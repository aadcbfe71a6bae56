// Shared pieces of the planner tests: the fixture robots, a scripted IK solver that records how the
// planners drive it, and path checks.
#pragma once

#include <Eigen/Core>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::test_support {

inline std::string utils_fixture(const std::string& name) { return std::string(TARVELKIN_TEST_FIXTURES) + "/utils/" + name; }

// The 3-joint arm beside a slider (joints j1, j2, j3 and the slider j4; frame "ee").
inline RobotPtr load_arm_robot() {
    return load_robot(utils_fixture("arm_with_slider.urdf"), std::filesystem::path(utils_fixture("arm_with_slider.srdf")));
}

// quilo-1 with the joints it locks by default (14 arm joints stay), held at its initial
// configuration, and its SRDF's collision pairs.
inline RobotPtr load_quilo_arms() { return setup_robot(Quilo1MotionManagerConfig()).robot; }

inline JointMap joint_map(const RobotWrapper& robot, const Eigen::VectorXd& q) {
    JointMap map;
    const auto names = get_joint_names(robot);
    for (std::size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], q(static_cast<Eigen::Index>(i)));
    return map;
}

inline Eigen::VectorXd joint_vector(const RobotWrapper& robot, const JointMap& map) {
    return get_qpos_from_joint_dict(robot, map);
}

// An IK solver whose answers are written by the test. Each solve_ik takes the next scripted step:
// a configuration to answer with, `Reject` (answer with the configuration it was last moved to, as a
// solver does for a rejected step) or `Fail` (throw). Without script, every step is rejected.
class ScriptedIKSolver : public BaseIKSolver {
public:
    struct Reject {};
    struct Fail {};
    using Step = std::variant<Eigen::VectorXd, Reject, Fail>;

    struct Call {
        bool is_solve = false;
        Eigen::VectorXd qpos;          // set_joint_pos argument
        PoseMatrixMap target_pose_dict;  // solve_ik target
    };

    explicit ScriptedIKSolver(RobotPtr robot_)
        : BaseIKSolver(robot_, std::make_shared<IKConfig>("scripted"), robot_->q0), current(robot_->q0) {}

    void set_joint_pos(const Eigen::VectorXd& qpos) override {
        calls.push_back({false, qpos, {}});
        current = qpos;
    }

    IKResult solve_ik(const IKRequest& request) override {
        calls.push_back({true, {}, request.target_pose_dict.value_or(PoseMatrixMap{})});
        Step step = Reject{};
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (std::holds_alternative<Fail>(step)) throw RuntimeError("scripted IK failure");
        const Eigen::VectorXd q = std::holds_alternative<Reject>(step) ? current : std::get<Eigen::VectorXd>(step);
        IKResult result;
        result.joint_positions = answer_keys_reversed ? reversed(joint_map(*robot, q)) : joint_map(*robot, q);
        result.in_collision = in_collision;
        result.within_limits = within_limits;
        return result;
    }

    std::vector<Eigen::VectorXd> set_calls() const {
        std::vector<Eigen::VectorXd> out;
        for (const auto& c : calls)
            if (!c.is_solve) out.push_back(c.qpos);
        return out;
    }
    std::vector<PoseMatrixMap> solve_targets() const {
        std::vector<PoseMatrixMap> out;
        for (const auto& c : calls)
            if (c.is_solve) out.push_back(c.target_pose_dict);
        return out;
    }

    std::deque<Step> script;
    std::vector<Call> calls;
    Eigen::VectorXd current;
    bool in_collision = false;
    bool within_limits = true;
    bool answer_keys_reversed = false;

private:
    static JointMap reversed(const JointMap& map) {
        JointMap out;
        auto keys = map.keys();
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) out.insert_or_assign(*it, map.at(*it));
        return out;
    }
};

}  // namespace tarvelkin::test_support
