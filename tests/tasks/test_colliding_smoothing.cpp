// A Gaussian smoothing that would run the robot into itself, met through the manager and the
// move-to-configuration task on quilo-rc2: the manager reports the failure with its trajectory
// prefix, and the task keeps the planned waypoints.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/move_to_configuration_task.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;

// Answers every configuration goal with the recorded plan, so the run does not depend on the
// sampling-based planner's random state and time limit.
class RecordedPlanner : public OMPLPlanner {
public:
    RecordedPlanner(MotionManager& m, Eigen::MatrixXd plan)
        : OMPLPlanner(m.pin_robot, std::make_shared<OMPLPlannerConfig>(), nullptr, m.target_frames), plan_(std::move(plan)) {}
    PlannerResult plan_to_configuration(const JointMap&, const JointMap&) override {
        const std::vector<std::string> names = get_joint_names(*robot);
        PlannerResult result;
        for (Eigen::Index r = 0; r < plan_.rows(); ++r) {
            JointMap waypoint;
            for (std::size_t j = 0; j < names.size(); ++j) waypoint.insert_or_assign(names[j], plan_(r, static_cast<Eigen::Index>(j)));
            result.push_back(std::move(waypoint));
        }
        return result;
    }

private:
    Eigen::MatrixXd plan_;
};

TEST(CollidingSmoothing, TheManagerFailsTheSmoothingAndTheTaskKeepsTheWaypoints) {
    if (!is_internal_version()) GTEST_SKIP() << "quilo-rc2 is not offered";
    if (!TARVELKIN_WITH_OMPL) GTEST_SKIP() << "needs the sampling-based planner";
    MoveToConfigurationTask task({.robot_type = "quilo-rc2", .visualize = false});
    MotionManager& manager = *task.motion_manager;
    const Eigen::MatrixXd plan = test_support::quilo_rc2_recorded_plan();
    ASSERT_EQ(plan.cols(), manager.pin_robot->nq());
    // The plan leaves from quilo-rc2's initial configuration.
    ASSERT_LT((plan.row(0).transpose() - manager.get_joint_pos()).cwiseAbs().maxCoeff(), 1e-12);

    std::string cause;
    try {
        manager.smooth_trajectory(plan, {.method = "gaussian"});
        ADD_FAILURE() << "a colliding motion was returned";
    } catch (const RuntimeError& e) {
        cause = e.what();
    }
    const std::string prefix = "Trajectory generation failed: Gaussian smoothing would make the motion collide at row ";
    ASSERT_EQ(cause.rfind(prefix, 0), 0u) << cause;
    EXPECT_NE(cause.find(" with "), std::string::npos) << cause;

    manager.ompl_planner = std::make_shared<RecordedPlanner>(manager, plan);
    JointMap goal;
    const std::vector<std::string> names = get_joint_names(*manager.pin_robot);
    for (std::size_t j = 0; j < names.size(); ++j) goal.insert_or_assign(names[j], plan(plan.rows() - 1, static_cast<Eigen::Index>(j)));
    LogCapture log;
    const TaskTrajectory result = task.run(goal, {.planner_type = "ompl", .trajectory_method = "gaussian"});
    EXPECT_EQ(result.qs_sample, plan);
    EXPECT_FALSE(result.ts_sample || result.qds_sample || result.qdds_sample || result.duration);
    EXPECT_TRUE(log.contains("Trajectory generation failed: " + cause + ". Using waypoints only.")) << cause;
    EXPECT_FALSE(log.contains("points generated"));
}

}  // namespace
}  // namespace tarvelkin
