// The temporary SRDF copy: its content and place, that it never writes over what is there, that it
// goes with its value and gives up what it holds, that a held lock delays it only a bounded time,
// and that what killed constructions left is removed.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/utils/temporary_srdf.hpp"
#include "tests/support/file_helpers.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

using std::filesystem::perms;
using test_support::as_unprivileged_user;
using test_support::entries_of;
using test_support::read_file;
using test_support::ScratchDir;

const std::vector<std::string> kLinks = {"l1", "l2", "l3"};

// A source with CRLF line ends and the copy made of it for kLinks.
const std::string kSource = "<robot name=\"r\">\r\n  <disable_collisions link1=\"a\" link2=\"b\" reason=\"Adjacent\"/>\r\n</robot>\r\n";
const std::string kCopy =
    "<robot name=\"r\">\n  <disable_collisions link1=\"a\" link2=\"b\" reason=\"Adjacent\"/>\n"
    "    <disable_collisions link1=\"l1\" link2=\"l2\" />\n"
    "    <disable_collisions link1=\"l1\" link2=\"l3\" />\n"
    "    <disable_collisions link1=\"l2\" link2=\"l3\" />\n"
    "</robot>\n";

std::filesystem::path write_source(const ScratchDir& dir) {
    const auto srdf = dir.path() / "robot.srdf";
    std::ofstream(srdf, std::ios::binary) << kSource;
    return srdf;
}

// A temporary directory of the test's own that any user may write to, as /tmp.
struct SharedTemporaryDirectory {
    explicit SharedTemporaryDirectory(const std::string& name) : dir(name), tmpdir(dir.path()) {
        std::filesystem::permissions(dir.path(), perms::all | perms::sticky_bit);
    }
    const std::filesystem::path& path() const { return dir.path(); }
    ScratchDir dir;
    test_support::TemporaryDirectoryOverride tmpdir;
};

std::string waiting_line(const std::filesystem::path& srdf) {
    return "Waiting up to 2 s for the lock on " + srdf.string() +
           ", which another construction or process holds (then the temporary SRDF goes to a private directory)";
}

// Runs `write` on a thread of its own and waits far longer than the bounded wait: a write that
// waited for ever fails the test here, and `unblock` then lets it end.
TemporarySrdf finished_before_deadline(const std::function<TemporarySrdf()>& write, const std::function<void()>& unblock) {
    constexpr auto kDeadline = 30 * TemporarySrdf::kTurnWait;
    auto result = std::async(std::launch::async, write);
    const bool finished = result.wait_for(kDeadline) == std::future_status::ready;
    unblock();
    EXPECT_TRUE(finished) << "still waiting after " << kDeadline.count() << " ms";
    return result.get();
}

TEST(TemporarySrdfFile, BesideTheSourceItGoesWithItsValueAndGivesUpItsTurn) {
    ScratchDir dir("tsrdf_value");
    const auto srdf = write_source(dir);
    const auto usual = dir.path() / "robot_with_locked_joints.srdf";
    test_support::LogCapture capture;
    {
        TemporarySrdf copy = TemporarySrdf::write_in_turn(srdf, kLinks);
        EXPECT_EQ(copy.path(), usual);
        EXPECT_EQ(read_file(usual), kCopy);
        EXPECT_EQ(std::filesystem::status(usual).permissions() & perms::all, perms::owner_read | perms::owner_write);
        EXPECT_TRUE(test_support::is_locked(srdf));  // its turn, until it goes

        TemporarySrdf moved = std::move(copy);
        EXPECT_TRUE(copy.path().empty());
        EXPECT_EQ(moved.path(), usual);
        // Assigned over, a value first removes its own copy.
        TemporarySrdf other = TemporarySrdf::write(srdf, {});
        const std::filesystem::path other_path = other.path();
        EXPECT_NE(other_path, usual);
        EXPECT_EQ(read_file(other_path), "<robot name=\"r\">\n  <disable_collisions link1=\"a\" link2=\"b\" reason=\"Adjacent\"/>\n</robot>\n");
        other = std::move(moved);
        EXPECT_FALSE(std::filesystem::exists(other_path));
        EXPECT_EQ(other.path(), usual);
        EXPECT_TRUE(std::filesystem::exists(usual));
    }
    EXPECT_FALSE(test_support::is_locked(srdf));
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"robot.srdf"}));
    EXPECT_TRUE(capture.all_warnings().empty());

    // Released, the copy stays for the caller and the turn is given up.
    const std::filesystem::path kept = TemporarySrdf::write_in_turn(srdf, kLinks).release();
    EXPECT_EQ(kept, usual);
    EXPECT_EQ(read_file(kept), kCopy);
    EXPECT_FALSE(test_support::is_locked(srdf));
}

// A link or a file under the copy's name (planted by another user in a shared directory) is never
// followed nor truncated; the copy goes to a name of its own, beside the source with the turn, in a
// private directory while another process holds the lock, and nothing is left when it goes.
TEST(TemporarySrdfFile, NeverWritesOverAnExistingFileOrLink) {
    ScratchDir dir("tsrdf_planted");
    const SharedTemporaryDirectory tmp("tsrdf_planted_tmp");
    const auto srdf = write_source(dir);
    const auto usual = dir.path() / "robot_with_locked_joints.srdf";
    const auto victim = dir.path() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "precious";
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string expected_at_usual;  // what reading the usual name gives afterwards, when it can be read
        bool held;
    };
    const std::vector<Case> cases = {
        {"link to a file", [&] { std::filesystem::create_symlink(victim, usual); }, "precious", false},
        {"link to nowhere", [&] { std::filesystem::create_symlink(dir.path() / "missing.txt", usual); }, "", false},
        {"link to a full device", [&] { std::filesystem::create_symlink("/dev/full", usual); }, "", false},
        {"plain file", [&] { std::ofstream(usual, std::ios::binary) << "someone else's"; }, "someone else's", false},
        {"link to a file, lock held", [&] { std::filesystem::create_symlink(victim, usual); }, "precious", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant();
        const auto before = entries_of(dir.path());
        std::optional<test_support::LockHolder> holder;
        if (c.held) holder.emplace(srdf);
        {
            const TemporarySrdf copy = finished_before_deadline([&] { return TemporarySrdf::write_in_turn(srdf, kLinks); },
                                                                [&] { holder.reset(); });
            EXPECT_NE(copy.path(), usual);
            EXPECT_EQ(copy.path().parent_path() == dir.path(), !c.held) << copy.path();
            EXPECT_EQ(read_file(copy.path()), kCopy);
        }
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
        if (!c.expected_at_usual.empty()) { EXPECT_EQ(read_file(usual), c.expected_at_usual); }
        EXPECT_EQ(entries_of(dir.path()), before);
        EXPECT_TRUE(entries_of(tmp.path()).empty());
        std::filesystem::remove(usual);
    }
}

// Another process holds the lock on the source far longer than the bounded wait (a construction
// stopped with Ctrl+Z, or `flock -x robot.srdf sleep 45`): the copy is made all the same, in a
// private directory where no holder can touch it, with one warning; what looks like a leftover
// beside the source stays (it may be the holder's own copy); the holder keeps its lock; and
// nothing is left once the value goes. Also with a read-only folder.
TEST(TemporarySrdfFile, AHeldLockDelaysTheCopyOnlyABoundedTime) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only folder" : "writable folder");
        ScratchDir dir("tsrdf_held");
        const SharedTemporaryDirectory tmp("tsrdf_held_tmp");
        const auto srdf = write_source(dir);
        const auto lookalike = dir.path() / "robot_with_locked_joints.srdf";
        std::ofstream(lookalike, std::ios::binary) << "<robot name=\"the holder's\"/>";
        std::filesystem::permissions(lookalike, perms::owner_read | perms::owner_write);
        if (read_only) test_support::make_read_only(dir.path());
        const auto before = entries_of(dir.path());
        test_support::LockHolder holder(srdf);
        ASSERT_TRUE(holder.held());
        test_support::LogCapture capture;
        bool still_held = false;
        std::filesystem::path where;
        {
            auto write = [&] {
                std::optional<TemporarySrdf> copy;
                auto make = [&] { copy.emplace(TemporarySrdf::write_in_turn(srdf, kLinks)); };
                if (read_only) {
                    as_unprivileged_user(make);
                } else {
                    make();
                }
                return std::move(*copy);
            };
            const TemporarySrdf copy = finished_before_deadline(write, [&] {
                still_held = test_support::is_locked(srdf);
                holder.release();
            });
            where = copy.path();
            EXPECT_EQ(where.filename(), "robot_with_locked_joints.srdf");
            EXPECT_EQ(where.parent_path().parent_path(), tmp.path());
            EXPECT_EQ(read_file(where), kCopy);
        }
        EXPECT_TRUE(still_held);
        EXPECT_EQ(capture.all_warnings(), (std::vector<std::string>{waiting_line(srdf)}));
        EXPECT_EQ(entries_of(dir.path()), before);
        EXPECT_EQ(read_file(lookalike), "<robot name=\"the holder's\"/>");
        EXPECT_TRUE(entries_of(tmp.path()).empty());
    }
}

// Constructions side by side hand the turn on within milliseconds: the later one waits for it,
// makes its copy beside the source under the usual name, and says nothing about a wait that short.
TEST(TemporarySrdfFile, ATurnHandedOnInAMomentIsTakenWithoutAWarning) {
    ScratchDir dir("tsrdf_brief");
    const auto srdf = write_source(dir);
    test_support::LockHolder holder(srdf);
    ASSERT_TRUE(holder.held());
    test_support::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    auto copy = std::async(std::launch::async, [&] { return TemporarySrdf::write_in_turn(srdf, kLinks); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    holder.release();
    const TemporarySrdf written = copy.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(written.path(), dir.path() / "robot_with_locked_joints.srdf");
    EXPECT_EQ(read_file(written.path()), kCopy);
    // A machine loaded enough to stretch the 20 ms past the quiet bound rightly gets the line.
    if (waited < TemporarySrdf::kQuietWait) {
        EXPECT_TRUE(capture.all_warnings().empty());
    }
}

// When no copy can be made anywhere, the error names the copy and says why, and nothing is left.
TEST(TemporarySrdfFile, WhenNoCopyCanBeMadeTheErrorSaysWhy) {
    ScratchDir dir("tsrdf_nowhere");
    const auto srdf = write_source(dir);
    test_support::make_read_only(dir.path());
    const std::filesystem::path missing = dir.path() / "no_such_tmp";
    const test_support::TemporaryDirectoryOverride tmpdir(missing);
    const std::string usual = (dir.path() / "robot_with_locked_joints.srdf").string();
    const std::string no_tmp = ", and the temporary directory '" + missing.string() + "' cannot take it: the directory '" +
                               missing.string() + "' does not exist";
    struct Case {
        std::string label;
        bool held;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"read-only folder", false,
         "Cannot write SRDF file " + usual + ": its directory accepts no new file (Permission denied)" + no_tmp},
        {"lock held", true,
         "Cannot write SRDF file " + usual + ": the lock on " + srdf.string() +
             " was held by another construction or process for longer than 2 s" + no_tmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<test_support::LockHolder> holder;
        if (c.held) holder.emplace(srdf);
        std::string message;
        auto attempt = [&] {
            try {
                TemporarySrdf::write_in_turn(srdf, kLinks);
            } catch (const RuntimeError& e) {
                message = e.what();
            }
        };
        as_unprivileged_user(attempt);
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"robot.srdf"}));
    }
}

// A copy that cannot be written whole (a full disk; here a file-size limit of 16 bytes) is removed.
TEST(TemporarySrdfFile, APartlyWrittenCopyIsRemoved) {
    ScratchDir dir("tsrdf_full_disk");
    const auto srdf = write_source(dir);
    rlimit previous_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    rlimit small = previous_limit;
    small.rlim_cur = 16;
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        TemporarySrdf::write_in_turn(srdf, kLinks);
    } catch (const RuntimeError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous_limit);
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(message, "Cannot write SRDF file " + (dir.path() / "robot_with_locked_joints.srdf").string());
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"robot.srdf"}));
    EXPECT_FALSE(test_support::is_locked(srdf));
}

// A construction killed between writing and removing its copy leaves it, beside the source or in a
// private temporary directory (the source's folder being read-only). The next copy made in turn by
// the same user removes it. A private directory that a live construction holds, one with anything
// else in it, a fresh empty one (a construction may be about to lock it) and another user's stay.
TEST(TemporarySrdfFile, WhatKilledConstructionsLeftIsRemoved) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only folder" : "writable folder");
        ScratchDir dir("tsrdf_killed");
        const SharedTemporaryDirectory tmp("tsrdf_killed_tmp");
        const auto srdf = write_source(dir);
        std::filesystem::permissions(dir.path(), perms::all);
        if (read_only) test_support::make_read_only(dir.path());

        // A real kill: a child makes its copy and is killed before it can remove it.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && ::seteuid(65534) != 0) ::_exit(2);
            try {
                const TemporarySrdf copy = TemporarySrdf::write_in_turn(srdf, kLinks);
                ::raise(SIGKILL);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::filesystem::path leftover_dir = read_only ? tmp.path() / entries_of(tmp.path()).at(0) : dir.path();
        ASSERT_TRUE(std::filesystem::exists(leftover_dir / "robot_with_locked_joints.srdf"));

        // Directories made as a construction makes them, by the user the constructions run as.
        auto make = [&](const std::string& name, const std::vector<std::string>& files) {
            as_unprivileged_user([&] {
                const auto path = tmp.path() / name;
                std::filesystem::create_directory(path);
                std::filesystem::permissions(path, perms::owner_all);
                for (const auto& file : files) {
                    std::ofstream(path / file) << "<robot name=\"left over\"/>";
                    std::filesystem::permissions(path / file, perms::owner_read | perms::owner_write);
                }
            });
            return tmp.path() / name;
        };
        const auto live = make("tarvelkin_srdf_Live01", {"quilo_with_locked_joints.srdf"});
        make("tarvelkin_srdf_Other1", {"quilo_with_locked_joints.srdf", "notes.txt"});
        make("tarvelkin_srdf_Fresh1", {});
        const auto old_empty = make("tarvelkin_srdf_Stale1", {});
        make("tarvelkin_srdf_Named12", {"quilo_with_locked_joints.srdf"});  // not a name the library gives
        std::filesystem::last_write_time(old_empty, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        std::vector<std::string> staying = {"tarvelkin_srdf_Fresh1", "tarvelkin_srdf_Live01", "tarvelkin_srdf_Named12",
                                            "tarvelkin_srdf_Other1"};
        if (::geteuid() == 0) {
            // Root's, while the constructions run as another user.
            const auto roots = tmp.path() / "tarvelkin_srdf_Root01";
            std::filesystem::create_directory(roots);
            std::filesystem::permissions(roots, perms::owner_all);
            std::ofstream(roots / "quilo_with_locked_joints.srdf") << "<robot/>";
            std::filesystem::permissions(roots / "quilo_with_locked_joints.srdf", perms::owner_read | perms::owner_write);
            staying.push_back("tarvelkin_srdf_Root01");
            std::sort(staying.begin(), staying.end());
        }
        // Held by a live construction (here: a lock like the one a construction takes).
        const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        as_unprivileged_user([&] {
            const TemporarySrdf copy = TemporarySrdf::write_in_turn(srdf, kLinks);
            EXPECT_EQ(copy.path().filename(), "robot_with_locked_joints.srdf");
            EXPECT_EQ(read_file(copy.path()), kCopy);
        });
        ::close(held);
        EXPECT_EQ(entries_of(tmp.path()), staying);
        EXPECT_EQ(entries_of(live), (std::vector<std::string>{"quilo_with_locked_joints.srdf"}));
        EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"robot.srdf"}));
    }
}

}  // namespace
}  // namespace tarvelkin
