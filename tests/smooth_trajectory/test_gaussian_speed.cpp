// Gaussian smoothing keeps the ends at rest on the first and last waypoints without making a plan
// faster than the plain filter: short and long synthetic plans and real planner output of quilo-1.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/numeric/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

// The finite-difference velocities the smoother reports, for any position array at `frequency`.
Eigen::MatrixXd velocities_of(const Eigen::MatrixXd& p, double frequency) {
    const Eigen::Index n = p.rows();
    Eigen::MatrixXd v = Eigen::MatrixXd::Zero(n, p.cols());
    if (n < 2) return v;
    v.row(0) = (p.row(1) - p.row(0)) * frequency;
    for (Eigen::Index i = 1; i + 1 < n; ++i) v.row(i) = (p.row(i + 1) - p.row(i - 1)) * frequency / 2.0;
    v.row(n - 1) = (p.row(n - 1) - p.row(n - 2)) * frequency;
    return v;
}

struct Plan {
    std::string what;
    Eigen::MatrixXd waypoints;
};

// The properties every smoothed plan has, whatever its length.
void expect_at_rest_on_the_ends_and_no_faster_than_the_filter(const RobotPtr& robot, const Plan& plan) {
    SCOPED_TRACE(plan.what + " (" + std::to_string(plan.waypoints.rows()) + " rows)");
    GaussianTrajectorySmoothing smoother(robot, std::make_shared<GaussianTrajectorySmoothingConfig>());
    const double frequency = smoother.control_frequency();
    const Eigen::MatrixXd& w = plan.waypoints;
    const Eigen::Index n = w.rows();
    const TrajectoryResult result = smoother.process_trajectory(w);
    const Eigen::MatrixXd& p = result.positions;
    const Eigen::MatrixXd& v = result.velocities;
    // One kernel reach (int(4 * 25 + 0.5) = 100 rows) plus one of rest at each end.
    const Eigen::Index rest = 101;
    ASSERT_EQ(p.rows(), n + 2 * rest);
    EXPECT_EQ(p.row(0), w.row(0));
    EXPECT_EQ(p.row(p.rows() - 1), w.row(n - 1));
    EXPECT_EQ(v.row(0).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(v.row(v.rows() - 1).cwiseAbs().maxCoeff(), 0.0);

    // The plan's own rows are the plain filter's.
    const Eigen::MatrixXd plain = numeric::gaussian_filter1d(w, smoother.sigma_samples(), 0);
    EXPECT_LT((p.middleRows(rest, n) - plain).cwiseAbs().maxCoeff(), 1e-12);

    // Never faster than the raw waypoints (joint by joint), and the fastest joint within 1.5x the
    // plain filter's fastest.
    const Eigen::MatrixXd raw_v = velocities_of(w, frequency);
    const Eigen::MatrixXd plain_v = velocities_of(plain, frequency);
    for (Eigen::Index j = 0; j < w.cols(); ++j)
        EXPECT_LE(v.col(j).cwiseAbs().maxCoeff(), raw_v.col(j).cwiseAbs().maxCoeff() + 1e-9) << "joint " << j;
    const double peak = v.cwiseAbs().maxCoeff(), plain_peak = plain_v.cwiseAbs().maxCoeff();
    EXPECT_LE(peak, 1.5 * plain_peak + 1e-9) << "peak " << peak << " rad/s, plain filter " << plain_peak << " rad/s";
}

Eigen::MatrixXd waypoint_array(const MotionManager& manager, const PlannerResult& path) {
    Eigen::MatrixXd w(static_cast<Eigen::Index>(path.size()), manager.pin_robot->nq());
    for (std::size_t i = 0; i < path.size(); ++i)
        w.row(static_cast<Eigen::Index>(i)) = get_qpos_from_joint_dict(*manager.pin_robot, path[i]).transpose();
    return w;
}

TEST(GaussianSpeed, SyntheticPlansShortAndLong) {
    const RobotPtr robot = test_support::load_slider_arm();
    std::vector<Plan> plans;
    for (const int n : {2, 4, 10, 19, 150, 300, 1000}) {
        Eigen::MatrixXd ramp(n, 4);
        for (int i = 0; i < n; ++i) {
            const double s = n > 1 ? static_cast<double>(i) / (n - 1) : 0.0;
            ramp.row(i) << 0.4 * s, -0.1 * s, 0.5, 0.05 * s - 0.1;
        }
        plans.push_back({"ramp", ramp});
    }
    // Out and back, and a joint that moves a little in a motion that moves another much.
    for (const int n : {19, 60, 600}) {
        Eigen::MatrixXd bump(n, 4);
        for (int i = 0; i < n; ++i) {
            const double s = static_cast<double>(i) / (n - 1);
            bump.row(i) << 0.3 * std::sin(M_PI * s), 0.02 * std::sin(2.0 * M_PI * s), 0.2 * s, 0.1 - 0.3 * s * s;
        }
        plans.push_back({"out and back", bump});
    }
    for (const auto& plan : plans) expect_at_rest_on_the_ends_and_no_faster_than_the_filter(robot, plan);
}

// Cartesian interpolation plans are a few tens of rows: on a 19-row one the old end pinning drove
// the arm at 6.75 rad/s (plain filter 1.20, raw waypoints 6.40, joint limit 3.14).
TEST(GaussianSpeed, RealPlannerOutput) {
    auto manager = std::make_shared<MotionManager>(
        MotionManagerOptions{.robot_type = "quilo-1", .init_trajectory_smoother = false, .init_visualizer = false});
    JointMap bent = manager->get_joint_pos_dict();
    bent.at("L_arm_j4") = -0.8;
    bent.at("R_arm_j4") = -0.8;
    manager->set_joint_pos(bent);
    std::vector<Plan> plans;
    // Cartesian moves to where small and larger arm motions put the hands.
    for (const double scale : {0.1, 0.3, 0.6}) {
        Eigen::VectorXd q = get_qpos_from_joint_dict(*manager->pin_robot, bent);
        for (const auto& [name, delta] : std::vector<std::pair<std::string, double>>{
                 {"L_arm_j1", -0.3}, {"L_arm_j4", -0.4}, {"R_arm_j1", 0.3}, {"R_arm_j2", -0.2}})
            q(get_q_idx_from_joint_name(*manager->pin_robot, name)) += scale * delta;
        const PlannerResult path = manager->plan(
            {.goal_pose = manager->fk(manager->target_frames, q, false), .start_config = bent, .planner_type = "interpolation"});
        ASSERT_GE(path.size(), 2u) << "scale " << scale;
        plans.push_back({"interpolation plan, scale " + std::to_string(scale), waypoint_array(*manager, path)});
    }
    if (TARVELKIN_WITH_OMPL) {
        JointMap goal = bent;
        goal.at("L_arm_j4") = -1.6;
        goal.at("R_arm_j1") = -0.5;
        const PlannerResult path = manager->plan({.goal_config = goal, .start_config = bent, .planner_type = "ompl"});
        ASSERT_GE(path.size(), 2u);
        plans.push_back({"sampling-based plan", waypoint_array(*manager, path)});
    }
    for (const auto& plan : plans) expect_at_rest_on_the_ends_and_no_faster_than_the_filter(manager->pin_robot, plan);
}

}  // namespace
}  // namespace tarvelkin
