#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/fk/fk.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/utils/utils_fixture.hpp"

using namespace tarvelkin;
using tarvelkin::test_support::arm_q;
using tarvelkin::test_support::fixture;
using tarvelkin::test_support::load_arm;

namespace {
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
    EXPECT_TRUE(bare->collision_model.collisionPairs.empty());
    EXPECT_FALSE(check_collisions_at_state(*bare, arm_q(*bare, {{"j4", 0.45}})).is_collision_present);

    auto all = load_robot(fixture("arm_with_slider.urdf"), std::filesystem::path(""));
    EXPECT_EQ(all->collision_model.collisionPairs.size(), 19u);  // 7 spheres, two same-joint pairs left out

    auto robot = load_arm();
    EXPECT_EQ(robot->collision_model.collisionPairs.size(), 12u);
    EXPECT_EQ(robot->collision_data.collisionResults.size(), 12u);
    const auto pairs = link_pairs(*robot);
    for (auto disabled : {std::pair<std::string, std::string>{"base_link", "link1"}, {"link1", "link2"}, {"link2", "link3"},
                          {"base_link", "slider"}})
        EXPECT_EQ(pairs.count(disabled), 0u) << disabled.first << " " << disabled.second;
    EXPECT_EQ(pairs.count({"base_link", "link3"}), 1u);

    // The same SRDF again changes nothing.
    const auto before = robot->collision_model.collisionPairs;
    robot->collision_data = process_collision_pairs(robot->model, robot->collision_model, fixture("arm_with_slider.srdf"));
    EXPECT_EQ(robot->collision_model.collisionPairs, before);
}

TEST(RobotLoading, AFailedSrdfReadLeavesThePairsAsTheyWere) {
    auto robot = load_arm();
    const auto before = robot->collision_model.collisionPairs;
    for (const std::string& srdf : {fixture("malformed.srdf"), fixture("missing.srdf")}) {
        EXPECT_THROW(process_collision_pairs(robot->model, robot->collision_model, srdf), Error) << srdf;
        EXPECT_EQ(robot->collision_model.collisionPairs, before);
    }
    EXPECT_NO_THROW(check_collisions_at_state(*robot, robot->q0));
    EXPECT_THROW(load_robot(fixture("missing.urdf"), std::nullopt), FileNotFoundError);
}

TEST(RobotLoading, MismatchedCollisionDataIsAClearError) {
    auto robot = load_arm();
    robot->collision_model.addAllCollisionPairs();  // pairs changed, data not replaced
    EXPECT_THROW(check_collisions_at_state(*robot, robot->q0), RuntimeError);
    EXPECT_THROW(print_collision_pairs(*robot), RuntimeError);
}

TEST(RobotReduction, LocksByNameAtTheReferenceConfiguration) {
    auto robot = load_arm();
    EXPECT_EQ(build_reduced_order_robot(robot, {}).get(), robot.get());

    const Eigen::VectorXd q = arm_q(*robot, {{"j1", 0.3}, {"j2", -0.4}, {"j3", 0.5}, {"j4", 0.1}});
    test_support::LogCapture log;
    auto reduced = build_reduced_order_robot(robot, {"j9", "j2"}, q);
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"Warning: joint j9 does not belong to the model!"}));
    EXPECT_EQ(get_joint_names(*reduced), (std::vector<std::string>{"j1", "j3", "j4"}));
    EXPECT_EQ(reduced->q0.size(), 3);
    EXPECT_EQ(reduced->v0.size(), 3);
    EXPECT_EQ(robot->nq(), 4);  // the given record is unchanged

    const Eigen::VectorXd qr = arm_q(*reduced, {{"j1", 0.3}, {"j3", 0.5}, {"j4", 0.1}});
    const auto full = compute_fk(*robot, q, {"ee", "slider", "j2"});
    const auto small = compute_fk(*reduced, qr, {"ee", "slider", "j2"});
    for (const auto& [name, pose] : full) EXPECT_TRUE(pose.isApprox(small.at(name), 1e-12)) << name;

    // Without a reference configuration the joint is frozen at its neutral value.
    auto at_neutral = build_reduced_order_robot(robot, {"j2"});
    const auto neutral_full = compute_fk(*robot, arm_q(*robot, {{"j1", 0.3}, {"j3", 0.5}, {"j4", 0.1}}), {"ee"});
    EXPECT_TRUE(neutral_full.at("ee").isApprox(compute_fk(*at_neutral, qr, {"ee"}).at("ee"), 1e-12));
}

TEST(RobotReduction, UnknownJointsAndWrongSizesAreRejected) {
    auto robot = load_arm();
    EXPECT_THROW(robot->buildReducedRobot({JointRef{std::string("j9")}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{42}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{0}}), InvalidArgumentError);
    EXPECT_THROW(robot->buildReducedRobot({JointRef{1}}, Eigen::VectorXd::Zero(2)), InvalidArgumentError);
    auto twice = robot->buildReducedRobot({JointRef{std::string("j1")}, JointRef{1}});
    EXPECT_EQ(twice->nq(), 3);
}

TEST(ForwardKinematics, HandComputedPosesAndTheUpdateFlag) {
    auto robot = load_arm();
    const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(4);
    const auto at_zero = compute_fk(*robot, q0, {"ee", "slider"});
    EXPECT_TRUE(at_zero.at("ee").translation.isApprox(Eigen::Vector3d(0.6, 0, 0.3)));
    // j2 = +90 deg about y turns the arm's x axis onto -z.
    const Eigen::VectorXd q = arm_q(*robot, {{"j2", M_PI / 2}, {"j4", 0.25}});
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

    kinematics::Data other(robot->model);
    kinematics::framesForwardKinematics(robot->model, other, q);
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}, &other).at("ee").isApprox(poses.at("ee")));
    EXPECT_TRUE(compute_fk(*robot, q0, {}).empty());
}

TEST(ForwardKinematics, BadInputsFailWithoutReadingOutsideTheModel) {
    auto robot = load_arm();
    set_robot_qpos(*robot, Eigen::VectorXd::Zero(4));
    const auto before = get_frame_pose(*robot, {"ee"}).at("ee");
    EXPECT_THROW(compute_fk(*robot, Eigen::VectorXd::Zero(3), {"ee"}), InvalidArgumentError);
    EXPECT_TRUE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(before));
    const Eigen::VectorXd q = arm_q(*robot, {{"j1", 0.5}});
    EXPECT_THROW(compute_fk(*robot, q, {"ee", "no_such_frame"}), InvalidArgumentError);
    // The kinematics step ran before the names were read.
    EXPECT_FALSE(get_frame_pose(*robot, {"ee"}).at("ee").isApprox(before));
}
