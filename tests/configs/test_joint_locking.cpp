/*
 * Checks how regions of the robot's body turn into the list of joints to lock. A config holds a
 * table from region to joint group and a list of active regions, and its result is the joints of
 * the active regions' groups in the order of that list. The name lists below give the expected
 * joint order. Tests compare whole vectors, so a changed order fails just as a missing joint does.
 */
#include <gtest/gtest.h>

#include "tarvelkin/configs/core/motion_manager_config.hpp"

using namespace tarvelkin;

namespace {
const std::vector<std::string> kLeftHand = {"L_th_j0", "L_ff_j1", "L_mf_j1", "L_rf_j1", "L_lf_j1", "L_th_j1",
                                            "L_ff_j2", "L_mf_j2", "L_rf_j2", "L_lf_j2", "L_th_j2"};
const std::vector<std::string> kRightHand = {"R_th_j0", "R_ff_j1", "R_mf_j1", "R_rf_j1", "R_lf_j1", "R_th_j1",
                                             "R_ff_j2", "R_mf_j2", "R_rf_j2", "R_lf_j2", "R_th_j2"};
const std::vector<std::string> kHead = {"head_j1", "head_j2", "head_j3"};
const std::vector<std::string> kTorso = {"torso_j1", "torso_j2", "torso_j3"};
const std::vector<std::string> kBase = {"B_wheel_j1", "R_wheel_j1", "L_wheel_j1", "B_wheel_j2", "R_wheel_j2", "L_wheel_j2"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

TEST(JointRegion, NamesValuesAndLookup) {
    const auto& all = all_joint_regions();
    const char* names[] = {"HEAD", "LEFT_ARM", "RIGHT_ARM", "LEFT_HAND", "RIGHT_HAND", "TORSO", "BASE"};
    for (int i = 0; i < 7; ++i) {
        // Region values start at 1 while the array starts at 0, so TORSO at index 5 has the value
        // 6, the number its text form shows below.
        EXPECT_EQ(region_value(all[static_cast<std::size_t>(i)]), i + 1);
        EXPECT_EQ(region_name(all[static_cast<std::size_t>(i)]), names[i]);
        EXPECT_EQ(region_from_name(names[i]), all[static_cast<std::size_t>(i)]);
    }
    // Lookup is by exact name: lower case or a leading space gives an empty result, not an error.
    EXPECT_FALSE(region_from_name("head").has_value());
    EXPECT_FALSE(region_from_name(" HEAD").has_value());
    EXPECT_EQ(value_text(JointRegion::TORSO), "<JointRegion.TORSO: 6>");
}

TEST(JointsToLock, DefaultGroupsCoverAllFortyEightJoints) {
    const JointsToLockConfig config;
    // A filled table alone locks nothing, because no region is active by default.
    EXPECT_TRUE(config.get_joints_to_lock().empty());
    std::size_t total = 0;
    for (JointRegion region : all_joint_regions()) {
        const JointGroup* group = config.get_group(region);
        ASSERT_NE(group, nullptr);
        std::string lower(region_name(region));
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(group->name, lower);
        total += group->joints.size();
    }
    // Head 3, hands 11 each, torso 3 and base 6 make 34, which leaves 14 for the two arms.
    EXPECT_EQ(total, 48u);
    EXPECT_EQ(config.get_group(JointRegion::LEFT_HAND)->joints, kLeftHand);
    EXPECT_EQ(config.get_group(JointRegion::BASE)->description, "Base/wheel joints");
}

TEST(JointsToLock, LockedNamesFollowTheActiveRegionsInOrder) {
    struct Case {
        std::vector<JointRegion> active;
        std::vector<std::string> expected;
    };
    using R = JointRegion;
    const Case cases[] = {
        {{R::HEAD, R::LEFT_HAND, R::RIGHT_HAND, R::TORSO, R::BASE}, concat({kHead, kLeftHand, kRightHand, kTorso, kBase})},
        {{R::BASE, R::TORSO, R::HEAD}, concat({kBase, kTorso, kHead})},
        {{R::TORSO, R::TORSO}, concat({kTorso, kTorso})},
        {{}, {}},
    };
    // A region listed twice yields its joints twice: TORSO, TORSO gives six names, not three.
    for (const auto& c : cases) EXPECT_EQ(JointsToLockConfig(c.active).get_joints_to_lock(), c.expected);
    EXPECT_EQ(JointsToLockConfig(default_locked_regions()).get_joints_to_lock().size(), 34u);
}

TEST(JointsToLock, AddGroupReplacesOnlyThisRecordsGroup) {
    JointsToLockConfig before;
    JointsToLockConfig config;
    config.add_group(JointRegion::BASE, {"L_arm_j1", "R_arm_j1"});
    const JointGroup* base = config.get_group(JointRegion::BASE);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->name, "base");
    EXPECT_FALSE(base->description.has_value());
    EXPECT_TRUE(config.get_joints_to_lock().empty());  // not active yet
    config.active_groups.push_back(JointRegion::BASE);
    EXPECT_EQ(config.get_joints_to_lock(), (std::vector<std::string>{"L_arm_j1", "R_arm_j1"}));
    // One record made before the change and one made after it both still hold the default wheels,
    // so adding a group does not write to a shared table.
    EXPECT_EQ(before.get_group(JointRegion::BASE)->joints, kBase);
    EXPECT_EQ(JointsToLockConfig().get_group(JointRegion::BASE)->joints, kBase);
}

TEST(JointsToLock, RegionWithoutTableEntryContributesNothing) {
    JointGroupTable table;
    table.insert_or_assign(JointRegion::HEAD, JointGroup("head", {"head_j1"}));
    // An active region missing from the table is skipped without an error, and the regions after
    // it still count.
    const JointsToLockConfig config(table, {JointRegion::TORSO, JointRegion::HEAD});
    EXPECT_EQ(config.get_group(JointRegion::TORSO), nullptr);
    EXPECT_EQ(config.get_joints_to_lock(), (std::vector<std::string>{"head_j1"}));
}
