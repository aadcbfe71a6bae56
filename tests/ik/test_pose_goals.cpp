// Pose goals: made from outside values each pose is checked once and made rigid as
// rigid_target_pose does; made from goals (another frame order, the screw motion's poses) nothing
// is checked again; the local solver steps toward them exactly as toward the same poses given as
// matrices, in whatever order they come.
#include <gtest/gtest.h>

#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/diffik/tasks.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin {
namespace {

Eigen::MatrixXd pose_matrix(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    Eigen::MatrixXd pose = Eigen::MatrixXd::Identity(4, 4);
    pose.topLeftCorner<3, 3>() = rotation;
    pose.topRightCorner<3, 1>() = translation;
    return pose;
}

std::string refusal(const PoseMatrixMap& poses) {
    try {
        (void)PoseGoals::checked(poses);
    } catch (const InvalidArgumentError& e) {
        return e.what();
    }
    return "";
}

TEST(PoseGoals, MadeFromOutsideValuesTheyAreCheckedOnceAndRigid) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.4, -0.2, 0.9);
    // A rotation written with four decimals becomes its nearest rotation; the order of the map stays.
    const Eigen::Matrix3d written = ((R.array() * 1e4).round() / 1e4).matrix();
    const std::uint64_t before = target_pose_checks_on_this_thread();
    const PoseGoals goals = PoseGoals::checked(PoseMatrixMap{{"R_ee", pose_matrix(R, t)}, {"L_ee", pose_matrix(written, t)}});
    EXPECT_EQ(target_pose_checks_on_this_thread() - before, 2u);
    ASSERT_EQ(goals.frame_names(), (std::vector<std::string>{"R_ee", "L_ee"}));
    EXPECT_EQ(goals.index_of("L_ee"), 1);
    EXPECT_EQ(goals.index_of("head"), -1);
    EXPECT_TRUE(goals.poses()[0].rotation.isApprox(R, 1e-15));
    const Eigen::Matrix3d used = goals.poses()[1].rotation;
    EXPECT_LT((used.transpose() * used - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_NEAR(used.determinant(), 1.0, 1e-14);
    EXPECT_LT((used - R).cwiseAbs().maxCoeff(), 1e-4);
    EXPECT_EQ(goals.poses()[1].translation, t);
    // The public forms give the goals back by name.
    EXPECT_TRUE(goals.matrices().at("R_ee").isApprox(pose_matrix(R, t), 1e-15));
    EXPECT_TRUE(goals.transforms().at("L_ee").isApprox(goals.poses()[1], 1e-15));
    // Goals made from these (another order, a part, the screw motion, reached poses) check nothing again.
    const auto registered = std::make_shared<const GoalFrames>(std::vector<std::string>{"L_ee", "R_ee"}, std::vector<int>{7, 3});
    const PoseGoals ordered = goals.ordered_to(registered);
    (void)goals.over(std::make_shared<const GoalFrames>(std::vector<std::string>{"R_ee"}));
    (void)PoseGoals::between(ordered, PoseGoals::reached(ordered, ordered.poses()), 0.5);
    EXPECT_EQ(target_pose_checks_on_this_thread() - before, 2u);

    Eigen::Matrix3d mirrored = R;
    mirrored.col(2) *= -1.0;
    Eigen::MatrixXd nan_pose = pose_matrix(R, t);
    nan_pose(1, 3) = std::nan("");
    struct Case {
        const char* name;
        PoseMatrixMap poses;
        std::string message;  // or its beginning
    };
    const std::vector<Case> cases = {
        {"mirrored", {{"L_ee", pose_matrix(mirrored, t)}}, "Target pose for L_ee is not a rigid transform: "},
        {"scaled past the tolerance", {{"L_ee", pose_matrix((1.0 + kRigidRotationTolerance) * R, t)}},
         "Target pose for L_ee is not a rigid transform: "},
        {"NaN", {{"R_ee", pose_matrix(R, t)}, {"L_ee", nan_pose}}, "Target pose for L_ee has non-finite entries"},
        {"3 x 3", {{"L_ee", Eigen::MatrixXd::Identity(3, 3)}}, "Target pose for L_ee must be a 4x4 numpy array"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.poses).rfind(c.message, 0), 0u) << c.name << ": " << refusal(c.poses);

    FramePoseMap transforms{{"L_ee", SE3(mirrored, t)}};
    EXPECT_THROW((void)PoseGoals::checked(transforms), InvalidArgumentError);
}

// Goals ordered to a frame list (a solver's registered frames) take its order and its frame
// indices; other frames are named in the registry's words.
TEST(PoseGoals, OrderedToAFrameListTheyTakeItsOrderAndIndices) {
    const SE3 a(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(0.1, 0.2, 0.3));
    const SE3 b(Eigen::AngleAxisd(-1.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(), Eigen::Vector3d(-0.4, 0.0, 1.0));
    const PoseGoals goals = PoseGoals::checked(FramePoseMap{{"R_ee", b}, {"L_ee", a}});
    const auto registered = std::make_shared<const GoalFrames>(std::vector<std::string>{"L_ee", "R_ee"}, std::vector<int>{7, 3});
    const PoseGoals ordered = goals.ordered_to(registered);
    EXPECT_TRUE(ordered.is_over(*registered));
    EXPECT_FALSE(goals.is_over(*registered));
    EXPECT_EQ(ordered.frame_names(), registered->names());
    EXPECT_EQ(ordered.frame_ids(), (std::vector<int>{7, 3}));
    EXPECT_TRUE(ordered.poses()[0].isApprox(a, 0.0));
    EXPECT_TRUE(ordered.poses()[1].isApprox(b, 0.0));

    auto refusal_of = [&](const std::vector<std::string>& frames) {
        try {
            (void)goals.ordered_to(std::make_shared<const GoalFrames>(frames));
        } catch (const InvalidArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(refusal_of({"L_ee"}), "Unexpected target poses provided for frames: {'R_ee'}");
    EXPECT_EQ(refusal_of({"L_ee", "R_ee", "head"}), "Missing target poses for frames: {'head'}");
    EXPECT_EQ(refusal_of({"head", "L_ee"}),
              "Unexpected target poses provided for frames: {'R_ee'} Missing target poses for frames: {'head'}");

    // A part of the goals, and goals read from a map over a frame list: the first frame without
    // a goal is a missing key.
    const auto left = std::make_shared<const GoalFrames>(std::vector<std::string>{"L_ee"});
    EXPECT_TRUE(goals.over(left).poses()[0].isApprox(a, 0.0));
    EXPECT_THROW((void)goals.over(std::make_shared<const GoalFrames>(std::vector<std::string>{"head"})), KeyError);
    const PoseGoals read = PoseGoals::checked(FramePoseMap{{"R_ee", b}, {"L_ee", a}, {"head", a}}, registered);
    EXPECT_EQ(read.frame_ids(), (std::vector<int>{7, 3}));
    EXPECT_TRUE(read.poses()[1].isApprox(b, 0.0));
    try {
        (void)PoseGoals::checked(FramePoseMap{{"R_ee", b}}, registered);
        ADD_FAILURE() << "no refusal";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "'L_ee'");
    }

    // Goals completed from a map check only the poses they did not hold.
    PoseMatrixMap matrices{{"head", Eigen::MatrixXd(a.toHomogeneousMatrix())}, {"L_ee", Eigen::MatrixXd(b.toHomogeneousMatrix())}};
    const std::uint64_t before = target_pose_checks_on_this_thread();
    const PoseGoals whole = PoseGoals::completed(read.over(left), matrices);
    EXPECT_EQ(target_pose_checks_on_this_thread() - before, 1u);
    EXPECT_EQ(whole.frame_names(), (std::vector<std::string>{"head", "L_ee"}));
    EXPECT_TRUE(whole.poses()[0].isApprox(a, 1e-15));
    EXPECT_TRUE(whole.poses()[1].isApprox(a, 0.0));  // the goal's own, not the map's
}

// Goals know the poses they were checked from: a nearly rigid rotation is used as its nearest
// rotation and given as it was written, in every frame order; the map they were made from is told
// apart from any other by its frames, their order and every entry.
TEST(PoseGoals, TheyKeepThePosesTheyWereGiven) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const SE3 exact(Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d(0.3, 0.1, 0.8));
    const SE3 written(((R.array() * 1e3).round() / 1e3).matrix(), Eigen::Vector3d(0.4, -0.2, 0.9));
    const FramePoseMap given{{"R_ee", exact}, {"L_ee", written}, {"head", exact}};
    const PoseGoals goals = PoseGoals::checked(given);
    ASSERT_EQ(goals.given_poses().size(), 3u);
    EXPECT_EQ(goals.given_poses()[0].rotation, exact.rotation);
    EXPECT_EQ(goals.given_poses()[1].rotation, written.rotation);
    EXPECT_NE(goals.poses()[1].rotation, written.rotation);
    EXPECT_EQ(goals.given_poses()[2].translation, exact.translation);
    EXPECT_TRUE(goals.made_from(given));
    EXPECT_FALSE(goals.made_from(goals.transforms()));
    const FramePoseMap back = goals.given_transforms();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back.at("L_ee").rotation, written.rotation);
    EXPECT_EQ(back.at("L_ee").translation, written.translation);

    // Another order, a part: each frame keeps the pose it was given.
    const auto registered = std::make_shared<const GoalFrames>(std::vector<std::string>{"head", "L_ee", "R_ee"}, std::vector<int>{1, 7, 3});
    const PoseGoals ordered = goals.ordered_to(registered);
    EXPECT_EQ(ordered.given_poses()[1].rotation, written.rotation);
    EXPECT_EQ(ordered.poses()[1].rotation, goals.poses()[1].rotation);
    EXPECT_EQ(goals.over(std::make_shared<const GoalFrames>(std::vector<std::string>{"L_ee"})).given_poses()[0].rotation,
              written.rotation);
    // Goals made from another order of the same entries are not goals made from that map.
    EXPECT_FALSE(ordered.made_from(given));
    EXPECT_TRUE(ordered.made_from(FramePoseMap{{"head", exact}, {"L_ee", written}, {"R_ee", exact}}));

    // A map that differs in one entry, in its frames, or in its size.
    FramePoseMap moved = given;
    moved.at("head").translation.z() += 1e-12;
    EXPECT_FALSE(goals.made_from(moved));
    EXPECT_FALSE(goals.made_from(FramePoseMap{{"R_ee", exact}, {"L_ee", written}, {"torso", exact}}));
    EXPECT_FALSE(goals.made_from(FramePoseMap{{"R_ee", exact}, {"L_ee", written}}));

    // Rotations kept as they are: the given poses are the poses.
    const PoseGoals kept = PoseGoals::checked(FramePoseMap{{"R_ee", exact}});
    EXPECT_EQ(kept.given_poses()[0].rotation, kept.poses()[0].rotation);
    EXPECT_TRUE(kept.made_from(kept.transforms()));
    // Matrices written with a rotation to fewer decimals too.
    const PoseGoals from_matrix = PoseGoals::checked(PoseMatrixMap{{"L_ee", Eigen::MatrixXd(written.toHomogeneousMatrix())}});
    EXPECT_EQ(from_matrix.given_poses()[0].rotation, written.rotation);
    EXPECT_TRUE(from_matrix.poses()[0].rotation.isApprox(goals.poses()[1].rotation, 0.0));
}

TEST(PoseGoals, GoalsBetweenGoalsAreTheScrewMotionsPoses) {
    const SE3 a(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(0.1, 0.2, 0.3));
    const SE3 b(Eigen::AngleAxisd(-1.2, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix(), Eigen::Vector3d(-0.4, 0.0, 1.0));
    const PoseGoals from = PoseGoals::checked(FramePoseMap{{"L_ee", a}, {"R_ee", b}});
    const PoseGoals to = PoseGoals::checked(FramePoseMap{{"L_ee", b}, {"R_ee", a}});
    for (const double alpha : {0.0, 0.25, 0.5, 1.0}) {
        const PoseGoals mid = PoseGoals::between(from, to, alpha);
        ASSERT_EQ(mid.frame_names(), from.frame_names());
        EXPECT_TRUE(mid.poses()[0].isApprox(interpolate_poses(a, b, alpha), 1e-14)) << alpha;
        EXPECT_TRUE(mid.poses()[1].isApprox(interpolate_poses(b, a, alpha), 1e-14)) << alpha;
        for (const SE3& pose : mid.poses())
            EXPECT_LT((pose.rotation.transpose() * pose.rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
    }
    // Poses the kinematics reached, over the goals' frames in their order.
    const PoseGoals reached = PoseGoals::reached(from, {b, a});
    EXPECT_EQ(reached.frame_names(), from.frame_names());
    EXPECT_TRUE(reached.poses()[0].isApprox(b, 0.0));
    EXPECT_TRUE(reached.poses()[1].isApprox(a, 0.0));
}

// The solver's step toward goals is its step toward the same poses as matrices, and the frame rule
// of the matrices holds for goals with the same words.
TEST(PoseGoals, TheLocalSolverStepsTowardGoalsAsTowardMatrices) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    LocalPinkIKSolver solver(quilo.robot, std::make_shared<LocalPinkIKConfig>(), quilo.qpos);
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");
    FramePoseMap target = compute_fk(*quilo.robot, quilo.qpos, {"R_ee", "L_ee"}, false);
    target.at("L_ee").translation += Eigen::Vector3d(0.02, 0.0, 0.01);
    PoseMatrixMap matrices;
    for (const auto& [frame, pose] : target) matrices.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));

    const IKResult by_matrices = solver.solve_ik({.target_pose_dict = matrices});
    const IKResult by_goals = solver.solve_pose_goals(PoseGoals::checked(target));
    EXPECT_EQ(by_goals.joint_positions, by_matrices.joint_positions);
    EXPECT_EQ(by_goals.in_collision, by_matrices.in_collision);
    EXPECT_EQ(by_goals.within_limits, by_matrices.within_limits);
    // The step moved the left hand toward its target (checked by FK).
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*quilo.robot, by_goals.joint_positions);
    const double before = (compute_fk(*quilo.robot, quilo.qpos, {"L_ee"}, false).at("L_ee").translation - target.at("L_ee").translation).norm();
    const double after = (compute_fk(*quilo.robot, q, {"L_ee"}, false).at("L_ee").translation - target.at("L_ee").translation).norm();
    EXPECT_LT(after, before);

    PoseMatrixMap only_left{{"L_ee", matrices.at("L_ee")}, {"head", matrices.at("R_ee")}};
    std::string by_matrix_message, by_goal_message;
    try {
        solver.solve_ik({.target_pose_dict = only_left});
    } catch (const InvalidArgumentError& e) {
        by_matrix_message = e.what();
    }
    try {
        solver.solve_pose_goals(PoseGoals::checked(only_left));
    } catch (const InvalidArgumentError& e) {
        by_goal_message = e.what();
    }
    EXPECT_EQ(by_goal_message, "Unexpected target poses provided for frames: {'head'} Missing target poses for frames: {'R_ee'}");
    EXPECT_EQ(by_goal_message, by_matrix_message);
}

// Goals in the solver's frame order step without a check; each frame's task takes its own goal
// whatever the order of the goals and after frames were removed and registered again.
TEST(PoseGoals, EachFrameTaskOfTheLocalSolverTakesItsOwnGoal) {
    const RobotSetup quilo = test_support::quilo_1_setup();
    LocalPinkIKSolver solver(quilo.robot, std::make_shared<LocalPinkIKConfig>(), quilo.qpos);
    for (const char* frame : {"L_ee", "R_ee", "head_l1"}) solver.add_target_frame(frame);
    solver.remove_target_frame("L_ee");
    solver.add_target_frame("L_ee");
    solver.add_target_frame("R_ee");  // again: keeps its place
    ASSERT_EQ(solver.goal_frames()->names(), (std::vector<std::string>{"R_ee", "head_l1", "L_ee"}));
    EXPECT_EQ(solver.goal_frames()->ids()[2], quilo.robot->model.getFrameId("L_ee"));

    FramePoseMap target = compute_fk(*quilo.robot, quilo.qpos, {"head_l1", "L_ee", "R_ee"}, false);
    target.at("L_ee").translation += Eigen::Vector3d(0.01, 0.0, 0.0);
    target.at("R_ee").translation += Eigen::Vector3d(0.0, -0.01, 0.0);
    const PoseGoals goals = PoseGoals::checked(target);
    const IKResult by_name = solver.solve_pose_goals(goals);
    auto target_of = [&](const char* frame) { return *dynamic_cast<const diffik::FrameTask&>(*solver.task_dict.at(frame)).target(); };
    for (const auto& [frame, pose] : target) EXPECT_TRUE(target_of(frame.c_str()).isApprox(pose, 0.0)) << frame;

    const PoseGoals ordered = goals.ordered_to(solver.goal_frames());
    const std::uint64_t before = target_pose_checks_on_this_thread();
    const IKResult by_index = solver.solve_pose_goals(ordered);
    EXPECT_EQ(target_pose_checks_on_this_thread(), before);
    EXPECT_EQ(by_index.joint_positions, by_name.joint_positions);
    // Both hands moved toward their own goals (checked by FK).
    const Eigen::VectorXd q = get_qpos_from_joint_dict(*quilo.robot, by_index.joint_positions);
    const FramePoseMap start = compute_fk(*quilo.robot, quilo.qpos, {"L_ee", "R_ee"}, false);
    const FramePoseMap reached = compute_fk(*quilo.robot, q, {"L_ee", "R_ee"}, false);
    for (const char* frame : {"L_ee", "R_ee"})
        EXPECT_LT((reached.at(frame).translation - target.at(frame).translation).norm(),
                  (start.at(frame).translation - target.at(frame).translation).norm()) << frame;
}

}  // namespace
}  // namespace tarvelkin
