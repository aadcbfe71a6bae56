// Joint locking: the temporary SRDF (content, place, deletion also after a failure), the reduced
// model and its collision pairs, the locked joint values and the joint maps afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tarvelkin/utils/temporary_srdf.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::as_unprivileged_user;
using test_support::entries_of;
using test_support::LogCapture;
using test_support::message_of;
using test_support::read_file;
using test_support::ScratchDir;

std::string fixture(const std::string& name) { return std::string(TARVELKIN_TEST_FIXTURES) + "/motion_manager/" + name; }

MotionManagerOptions chain_options(const std::string& urdf, const std::filesystem::path& srdf,
                                   std::vector<std::string> joints_to_lock) {
    MotionManagerOptions options = test_support::robot_only_options();
    options.custom_urdf_path = fixture(urdf);
    options.custom_srdf_path = srdf;
    options.initial_joint_configuration_dict = JointMap{{"j1", 0.1}, {"j2", 0.2}, {"j3", 0.3}, {"j4", 0.4}};
    options.joints_to_lock = std::move(joints_to_lock);
    options.apply_locked_joints = false;
    return options;
}

TEST(TemporarySrdf, PairLinesOfEveryLockedLinkWithLineEndsNormalised) {
    ScratchDir dir("srdf_content");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    MotionManager manager(chain_options("chain.urdf", srdf, {}));
    const std::string source = "<?xml version=\"1.0\"?>\n<robot name=\"chain\">\n"
                               "  <disable_collisions link1=\"base_link\" link2=\"link_a\" reason=\"Adjacent\"/>\n";
    struct Case {
        const char* label;
        std::vector<std::string> joints;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no locked link: the source with LF line ends", {}, source + "</robot>\n"},
        {"one link: no pair", {"j1"}, source + "</robot>\n"},
        {"j2 carries link_b and the fixed-mounted tool", {"j2"},
         source + "    <disable_collisions link1=\"link_b\" link2=\"tool\" />\n</robot>\n"},
        {"four links give six lines, lock-list order then frame order", {"j1", "j2", "j3"},
         source +
             "    <disable_collisions link1=\"link_a\" link2=\"link_b\" />\n"
             "    <disable_collisions link1=\"link_a\" link2=\"tool\" />\n"
             "    <disable_collisions link1=\"link_a\" link2=\"link_c\" />\n"
             "    <disable_collisions link1=\"link_b\" link2=\"tool\" />\n"
             "    <disable_collisions link1=\"link_b\" link2=\"link_c\" />\n"
             "    <disable_collisions link1=\"tool\" link2=\"link_c\" />\n"
             "</robot>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto written = manager._create_srdf_with_locked_joints(*manager.pin_robot, c.joints);
        EXPECT_EQ(written, dir.path() / "chain_with_locked_joints.srdf");
        EXPECT_EQ(read_file(written), c.expected);
        std::filesystem::remove(written);  // an existing copy is never overwritten: the next would go elsewhere
    }

    manager.srdf_path.reset();
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { manager._create_srdf_with_locked_joints(*manager.pin_robot, {"j1"}); }),
              "No SRDF file specified in config");
}

TEST(TemporarySrdf, ClosingTagFollowsWhateverPrecededItOnItsLine) {
    ScratchDir dir("srdf_inline");
    const auto srdf = dir.path() / "inline.srdf";
    std::ofstream(srdf) << "<robot name=\"chain\"></robot>";
    MotionManager manager(chain_options("chain.urdf", srdf, {}));
    const auto written = manager._create_srdf_with_locked_joints(*manager.pin_robot, {"j2"});
    EXPECT_EQ(read_file(written), "<robot name=\"chain\">    <disable_collisions link1=\"link_b\" link2=\"tool\" />\n</robot>");
    std::filesystem::remove(written);
}

TEST(JointLocking, ReducedChainAndPairsFromTheTemporaryCopy) {
    ScratchDir dir("chain_lock");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j1", "j3"});
    options.apply_locked_joints = true;
    LogCapture capture;
    MotionManager manager(options);

    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chain_with_locked_joints.srdf"));
    EXPECT_EQ(get_joint_names(*manager.pin_robot), (std::vector<std::string>{"j2", "j4"}));
    EXPECT_EQ(*manager.locked_joints_dict, (JointMap{{"j1", 0.1}, {"j3", 0.3}}));
    EXPECT_EQ(manager.get_joint_pos(), Eigen::Vector2d(0.2, 0.4));
    EXPECT_EQ(manager.get_all_qpos_dict(), (JointMap{{"j2", 0.2}, {"j4", 0.4}, {"j1", 0.1}, {"j3", 0.3}}));
    // After the reduction base_link and link_a hang on the root, link_b, tool and link_c on j2 and
    // link_d on j4: 11 pairs between different joints. The copy also disables link_a with link_c,
    // the two locked links, so 10 remain.
    const auto& geometry = manager.pin_robot->collision_model;
    EXPECT_EQ(geometry.collisionPairs.size(), 10u);
    auto link_of = [&](std::size_t g) {
        return manager.pin_robot->model.frames[static_cast<std::size_t>(geometry.geometryObjects[g].parentFrame)].name;
    };
    for (const auto& pair : geometry.collisionPairs) {
        std::set<std::string> links = {link_of(pair.first), link_of(pair.second)};
        EXPECT_NE(links, (std::set<std::string>{"link_a", "link_c"}));
    }
    // The reduced model keeps the locked joints' placements: link_d sits where the full chain puts it.
    const auto full = load_robot(fixture("chain.urdf"), srdf);
    const auto expected = compute_fk(*full, Eigen::Vector4d(0.1, 0.2, 0.3, 0.4), {"link_d"}, false).at("link_d");
    EXPECT_TRUE(manager.fk({"link_d"}).at("link_d").isApprox(expected, 1e-12));
    // The table lists the active joints by name.
    EXPECT_TRUE(capture.contains("Current pos dict:\nJoint name   |      Value\nj2           |     0.2000\nj4           |     0.4000"));

    // A second run finds the first locked joint no longer active and writes nothing.
    EXPECT_THROW(manager.apply_locked_joints(), KeyError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chain_with_locked_joints.srdf"));
}

TEST(JointLocking, TemporaryCopyIsDeletedWhenTheCollisionStepFails) {
    ScratchDir dir("amp_lock");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    MotionManagerOptions options = chain_options("chain_quote.urdf", srdf, {"j2", "j3"});
    options.apply_locked_joints = true;
    const std::string message = message_of<RuntimeError>([&] { MotionManager manager(options); });
    EXPECT_EQ(message.rfind("MotionManager setup failed: ", 0), 0u) << message;
    EXPECT_NE(message.find("chain_with_locked_joints.srdf"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chain_with_locked_joints.srdf"));
}

// A locking step that fails after the reduction leaves the reduced model beside the index map of
// the full one; a joint map is then refused instead of being written past the reduced model's
// configuration vector.
TEST(JointLocking, AfterALockingStepThatFailedPartWayAJointMapIsRefusedNotWrittenPastTheModel) {
    ScratchDir dir("amp_lock_after");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    MotionManager manager(chain_options("chain_quote.urdf", srdf, {"j2", "j3"}));
    EXPECT_THROW(manager.apply_locked_joints(), InvalidArgumentError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "chain_with_locked_joints.srdf"));
    ASSERT_EQ(manager.pin_robot->nq(), 2);
    const Eigen::VectorXd full = manager.get_joint_pos();
    ASSERT_EQ(manager._joint_name_to_q_idx_dict->size(), 4u);
    for (const JointMap& joints : {JointMap{{"j4", 0.4}}, JointMap{{"j1", 0.1}}, JointMap{}}) {
        const std::string message = message_of<RuntimeError>([&] { manager.set_joint_pos(joints); });
        EXPECT_NE(message.find("The joint index map has 4 joints but the robot model has 2"), std::string::npos) << message;
    }
    // A vector of the reduced model's size is refused before it is stored, too.
    EXPECT_THROW(manager.set_joint_pos(Eigen::VectorXd(Eigen::VectorXd::Zero(2))), RuntimeError);
    EXPECT_EQ(manager.get_joint_pos(), full);
}

// A link planted under the copy's name (in a shared directory, by another user) is never followed:
// neither its target nor the link itself is touched, the copy goes to a unique name of its own and
// is deleted afterwards. An existing plain file of that name is not truncated either.
TEST(JointLocking, PlantedLinksAndFilesUnderTheCopysNameAreLeftUntouched) {
    ScratchDir dir("planted_link");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    const auto copy = dir.path() / "chain_with_locked_joints.srdf";
    const auto victim = dir.path() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "precious";
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string expected_at_copy;  // what reading the copy's name gives afterwards
    };
    const std::vector<Case> cases = {
        {"link to a file", [&] { std::filesystem::create_symlink(victim, copy); }, "precious"},
        {"link to nowhere", [&] { std::filesystem::create_symlink(dir.path() / "missing.txt", copy); }, ""},
        {"link to a full device", [&] { std::filesystem::create_symlink("/dev/full", copy); }, ""},
        {"plain file", [&] { std::ofstream(copy, std::ios::binary) << "someone else's"; }, "someone else's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const auto before = entries_of(dir.path());
        MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j2", "j3"});
        options.apply_locked_joints = true;
        MotionManager manager(options);
        EXPECT_EQ(get_joint_names(*manager.pin_robot), (std::vector<std::string>{"j1", "j4"}));
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
        if (!c.expected_at_copy.empty()) { EXPECT_EQ(read_file(copy), c.expected_at_copy); }
        EXPECT_EQ(entries_of(dir.path()), before);  // the unique copy is gone again
        std::filesystem::remove(copy);
    }
}

// The copy is private and the name it normally has is used when it is free.
TEST(JointLocking, TheCopyIsCreatedPrivateUnderItsOwnName) {
    ScratchDir dir("private_copy");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    MotionManager manager(chain_options("chain.urdf", srdf, {}));
    const auto written = manager._create_srdf_with_locked_joints(*manager.pin_robot, {"j2", "j3"});
    EXPECT_EQ(written, dir.path() / "chain_with_locked_joints.srdf");
    EXPECT_EQ(std::filesystem::status(written).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Asked again while the first copy still exists, it writes a second one beside it.
    const auto second = manager._create_srdf_with_locked_joints(*manager.pin_robot, {"j2", "j3"});
    EXPECT_NE(second, written);
    EXPECT_EQ(second.parent_path(), dir.path());
    EXPECT_EQ(read_file(second), read_file(written));
    std::filesystem::remove(written);
    std::filesystem::remove(second);
}

// An installed, read-only robot description: the copy goes to a private temporary directory
// (logged at debug level), which is deleted with it; the description's directory stays unchanged.
TEST(JointLocking, AReadOnlyDescriptionDirectoryFallsBackToAPrivateTemporaryDirectory) {
    ScratchDir dir("read_only");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    std::filesystem::permissions(srdf, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                 std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const auto before = entries_of(dir.path());
    LogCapture capture;
    logging::log().set_level(spdlog::level::debug);
    MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j2", "j3"});
    options.apply_locked_joints = true;
    as_unprivileged_user([&] {
        MotionManager manager(options);
        EXPECT_EQ(get_joint_names(*manager.pin_robot), (std::vector<std::string>{"j1", "j4"}));
    });
    logging::log().set_level(spdlog::level::info);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    EXPECT_EQ(entries_of(dir.path()), before);
    const auto debug = capture.messages(spdlog::level::debug);
    ASSERT_EQ(debug.size(), 1u);
    const std::string prefix = "The directory of " + srdf.string() + " accepts no new file: writing the temporary SRDF to ";
    ASSERT_EQ(debug[0].rfind(prefix, 0), 0u) << debug[0];
    const std::filesystem::path fallback = debug[0].substr(prefix.size());
    EXPECT_EQ(fallback.filename(), "chain_with_locked_joints.srdf");
    EXPECT_NE(fallback.parent_path(), dir.path());
    EXPECT_FALSE(std::filesystem::exists(fallback.parent_path()));  // the private directory is gone too
}

// A construction killed between writing and deleting its copy leaves it beside the SRDF, private
// and under its usual name. The next construction by the same user removes it and leaves the
// directory as clean as before; a file of that name that is not such a leftover (another user's,
// or one the user made readable) stays untouched.
TEST(JointLocking, ALeftoverCopyOfAKilledConstructionIsRemoved) {
    ScratchDir dir("leftover");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    const auto copy = dir.path() / "chain_with_locked_joints.srdf";
    struct Case {
        std::string label;
        std::filesystem::perms mode;
        bool other_user;
        bool removed;
    };
    const auto private_mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    std::vector<Case> cases = {
        {"own private leftover", private_mode, false, true},
        {"own readable file", private_mode | std::filesystem::perms::group_read | std::filesystem::perms::others_read, false, false},
    };
    if (::geteuid() == 0) cases.push_back({"another user's private file", private_mode, true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The usual name and a unique variant of it (left when the usual one was taken).
        const auto variant = dir.path() / "chain_with_locked_joints_Ab3xYz.srdf";
        for (const auto& path : {copy, variant}) {
            std::ofstream(path, std::ios::binary) << "<robot name=\"left over\"/>";
            std::filesystem::permissions(path, c.mode);
            if (c.other_user) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }
        }
        MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j2", "j3"});
        options.apply_locked_joints = true;
        MotionManager manager(options);
        EXPECT_EQ(get_joint_names(*manager.pin_robot), (std::vector<std::string>{"j1", "j4"}));
        for (const auto& path : {copy, variant}) {
            EXPECT_EQ(std::filesystem::exists(path), !c.removed) << path;
            if (!c.removed) { EXPECT_EQ(read_file(path), "<robot name=\"left over\"/>"); }
            std::filesystem::remove(path);
        }
        EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"chain.srdf"}));
    }
}

// Another process holds the lock on the SRDF far longer than a construction waits for its turn
// (as `flock -x quilo.srdf sleep 45`, or a construction stopped with Ctrl+Z, would): the
// construction still finishes, says once why it paused, and leaves nothing behind, also with a
// read-only description folder. A construction that waited for ever fails here by the deadline;
// the holder then lets go, so that the test ends either way.
TEST(JointLocking, AConstructionDoesNotWaitForAnotherProcessHoldingTheSrdf) {
    constexpr auto kDeadline = 30 * TemporarySrdf::kTurnWait;
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only folder" : "writable folder");
        ScratchDir dir(read_only ? "held_srdf_read_only" : "held_srdf");
        const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
        if (read_only) test_support::make_read_only(dir.path());
        test_support::LockHolder holder(srdf);
        ASSERT_TRUE(holder.held());
        MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j2", "j3"});
        options.apply_locked_joints = true;
        LogCapture capture;
        auto construction = std::async(std::launch::async, [&] {
            std::vector<std::string> joints;
            auto construct = [&] { joints = get_joint_names(*MotionManager(options).pin_robot); };
            if (read_only) {
                as_unprivileged_user(construct);
            } else {
                construct();
            }
            return joints;
        });
        const bool finished = construction.wait_for(kDeadline) == std::future_status::ready;
        const bool still_held = test_support::is_locked(srdf);
        holder.release();
        ASSERT_TRUE(finished) << "the construction was still waiting after " << kDeadline.count() << " ms";
        EXPECT_EQ(construction.get(), (std::vector<std::string>{"j1", "j4"}));
        EXPECT_TRUE(still_held);
        EXPECT_EQ(capture.all_warnings(), (std::vector<std::string>{"Waiting up to 2 s for the lock on " + srdf.string() +
                                                                ", which another construction or process holds (then the "
                                                                "temporary SRDF goes to a private directory)"}));
        EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"chain.srdf"}));
    }
}

TEST(JointLocking, RepeatedNamesAreLockedOnceAndUnknownNamesFailBeforeAnyFile) {
    ScratchDir dir("repeat_lock");
    const auto srdf = dir.copy(fixture("chain_crlf.srdf"), "chain.srdf");
    {
        MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j3", "j2", "j3"});
        options.apply_locked_joints = true;
        MotionManager manager(options);
        EXPECT_EQ(manager.locked_joints_dict->keys(), (std::vector<std::string>{"j3", "j2"}));
        EXPECT_EQ(get_joint_names(*manager.pin_robot), (std::vector<std::string>{"j1", "j4"}));
    }
    {
        MotionManagerOptions options = chain_options("chain.urdf", srdf, {"j2", "elbow"});
        MotionManager manager(options);
        EXPECT_THROW(manager.apply_locked_joints(), KeyError);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "chain_with_locked_joints.srdf"));
        EXPECT_FALSE(manager.locked_joints_dict);
        EXPECT_EQ(manager.pin_robot->nq(), 4);
    }
}

// Locking on a manager whose solvers were built on the full model: the local solver cannot take
// the reduced configuration, so the step is refused before the model or the state changes.
TEST(JointLocking, RefusedOnceSolversExistAndNothingChanges) {
    ScratchDir dir("late_lock");
    MotionManagerOptions options = test_support::local_only_options();
    options.custom_srdf_path = dir.copy(test_support::quilo_1_srdf(), "quilo.srdf");
    options.apply_locked_joints = false;
    MotionManager manager(options);
    const RobotWrapper* robot = manager.pin_robot.get();
    const Eigen::VectorXd q = manager.get_joint_pos();
    ASSERT_EQ(q.size(), 48);
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.apply_locked_joints(); }),
              "Cannot lock joints once components built on the full robot model exist (['local_ik_solver']); joints are "
              "locked during set-up, before they are created");
    EXPECT_EQ(manager.pin_robot.get(), robot);
    EXPECT_EQ(manager.get_joint_pos(), q);
    EXPECT_EQ(manager._joint_name_to_q_idx_dict->size(), 48u);
    EXPECT_FALSE(manager.locked_joints_dict);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quilo_with_locked_joints.srdf"));
    // The manager still works on the full model: its IK answer is a configuration it can take.
    PoseMatrixMap targets;
    for (const auto& [frame, pose] : manager.fk({"L_ee", "R_ee"}, std::nullopt, false))
        targets.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
    const IKResult result = manager.ik({.target_pose = targets});
    EXPECT_EQ(result.joint_positions.size(), 48u);
    EXPECT_NO_THROW(manager.set_joint_pos(result.joint_positions));
    // Locked at set-up, a second run still fails first on the joint that is no longer active.
    options.apply_locked_joints = true;
    MotionManager locked(options);
    EXPECT_THROW(locked.apply_locked_joints(), KeyError);
    EXPECT_EQ(locked.get_joint_pos().size(), 14);
}

TEST(JointLocking, Quilo1DefaultLockLeavesTheArms) {
    ScratchDir dir("quilo_lock");
    const auto srdf = dir.copy(test_support::quilo_1_srdf(), "quilo.srdf");
    MotionManagerOptions options = test_support::robot_only_options();
    options.custom_srdf_path = srdf;
    MotionManager manager(options);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quilo_with_locked_joints.srdf"));

    const auto active = manager.get_joint_pos_dict();
    ASSERT_EQ(active.size(), 14u);
    EXPECT_EQ(active.keys().front(), "L_arm_j1");
    EXPECT_EQ(active.keys().back(), "R_arm_j7");
    // Locked in lock-list order at their initial values.
    const auto lock_list = manager.config->joints_to_lock.get_joints_to_lock();
    EXPECT_EQ(manager.locked_joints_dict->keys(), lock_list);
    const JointMap initial = manager._collect_initial_joint_configuration();
    for (const auto& [name, value] : *manager.locked_joints_dict) {
        const double* expected = initial.find(name);
        EXPECT_DOUBLE_EQ(value, expected ? *expected : 0.0) << name;
    }
    const auto all = manager.get_all_qpos_dict();
    std::vector<std::string> expected_order = active.keys();
    for (const auto& name : lock_list) expected_order.push_back(name);
    EXPECT_EQ(all.keys(), expected_order);
    // L_ee is where the full model puts it at the full initial configuration.
    const auto full = load_robot(test_support::quilo_1_urdf(), test_support::quilo_1_srdf());
    Eigen::VectorXd q_full = kinematics::neutral(full->model);
    for (const auto& [name, value] : all) q_full(get_q_idx_from_joint_name(*full, name)) = value;
    EXPECT_TRUE(manager.fk({"L_ee"}).at("L_ee").isApprox(compute_fk(*full, q_full, {"L_ee"}, false).at("L_ee"), 1e-12));
}

TEST(TemporarySrdf, Quilo1CopyWithCrlfLineEnds) {
    ScratchDir dir("quilo_crlf");
    std::string source = read_file(test_support::quilo_1_srdf());
    std::string crlf;
    for (char c : source) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto srdf = dir.path() / "quilo.srdf";
    std::ofstream(srdf, std::ios::binary) << crlf;
    MotionManagerOptions options = test_support::robot_only_options();
    options.custom_srdf_path = srdf;
    options.apply_locked_joints = false;
    MotionManager manager(options);
    const auto lock_list = manager.config->joints_to_lock.get_joints_to_lock();
    const std::string written = read_file(manager._create_srdf_with_locked_joints(*manager.pin_robot, lock_list));
    std::filesystem::remove(dir.path() / "quilo_with_locked_joints.srdf");

    EXPECT_EQ(written.find('\r'), std::string::npos);
    const std::size_t close = source.rfind("</robot>");
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(written.substr(0, close), source.substr(0, close));
    EXPECT_EQ(written.substr(written.size() - 10), "\n</robot>\n");
    // The added lines: every unordered pair of the locked joints' links, once.
    std::istringstream added(written.substr(close, written.size() - close - 10));
    std::set<std::set<std::string>> pairs;
    std::set<std::string> links;
    std::string line;
    const std::regex pattern("    <disable_collisions link1=\"([^\"]+)\" link2=\"([^\"]+)\" />");
    std::size_t count = 0;
    while (std::getline(added, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        ASSERT_NE(m[1], m[2]);
        pairs.insert({m[1], m[2]});
        links.insert(m[1]);
        links.insert(m[2]);
        ++count;
    }
    EXPECT_EQ(pairs.size(), count);
    EXPECT_EQ(count, links.size() * (links.size() - 1) / 2);
    for (const auto& link : links) {
        const auto& frame = manager.pin_robot->model.frames[static_cast<std::size_t>(manager.pin_robot->model.getFrameId(link))];
        EXPECT_EQ(frame.type, kinematics::FrameType::Body) << link;
        const std::string& joint = manager.pin_robot->model.names[static_cast<std::size_t>(frame.parentJoint)];
        EXPECT_NE(std::find(lock_list.begin(), lock_list.end(), joint), lock_list.end()) << link;
    }
    EXPECT_TRUE(links.count("head_l3"));
    EXPECT_TRUE(links.count("torso_l1"));
}

TEST(JointLocking, ConcurrentConstructionsOnOneSrdfTakeTurns) {
    ScratchDir dir("concurrent_lock");
    const auto srdf = dir.copy(test_support::quilo_1_srdf(), "quilo.srdf");
    MotionManagerOptions options = test_support::robot_only_options();
    options.custom_srdf_path = srdf;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                try {
                    MotionManager manager(options);
                    if (manager.get_joint_pos().size() != 14) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quilo_with_locked_joints.srdf"));
}

}  // namespace
}  // namespace tarvelkin
