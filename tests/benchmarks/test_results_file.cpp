/*
 * Checks how the record of a run becomes a JSON file: the exact text and its string escapes, then
 * the way that text reaches the disk. check_output_writable tests a path ahead of a run,
 * write_text_file_atomically puts the text there, and both follow symbolic links and report
 * trouble as a RuntimeError. The disk tests start from a fresh_dir of their own and remove it at
 * the end; several count its entries to show that no temporary file remains. Where a write fails
 * or is refused, the earlier content must still be there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <unistd.h>

#include "tarvelkin/benchmarks/results_file.hpp"
#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::benchmarks {
namespace {

namespace fs = std::filesystem;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The process id keeps test programs running at the same time apart, and the removal clears what
// an interrupted run with the same id left, so entry counts start from zero.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("tarvelkin_results_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Groups and tests keep the order of insertion: forward_kinematics stays ahead of
// collision_checking. Whole floating-point numbers keep a fraction or an exponent (12.0, 3.0,
// 1e+16), and an infinite time is written as the bare word Infinity, which strict JSON parsers
// refuse. The text has no newline at its end.
TEST(ResultsFile, GoldenTextOfAFixtureRun) {
    RunRecord record{.timestamp = "2026-03-04T05:06:07.000123", .robot_type = "quilo-1", .iterations = 2, .total_duration = 12.0};
    GroupResults basic;
    basic.insert_or_assign("forward_kinematics", TestRecord{{1.5e-05, 0.0015}, {true, true}, 2});
    basic.insert_or_assign("collision_checking", TestRecord{{2.5e-07, kInf}, {true, false}, 2});
    record.results.insert_or_assign("basic", basic);
    record.results.insert_or_assign("global_ik", GroupResults{});
    GroupResults plan;
    plan.insert_or_assign("plan_ompl", TestRecord{{1e16, 3.0}, {false, true}, 2});
    record.results.insert_or_assign("plan", plan);
    const std::string expected = R"({
  "timestamp": "2026-03-04T05:06:07.000123",
  "robot_type": "quilo-1",
  "iterations": 2,
  "total_duration": 12.0,
  "results": {
    "basic": {
      "forward_kinematics": {
        "times": [
          1.5e-05,
          0.0015
        ],
        "successes": [
          true,
          true
        ],
        "iterations": 2
      },
      "collision_checking": {
        "times": [
          2.5e-07,
          Infinity
        ],
        "successes": [
          true,
          false
        ],
        "iterations": 2
      }
    },
    "global_ik": {},
    "plan": {
      "plan_ompl": {
        "times": [
          1e+16,
          3.0
        ],
        "successes": [
          false,
          true
        ],
        "iterations": 2
      }
    }
  }
})";
    EXPECT_EQ(format_results_json(record), expected);
}

TEST(ResultsFile, ZeroIterationsNoStartTimeAndEmptyResults) {
    RunRecord record{.timestamp = "2026-03-04T05:06:07", .robot_type = "quilo-rc1", .iterations = 0};
    GroupResults ik;
    ik.insert_or_assign("pink_ik_local", TestRecord{{}, {}, 0});
    record.results.insert_or_assign("ik", ik);
    EXPECT_EQ(format_results_json(record), R"({
  "timestamp": "2026-03-04T05:06:07",
  "robot_type": "quilo-rc1",
  "iterations": 0,
  "total_duration": 0,
  "results": {
    "ik": {
      "pink_ik_local": {
        "times": [],
        "successes": [],
        "iterations": 0
      }
    }
  }
})");
    record.results = {};
    EXPECT_NE(format_results_json(record).find("\"results\": {}\n}"), std::string::npos);
}

// A character beyond U+FFFF becomes two escapes. For the rocket, U+1F680, subtracting 0x10000
// leaves 0xF680; its upper ten bits, 0x3D, added to 0xD800 give d83d, and its lower ten bits,
// 0x280, added to 0xDC00 give de80.
TEST(ResultsFile, StringsAreAsciiWithUtf16Escapes) {
    EXPECT_EQ(json_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(json_string("µ"), "\"\\u00b5\"");
    EXPECT_EQ(json_string("🚀"), "\"\\ud83d\\ude80\"");
    EXPECT_EQ(json_string(std::string("\x01", 1)), "\"\\u0001\"");
}

// The second argument counts microseconds, padded to six digits: 42 gives .000042, and 0 drops the
// point as well. The local time zone decides the date and hour, so only the length and the T are
// checked.
TEST(ResultsFile, TimestampDropsAZeroFraction) {
    const std::time_t t = 1700000000;
    const std::string whole = local_timestamp(t, 0);
    EXPECT_EQ(whole.size(), 19u);
    EXPECT_EQ(whole[10], 'T');
    EXPECT_EQ(local_timestamp(t, 42), whole + ".000042");
}

// The old text is longer than the new, so writing over it without cutting it off would leave x
// characters after the braces.
TEST(ResultsFile, ReplacesAnExistingFileWhole) {
    const fs::path dir = fresh_dir("replace");
    const fs::path path = dir / "out.json";
    { std::ofstream(path) << std::string(1000, 'x'); }
    write_text_file_atomically(path, "{}");
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);  // no temporary left
    fs::remove_all(dir);
}

TEST(ResultsFile, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
    const fs::path dir = fresh_dir("failed");
    const fs::path path = dir / "benchmark_results.json";
    { std::ofstream(path) << "previous results"; }
    // Takes the place of the normal writing step and fails midway: half of the text has been
    // handed to the file when the exception leaves, and none of it may show up under the final
    // name.
    const FileWriter half_then_fail = [](std::FILE* file, const std::string& text) {
        std::fwrite(text.data(), 1, text.size() / 2, file);
        throw std::runtime_error("disk full");
    };
    try {
        write_text_file_atomically(path, "{\n  \"new\": 1\n}", half_then_fail);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(path), "previous results");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    fs::remove_all(dir);
}

// The writer does not create a missing parent directory; the path is refused as it stands.
TEST(ResultsFile, MissingDirectoryIsAnErrorAndCreatesNothing) {
    const fs::path dir = fresh_dir("missing");
    const fs::path path = dir / "no_such_dir" / "out.json";
    EXPECT_THROW(write_text_file_atomically(path, "{}"), RuntimeError);
    EXPECT_FALSE(fs::exists(dir / "no_such_dir"));
    fs::remove_all(dir);
}


// Invalid UTF-8 never yields an escape a JSON reader refuses (a lone surrogate) or a character the
// bytes do not stand for (an overlong newline): each byte of a malformed sequence is written as its
// Latin-1 character, each well-formed sequence as its UTF-16 code units.
TEST(ResultsFile, StringsOfInvalidUtf8AreWrittenByteForByte) {
    struct Case {
        std::string label, bytes, expected;
    };
    // The expected texts are raw strings, so their backslashes are part of the output. Both sides
    // of a limit are covered: ED 9F BF is U+D7FF and gives one escape, while ED A0 80 would be
    // U+D800 and is split into its three bytes. In new inputs, a hexadecimal escape swallows every
    // hex digit that follows it, so a letter such as b must not come directly after one.
    const std::vector<Case> cases = {
        {"surrogate U+D800", "\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
        {"overlong newline", "\xC0\x8A", R"("\u00c0\u008a")"},
        {"overlong U+0000 in 3 bytes", "\xE0\x80\x80", R"("\u00e0\u0080\u0080")"},
        {"overlong in 4 bytes", "\xF0\x8F\xBF\xBF", R"("\u00f0\u008f\u00bf\u00bf")"},
        {"cut-off sequence", "a\xE2\x9C", R"("a\u00e2\u009c")"},
        {"stray continuation", "\x80z", R"("\u0080z")"},
        {"lead byte F5", "\xF5\x80\x80\x80", R"("\u00f5\u0080\u0080\u0080")"},
        {"last before the surrogates", "\xED\x9F\xBF", R"("\ud7ff")"},
        {"highest code point", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"rocket", "\xF0\x9F\x9A\x80", R"("\ud83d\ude80")"},
        {"micro sign", "\xC2\xB5s", R"("\u00b5s")"},
        {"controls and quotes", "\"\\\n\x01", R"("\"\\\n\u0001")"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string(c.bytes), c.expected) << c.label;
}

// Random byte strings, biased towards UTF-8 lead and continuation bytes: every output is ASCII and
// parses as JSON; a valid UTF-8 input reads back unchanged. Bounded by input count, fixed seed.
TEST(ResultsFile, FuzzedStringsAlwaysGiveParsableJson) {
    std::mt19937 rng(20251215);
    const std::vector<unsigned char> interesting = {0x00, 0x0A, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                    0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    int valid_inputs = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string bytes(rng() % 12, '\0');
        for (char& b : bytes)
            b = static_cast<char>(rng() % 2 ? interesting[rng() % interesting.size()] : static_cast<unsigned char>(rng() % 256));
        const std::string text = json_string(bytes);
        // The cast matters where char is signed: there a byte of 0x80 or more is negative and
        // would pass the comparison.
        for (const char ch : text) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << text;
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
        ASSERT_TRUE(parsed.is_string()) << text;
        bool valid = true;
        try {
            (void)nlohmann::json(bytes).dump();  // nlohmann's own UTF-8 check
        } catch (const nlohmann::json::type_error&) {
            valid = false;
        }
        // Only valid input can be compared: a malformed byte comes back as its Latin-1 character,
        // so a lone 0x80 returns as the two bytes C2 80.
        if (valid) {
            ++valid_inputs;
            EXPECT_EQ(parsed.get<std::string>(), bytes) << text;
        }
    }
    EXPECT_GT(valid_inputs, 0);
}

// An output that is a symbolic link is written through: the link stays, its target gets the text.
TEST(ResultsFile, ASymbolicLinkIsWrittenThroughToItsTarget) {
    const fs::path dir = fresh_dir("symlink");
    fs::create_directories(dir / "real");
    { std::ofstream(dir / "real" / "target.json") << "old"; }
    // A relative target counts from the directory that holds the link, not from the working
    // directory. The second link leads to the first, so a write has to follow two steps.
    fs::create_symlink("real/target.json", dir / "link.json");
    fs::create_symlink(dir / "link.json", dir / "link2.json");
    fs::create_symlink("real/new.json", dir / "dangling.json");
    check_output_writable(dir / "link2.json");
    // Following the links has to come before replacing anything: renaming a finished file onto
    // link2.json itself would put a regular file in the link's place.
    write_text_file_atomically(dir / "link2.json", "{}");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "link2.json"));
    EXPECT_EQ(read_file(dir / "real" / "target.json"), "{}");
    write_text_file_atomically(dir / "dangling.json", "[]");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
    EXPECT_EQ(read_file(dir / "real" / "new.json"), "[]");
    EXPECT_EQ(resolve_output_path(dir / "link2.json"), dir / "real/target.json");
    // Each link names the other, so following them never reaches a file; the walk has to give up
    // with an error instead of going round forever.
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    try {
        check_output_writable(dir / "loop_a");
        ADD_FAILURE() << "a link loop passed";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("too many levels of symbolic links"), std::string::npos) << e.what();
    }
    fs::remove_all(dir);
}

// A world-writable sticky directory (a /tmp of its own) where another user planted the results
// file's name as a link to a file of this user's: the tool follows links itself, so the kernel's
// link protection never applies and it would replace the file. The link, its target and the
// directory stay as they were, both before a run and when writing. Links are planted by giving
// them to nobody, which needs root; without it the case cannot be built.
TEST(ResultsFile, AnotherUsersLinkIsNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a link of another user needs root";
    const uid_t nobody = 65534;
    const fs::path dir = fresh_dir("planted");
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path victim = dir / "victim.conf";
    { std::ofstream(victim) << "precious"; }
    const fs::path link = shared / "benchmark_results.json";
    fs::create_symlink(victim, link);
    // lchown changes the link itself; chown would follow it and give away victim.conf.
    ASSERT_EQ(::lchown(link.c_str(), nobody, nobody), 0);

    // The user's own link, but in a directory of another user's: refused too.
    const fs::path foreign_dir = dir / "foreign";
    fs::create_directories(foreign_dir);
    const fs::path own_link = foreign_dir / "out.json";
    fs::create_symlink(victim, own_link);
    // Only the directory changes owner. The link inside stays this user's, so the refusal can come
    // from the directory alone.
    ASSERT_EQ(::chown(foreign_dir.c_str(), nobody, nobody), 0);

    struct Case {
        fs::path path;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {link, "it is a symbolic link owned by another user (uid 65534); it is not written through"},
        {own_link, "it is a symbolic link in '" + foreign_dir.string() +
                       "', a directory of another user (uid 65534); it is not written through"},
    };
    for (const Case& c : cases) {
        const std::string expected = "Cannot write the results file '" + c.path.string() + "': " + c.cause;
        // Both entry points must refuse, in the same words: links can change between the check and
        // the end of a run, so the write cannot rely on the earlier answer.
        for (const bool before_run : {true, false}) {
            try {
                if (before_run) {
                    check_output_writable(c.path);
                } else {
                    write_text_file_atomically(c.path, "{}");
                }
                ADD_FAILURE() << c.path << " was written through";
            } catch (const RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), expected);
            }
        }
        EXPECT_TRUE(fs::is_symlink(c.path));
        EXPECT_EQ(fs::read_symlink(c.path), victim);
        EXPECT_EQ(std::distance(fs::directory_iterator(c.path.parent_path()), fs::directory_iterator{}), 1);
    }
    EXPECT_EQ(read_file(victim), "precious");
    fs::remove_all(dir);
}

// The check before a run names the real cause and creates nothing.
TEST(ResultsFile, WritabilityCheckNamesTheRealCause) {
    const fs::path dir = fresh_dir("check");
    { std::ofstream(dir / "plain") << "x"; }
    struct Case {
        fs::path path;
        std::string cause;  // empty: writable
    };
    // /proc takes no new files even from root, so that case holds whichever user runs the tests.
    const std::vector<Case> cases = {
        {dir / "out.json", ""},
        {dir / "plain", ""},
        {"", "the path is empty"},
        {dir, "it is a directory"},
        {dir / "missing" / "out.json", "the directory '" + (dir / "missing").string() + "' does not exist"},
        {dir / "plain" / "out.json", "'" + (dir / "plain").string() + "' is not a directory"},
        {"/proc/out.json", "the directory '/proc' does not accept new files"},
        {"/dev/null", "it is not a regular file"},
    };
    for (const Case& c : cases) {
        try {
            check_output_writable(c.path);
            // Reached only when the check accepts the path, so a case that expects a cause fails
            // here. A writable case that throws fails in the handler instead, since its expected
            // message ends with an empty cause.
            EXPECT_EQ(c.cause, "") << c.path;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write the results file '" + c.path.string() + "': " + c.cause);
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);  // only "plain"
    EXPECT_EQ(read_file(dir / "plain"), "x");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelkin::benchmarks
