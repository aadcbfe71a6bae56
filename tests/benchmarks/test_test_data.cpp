/*
 * The benchmark's fixed inputs are pinned here: joint configurations, IK targets and waypoints for
 * each robot model. The expected numbers are written out a second time, so a changed table entry
 * has to be changed here as well. Besides the values, the tests hold the rules other benchmark
 * code builds on: one joint order for all configurations, mirrored arms, and getters that hand out
 * copies.
 */
#include <gtest/gtest.h>

#include "tarvelkin/benchmarks/test_data.hpp"

namespace tarvelkin::benchmarks {
namespace {

TEST(BenchmarkTestData, ModelTablesAndFallbackToQuilo1) {
    struct Case {
        std::string robot_type;
        double l_arm_j1_cfg1, torso_j3_cfg2, local_l_dz, global_r_y;
    };
    // Names are matched with their case, so "QUILO-1" is unknown and gets the quilo-1 numbers,
    // while robot_type keeps the text as given.
    for (const Case& c : std::vector<Case>{{"quilo-1", 0.2, 0.05, 0.03, -0.25},
                                           {"quilo-rc1", 0.3, 0.1, 0.025, -0.3},
                                           {"quilo-rc2", 0.25, 0.08, 0.028, -0.28},
                                           {"QUILO-1", 0.2, 0.05, 0.03, -0.25},
                                           {"", 0.2, 0.05, 0.03, -0.25}}) {
        SCOPED_TRACE(c.robot_type);
        const BenchmarkTestData data(c.robot_type);
        EXPECT_EQ(data.robot_type, c.robot_type);
        EXPECT_EQ(data.get_test_joint_config(1).at("L_arm_j1"), c.l_arm_j1_cfg1);
        EXPECT_EQ(data.get_test_joint_config(2).at("torso_j3"), c.torso_j3_cfg2);
        EXPECT_EQ(data.get_local_ik_targets().at("L_ee")[2], c.local_l_dz);
        const auto [positions, rotations] = data.get_global_ik_targets();
        EXPECT_EQ(positions.at("R_ee")[1], c.global_r_y);
        EXPECT_EQ(positions.keys(), (std::vector<std::string>{"L_ee", "R_ee"}));
        EXPECT_EQ(rotations.at("L_ee"), (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
        // Every configuration names the 17 arm and torso joints in their fixed order, and the right
        // arm mirrors the left one with joints 1, 2, 3 and 5 negated.
        for (int i = 0; i < 3; ++i) {
            const JointMap config = data.get_test_joint_config(i);
            EXPECT_EQ(config.keys(), benchmark_joint_order());
            for (int j = 1; j <= 7; ++j) {
                const double sign = (j == 4 || j == 6 || j == 7) ? 1.0 : -1.0;
                // For quilo-1, configuration 1 has L_arm_j1 = 0.2, so R_arm_j1 must be -0.2.
                // Adding 0.0 turns the -0.0 that comes from negating zero into 0.0.
                EXPECT_EQ(config.at("R_arm_j" + std::to_string(j)), sign * config.at("L_arm_j" + std::to_string(j)) + 0.0);
            }
        }
    }
}

TEST(BenchmarkTestData, RcOneGlobalTargetsAsTabled) {
    const auto [positions, rotations] = BenchmarkTestData("quilo-rc1").get_global_ik_targets();
    EXPECT_EQ(positions.at("L_ee"), (std::array<double, 3>{0.45, 0.3, 0.95}));
    EXPECT_EQ(positions.at("R_ee"), (std::array<double, 3>{0.45, -0.3, 0.95}));
    EXPECT_EQ(rotations.at("R_ee"), (std::array<double, 4>{1.0, 0.0, 0.0, 0.0}));
}

TEST(BenchmarkTestData, OutOfRangeIndicesGiveConfigurationZeroAndCopiesAreIndependent) {
    BenchmarkTestData data("quilo-1");
    // 3 is the first index past the end; it, a negative index and a far larger one all fall back
    // to the all-zero configuration instead of throwing.
    for (int index : {3, -1, 100}) {
        const JointMap config = data.get_test_joint_config(index);
        for (const auto& [name, value] : config) EXPECT_EQ(value, 0.0) << index << " " << name;
    }
    JointMap copy = data.get_test_joint_config(1);
    // One value is changed and one key erased in the copy, since a shared map would show either in
    // the next call.
    copy.insert_or_assign("L_arm_j1", 9.0);
    copy.erase("torso_j1");
    EXPECT_EQ(data.get_test_joint_config(1).at("L_arm_j1"), 0.2);
    EXPECT_TRUE(data.get_test_joint_config(1).contains("torso_j1"));
    auto targets = data.get_local_ik_targets();
    targets.at("L_ee")[0] = 5.0;
    EXPECT_EQ(data.get_local_ik_targets().at("L_ee")[0], 0.05);
}

TEST(BenchmarkTestData, WaypointsRowPerConfigurationInFixedColumns) {
    const Eigen::MatrixXd waypoints = BenchmarkTestData("quilo-1").get_test_waypoints();
    ASSERT_EQ(waypoints.rows(), 3);
    ASSERT_EQ(waypoints.cols(), 17);
    EXPECT_TRUE(waypoints.row(0).isZero());
    // Columns 0 to 6 hold the left arm, 7 to 13 the right arm and 14 to 16 the torso, unlike the
    // model, which starts with the torso. Each row is one configuration, so row 1 starts with the
    // 0.2 of L_arm_j1.
    EXPECT_EQ(waypoints(1, 0), 0.2);
    EXPECT_EQ(waypoints(1, 1), 0.1);
    EXPECT_EQ(waypoints(1, 2), 0.0);
    EXPECT_EQ(waypoints(1, 3), -0.5);
    EXPECT_EQ(waypoints(2, 16), 0.05);  // torso_j3
    EXPECT_EQ(waypoints(2, 7), -0.5);   // R_arm_j1
}

}  // namespace
}  // namespace tarvelkin::benchmarks
