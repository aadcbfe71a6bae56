// The closed-loop two-arm solver on the arm fixture (frames "ee" and "link3" as the two end
// effectors): convergence and its counting, the console reports, clipping and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_closed_loop_ik.hpp"
#include "tests/global_ik/global_ik_test_support.hpp"

using namespace tarvelkin;
using kinematics::SE3;

namespace {

// A newline ends a line here, so a blank line at the front is kept as an empty string and a final
// newline adds nothing: "\nWarning\n" gives {"", "Warning"}, and empty text gives an empty vector.
// Tests that index lines[0] and lines[1] depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts a line once if the marker stands anywhere in it. "Final error: [" does not match, because
// the marker needs ": error = " with the equals sign, so the closing summary never adds to the
// count of progress lines.
int iteration_reports(const std::vector<std::string>& lines) {
    int count = 0;
    for (const auto& line : lines)
        if (line.find(": error = ") != std::string::npos) ++count;
    return count;
}

struct ClosedLoop : ::testing::Test {
    void SetUp() override {
        robot = test_support::arm_robot();
        // The size has to be set first, because Eigen's comma initializer fills an existing vector
        // and asserts that the number of values matches it.
        start = Eigen::VectorXd(4);
        start << 0.2, -0.4, 0.8, -0.2;
    }
    // Turning a configuration into a goal matrix this way gives the tests goals that are known to
    // be reachable, since at least q itself meets them.
    Eigen::Matrix4d pose(const std::string& frame, const Eigen::VectorXd& q) {
        return compute_fk(*robot, q, {frame}, false).at(frame).toHomogeneousMatrix();
    }
    // The stacked error the solver computes at q.
    double error_norm(const Eigen::VectorXd& q, const Eigen::Matrix4d& left, const Eigen::Matrix4d& right) {
        const auto poses = compute_fk(*robot, q, {"ee", "link3"}, false);
        Eigen::Matrix<double, 12, 1> e;
        // The goal's inverse times the current pose is the current pose seen from the goal, and
        // log6 turns it into six numbers that are all zero when the two coincide. A goal shifted
        // by 0.01 along x with the same rotation gives a norm of 0.01. The left arm fills entries
        // 0 to 5 and the right arm 6 to 11, so one norm covers both.
        e.head<6>() = kinematics::log6(SE3(Eigen::Matrix4d(left)).inverse() * poses.at("ee"));
        e.tail<6>() = kinematics::log6(SE3(Eigen::Matrix4d(right)).inverse() * poses.at("link3"));
        return e.norm();
    }
    GlobalClosedLoopIKSolver make(GlobalClosedLoopIKOptions options) {
        // Only an absent start is filled in, so a test can still pass its own. The options are
        // taken by value, which leaves the caller's copy unchanged.
        if (!options.start_qpos) options.start_qpos = start;
        return GlobalClosedLoopIKSolver(robot, "ee", "link3", options);
    }
    RobotPtr robot;
    Eigen::VectorXd start;
};

}  // namespace

// Both goals come from one configuration, so the two arms can meet them together. The answer is
// judged by the poses it gives and not by equality with that configuration, since the solver is
// free to return different joint values for the same poses.
TEST_F(ClosedLoop, ConvergesToReachableGoalsFromItsStart) {
    Eigen::VectorXd goal(4);
    goal << 0.5, -0.1, 0.4, -0.2;
    const Eigen::Matrix4d left = pose("ee", goal), right = pose("link3", goal);
    auto solver = make({});
    // Capturing must start before the solve and be ended by reading it back; the second solve
    // below needs a capture of its own for the same reason.
    testing::internal::CaptureStdout();
    const Eigen::VectorXd q = solver.solve_CLIK(left, right);
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_LE(error_norm(q, left, right), 1e-4);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Convergence achieved!"), lines.end());
    ASSERT_GE(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the very beginning, so a result of 0
    // means "starts with" and anything else is npos. The first progress line belongs to pass 0.
    EXPECT_EQ(lines[0].rfind("0: error = [", 0), 0u) << lines[0];
    // Repeating gives the same answer; the start is untouched; the last goal row is not read.
    Eigen::Matrix4d odd_left = left;
    // The bottom row of a homogeneous matrix is normally 0 0 0 1. If these values entered any
    // product the answer would shift, and the exact comparison below would show it.
    odd_left.row(3) << 5, 6, 7, 8;
    testing::internal::CaptureStdout();
    EXPECT_EQ(solver.solve_CLIK(odd_left, right), q);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(*solver.start_qpos, start);
}

TEST_F(ClosedLoop, ThresholdMetAtTheStartTakesNoStep) {
    Eigen::Matrix4d left = pose("ee", start), right = pose("link3", start);
    // A shift of 1 cm makes the error at the start 0.01: not zero, and well above the 1e-4 used by
    // the two cases that must not converge.
    left(0, 3) += 0.01;
    const double norm = error_norm(start, left, right);
    struct Case {
        const char* name;
        double threshold;
        int max_iterations;
        bool converged;
    };
    // The first case sets the threshold to the very norm found at the start, so it passes only if
    // the solver accepts an error equal to the threshold; a strict comparison would take a step.
    // The other two allow no iterations, and the solver must return the start with a warning and
    // not claim success.
    for (const Case& c : {Case{"threshold exactly met", norm, 1000, true}, Case{"no iterations", 1e-4, 0, false},
                          Case{"max_iterations below zero", 1e-4, -5, false}}) {
        auto solver = make({.error_threshold = c.threshold, .max_iterations = c.max_iterations});
        testing::internal::CaptureStdout();
        const Eigen::VectorXd q = solver.solve_CLIK(left, right);
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(q, start) << c.name;
        EXPECT_EQ(iteration_reports(lines), 0) << c.name;
        ASSERT_FALSE(lines.empty());
        if (c.converged) {
            EXPECT_EQ(lines[0], "Convergence achieved!") << c.name;
        } else {
            // The warning is printed after a newline of its own, so splitting the text puts an
            // empty string first and the message second. The convergence message has no such
            // newline before it and is found at index 0.
            EXPECT_EQ(lines[0], "") << c.name;
            EXPECT_EQ(lines[1], "Warning: The iterative algorithm did not converge to the desired precision.") << c.name;
        }
    }
}

TEST_F(ClosedLoop, UnreachableGoalsReportEveryTenthPassAndClipTheResult) {
    // The identity matrix only supplies the rotation for the far goal below. The right goal is
    // already met at the start, so what cannot be reached is the left arm's position.
    const Eigen::Matrix4d left = Eigen::Matrix4d::Identity(), right = pose("link3", start);
    Eigen::Matrix4d far_left = left;
    far_left.topRightCorner<3, 1>() << 3.0, 0.0, 0.3;  // beyond the arm's reach
    auto solver = make({});
    testing::internal::CaptureStdout();
    const Eigen::VectorXd q = solver.solve_CLIK(far_left, right);
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    // The passes are numbered from 0 and every tenth one reports: 0, 10, 20 and so on up to 990,
    // which makes 100 lines.
    EXPECT_EQ(iteration_reports(lines), 100);
    std::vector<std::string> reports;
    // The text before the first colon is the pass number, so "990: error = [" is reduced to "990".
    for (const auto& line : lines)
        if (line.find(": error = ") != std::string::npos) reports.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(reports.front(), "0");
    EXPECT_EQ(reports.back(), "990");
    // Both comparisons work joint by joint, and all() fails if a single joint is out of range.
    // Equality has to be allowed, because a clipped joint sits exactly on its limit.
    EXPECT_TRUE((q.array() >= robot->model.lowerPositionLimit.array()).all());
    EXPECT_TRUE((q.array() <= robot->model.upperPositionLimit.array()).all());
    // Checks only how a line begins, since the numbers that follow depend on where the iteration
    // ended.
    auto has_prefix = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has_prefix("Resulting joint configuration before clipping: ["));
    EXPECT_TRUE(has_prefix("Resulting joint configuration: ["));
    EXPECT_TRUE(has_prefix("Final error: ["));
}

TEST_F(ClosedLoop, ConstructionAndErrors) {
    testing::internal::CaptureStdout();
    // No options are passed, so the constructor itself picks the neutral configuration and prints
    // that it did. The capture therefore has to begin before this declaration.
    GlobalClosedLoopIKSolver neutral(robot, "ee", "link3");
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.rfind("Start qpos not provided, setting robot to neutral configuration: [", 0), 0u) << said;
    EXPECT_EQ(*neutral.start_qpos, kinematics::neutral(robot->model));
    EXPECT_EQ(neutral.damping_factor, 1e-05);
    testing::internal::CaptureStdout();
    // With a start supplied there is nothing to announce, so the constructor must stay silent.
    auto given = make({});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Construction leaves the robot's data at the start configuration.
    const int ee = robot->model.getFrameId("ee");
    // This solver was built after the neutral one on the same robot, so the data should now hold
    // its start and no longer the neutral configuration.
    EXPECT_TRUE(robot->data.oMf[static_cast<std::size_t>(ee)].isApprox(compute_fk(*robot, start, {"ee"}, false).at("ee"), 1e-12));

    // Three values cannot describe the four-joint arm, and the constructor refuses them without
    // waiting for a solve.
    EXPECT_THROW(GlobalClosedLoopIKSolver(robot, "ee", "link3", {.start_qpos = Eigen::VectorXd::Zero(3)}),
                 InvalidArgumentError);
    const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
    // The name is replaced after construction, so it is the solve that has to notice it. Each
    // round spoils one side and leaves the other valid, which shows that both names are checked.
    for (const char* side : {"left", "right"}) {
        auto solver = make({});
        (std::string(side) == "left" ? solver.left_ee_name : solver.right_ee_name) = "no_such_frame";
        try {
            solver.solve_CLIK(I, I);
            // Reached only if the call above returned without throwing, so a missing error fails
            // the test.
            ADD_FAILURE() << side;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid frame name: no_such_frame");
        }
    }
    auto cleared = make({});
    // The start is a public optional that a caller can empty after construction. The solve must
    // then report a runtime error, a different type from the one used for bad arguments.
    cleared.start_qpos.reset();
    try {
        cleared.solve_CLIK(I, I);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Current qpos is not initialized");
    }
    // A 3 by 4 matrix lacks the bottom row. Although that row's values are not used, the shape
    // must still be 4 by 4.
    EXPECT_THROW(given.solve_CLIK(Eigen::MatrixXd::Identity(3, 4), I), InvalidArgumentError);
}

namespace {

// quilo-rc1 from the arms-bent start of the demonstration: every joint the solver may move.
struct ClosedLoopQuilo : ::testing::Test {
    void SetUp() override {
        const auto urdf = std::filesystem::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid/quilo_rc1/quilo.urdf";
        robot = RobotWrapper::from_urdf(urdf, urdf.parent_path());
        // Joints not named below stay at zero, so only the two arms leave the zero configuration.
        start = Eigen::VectorXd::Zero(robot->nq());
        const double left[7] = {0.312, -0.279, 0.0, 0.225, -0.729, 0.0, 0.53};
        const double right[7] = {0.312, -0.209, -0.279, -0.279, 0.0, 0.0, 0.225};
        // Joint names count from 1 and the arrays from 0: j = 3 writes left[3], 0.225, to the
        // place of L_arm_j4. The index in q is looked up by name, so the order of the joints in
        // the model does not matter.
        for (int j = 0; j < 7; ++j) {
            start(get_q_idx_from_joint_name(*robot, "L_arm_j" + std::to_string(j + 1))) = left[j];
            start(get_q_idx_from_joint_name(*robot, "R_arm_j" + std::to_string(j + 1))) = right[j];
        }
    }
    // The solver's error measure, re-computed by FK at q.
    Eigen::VectorXd stacked_error(const Eigen::VectorXd& q, const Eigen::Matrix4d& left, const Eigen::Matrix4d& right) {
        const auto poses = compute_fk(*robot, q, {"L_ee", "R_ee"}, false);
        Eigen::VectorXd e(12);
        e.head<6>() = kinematics::log6(SE3(left).inverse() * poses.at("L_ee"));
        e.tail<6>() = kinematics::log6(SE3(right).inverse() * poses.at("R_ee"));
        return e;
    }
    double returned_error(const Eigen::VectorXd& q, const Eigen::Matrix4d& left, const Eigen::Matrix4d& right) {
        return stacked_error(q, left, right).norm();
    }
    // Builds the same Python-style list text that the solver prints for configurations, so a whole
    // transcript can be compared. Errors are printed through format_array instead.
    static std::string plain(const Eigen::VectorXd& q) { return py::list(std::vector<double>(q.data(), q.data() + q.size())); }
    // The bounds are inclusive, so a joint that clipping put on its limit counts as inside.
    bool within_limits(const Eigen::VectorXd& q) {
        return (q.array() >= robot->model.lowerPositionLimit.array()).all() &&
               (q.array() <= robot->model.upperPositionLimit.array()).all();
    }
    RobotPtr robot;
    Eigen::VectorXd start;
};

}  // namespace

// The demonstration's goals (identity rotations at (0.2, +-0.4, 0.1)) are met only outside the
// joint limits: the answer, clipped after the iteration, used to miss L_ee by 0.42 m under
// "Convergence achieved!". The claim and the final error must hold for the configuration returned.
TEST_F(ClosedLoopQuilo, ConvergenceIsClaimedOnlyForTheReturnedConfiguration) {
    Eigen::Matrix4d demo_left = Eigen::Matrix4d::Identity(), demo_right = Eigen::Matrix4d::Identity();
    demo_left.topRightCorner<3, 1>() << 0.2, 0.4, 0.1;
    demo_right.topRightCorner<3, 1>() << 0.2, -0.4, 0.1;
    // Reachable goals: the hands where a bent, within-limits configuration puts them.
    Eigen::VectorXd bent = start;
    // Together with the next line this moves L_arm_j2 from -0.279 to -0.579, R_arm_j2 from -0.209
    // to -0.509, L_arm_j4 from 0.225 to -0.175 and R_arm_j4 from -0.279 to -0.679.
    for (const char* joint : {"L_arm_j2", "R_arm_j2"}) bent(get_q_idx_from_joint_name(*robot, joint)) -= 0.3;
    for (const char* joint : {"L_arm_j4", "R_arm_j4"}) bent(get_q_idx_from_joint_name(*robot, joint)) -= 0.4;
    // A precondition of the second case: if this pose broke a limit, calling its goals reachable
    // would mean nothing, so the test stops here.
    ASSERT_TRUE(within_limits(bent));
    const auto bent_poses = compute_fk(*robot, bent, {"L_ee", "R_ee"}, false);
    struct Case {
        const char* name;
        Eigen::Matrix4d left, right;
        bool reachable;
    };
    for (const Case& c : {Case{"demonstration goals", demo_left, demo_right, false},
                          Case{"bent-arm goals", bent_poses.at("L_ee").toHomogeneousMatrix(),
                               bent_poses.at("R_ee").toHomogeneousMatrix(), true}}) {
        GlobalClosedLoopIKSolver solver(robot, "L_ee", "R_ee", {.start_qpos = start});
        testing::internal::CaptureStdout();
        const Eigen::VectorXd q = solver.solve_CLIK(c.left, c.right);
        const std::string said = testing::internal::GetCapturedStdout();
        const auto lines = lines_of(said);
        const bool claimed = std::find(lines.begin(), lines.end(), "Convergence achieved!") != lines.end();
        const double error = returned_error(q, c.left, c.right);
        EXPECT_TRUE(within_limits(q)) << c.name;
        const std::string final_error = "\nFinal error: " + format_array(stacked_error(q, c.left, c.right)) + "\n";
        // Compares the end of the output. Taking the smaller of the two sizes keeps the unsigned
        // subtraction from wrapping: with 10 characters of output and 40 expected, the start is 0
        // and the comparison fails normally, where a wrapped index would make substr throw.
        EXPECT_EQ(said.substr(said.size() - std::min(said.size(), final_error.size())), final_error) << c.name;
        // This works in both directions: a claim with a large error fails, and so does a small
        // error without a claim. The next check then fixes which outcome each case must have.
        EXPECT_EQ(claimed, error <= solver.error_threshold) << c.name << ": FK error of the answer " << error;
        EXPECT_EQ(claimed, c.reachable) << c.name << ": FK error of the answer " << error;
    }
}

// The iteration knows no limits: a start outside them that meets the goals there takes no step and
// converges, but the configuration returned is the start clipped, which misses them, so the
// outcome is the warning and the final error is that of the clipped configuration. The robot's
// data stays at the last configuration of the iteration.
TEST_F(ClosedLoopQuilo, AStartOutsideTheLimitsIsIteratedAsGivenAndOnlyTheAnswerClipped) {
    const int elbow = get_q_idx_from_joint_name(*robot, "L_arm_j4");
    Eigen::VectorXd outside = start;
    outside(elbow) = robot->model.upperPositionLimit(elbow) + 0.5;
    Eigen::VectorXd inside = outside;
    // The expected answer differs from the start in this one joint, which is pulled back 0.5 to
    // its upper limit.
    inside(elbow) = robot->model.upperPositionLimit(elbow);
    // The goals are taken at the configuration outside the limits, so the error on entry is
    // already zero and no progress line is due.
    const auto poses = compute_fk(*robot, outside, {"L_ee", "R_ee"}, false);
    const Eigen::Matrix4d left = poses.at("L_ee").toHomogeneousMatrix(), right = poses.at("R_ee").toHomogeneousMatrix();
    GlobalClosedLoopIKSolver solver(robot, "L_ee", "R_ee", {.start_qpos = outside});
    testing::internal::CaptureStdout();
    const Eigen::VectorXd q = solver.solve_CLIK(left, right);
    const std::string said = testing::internal::GetCapturedStdout();
    // Exact equality is fair, because clipping copies the limit value and leaves the other joints
    // as they are.
    EXPECT_EQ(q, inside);
    EXPECT_EQ(*solver.start_qpos, outside);
    EXPECT_EQ(iteration_reports(lines_of(said)), 0);
    // The full text is compared, so an added "Convergence achieved!" or a changed order of the
    // reports would fail.
    EXPECT_EQ(said, "\nWarning: The iterative algorithm did not converge to the desired precision.\n"
                    "\nResulting joint configuration before clipping: " + plain(outside) + "\n"
                    "\nResulting joint configuration: " + plain(inside) + "\n"
                    "\nFinal error: " + format_array(stacked_error(inside, left, right)) + "\n");
    // Confirms that moving the elbow back really loses the goals; without this the warning
    // expected above would be unjustified.
    EXPECT_GT(stacked_error(inside, left, right).norm(), solver.error_threshold);
    const int ee = robot->model.getFrameId("L_ee");
    // These poses were computed before clipping, so a match shows the data was not recomputed for
    // the clipped answer.
    EXPECT_TRUE(robot->data.oMf[static_cast<std::size_t>(ee)].isApprox(poses.at("L_ee"), 1e-12));
}

// A NaN dt or goal gave 14 NaN joint values and 100 lines of NaN. Non-finite settings and goals are
// refused before anything is computed or printed, and the robot's data is left alone; every finite
// setting is taken as it is.
TEST_F(ClosedLoop, SettingsAndGoalsThatMeanNothingAreRefused) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    Eigen::Matrix4d goal = pose("ee", start);
    Eigen::Matrix4d nan_goal = goal;
    nan_goal(0, 3) = nan;
    struct Case {
        const char* name;
        GlobalClosedLoopIKOptions options;
        Eigen::Matrix4d left;
        std::string message;
        // The default lets the other rows leave this out. The value is set after construction so
        // that the check made by the solve is the one exercised.
        bool nan_start = false;  // the start's first value set to NaN after construction
    };
    // Each row spoils one input and keeps the rest valid, so the message can come only from that
    // input.
    const std::vector<Case> cases = {
        {"NaN dt", {.dt = nan}, goal, "dt must be a finite number, got nan"},
        {"infinite dt", {.dt = -inf}, goal, "dt must be a finite number, got -inf"},
        {"NaN error_threshold", {.error_threshold = nan}, goal, "error_threshold must be a finite number, got nan"},
        {"infinite damping", {.damping_factor = inf}, goal, "damping_factor must be a finite number, got inf"},
        {"NaN goal", {}, nan_goal, "Target pose for ee has non-finite entries"},
        {"NaN start", {}, goal, "start_qpos must hold finite values", true},
    };
    const Eigen::Matrix4d right = pose("link3", start);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto solver = make(c.options);
        if (c.nan_start) (*solver.start_qpos)(0) = nan;
        const int ee = robot->model.getFrameId("ee");
        // Construction fills this entry, so it is overwritten afterwards with a marker. Forward
        // kinematics run by the solve would replace the marker, and the comparison with tolerance
        // 0.0 at the end would catch it.
        robot->data.oMf[static_cast<std::size_t>(ee)] = SE3::Identity();
        testing::internal::CaptureStdout();
        try {
            solver.solve_CLIK(c.left, right);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(robot->data.oMf[static_cast<std::size_t>(ee)].isApprox(SE3::Identity(), 0.0));
    }
}

// Finite settings that take no step forward: dt 0 evaluates every pass and stays at the start;
// max_iterations of 0 or below evaluates once. Each ends with the warning and the start returned.
TEST_F(ClosedLoop, FiniteSettingsThatTakeNoStepAreAccepted) {
    Eigen::Matrix4d left = pose("ee", start), right = pose("link3", start);
    // The 5 cm offset keeps the start from meeting the goals, so each run has to end in the
    // warning.
    left(0, 3) += 0.05;
    struct Case {
        const char* name;
        GlobalClosedLoopIKOptions options;
        int reports;
    };
    // With dt 0 every step has zero length, yet the passes still run and report at 0, 10, up to
    // 990, giving 100 lines. With no iterations allowed there are no progress lines at all.
    for (const Case& c : {Case{"dt 0", {.dt = 0.0}, 100}, Case{"max_iterations 0", {.max_iterations = 0}, 0},
                          Case{"max_iterations -1", {.max_iterations = -1}, 0}}) {
        SCOPED_TRACE(c.name);
        auto solver = make(c.options);
        testing::internal::CaptureStdout();
        const Eigen::VectorXd q = solver.solve_CLIK(left, right);
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        EXPECT_EQ(q, start);
        EXPECT_EQ(iteration_reports(lines), c.reports);
        // The whole list is searched because the warning comes after 100 progress lines in the
        // first case and near the top in the others.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "Warning: The iterative algorithm did not converge to the desired precision."),
                  lines.end());
    }
}
