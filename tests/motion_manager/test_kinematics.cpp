// ik, global_ik, solve_ik and fk: target building, solver choice, solvers built for one call and
// put back afterwards (also after a throwing solve or a failing build), and FK on scratch data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/core/random.hpp"
#include "tarvelkin/ik/pink_ik.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::CallLog;
using test_support::LogCapture;
using test_support::message_of;
using test_support::RecordingSolverScript;
using test_support::ScopedSolverEntry;

// An empty type whose only use is to make RecordingIKSolver<ClosedLoopTag> a class of its own, so
// the closed-loop registry entry does not share a class with another instantiation of the
// template.
struct ClosedLoopTag {};
using RecordingClosedLoopIKSolver = test_support::RecordingIKSolver<ClosedLoopTag>;

// Builds Rz(y) * Ry(p) * Rx(r), so roll acts first and yaw last about the fixed axes. With (0, 0,
// 1.57) the two right-hand factors are identity and a pure yaw remains. The expected rotations
// come from Eigen alone, independently of the conversion under test.
Eigen::Matrix3d rpy_matrix(double r, double p, double y) {
    return (Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

// Puts a recording solver in the manager's local slot, so a test calls ik and then reads back the
// target matrices that the manager built. Expected values are composed from `current`, the
// end-effector poses before any call.
class IKTargetsTest : public ::testing::Test {
protected:
    // The solver is built from the manager's own model, local configuration and joint position,
    // and must be in place before a test calls ik. The poses are taken with the update flag false,
    // so reading them leaves the manager's kinematic data alone.
    void SetUp() override {
        script->tag = "local";
        solver = std::make_shared<test_support::RecordingLocalIKSolver>(manager.pin_robot, manager.local_ik_config(),
                                                                         manager.get_joint_pos(), script);
        manager.local_ik_solver = solver;
        current = manager.fk({"L_ee", "R_ee"}, std::nullopt, false);
    }
    // Valid only after an ik call has reached the solver, since it dereferences an optional. It
    // refers into the solver's last request, so look at it before the next call replaces that
    // request.
    const PoseMatrixMap& sent() const { return *solver->last_request.target_pose_dict; }

    MotionManager manager{test_support::robot_only_options()};
    std::shared_ptr<RecordingSolverScript> script = std::make_shared<RecordingSolverScript>();
    // The same object as manager.local_ik_solver, kept under its recording type so tests can read
    // and clear last_request. It is null until SetUp has run.
    std::shared_ptr<test_support::RecordingLocalIKSolver> solver;
    FramePoseMap current;
};

TEST_F(IKTargetsTest, PositionsAndRotationsAreCompletedFromTheCurrentPoses) {
    const SE3& left = current.at("L_ee");
    const SE3& right = current.at("R_ee");
    const Eigen::Vector3d p(0.4, 0.2, 0.9);

    // With only a position given, the rotation is taken from the frame's current pose. R_ee is not
    // named, so it gets no target at all, which is why the map must hold exactly one entry.
    manager.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.4, 0.2, 0.9}}}});
    EXPECT_TRUE(sent().at("L_ee").isApprox(SE3(left.rotation, p).toHomogeneousMatrix().cast<double>(), 1e-12));
    EXPECT_EQ(sent().size(), 1u);

    // The mirror case: a yaw of 1.57 replaces the rotation outright, because the call is not
    // relative, and the current translation is kept.
    manager.ik({.target_rot = OptionalArrayMap{{"R_ee", NDArray{0.0, 0.0, 1.57}}}});
    EXPECT_TRUE(sent().at("R_ee").isApprox(SE3(rpy_matrix(0, 0, 1.57), right.translation).toHomogeneousMatrix(), 1e-12));

    // A frame listed with no value counts as not given: the translation comes from the current
    // pose, just as if L_ee were absent from target_pos.
    manager.ik({.target_pos = OptionalArrayMap{{"L_ee", std::nullopt}}, .target_rot = OptionalArrayMap{{"L_ee", NDArray{0.1, 0.0, 0.0}}}});
    EXPECT_TRUE(sent().at("L_ee").isApprox(SE3(rpy_matrix(0.1, 0, 0), left.translation).toHomogeneousMatrix(), 1e-12));

    // A relative offset is added along the base axes and is not turned by the frame's rotation: x
    // grows by 0.02 and z by 0.01 whichever way the hand points.
    manager.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.02, 0.0, 0.01}}}, .relative = true});
    EXPECT_TRUE(sent().at("L_ee").isApprox(
        SE3(left.rotation, left.translation + Eigen::Vector3d(0.02, 0, 0.01)).toHomogeneousMatrix(), 1e-12));

    // A relative rotation multiplies from the right, so the 0.1 rad turn is about the hand's own z
    // axis. Multiplying from the left would turn it about the base z axis and give another target.
    manager.ik({.target_rot = OptionalArrayMap{{"L_ee", NDArray{0.0, 0.0, 0.1}}}, .relative = true});
    EXPECT_TRUE(sent().at("L_ee").isApprox(SE3(left.rotation * rpy_matrix(0, 0, 0.1), left.translation).toHomogeneousMatrix(), 1e-12));

    // A complete pose wins over positions, rotations and the relative flag.
    PoseMatrixMap poses{{"R_ee", Eigen::MatrixXd(Eigen::Matrix4d::Identity())}};
    manager.ik({.target_pose = poses, .target_pos = OptionalArrayMap{{"L_ee", NDArray{1.0, 1.0, 1.0}}}, .relative = true});
    // Exact equality shows the pose was passed on unchanged. Had the position been used, L_ee
    // would appear in the map; had the relative flag applied, the identity would have been
    // composed with the current pose of R_ee.
    EXPECT_EQ(sent(), poses);
    // The manager's state did not move.
    EXPECT_TRUE(manager.fk({"L_ee"}, std::nullopt, false).at("L_ee").isApprox(left, 1e-15));
}

TEST_F(IKTargetsTest, TargetErrors) {
    // The first three refusals are told apart by what is empty: a pose map with no entries, no
    // target of any kind, and a position map with no entries. Each has its own message.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik({.target_pose = PoseMatrixMap{}}); }), "target_pose cannot be empty");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(); }), "Must specify either target_pose or target_pos/target_rot");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik({.target_pos = OptionalArrayMap{}}); }), "No target frames specified");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{1.0, 2.0}}}}); }),
              "Position must have 3 elements, got 2");
    // rfind(text, 0) returns 0 only when the message starts with the text, so whatever follows the
    // shape is left open. The position is well formed here, which leaves the two-element rotation
    // as the only fault.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                  manager.ik({.target_pos = OptionalArrayMap{{"L_ee", NDArray{1.0, 2.0, 3.0}}}, .target_rot = OptionalArrayMap{{"L_ee", NDArray{1.0, 2.0}}}});
              }).rfind("Rotation must be 3 elements (RPY), 4 elements (quaternion), or 3x3 matrix, got shape (2,)", 0),
              0u);
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik({.target_pos = OptionalArrayMap{{"nowhere", NDArray{1.0, 2.0, 3.0}}}}); })
                  .find("nowhere") != std::string::npos,
              true);
    // The identity is a valid pose, so the unknown type is the only thing left to refuse.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik({.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd::Identity(4, 4)}}, .type = "magic"}); }),
              "Unknown IK solver type: magic. Available types: auto, pink, placo, global_hybrid, global_pink, global_casadi, "
              "global_closed_loop");
}

// A mirrored or scaled rotation, given as a pose or as a rotation matrix, never reaches a solver,
// and no solver is swapped in for the call.
TEST_F(IKTargetsTest, NonRigidTargetsAreRefusedNamingTheFrame) {
    Eigen::Matrix4d mirrored = current.at("L_ee").toHomogeneousMatrix();
    // Negating the third column keeps the columns orthonormal but turns the determinant from 1 to
    // -1, so a test of orthogonality alone would let this matrix through.
    mirrored.col(2).head<3>() *= -1.0;
    Eigen::Matrix4d scaled = current.at("L_ee").toHomogeneousMatrix();
    // Doubling the rotation block leaves the columns perpendicular but of length 2, and the
    // determinant becomes 8.
    scaled.topLeftCorner<3, 3>() *= 2.0;
    const Eigen::Matrix3d mirrored_rotation = mirrored.topLeftCorner<3, 3>();
    const std::vector<std::pair<const char*, IKOptions>> cases = {
        {"mirrored pose", {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(mirrored)}}}},
        {"scaled pose", {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(scaled)}}}},
        {"mirrored rotation matrix",
         {.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.4, 0.2, 0.9}}},
          .target_rot = OptionalArrayMap{{"L_ee", NDArray(mirrored_rotation)}}}},
        {"mirrored pose for a global type", {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(mirrored)}}, .type = "global_hybrid"}},
    };
    // Copies of the shared pointers, so the comparisons below are of identity: a different solver
    // left in either slot would show even if it were configured alike.
    const auto local_before = manager.local_ik_solver;
    const auto global_before = manager.global_ik_solver;
    for (const auto& [name, options] : cases) {
        // Cleared for each case, so that a request recorded earlier cannot be taken for one made
        // by this case, and an empty target_pose_dict means the solver was not asked.
        solver->last_request = IKRequest{};
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(options); }).rfind("Target pose for L_ee is not a rigid transform: ", 0), 0u)
            << name;
        EXPECT_FALSE(solver->last_request.target_pose_dict.has_value()) << name;
        EXPECT_EQ(manager.local_ik_solver, local_before) << name;
        EXPECT_EQ(manager.global_ik_solver, global_before) << name;
    }
}

// A NaN in target_pos or target_pose came back as the current configuration "within limits"
// (only a log line said the step failed); max_iterations -1 and a NaN tolerance were ignored.
// Each is refused before any solver is built, swapped in or asked.
TEST_F(IKTargetsTest, NumbersThatMeanNothingAreRefusedBeforeAnySolver) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    Eigen::Matrix4d nan_pose = current.at("L_ee").toHomogeneousMatrix();
    // One bad entry in each part of the matrix: entry (2, 3) is the z translation, and (1, 1) lies
    // in the rotation block. Both parts must be checked for finite values.
    nan_pose(2, 3) = nan;
    Eigen::Matrix4d inf_rotation = current.at("L_ee").toHomogeneousMatrix();
    inf_rotation(1, 1) = inf;
    // A valid pose for the cases about settings, so that max_iterations or tolerance is the only
    // thing that can be refused.
    const PoseMatrixMap good{{"L_ee", Eigen::MatrixXd(current.at("L_ee").toHomogeneousMatrix())}};
    const std::string non_finite = "Target pose for L_ee has non-finite entries";
    struct Case {
        const char* name;
        IKOptions options;
        std::string message;
    };
    // Positions, angles and quaternions end in the same message as full poses: the bad number is
    // carried into the built pose and reported there under the frame's name. An infinite relative
    // offset, for example, stays infinite after the current position is added.
    const std::vector<Case> cases = {
        {"NaN position", {.target_pos = OptionalArrayMap{{"L_ee", NDArray{0.4, nan, 0.9}}}}, non_finite},
        {"infinite relative offset", {.target_pos = OptionalArrayMap{{"L_ee", NDArray{inf, 0.0, 0.0}}}, .relative = true}, non_finite},
        {"NaN roll-pitch-yaw", {.target_rot = OptionalArrayMap{{"L_ee", NDArray{0.0, nan, 0.0}}}}, non_finite},
        {"NaN quaternion", {.target_rot = OptionalArrayMap{{"L_ee", NDArray{nan, 0.0, 0.0, 1.0}}}}, non_finite},
        {"NaN in a pose", {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(nan_pose)}}}, non_finite},
        {"infinity in a pose for a global type", {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(inf_rotation)}}, .type = "global_pink"},
         non_finite},
        {"max_iterations -1", {.target_pose = good, .max_iterations = -1}, "max_iterations must be 0 or more, got -1"},
        {"NaN tolerance", {.target_pose = good, .tolerance = nan}, "tolerance must be a finite number of 0 or more, got nan"},
        {"negative tolerance", {.target_pose = good, .tolerance = -1e-4}, "tolerance must be a finite number of 0 or more, got -0.0001"},
        {"infinite tolerance", {.target_pose = good, .tolerance = inf}, "tolerance must be a finite number of 0 or more, got inf"},
    };
    const auto local_before = manager.local_ik_solver;
    const auto global_before = manager.global_ik_solver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        solver->last_request = IKRequest{};
        // A fresh capture for each case. Swapping solvers writes log lines, so an empty log adds
        // to the pointer checks: nothing was built and put back unnoticed.
        LogCapture log;
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(c.options); }), c.message);
        EXPECT_FALSE(solver->last_request.target_pose_dict.has_value());
        EXPECT_EQ(manager.local_ik_solver, local_before);
        EXPECT_EQ(manager.global_ik_solver, global_before);
        EXPECT_TRUE(log.lines().empty());
    }
    // A rotation as a printout gives it (5 decimals) is no longer refused.
    Eigen::Matrix4d printed = current.at("L_ee").toHomogeneousMatrix();
    // Rounds each entry to 5 decimals: 0.123456 becomes 12345.6, then 12346, then 0.12346. Entries
    // shift by up to 5e-6, so the rotation is orthonormal only to about 1e-5, and the rigidity
    // check must tolerate that.
    printed = ((printed.array() * 1e5).round() / 1e5).matrix();
    manager.ik({.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd(printed)}}});
    EXPECT_TRUE(solver->last_request.target_pose_dict.has_value());
}

// Walks the left hand toward a goal 5 cm away in x by repeated calls to ik, measuring progress
// with fk rather than trusting what the solver reports. The right hand is given its starting pose
// as a target and must stay there.
TEST(ManagerIK, LocalSolverStepIsCheckedByFK) {
    MotionManager manager(test_support::local_only_options());
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    Eigen::Matrix4d left = start.at("L_ee").toHomogeneousMatrix();
    left(0, 3) += 0.05;
    const Eigen::Vector3d goal = left.block<3, 1>(0, 3);
    Eigen::VectorXd q = manager.get_joint_pos();
    double distance = 0.05;
    // Each call is one differential step from the configuration the manager holds.
    for (int step = 0; step < 40; ++step) {
        const IKResult result = manager.ik({.target_pose = PoseMatrixMap{{"L_ee", left}, {"R_ee", start.at("R_ee").toHomogeneousMatrix()}}});
        ASSERT_FALSE(result.in_collision);
        ASSERT_TRUE(result.within_limits);
        // The answer is keyed by joint name and must become a configuration vector before it can
        // be stored. Storing it matters: ik does not move the manager, so without set_joint_pos
        // the next call would start from the same place again.
        q = get_qpos_from_joint_dict(*manager.pin_robot, result.joint_positions);
        manager.set_joint_pos(q);
        const double now = (manager.fk({"L_ee"}, q, false).at("L_ee").translation - goal).norm();
        // The posture task holds the arm back a little: the distance settles near 5 mm.
        EXPECT_LE(now, distance + 1e-4);
        distance = now;
    }
    EXPECT_LT(distance, 0.007);
    EXPECT_LT((manager.fk({"R_ee"}, q, false).at("R_ee").translation - start.at("R_ee").translation).norm(), 0.005);
}

// ik checks each target pose once, before any solver is asked, whichever solver answers it (the
// multi-start one too, however many steps its inner solver takes); the answers are re-checked by
// FK. Goals checked where they entered are not checked again, and the local step toward them is
// the step toward the same matrices.
TEST(ManagerIK, EachSolverIsGivenTheTargetsCheckedOnce) {
    MotionManager manager(test_support::local_only_options());
    PoseMatrixMap targets;
    // The targets are the poses of the configuration the manager already holds, so a solution is
    // known to exist for every solver type tried below.
    for (const auto& [frame, pose] : manager.fk(manager.target_frames, std::nullopt, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    auto hybrid = std::make_shared<GlobalHybridIKConfig>();
    hybrid->num_samples = 4;
    // The checks are counted per thread, so the work is kept on this one; a check made on another
    // thread would be missing from the difference taken below.
    hybrid->enable_parallel_optimization = false;
    auto pink = std::make_shared<GlobalPinkIKConfig>();
    pink->num_samples = 4;
    struct Case {
        const char* type;
        std::shared_ptr<IKConfig> config;
    };
    const std::vector<Case> cases = {{"pink", nullptr}, {"global_hybrid", hybrid}, {"global_pink", pink}, {"global_casadi", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Seeded anew for each type, so that one solver's random draws do not depend on how many
        // the solver before it used.
        seed_random(58);
        const std::uint64_t before = target_pose_checks_on_this_thread();
        const IKResult answer = manager.ik({.target_pose = targets, .type = c.type, .custom_config = c.config});
        // One check per frame: with L_ee and R_ee the count must rise by exactly 2. A rise of 4
        // would mean the poses were checked a second time further down.
        EXPECT_EQ(target_pose_checks_on_this_thread() - before, targets.size());
        const FramePoseMap reached =
            manager.fk(manager.target_frames, get_qpos_from_joint_dict(*manager.pin_robot, answer.joint_positions), false);
        for (const auto& [frame, target] : targets) {
            const SE3 want{Eigen::Matrix4d(target)};
            EXPECT_LE((reached.at(frame).translation - want.translation).norm(), 1e-3) << frame;
            // The product of the reached rotation's transpose and the wanted one is the rotation
            // still missing. Its angle is 0 when they agree, so one number bounds the error about
            // any axis, here to 0.01 rad.
            EXPECT_LE(Eigen::AngleAxisd(reached.at(frame).rotation.transpose() * want.rotation).angle(), 1e-2) << frame;
        }
    }

    PoseMatrixMap ahead = targets;
    // Moves the left target 1 cm ahead, so the local solver has a real step to take and the
    // comparison below is not between two answers that merely stand still.
    ahead.find("L_ee")->topRightCorner<3, 1>() += Eigen::Vector3d(0.01, 0.0, 0.0);
    const PoseGoals goals = PoseGoals::checked(ahead);
    // Read after PoseGoals::checked, so the checks made there are left out and the ik call itself
    // must add none.
    const std::uint64_t before = target_pose_checks_on_this_thread();
    const IKResult by_goals = manager.ik(goals);
    EXPECT_EQ(target_pose_checks_on_this_thread(), before);
    // Both calls start from the same configuration, because ik leaves the manager where it was.
    // The joint values can therefore be compared exactly, without a tolerance.
    EXPECT_EQ(by_goals.joint_positions, manager.ik({.target_pose = ahead}).joint_positions);
    // The call's settings are refused first, then goals without a pose.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(goals, {.max_iterations = -1}); }),
              "max_iterations must be 0 or more, got -1");
    // Both the goals and the tolerance are at fault here. The message about the tolerance shows
    // which is looked at first.
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(PoseGoals::checked(PoseMatrixMap{}), {.tolerance = -1.0}); }),
              "tolerance must be a finite number of 0 or more, got -1.0");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(PoseGoals::checked(PoseMatrixMap{})); }),
              "target_pose cannot be empty");
}

// Registers recording solvers for three global types and holds the entries for the length of a
// test. Each solver notes its calls under its tag and returns an answer carrying that tag as a
// joint name, so tests can tell who was built, in what order, and who answered.
class SolverSwapTest : public ::testing::Test {
protected:
    SolverSwapTest() {
        hybrid->tag = "hybrid";
        pink->tag = "global_pink";
        closed->tag = "closed_loop";
        // All three scripts write to one log, so the order of calls across different solvers can
        // be compared. This must be set up before any solver is built, or early calls would land
        // in separate logs.
        pink->calls = hybrid->calls;
        closed->calls = hybrid->calls;
        hybrid_entry = ScopedSolverEntry::install<test_support::RecordingHybridIKSolver>("global_hybrid", hybrid);
        pink_entry = ScopedSolverEntry::install<test_support::RecordingGlobalPinkIKSolver>("global_pink", pink);
        closed_entry = ScopedSolverEntry::install<RecordingClosedLoopIKSolver>("global_closed_loop", closed);
    }
    CallLog& calls() { return *hybrid->calls; }
    // The identity is a rigid transform, so it passes the target checks. Whether an arm could
    // reach it is of no matter to solvers that only record.
    IKOptions targets(std::string type) {
        return {.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd::Identity(4, 4)}}, .type = std::move(type)};
    }

    std::shared_ptr<RecordingSolverScript> hybrid = std::make_shared<RecordingSolverScript>();
    std::shared_ptr<RecordingSolverScript> pink = std::make_shared<RecordingSolverScript>();
    std::shared_ptr<RecordingSolverScript> closed = std::make_shared<RecordingSolverScript>();
    std::unique_ptr<ScopedSolverEntry> hybrid_entry, pink_entry, closed_entry;
};

TEST_F(SolverSwapTest, AnotherGlobalTypeIsBuiltForTheCallAndTheInstalledOneComesBack) {
    MotionManager manager(test_support::local_only_options());
    manager.initialize_global_ik_solver();
    const auto installed = manager.global_ik_solver;
    EXPECT_EQ(calls(), (CallLog{"hybrid.construct", "hybrid.add_target_frame L_ee", "hybrid.add_target_frame R_ee"}));
    calls().clear();
    {
        LogCapture capture;
        // The short name "hybrid" matches the installed global_hybrid solver, so that one is used
        // directly: solve_ik is the only call recorded, with no construction and no log line.
        const IKResult result = manager.ik(targets("hybrid"));
        EXPECT_TRUE(result.joint_positions.contains("hybrid"));
        EXPECT_EQ(calls(), CallLog{"hybrid.solve_ik"});
        EXPECT_TRUE(capture.infos().empty());
    }
    calls().clear();
    {
        LogCapture capture;
        const IKResult result = manager.ik(targets("global_pink"));
        EXPECT_TRUE(result.joint_positions.contains("global_pink"));
        // A solver built for one call must receive every target frame before it is asked to solve,
        // so both add_target_frame calls come between construction and solve_ik.
        EXPECT_EQ(calls(), (CallLog{"global_pink.construct", "global_pink.add_target_frame L_ee",
                                    "global_pink.add_target_frame R_ee", "global_pink.solve_ik"}));
        EXPECT_EQ(capture.infos(), (std::vector<std::string>{
                                       "Solver type mismatch: current=global_hybrid, requested=global_pink. Reinitializing...",
                                       "Auto-configuring solver for type: global_pink",
                                       "Reinitialised global IK solver with default config",
                                       "Restored original global IK solver configuration"}));
        EXPECT_EQ(manager.global_ik_solver, installed);
    }
    // The solver built for the call holds the registry's shared record.
    calls().clear();
    pink->throw_in_solve = true;
    // The flag set on the script reaches the solver that this call builds. The throw comes after
    // the swap, so the installed solver must be put back while the exception passes through.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("global_pink_ik")); }), "solve failed on purpose");
    EXPECT_EQ(manager.global_ik_solver, installed);
    EXPECT_EQ(calls().back(), "global_pink.solve_ik");

    // A build that fails never reaches the field: the installed solver and the frames stay.
    pink->throw_in_add_target_frame = true;
    calls().clear();
    {
        LogCapture capture;
        // The throw comes at the first frame, so construction is the only call recorded. Nothing
        // was swapped in, and so no restoring line may be logged either.
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.ik(targets("global_pink")); }), "Invalid frame name: L_ee");
        EXPECT_FALSE(capture.contains("Restored original"));
    }
    EXPECT_EQ(manager.global_ik_solver, installed);
    EXPECT_EQ(calls(), CallLog{"global_pink.construct"});
    EXPECT_EQ(manager.target_frames, (std::vector<std::string>{"L_ee", "R_ee"}));
}

TEST_F(SolverSwapTest, ASolverBuiltWhereNoneWasInstalledStays) {
    MotionManager manager(test_support::local_only_options());
    ASSERT_FALSE(manager.global_ik_solver);
    {
        LogCapture capture;
        manager.ik(targets("hybrid"));
        // With an empty slot the solver built for the call has nothing to give way to: it is
        // logged as replacing None, no restore follows, and the slot stays filled afterwards.
        EXPECT_TRUE(capture.contains("Solver type mismatch: current=None, requested=global_hybrid. Reinitializing..."));
        EXPECT_FALSE(capture.contains("Restored"));
    }
    ASSERT_TRUE(manager.global_ik_solver);
    EXPECT_NE(solver_class_name(*manager.global_ik_solver).find("Hybrid"), std::string::npos);
    EXPECT_EQ(manager.global_ik_solver->config, get_ik_config("global_hybrid"));
}

TEST_F(SolverSwapTest, CustomLocalConfigurationReplacesTheTargetFramesForGood) {
    MotionManager manager(test_support::local_only_options());
    const auto installed = manager.local_ik_solver;
    auto custom = std::make_shared<LocalPinkIKConfig>();
    // The manager starts with L_ee and R_ee as targets; this configuration names only the first,
    // which makes a change in the manager's list visible.
    custom->target_frames = {"L_ee"};
    LogCapture capture;
    const FramePoseMap start = manager.fk({"L_ee"});
    const IKResult result = manager.ik({.target_pose = PoseMatrixMap{{"L_ee", start.at("L_ee").toHomogeneousMatrix()}},
                                        .type = "pink", .custom_config = custom});
    // The answer still covers all 14 joints although only one hand has a target.
    EXPECT_EQ(result.joint_positions.size(), 14u);
    EXPECT_EQ(manager.local_ik_solver, installed);
    // Only the solver is put back after the call. The frame list taken from the custom
    // configuration stays, so code that goes on to loop over target_frames sees L_ee alone.
    EXPECT_EQ(manager.target_frames, std::vector<std::string>{"L_ee"});
    const auto infos = capture.infos();
    EXPECT_TRUE(capture.contains("Using custom IK configuration: LocalPinkIKConfig("));
    EXPECT_TRUE(capture.contains("Reinitialised local IK solver with custom config"));
    EXPECT_EQ(infos.back(), "Restored original local IK solver configuration");

    // An unrecognised type logs the custom line and builds nothing.
    LogCapture second;
    EXPECT_THROW(manager.ik({.target_pose = PoseMatrixMap{{"L_ee", Eigen::MatrixXd::Identity(4, 4)}}, .type = "fancy",
                             .custom_config = custom}),
                 InvalidArgumentError);
    EXPECT_TRUE(second.contains("Using custom IK configuration: "));
    EXPECT_FALSE(second.contains("Reinitialised"));
    EXPECT_EQ(manager.local_ik_solver, installed);
}

TEST_F(SolverSwapTest, RefusalsWhenTheChosenSolverIsMissing) {
    MotionManager manager(test_support::robot_only_options());
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("auto")); }), "No IK solver initialized");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("placo")); }), "Placo IK solver not available");
    // The goal map is empty as well, yet the missing solver is what gets reported.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.solve_ik({.target_pose_dict = PoseMatrixMap{}}); }), "No IK solver initialized");
    // From here on the manager has no model, so a solver of the requested type cannot be built and
    // each type is refused under its own name.
    manager.pin_robot.reset();
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("pink")); }), "Pink IK solver not available");
    // Without a robot model nothing is built, and the global refusal follows.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("global_hybrid")); }), "Global Hybrid IK solver not available");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik(targets("global_closed_loop")); }), "Global Closed Loop IK solver not available");
    // A frame with no value must be completed from its current pose, which needs the model, so
    // this fails while the target is being built rather than when a solver is chosen.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik({.target_pos = OptionalArrayMap{{"L_ee", std::nullopt}}}); }),
              "Robot not initialized");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.fk({"L_ee"}); }), "Robot is not initialized");
}

TEST_F(SolverSwapTest, GlobalIKTranslatesShortNames) {
    MotionManager manager(test_support::local_only_options());
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.global_ik(targets("auto")); }),
              "No global IK solver initialized. Set init_global_ik=True when creating MotionManager.");
    manager.initialize_global_ik_solver();
    struct Case {
        std::string type;
        std::string solved_by;  // tag of the solver that solved, or the error text
        bool error = false;
    };
    // In global_ik a short name gets the global_ prefix, so "pink" means global_pink here, while
    // ik takes it as the local solver. "placo" is a known type for ik but becomes global_placo,
    // which is not.
    const std::vector<Case> cases = {
        {"auto", "hybrid"},
        {"hybrid", "hybrid"},
        {"global_hybrid", "hybrid"},
        {"pink", "global_pink"},
        {"global_pink", "global_pink"},
        {"closed_loop", "closed_loop"},
        {"placo", "Unknown IK solver type: global_placo. Available types: auto, pink, placo, global_hybrid, global_pink, "
                  "global_casadi, global_closed_loop",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        if (c.error) {
            EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager.global_ik(targets(c.type)); }), c.solved_by);
        } else {
            EXPECT_TRUE(manager.global_ik(targets(c.type)).joint_positions.contains(c.solved_by));
        }
        // Checked after every case, the failing one included: the installed hybrid must be back,
        // or the next case would start from a different solver.
        EXPECT_NE(solver_class_name(*manager.global_ik_solver).find("Hybrid"), std::string::npos);
    }
    // "auto" follows the installed solver's kind; an unknown kind becomes a hybrid for the call.
    auto pink_solver = get_ik_solver("global_pink").construct(manager.pin_robot, get_ik_config("global_pink"), manager.get_joint_pos());
    pink_solver->add_target_frame("L_ee");
    manager.global_ik_solver = pink_solver;
    EXPECT_TRUE(manager.global_ik(targets("auto")).joint_positions.contains("global_pink"));
    EXPECT_EQ(manager.global_ik_solver, pink_solver);
    // Puts a local solver in the global slot to get a kind that "auto" cannot match to a global
    // type. The hybrid answers, and afterwards the slot must again hold the local solver that was
    // there.
    manager.global_ik_solver = manager.local_ik_solver;
    EXPECT_TRUE(manager.global_ik(targets("auto")).joint_positions.contains("hybrid"));
    EXPECT_EQ(manager.global_ik_solver, manager.local_ik_solver);
}

TEST(ManagerGlobalIK, AnUnreachableTargetIsTheSolversNoSolutionErrorAndTheSolverStays) {
    MotionManager manager(test_support::local_only_options());
    manager.initialize_global_ik_solver();
    const auto installed = manager.global_ik_solver;
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : manager.fk(manager.target_frames)) targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    // Adds 3 m in x to the left hand's target.
    targets.find("L_ee")->topRightCorner<3, 1>() += Eigen::Vector3d(3.0, 0.0, 0.0);  // beyond the arm's reach
    const JointMap before = manager.get_joint_pos_dict();
    try {
        manager.global_ik({.target_pose = targets, .type = "auto"});
        // Without this line a call that returned an answer would reach the end of the try block
        // and pass unnoticed.
        ADD_FAILURE() << "answered an unreachable target";
    } catch (const NoIKSolutionError& e) {
        EXPECT_NE(std::string(e.what()).find("L_ee: position error "), std::string::npos) << e.what();
    }
    EXPECT_EQ(manager.global_ik_solver, installed);
    EXPECT_EQ(manager.get_joint_pos_dict(), before);
}

// Another solver's answer may leave the arms collision-free but nearer a pair than the local
// solver's 2 cm margin; the multi-start solver built there for one request still answers.
TEST(ManagerGlobalIK, AMultiStartSolverBuiltWithinTheLocalMarginOfAPairStillAnswers) {
    MotionManager manager(test_support::local_only_options());
    manager.initialize_global_ik_solver();
    RobotWrapper& robot = *manager.pin_robot;
    // Taken from the default configuration, so the draws are sorted by the same margin that the
    // local solver applies.
    const double margin = LocalPinkIKConfig().collision_margin;
    seed_random(31);
    std::optional<Eigen::VectorXd> near, goal;
    // Draws collision-free configurations until there is one inside the margin and one outside it.
    // A repeat of a kind already found overwrites it, and the cap of 5000 keeps the loop finite if
    // one kind never turns up.
    for (int draw = 0; draw < 5000 && (!near || !goal); ++draw) {
        const Eigen::VectorXd q = sample_states(robot, {.collision_free = true}).row(0).transpose();
        const bool within = check_collisions_at_state(robot, q, margin, true).is_collision_present;
        (within ? near : goal) = q;
    }
    // Stops the test if either kind was not found, since both optionals are dereferenced below.
    ASSERT_TRUE(near && goal);
    // Confirms the premise: a local solver with the default configuration refuses to start at this
    // configuration. Without that, the answer further down would prove nothing about the margin.
    ASSERT_THROW(LocalPinkIKSolver(manager.pin_robot, std::make_shared<LocalPinkIKConfig>(), *near), InvalidArgumentError);
    manager.set_joint_pos(*near);
    PoseMatrixMap targets;
    // The targets are the poses at `goal`, a collision-free configuration outside the margin, so a
    // solution is known to exist although the manager stands at `near`.
    for (const auto& [frame, pose] : manager.fk(manager.target_frames, *goal, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    const auto installed = manager.global_ik_solver;
    const IKResult result = manager.global_ik({.target_pose = targets, .type = "pink"});
    EXPECT_TRUE(result.within_limits);
    const auto reached = manager.fk(manager.target_frames, get_qpos_from_joint_dict(robot, result.joint_positions), false);
    for (const auto& [frame, target] : targets) {
        const SE3 want{Eigen::Matrix4d(target)};
        EXPECT_LE((reached.at(frame).translation - want.translation).norm(), 1e-3) << frame;
        EXPECT_LE(Eigen::AngleAxisd(reached.at(frame).rotation.transpose() * want.rotation).angle(), 1e-2) << frame;
    }
    EXPECT_EQ(manager.global_ik_solver, installed);
}

TEST(ManagerFK, UpdatesTheKinematicDataOnlyWhenAsked) {
    MotionManager manager(test_support::robot_only_options());
    const Eigen::VectorXd current = manager.get_joint_pos();
    Eigen::VectorXd q = current;
    q(0) += 0.3;
    const int frame = manager.pin_robot->model.getFrameId("L_ee");
    // A copy, not a reference: the same entry is overwritten by the updating call below, and a
    // reference would then compare the new pose with itself.
    const SE3 before = manager.pin_robot->data.oMf[static_cast<std::size_t>(frame)];
    const SE3 at_q = manager.fk({"L_ee"}, q, false).at("L_ee");
    EXPECT_TRUE(manager.pin_robot->data.oMf[static_cast<std::size_t>(frame)].isApprox(before, 1e-15));
    // Guards the test itself: if moving the first joint by 0.3 did not move L_ee, the checks on
    // the stored data could not tell an update from none.
    EXPECT_FALSE(at_q.isApprox(before, 1e-6));
    // Left out, the last argument means update: the result equals that of the scratch call, and
    // this time the model's stored frame pose follows. The joint position the manager holds stays
    // as it was in both cases.
    EXPECT_TRUE(manager.fk({"L_ee"}, q).at("L_ee").isApprox(at_q, 1e-15));
    EXPECT_TRUE(manager.pin_robot->data.oMf[static_cast<std::size_t>(frame)].isApprox(at_q, 1e-15));
    EXPECT_EQ(manager.get_joint_pos(), current);
}

TEST(ManagerIK, SolveIKPassesTheRequestToTheLocalSolver) {
    MotionManager manager(test_support::local_only_options());
    const FramePoseMap start = manager.fk({"L_ee", "R_ee"});
    PoseMatrixMap goals;
    for (const auto& [frame, pose] : start) goals.insert_or_assign(frame, pose.toHomogeneousMatrix());
    // The same goals go first to the solver itself and then through the manager. Exact equality
    // also requires that the first solve leaves nothing behind that would change the second.
    const IKResult direct = manager.local_ik_solver->solve_ik({.target_pose_dict = goals});
    const IKResult through = manager.solve_ik({.target_pose_dict = goals});
    EXPECT_EQ(through.joint_positions, direct.joint_positions);
}

}  // namespace
}  // namespace tarvelkin
