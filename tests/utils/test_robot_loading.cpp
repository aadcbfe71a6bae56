/*
 * Loads a four-joint arm and the quilo models, then checks collision pairs, joint locking, forward
 * kinematics and the combined setup against hand-worked values, the robot file composed joint by
 * joint, or the full model. A robot record carries its own kinematics and collision data, and much
 * of the checking is about when a call changes them: compute_fk writes the kinematics data when
 * its update flag is on, and get_frame_pose reads them back. Collision data must match the pair
 * list, so both are replaced together. The tests load their own robots and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "tarvelkin/configs/core/motion_manager_config.hpp"

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/fk/fk.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/utils/urdf_text.hpp"
#include "tests/utils/utils_fixture.hpp"

using namespace tarvelkin;
using tarvelkin::test_support::arm_q;
using tarvelkin::test_support::fixture;
using tarvelkin::test_support::load_arm;

namespace {
// Follows each pair from geometry index to parent frame to link name. The two names are sorted and
// put in a set, so the order within a pair does not matter and several geometry pairs between the
// same two links count once. The result can therefore be smaller than collisionPairs.
std::set<std::pair<std::string, std::string>> link_pairs(const RobotWrapper& robot) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& pair : robot.collision_model.collisionPairs) {
        const auto& objects = robot.collision_model.geometryObjects;
        std::string a = robot.model.frames[objects[pair.first].parentFrame].name;
        std::string b = robot.model.frames[objects[pair.second].parentFrame].name;
        if (b < a) std::swap(a, b);
        out.emplace(a, b);
    }
    return out;
}
}  // namespace

TEST(RobotLoading, PairsComeFromAllPairsMinusTheSrdf) {
    auto bare = load_arm(false);
    // With no pairs listed nothing is tested for contact, so the check below reports no collision
    // whatever the state.
    EXPECT_TRUE(bare->collision_model.collisionPairs.empty());
    EXPECT_FALSE(check_collisions_at_state(*bare, arm_q(*bare, {{"j4", 0.45}})).is_collision_present);

    // 7 spheres make 7 * 6 / 2 = 21 pairs, and leaving out two gives 19.
    auto all = load_robot(fixture("arm_with_slider.urdf"), std::filesystem::path(""));
    EXPECT_EQ(all->collision_model.collisionPairs.size(), 19u);  // 7 spheres, two same-joint pairs left out

    auto robot = load_arm();
    EXPECT_EQ(robot->collision_model.collisionPairs.size(), 12u);
    // The data holds one result per pair, a match the collision check depends on.
    EXPECT_EQ(robot->collision_data.collisionResults.size(), 12u);
    const auto pairs = link_pairs(*robot);
    // link_pairs stores names in alphabetical order, so the pairs looked up here must be written
    // that way too; a reversed pair would count 0 and pass for the wrong reason.
    for (auto disabled : {std::pair<std::string, std::string>{"base_link", "link1"}, {"link1", "link2"}, {"link2", "link3"},
                          {"base_link", "slider"}})
        EXPECT_EQ(pairs.count(disabled), 0u) << disabled.first << " " << disabled.second;
    EXPECT_EQ(pairs.count({"base_link", "link3"}), 1u);

    // The same SRDF again changes nothing.
    const auto before = robot->collision_model.collisionPairs;
    // process_collision_pairs edits the model's list in place, hence the copy in `before`, and
    // returns the data that goes with it.
    robot->collision_data = process_collision_pairs(robot->model, robot->collision_model, fixture("arm_with_slider.srdf"));
    EXPECT_EQ(robot->collision_model.collisionPairs, before);
}

// A failed read must leave the pair list untouched, so the existing collision data still fits it
// and the robot stays usable. The check after the loop relies on exactly that.
TEST(RobotLoading, AFailedSrdfReadLeavesThePairsAsTheyWere) {
    auto robot = load_arm();
    const auto before = robot->collision_model.collisionPairs;
    for (const std::string& srdf : {fixture("malformed.srdf"), fixture("missing.srdf")}) {
        // Error is the expected type for both the unparsable and the absent SRDF, and a type
        // derived from it passes as well.
        EXPECT_THROW(process_collision_pairs(robot->model, robot->collision_model, srdf), Error) << srdf;
        EXPECT_EQ(robot->collision_model.collisionPairs, before);
    }
    EXPECT_NO_THROW(check_collisions_at_state(*robot, robot->q0));
    EXPECT_THROW(load_robot(fixture("missing.urdf"), std::nullopt), FileNotFoundError);
}

TEST(RobotLoading, MismatchedCollisionDataIsAClearError) {
    auto robot = load_arm();
    robot->collision_model.addAllCollisionPairs();  // pairs changed, data not replaced
    // Both functions pair list entries with results, so they have to refuse when the two differ
    // instead of indexing past the end.
    EXPECT_THROW(check_collisions_at_state(*robot, robot->q0), RuntimeError);
    EXPECT_THROW(print_collision_pairs(*robot), RuntimeError);
}

TEST(RobotReduction, LocksByNameAtTheReferenceConfiguration) {
    auto robot = load_arm();
    // With nothing to lock the same object comes back, not a copy, so a later change through one
    // pointer shows through the other.
    EXPECT_EQ(build_reduced_order_robot(robot, {}).get(), robot.get());

    const Eigen::VectorXd q = arm_q(*robot, {{"j1", 0.3}, {"j2", -0.4}, {"j3", 0.5}, {"j4", 0.1}});
    test_support::LogCapture log;
    // An unknown name is warned about and skipped here, and j2 is still locked. buildReducedRobot,
    // tested below, throws for the same name.
    auto reduced = build_reduced_order_robot(robot, {"j9", "j2"}, q);
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Warning: joint j9 does not belong to the model!"}));
    EXPECT_EQ(get_joint_names(*reduced), (std::vector<std::string>{"j1", "j3", "j4"}));
    EXPECT_EQ(reduced->q0.size(), 3);
    EXPECT_EQ(reduced->v0.size(), 3);
    EXPECT_EQ(robot->nq(), 4);  // the given record is unchanged

    const Eigen::VectorXd qr = arm_q(*reduced, {{"j1", 0.3}, {"j3", 0.5}, {"j4", 0.1}});
    // j2 is also the name of a frame. The joint is gone from the reduced model, yet its frame must
    // remain and stand where the full model has it.
    const auto full = compute_fk(*robot, q, {"ee", "slider", "j2"});
    const auto small = compute_fk(*reduced, qr, {"ee", "slider", "j2"});
    for (const auto& [name, pose] : full) EXPECT_TRUE(pose.isApprox(small.at(name), 1e-12)) << name;

    // Without a reference configuration the joint is frozen at its neutral value.
    auto at_neutral = build_reduced_order_robot(robot, {"j2"});
    // arm_q is not told about j2, so the full robot has it at neutral. qr can be reused because
    // this reduction keeps the same three joints.
    const auto neutral_full = compute_fk(*robot, arm_q(*robot, {{"j1", 0.3}, {"j3", 0.5}, {"j4", 0.1}}), {"ee"});
    EXPECT_TRUE(neutral_full.at("ee").isApprox(compute_fk(*at_neutral, qr, {"ee"}).at("ee"), 1e-12));
}

TEST(RobotReduction, UnknownJointsAndWrongSizesAreRejected) {
    auto robot = load_arm();
    // A JointRef is a name or an index. 42 is beyond the last joint, and 0 is refused although 1
    // means j1. In the fourth call the joint is valid, but the reference configuration has 2
    // entries and the arm needs 4.
    EXPECT_THROW(robot->buildReducedRobot({JointRef{std::string("j9")}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{42}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{0}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{1}}, Eigen::VectorXd::Zero(2)), InvalidArgumentError);
    // The name j1 and the index 1 are the same joint, which must be removed once: 4 - 1 = 3.
    auto twice = robot->buildReducedRobot({JointRef{std::string("j1")}, JointRef{1}});
    EXPECT_EQ(twice->nq(), 3);
}

TEST(ForwardKinematics, HandComputedPosesAndTheUpdateFlag) {
    auto robot = load_arm();
    const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(4);
    const auto at_zero = compute_fk(*robot, q0, {"ee", "slider"});
    // Stretched out along x, the end effector is 0.6 from the base axis at height 0.3.
    EXPECT_TRUE(at_zero.at("ee").translation.isApprox(Eigen::Vector3d(0.6, 0, 0.3)));
    // j2 = +90 deg about y turns the arm's x axis onto -z.
    const Eigen::VectorXd q = arm_q(*robot, {{"j2", M_PI / 2}, {"j4", 0.25}});
    // The arm hangs down, so the end effector sits at 0.3 - 0.6 = -0.3. The slider moves with j4
    // alone and ends at x = 0.25. "ee" is asked for twice, but the map holds it once.
    const auto poses = compute_fk(*robot, q, {"ee", "slider", "ee"}, false);
    EXPECT_EQ(poses.size(), 2u);
    EXPECT_TRUE(poses.at("ee").translation.isApprox(Eigen::Vector3d(0, 0, -0.3), 1e-12));
    EXPECT_TRUE(poses.at("slider").translation.isApprox(Eigen::Vector3d(0.25, 0, 0.3), 1e-12));
    // The robot's data still holds q = 0.
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(at_zero.at("ee")));
    // With the flag the data moves, and both flags agree.
    const auto moved = fk::compute_fk(*robot, q, {"ee"});
    EXPECT_TRUE(moved.at("ee").isApprox(poses.at("ee")));
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(poses.at("ee")));
    set_robot_qpos(*robot, q0);
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(at_zero.at("ee")));

    // A data object passed by pointer is read in place of the robot's own, which is back at q0 by
    // now.
    kinematics::Data other(robot->model);
    kinematics::framesForwardKinematics(robot->model, other, q);
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}, &other).at("ee").isApprox(poses.at("ee")));
    EXPECT_TRUE(compute_fk(*robot, q0, {}).empty());
}

// By frame index the poses come in the order of the indices, each the pose the frame's name gives
// (to the bit), hand-computed for the end effector; the update flag and the refusals as by name.
TEST(ForwardKinematics, ByFrameIndexThePosesComeInTheOrderOfTheIndices) {
    auto robot = load_arm();
    const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(4);
    set_robot_qpos(*robot, q0);
    const Eigen::VectorXd q = arm_q(*robot, {{"j2", M_PI / 2}, {"j4", 0.25}});
    // The names are not in alphabetical order, so a result sorted by name would fail the
    // comparison below.
    const std::vector<std::string> names{"slider", "ee", "link2"};
    std::vector<int> ids;
    for (const auto& name : names) ids.push_back(robot->model.getFrameId(name));
    const std::vector<SE3> poses = compute_fk_by_index(*robot, q, ids, false);
    const FramePoseMap by_name = compute_fk(*robot, q, names, false);
    ASSERT_EQ(poses.size(), names.size());
    // A tolerance of 0.0 accepts no difference at all.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(poses[i].isApprox(by_name.at(names[i]), 0.0)) << names[i];
    // j2 = +90 deg about y turns the arm's x axis onto -z.
    EXPECT_TRUE(poses[1].translation.isApprox(Eigen::Vector3d(0, 0, -0.3), 1e-12));
    // Without the flag the robot's data stays at q0; with it the data moves.
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").translation.isApprox(Eigen::Vector3d(0.6, 0, 0.3)));
    EXPECT_TRUE(fk::compute_fk_by_index(*robot, q, {ids[1]}).front().isApprox(poses[1], 0.0));
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(poses[1], 0.0));

    EXPECT_TRUE(compute_fk_by_index(*robot, q, {}).empty());
    // nframes() is one past the last valid index, the closest out-of-range value on that side, as
    // -1 is on the other.
    EXPECT_THROW(compute_fk_by_index(*robot, q, {robot->model.nframes()}), InvalidArgumentError);
    EXPECT_THROW(compute_fk_by_index(*robot, q, {-1}), InvalidArgumentError);
    EXPECT_THROW(compute_fk_by_index(*robot, Eigen::VectorXd::Zero(3), ids), InvalidArgumentError);
    Eigen::VectorXd bad = q;
    bad(0) = std::nan("");
    EXPECT_THROW(compute_fk_by_index(*robot, bad, ids, false), InvalidArgumentError);
}

// Every link of the three robot models, both URDF variants, at seeded configurations within and
// half a radian beyond the limits: the poses composed from the file's joints, joint by joint.
TEST(ForwardKinematics, EveryLinkOfTheQuiloModelsMatchesTheFileComposedByHand) {
    std::mt19937 rng(20261217);
    for (const char* entry : {"quilo_1", "quilo_rc1", "quilo_rc2"}) {
        for (const char* file : {"quilo.urdf", "quilo.collision_spheres.urdf"}) {
            SCOPED_TRACE(std::string(entry) + "/" + file);
            const std::string path = test_support::quilo_file(entry, file);
            // Forward kinematics needs no collision pairs, so no SRDF is given.
            auto robot = load_robot(path, std::nullopt);
            const auto joints = test_support::urdf_joints(test_support::read_text(path));
            std::vector<std::string> links;
            // Links are collected as children of joints. The root link is no joint's child, so it
            // is not among those compared.
            for (const auto& j : joints) links.push_back(j.child);
            const auto names = get_joint_names(*robot);
            const auto limits = get_joint_position_limits(*robot);
            for (int trial = 0; trial < 8; ++trial) {
                std::map<std::string, double> by_name;
                Eigen::VectorXd q(robot->nq());
                for (const auto& name : names) {
                    const auto [lower, upper] = limits.at(name);
                    // Each value is stored twice: by name for the hand composition and by
                    // looked-up index for the model. Neither side then depends on the joint order
                    // of the other.
                    const double v = std::uniform_real_distribution<double>(lower - 0.5, upper + 0.5)(rng);
                    by_name[name] = v;
                    q(get_q_idx_from_joint_name(*robot, name)) = v;
                }
                const auto expected = test_support::compose_link_poses(joints, by_name);
                // Even trials write the robot's data and odd ones do not, so both paths are
                // compared.
                const auto poses = compute_fk(*robot, q, links, trial % 2 == 0);
                for (const auto& link : links) {
                    // The largest absolute difference over the entries is bounded, since isApprox
                    // would scale the tolerance with the size of the pose.
                    EXPECT_LT((poses.at(link).rotation - expected.at(link).linear()).cwiseAbs().maxCoeff(), 1e-12) << link;
                    EXPECT_LT((poses.at(link).translation - expected.at(link).translation()).cwiseAbs().maxCoeff(), 1e-12)
                        << link;
                }
            }
        }
    }
}

TEST(ForwardKinematics, BadInputsFailWithoutReadingOutsideTheModel) {
    auto robot = load_arm();
    set_robot_qpos(*robot, Eigen::VectorXd::Zero(4));
    const auto before = get_frame_pose(*robot, {"ee"}).at("ee");
    // A wrong size is caught before any kinematics runs, so the stored pose is unchanged. An
    // unknown frame name is caught later, after the data has moved to q.
    EXPECT_THROW(compute_fk(*robot, Eigen::VectorXd::Zero(3), {"ee"}), InvalidArgumentError);
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(before));
    const Eigen::VectorXd q = arm_q(*robot, {{"j1", 0.5}});
    EXPECT_THROW(compute_fk(*robot, q, {"ee", "no_such_frame"}), InvalidArgumentError);
    // The kinematics step ran before the names were read.
    EXPECT_FALSE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(before));
}

TEST(ForwardKinematics, NonFiniteConfigurationsAreRefusedNamingTheJoint) {
    auto robot = load_arm();
    const Eigen::VectorXd start = arm_q(*robot, {{"j1", 0.2}, {"j3", -0.4}});
    set_robot_qpos(*robot, start);
    const auto before = get_frame_pose(*robot, {"ee", "slider"});
    const double bad_values[] = {std::nan(""), INFINITY, -INFINITY};
    for (const std::string joint : {"j1", "j2", "j3", "j4"}) {
        for (const double bad : bad_values) {
            for (const bool update : {true, false}) {
                Eigen::VectorXd q = start;
                // One entry is bad and the rest are finite, so the message can name just this
                // joint.
                q(get_q_idx_from_joint_name(*robot, joint)) = bad;
                try {
                    compute_fk(*robot, q, {"ee"}, update);
                    ADD_FAILURE() << joint << " = " << bad << " was accepted";
                } catch (const InvalidArgumentError& e) {
                    // The space after the name keeps "joint j1 " from matching a longer name such
                    // as j10.
                    EXPECT_NE(std::string(e.what()).find("joint " + joint + " "), std::string::npos) << e.what();
                }
                EXPECT_THROW(fk::compute_fk(*robot, q, {"ee"}, update), InvalidArgumentError);
                const auto after = get_frame_pose(*robot, {"ee", "slider"});
                // The poses must be identical even with update set, so the configuration has to be
                // checked before the data is written.
                for (const auto& [name, pose] : before) EXPECT_TRUE(after.at(name).isApprox(pose, 0.0)) << joint << " " << name;
            }
        }
    }
}

TEST(RobotSetup, LoadsLocksAtTheInitialConfigurationAndMapsByName) {
    test_support::LogCapture log;
    // The steps build on each other: the named values fill the full configuration, j2 is frozen at
    // its value from there, and the unknown j9 is warned about and dropped.
    const RobotSetup s = setup_robot(fixture("arm_with_slider.urdf"),
                                     {.srdf_path = fixture("arm_with_slider.srdf"),
                                      .initial_joint_configuration = JointMap{{"j3", 0.5}, {"j2", -0.4}, {"j4", 0.1}},
                                      .joints_to_lock = {"j9", "j2"}});
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Warning: joint j9 does not belong to the model!"}));
    // Joints the initial configuration does not name stay neutral (j1).
    EXPECT_TRUE(s.full_qpos.isApprox(arm_q(*s.full_robot, {{"j2", -0.4}, {"j3", 0.5}, {"j4", 0.1}}), 0.0));
    EXPECT_EQ(get_joint_names(*s.robot), (std::vector<std::string>{"j1", "j3", "j4"}));
    EXPECT_EQ(s.joint_name_to_q_idx.keys(), (std::vector<std::string>{"j1", "j3", "j4"}));
    // Entries follow the remaining joints j1, j3, j4, so the j3 value sits at index 1 here and not
    // at its index in the full robot.
    EXPECT_TRUE(s.qpos.isApprox(Eigen::Vector3d(0.0, 0.5, 0.1), 0.0));
    // Just joints that were really locked are listed, so j9 does not appear.
    EXPECT_EQ(s.locked_joints.keys(), (std::vector<std::string>{"j2"}));
    EXPECT_EQ(s.locked_joints.at("j2"), -0.4);

    // The reduced robot at qpos is the full robot at full_qpos, and both data objects hold it.
    auto full = load_arm();
    const auto expected = compute_fk(*full, s.full_qpos, {"ee", "slider"});
    for (const auto& [name, pose] : expected) {
        EXPECT_TRUE(get_frame_pose(*s.robot, {name}).at(name).isApprox(pose, 1e-12)) << name;
        EXPECT_TRUE(get_frame_pose(*s.full_robot, {name}).at(name).isApprox(pose, 1e-12)) << name;
    }
    // The SRDF's pairs hold on the reduced geometry too, so it still collides where the full robot does.
    EXPECT_EQ(link_pairs(*s.robot), link_pairs(*full));
    // j1 and j3 stay at 0 here. The reduced robot has j2 fixed at -0.4, so setting j3 to 0 and j4
    // to 0.45 puts it in the same state.
    const Eigen::VectorXd touching = arm_q(*full, {{"j2", -0.4}, {"j4", 0.45}});
    // Asserted, because the check on the reduced robot proves nothing unless the full one
    // collides.
    ASSERT_TRUE(check_collisions_at_state(*full, touching).is_collision_present);
    Eigen::VectorXd touching_reduced = s.qpos;
    touching_reduced(s.joint_name_to_q_idx.at("j3")) = 0.0;
    touching_reduced(s.joint_name_to_q_idx.at("j4")) = 0.45;
    EXPECT_TRUE(check_collisions_at_state(*s.robot, touching_reduced).is_collision_present);

    // Nothing to lock: one record, no SRDF: no pairs.
    const RobotSetup plain = setup_robot(fixture("arm_with_slider.urdf"), {.initial_joint_configuration = {{"j1", 0.3}}});
    // Both members point to one record, so moving `robot` also moves `full_robot`.
    EXPECT_EQ(plain.robot.get(), plain.full_robot.get());
    EXPECT_TRUE(plain.robot->collision_model.collisionPairs.empty());
    EXPECT_TRUE(plain.qpos.isApprox(plain.full_qpos, 0.0));
}

TEST(RobotSetup, BadInitialConfigurationsAreClearErrors) {
    // One unknown name rejects the whole configuration even beside a valid one. "universe" is
    // refused with the same text as a name that does not exist. For NaN only the joint's name is
    // looked for in the message.
    const std::vector<std::pair<JointMap, std::string>> cases = {
        {JointMap{{"j1", 0.1}, {"nope", 0.2}}, "Joint nope not found in the robot model."},
        {JointMap{{"universe", 0.0}}, "Joint universe not found in the robot model."},
        {JointMap{{"j3", std::nan("")}}, "j3"},
    };
    for (const auto& [initial, text] : cases) {
        try {
            // j1 is a valid joint to lock, so the error can come only from the initial
            // configuration.
            setup_robot(fixture("arm_with_slider.urdf"), {.initial_joint_configuration = initial, .joints_to_lock = {"j1"}});
            ADD_FAILURE() << text;
        } catch (const InvalidArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // A default-constructed configuration is refused with the same error type.
    EXPECT_THROW(setup_robot(MotionManagerConfig()), InvalidArgumentError);
}
