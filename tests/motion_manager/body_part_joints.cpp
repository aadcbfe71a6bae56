// Reading and setting joints by body part, under the default locking and other lock sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::LogCapture;
using test_support::message_of;

// The region list is always assigned, so an empty one locks no region at all. The joint list is
// assigned only when it has entries; otherwise joints_to_lock stays as robot_only_options left it.
MotionManagerOptions locking(std::vector<std::string> regions, std::vector<std::string> joints = {}) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.joint_regions_to_lock = std::move(regions);
    if (!joints.empty()) options.joints_to_lock = std::move(joints);
    return options;
}

// Every component through one interface, so one table covers the six parts.
struct Part {
    const char* label;
    // Each of the three functions calls the manager's accessor anew, so a get after a set goes
    // through another component and can only agree with it by way of the manager.
    std::function<Eigen::VectorXd(MotionManager&)> get;
    std::function<void(MotionManager&, const std::vector<double>&)> set;
    std::function<std::vector<std::string>(MotionManager&)> names;
};

// The accessor's type is a template parameter, so components of different classes fit as long as
// they offer get_joint_pos, set_joint_pos and joint_names. The std::function members then hide
// that type and let the parts share one vector.
template <typename Accessor>
Part part(const char* label, Accessor accessor) {
    return Part{label, [accessor](MotionManager& m) { return (m.*accessor)().get_joint_pos(); },
                [accessor](MotionManager& m, const std::vector<double>& v) { (m.*accessor)().set_joint_pos(v); },
                [accessor](MotionManager& m) { return (m.*accessor)().joint_names; }};
}

// The order is relied on below, where tests pick parts by index: 0 head, 1 left hand, 2 right
// hand, 3 left arm, 4 right arm, 5 torso. Append new parts at the end, or change those indices
// too.
std::vector<Part> all_parts() {
    return {part("head", &MotionManager::head),           part("left hand", &MotionManager::left_hand),
            part("right hand", &MotionManager::right_hand), part("left arm", &MotionManager::left_arm),
            part("right arm", &MotionManager::right_arm),   part("torso", &MotionManager::torso)};
}

// Looks the joint up by name, so it is independent of the order the component under test uses.
// Locked joints have no entry in the index map and at() throws for them, so ask for active joints
// only.
double value_of(const MotionManager& manager, const std::string& joint) {
    return manager.get_joint_pos()(manager._joint_name_to_q_idx_dict->at(joint));
}

TEST(BodyPartComponents, AccessorsHandOutFreshComponentsOnTheSameManager) {
    MotionManager manager(test_support::robot_only_options());
    auto first = manager.head();
    auto second = manager.head();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(first.motion_manager, &manager);
    EXPECT_EQ(second.motion_manager, &manager);
    EXPECT_EQ(manager.left_arm().frame_name, "L_ee");
    EXPECT_EQ(manager.right_arm().frame_name, "R_ee");
    EXPECT_EQ(manager.left_hand().joint_names,
              (std::vector<std::string>{"L_th_j1", "L_ff_j1", "L_mf_j1", "L_rf_j1", "L_lf_j1", "L_th_j0"}));

    // Changing the damping on one component must not leak into the next: 5.0 and 2.0 are written
    // here, and a newly fetched torso still has 1e-20 for its three joints and 1e-12 as the
    // default.
    auto torso = manager.torso();
    torso.torso_ik_damping.override.insert_or_assign("torso_j1", 5.0);
    torso.torso_ik_damping.default_ = 2.0;
    const auto fresh = manager.torso().torso_ik_damping;
    EXPECT_EQ(fresh.default_, 1e-12);
    ASSERT_EQ(fresh.override.size(), 3u);
    for (const char* joint : {"torso_j1", "torso_j2", "torso_j3"}) EXPECT_EQ(fresh.override.at(joint), 1e-20) << joint;
    // The IK configuration is empty on a component that has made no move; a frame move fills it in
    // on the component that made it.
    EXPECT_FALSE(manager.torso().torso_ik_config);
}

TEST(BodyPartComponents, DefaultLockingLeavesOnlyTheArmsActive) {
    MotionManager manager(test_support::robot_only_options());
    const Eigen::VectorXd before = manager.get_joint_pos();
    struct Case {
        Part part;
        const char* read_warning;
        const char* set_warning;
    };
    const auto parts = all_parts();
    // Indices 0, 1, 2 and 5 are the parts locked by default. The arms, 3 and 4, are checked
    // separately further down.
    const std::vector<Case> locked = {
        {parts[0], "Head joints are not active. Cannot get head positions", "All head joints are locked. Cannot set head position"},
        {parts[1], "Left hand joints are not active. Cannot get left hand positions",
         "All left hand joints are locked. Cannot set left hand position"},
        {parts[2], "Right hand joints are not active. Cannot get right hand positions",
         "All right hand joints are locked. Cannot set right hand position"},
        {parts[5], "Torso joints are not active. Cannot get torso positions", "All torso joints are locked. Cannot set torso position"},
    };
    // The capture is created inside the loop, so each part is compared with its own warnings only.
    for (const auto& c : locked) {
        LogCapture logs;
        EXPECT_EQ(c.part.get(manager).size(), 0) << c.part.label;
        // A sound input only gives the warning.
        c.part.set(manager, std::vector<double>(c.part.names(manager).size(), 0.1));
        // The lists must match in full and in order: one warning from the read, then one from the
        // set. An extra or repeated warning fails too.
        EXPECT_EQ(logs.warnings(), (std::vector<std::string>{c.read_warning, c.set_warning})) << c.part.label;
        EXPECT_EQ(manager.get_joint_pos(), before) << c.part.label;
    }
    // An active part reads straight from the manager's configuration, so each of the seven values
    // must equal, bit for bit, the entry found by that joint's name.
    for (const auto& arm : {parts[3], parts[4]}) {
        const Eigen::VectorXd values = arm.get(manager);
        const auto names = arm.names(manager);
        ASSERT_EQ(values.size(), 7) << arm.label;
        for (int i = 0; i < 7; ++i) EXPECT_EQ(values(i), value_of(manager, names[i])) << arm.label << " " << names[i];
    }
    // The reading is a copy.
    Eigen::VectorXd reading = manager.left_arm().get_joint_pos();
    reading(0) += 1.0;
    EXPECT_EQ(manager.get_joint_pos(), before);
    EXPECT_EQ(manager.left_arm().get_joint_pos()(0), before(manager._joint_name_to_q_idx_dict->at("L_arm_j1")));
}

TEST(BodyPartComponents, WithNothingLockedEveryPartSetsAndReadsItsJointsInListOrder) {
    // No region is locked, so all joints of the six parts have an entry in the index map; value_of
    // would throw below if one were missing.
    MotionManager manager(locking({}));
    for (const auto& p : all_parts()) {
        const auto names = p.names(manager);
        // Taken again for each part, because the parts set earlier in the loop keep their new
        // values.
        const Eigen::VectorXd before = manager.get_joint_pos();
        std::vector<double> values;
        // Small distinct values inside every joint's range.
        for (std::size_t i = 0; i < names.size(); ++i) values.push_back(0.01 * static_cast<double>(i + 1));
        p.set(manager, values);
        const Eigen::VectorXd after = manager.get_joint_pos();
        // Checks the order by name: a seven-joint arm gets 0.01 to 0.07, so its third joint must
        // hold 0.03. Two swapped joints would show, which equal values would hide.
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(value_of(manager, names[i]), values[i]) << p.label << " " << names[i];
        const Eigen::VectorXd read = p.get(manager);
        ASSERT_EQ(read.size(), static_cast<Eigen::Index>(names.size())) << p.label;
        // The reading follows the part's own joint list too, whatever places the joints have in
        // the full configuration vector.
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read(static_cast<Eigen::Index>(i)), values[i]) << p.label;
        // Every other joint keeps its position.
        for (const auto& [name, index] : *manager._joint_name_to_q_idx_dict) {
            // The part's own joints were checked above; what remains is the rest of the robot,
            // compared with the configuration from before this part was set.
            if (std::find(names.begin(), names.end(), name) != names.end()) continue;
            EXPECT_EQ(after(index), before(index)) << p.label << " moved " << name;
        }
    }
}

TEST(BodyPartComponents, HandReadThenSetIsExact) {
    // Neither hand region is in this lock set, so both hands are active here, unlike under the
    // default locking.
    MotionManager manager(locking({"HEAD", "TORSO"}));
    const auto parts = all_parts();
    for (const auto& hand : {parts[1], parts[2]}) {
        hand.set(manager, {0.11, 0.12, 0.13, 0.14, 0.15, 0.16});
        const Eigen::VectorXd before = manager.get_joint_pos();
        const Eigen::VectorXd read = hand.get(manager);
        ASSERT_EQ(read.size(), 6);
        EXPECT_EQ(read, (Eigen::VectorXd(6) << 0.11, 0.12, 0.13, 0.14, 0.15, 0.16).finished());
        // Feeding a reading back must change nothing. The comparison is exact on purpose: rounding
        // or a unit conversion on either path would make the configuration drift with each read
        // and set.
        hand.set(manager, std::vector<double>(read.data(), read.data() + read.size()));
        EXPECT_EQ(manager.get_joint_pos(), before) << hand.label;
    }
    // The torso is locked in this set: soft warning only.
    LogCapture logs;
    EXPECT_EQ(manager.torso().get_joint_pos().size(), 0);
    EXPECT_EQ(logs.warnings(), std::vector<std::string>{"Torso joints are not active. Cannot get torso positions"});
}

TEST(BodyPartComponents, LockedArmJointsAreSkippedAndEndJointsDecideTheReading) {
    {
        // The arms are the only parts left free, and L_arm_j3 is then locked by name, so the left
        // arm has six active joints out of seven.
        MotionManager manager(locking({"HEAD", "LEFT_HAND", "RIGHT_HAND", "TORSO", "BASE"}, {"L_arm_j3"}));
        ASSERT_FALSE(manager._joint_name_to_q_idx_dict->contains("L_arm_j3"));
        auto arm = manager.left_arm();
        // Seven values are still needed; the locked joint's value is not set, nor examined.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The list is matched to all seven joints by position, so 9.0 belongs to the locked
        // L_arm_j3 and is dropped. The six values read back are the others, with 0.4 still going
        // to L_arm_j4 and not sliding down a place.
        arm.set_joint_pos(std::vector<double>{0.1, 0.2, 9.0, 0.4, 0.5, 0.6, 0.7});
        EXPECT_EQ(arm.get_joint_pos(), (Eigen::VectorXd(6) << 0.1, 0.2, 0.4, 0.5, 0.6, 0.7).finished());
        arm.set_joint_pos(std::vector<double>{0.15, 0.25, nan, 0.45, 0.55, 0.65, 0.75});
        EXPECT_EQ(arm.get_joint_pos(), (Eigen::VectorXd(6) << 0.15, 0.25, 0.45, 0.55, 0.65, 0.75).finished());
        const Eigen::VectorXd before = manager.get_joint_pos();
        // Six values would fit the six active joints, yet they are refused: the count is checked
        // against the whole arm, so callers need not know what is locked.
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { arm.set_joint_pos(std::vector<double>(6, 0.0)); }),
                  "Expected 7 joint values for left arm, got 6");
        // The 0.1 ahead of the NaN is a good value for L_arm_j1, but it must not be written
        // either. The arm still holds 0.15 there, as the comparison after these calls shows, so a
        // refused call is never half applied.
        EXPECT_EQ(message_of<InvalidArgumentError>([&] { arm.set_joint_pos(std::vector<double>{0.1, nan, 0, 0, 0, 0, 0}); }),
                  "Joint L_arm_j2 has a non-finite value: nan");
        EXPECT_EQ(message_of<InvalidArgumentError>([&] {
                      arm.set_joint_pos(JointMap{{"L_arm_j1", std::numeric_limits<double>::infinity()}});
                  }),
                  "Joint L_arm_j1 has a non-finite value: inf");
        EXPECT_EQ(manager.get_joint_pos(), before);
    }
    {
        // Only the last joint locked: the part reads as not active, yet its other joints can be set.
        MotionManager manager(locking({"HEAD", "LEFT_HAND", "RIGHT_HAND", "TORSO", "BASE"}, {"R_arm_j7"}));
        LogCapture logs;
        // With L_arm_j3 locked the left arm above still gave a reading of six values, whereas a
        // locked last joint makes the whole reading empty. An empty reading therefore does not
        // prove that all joints of the part are locked.
        EXPECT_EQ(manager.right_arm().get_joint_pos().size(), 0);
        EXPECT_EQ(logs.warnings(), std::vector<std::string>{"Right arm joints are not active. Cannot get right arm positions"});
        manager.right_arm().set_joint_pos(std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7});
        // The value 0.6 lands on the sixth joint as usual; only the 0.7 meant for the locked
        // R_arm_j7 is dropped.
        EXPECT_EQ(value_of(manager, "R_arm_j6"), 0.6);
    }
}

// Unlike a list, a map may name just some of the part's joints; those it leaves out keep their
// positions.
TEST(BodyPartComponents, JointMapSetsOnlyThePartsActiveJoints) {
    MotionManager manager(test_support::robot_only_options());
    const Eigen::VectorXd before = manager.get_joint_pos();
    // Of the three entries only L_arm_j1 belongs to the left arm. R_arm_j1 is active but outside
    // the part and head_j1 is locked, so neither 0.3 nor 0.1 may appear in the configuration.
    manager.left_arm().set_joint_pos(JointMap{{"R_arm_j1", 0.3}, {"L_arm_j1", 0.2}, {"head_j1", 0.1}});
    EXPECT_EQ(value_of(manager, "L_arm_j1"), 0.2);
    Eigen::VectorXd expected = before;
    expected(manager._joint_name_to_q_idx_dict->at("L_arm_j1")) = 0.2;
    EXPECT_EQ(manager.get_joint_pos(), expected);
    // An empty map changes nothing, yet still re-applies the configuration (the viewer sees it).
    auto viewer = std::make_shared<test_support::RecordingViewer>();
    // The viewer is attached only now, after the first set, so the single call recorded below
    // comes from the empty map. The test keeps its own pointer to read the recorded calls.
    manager.visualizer = viewer;
    manager.left_arm().set_joint_pos(JointMap{});
    EXPECT_EQ(manager.get_joint_pos(), expected);
    EXPECT_EQ(*viewer->calls, std::vector<std::string>{"viewer.set_joint_positions"});
}

// A locked part (quilo-1 locks the head, hands and torso) only warns, whatever it is given; map
// entries for names outside the part are ignored; only a value that would be written is examined.
TEST(BodyPartComponents, LockedPartsWarnAndOnlyWrittenValuesAreExamined) {
    MotionManager manager(test_support::robot_only_options());
    auto viewer = std::make_shared<test_support::RecordingViewer>();
    manager.visualizer = viewer;
    const Eigen::VectorXd before = manager.get_joint_pos();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string left_arm_j1 = "L_arm_j1";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string error;                          // empty: none
        std::string warning;                        // empty: none
        std::optional<double> left_arm_j1_after;    // empty: no call reaches the manager
    };
    // The locked parts get input that an active part would refuse, such as one value for a whole
    // hand or a NaN, and still only warn: the lock is tested before the count and the values. On
    // the active left arm the same kinds of input are errors, unless the bad value belongs to a
    // joint outside the arm.
    const std::vector<Case> cases = {
        {"head (locked), one value", [&] { manager.head().set_joint_pos({0.1}); }, "",
         "All head joints are locked. Cannot set head position", std::nullopt},
        {"head (locked), infinities", [&] { manager.head().set_joint_pos({inf, -inf, 0.0}); }, "",
         "All head joints are locked. Cannot set head position", std::nullopt},
        {"head (locked), unknown name", [&] { manager.head().set_joint_pos(JointMap{{"neck", 0.1}}); }, "",
         "All head joints are locked. Cannot set head position", std::nullopt},
        {"right hand (locked), one NaN", [&] { manager.right_hand().set_joint_pos({nan}); }, "",
         "All right hand joints are locked. Cannot set right hand position", std::nullopt},
        {"right hand (locked), six with a NaN", [&] { manager.right_hand().set_joint_pos({0, 0, 0, 0, 0, nan}); }, "",
         "All right hand joints are locked. Cannot set right hand position", std::nullopt},
        {"torso (locked), NaN in a map", [&] { manager.torso().set_joint_pos(JointMap{{"torso_j2", nan}}); }, "",
         "All torso joints are locked. Cannot set torso position", std::nullopt},
        {"left arm, unknown name ignored",
         [&] { manager.left_arm().set_joint_pos(JointMap{{"L_arm_j1", 0.2}, {"nope", 1.0}}); }, "", "", 0.2},
        {"left arm, NaN outside the part ignored",
         [&] { manager.left_arm().set_joint_pos(JointMap{{"L_arm_j1", 0.25}, {"R_arm_j1", nan}, {"head_j1", inf}}); }, "",
         "", 0.25},
        {"left arm, NaN in a map", [&] { manager.left_arm().set_joint_pos(JointMap{{"L_arm_j1", 0.3}, {"L_arm_j2", nan}}); },
         "Joint L_arm_j2 has a non-finite value: nan", "", std::nullopt},
        {"left arm, infinity in a list", [&] { manager.left_arm().set_joint_pos({0.3, 0, 0, 0, 0, 0, inf}); },
         "Joint L_arm_j7 has a non-finite value: inf", "", std::nullopt},
        {"left arm, wrong count", [&] { manager.left_arm().set_joint_pos({0.1}); }, "Expected 7 joint values for left arm, got 1",
         "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same configuration. The recorded calls are cleared after this
        // reset and not before it, so that whatever the reset itself sends to the viewer is not
        // counted for the case.
        manager.set_joint_pos(before);
        viewer->calls->clear();
        LogCapture logs;
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.call());
        } else {
            EXPECT_EQ(message_of<InvalidArgumentError>(c.call), c.error);
        }
        // Full comparison again, so an ignored name or an error must log no warning of its own.
        EXPECT_EQ(logs.warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        Eigen::VectorXd expected = before;
        if (c.left_arm_j1_after) expected(manager._joint_name_to_q_idx_dict->at(left_arm_j1)) = *c.left_arm_j1_after;
        EXPECT_EQ(manager.get_joint_pos(), expected);
        // An expected value for L_arm_j1 also means that the call gets as far as the manager.
        // Calls that only warn or throw must leave the viewer without any call, while an accepted
        // one must reach it.
        EXPECT_EQ(viewer->calls->empty(), !c.left_arm_j1_after);
    }
    // Names of the robot outside the part, locked ones included, are no error either.
    manager.set_joint_pos(before);
    // Only the first entry takes effect; R_arm_j1 is active and would show it if 0.3 were written
    // through the wrong arm.
    manager.left_arm().set_joint_pos(JointMap{{"L_arm_j1", 0.2}, {"R_arm_j1", 0.3}, {"head_j1", 0.1}, {"B_wheel_j1", 0.0}});
    EXPECT_EQ(value_of(manager, "L_arm_j1"), 0.2);
    EXPECT_EQ(value_of(manager, "R_arm_j1"), before(manager._joint_name_to_q_idx_dict->at("R_arm_j1")));
}

TEST(BodyPartComponents, WithoutAConfigurationReadingAndSettingFail) {
    MotionManagerOptions options = test_support::robot_only_options();
    // With both options off the manager starts without any configuration, which is the state this
    // test needs.
    options.apply_initial_joint_configuration = false;
    options.apply_locked_joints = false;
    MotionManager manager(options);
    LogCapture logs;
    // The missing configuration is reported first: every part throws this error, and none logs its
    // warning about inactive joints, as the last check confirms.
    for (const auto& p : all_parts()) {
        EXPECT_EQ(message_of<RuntimeError>([&] { p.get(manager); }), "Current qpos is not initialized.") << p.label;
    }
    // Seven finite zeros are valid input for the arm, so the missing configuration is the only
    // possible cause of the error.
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.left_arm().set_joint_pos(std::vector<double>(7, 0.0)); }),
              "Current qpos is not initialized.");
    EXPECT_TRUE(logs.warnings().empty());
}

}  // namespace
}  // namespace tarvelkin
