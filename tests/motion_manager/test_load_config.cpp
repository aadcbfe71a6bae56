// The YAML reader against hostile and careless files: every document either loads or ends in the
// library's error naming the file and the cause; recursion, alias expansion and nesting are bounded
// and numbers are read exactly (denormals kept, values beyond a double refused).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using Kind = ConfigDocument::Kind;

// Owns one scratch file that a test rewrites for every document it feeds to the loader; the
// destructor removes it, so nothing is left in the temporary directory even when an ASSERT ends
// the test early.
class YamlFile {
public:
    // The process id keeps test programs running side by side apart. Within one process the name
    // is the same for every object, so keep only one alive at a time.
    YamlFile() : path_(std::filesystem::temp_directory_path() / ("tarvelkin_yaml_" + std::to_string(::getpid()) + ".yaml")) {}
    ~YamlFile() { std::filesystem::remove(path_); }
    // A new file each time: rewriting a truncated one makes ext4 flush it to disk on every close.
    const std::filesystem::path& write(const std::string& text) const {
        std::filesystem::remove(path_);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed to the loader. Binary mode writes NUL, 0xff and line
        // ends unchanged, which the byte-level cases depend on.
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }
    // The tests build the expected "Invalid YAML in <path>: " prefix from this value, so it has to
    // stay the very path that write() returns.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Levels of ten aliases each: 472 bytes for seven levels, which a naive loader expands to 10^7 values.
std::string billion_laughs(int levels) {
    std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int level = 1; level <= levels; ++level) {
        const std::string previous = std::string("*l") + std::to_string(level - 1);
        // Each level defines its own anchor and refers only to the one before, because an alias
        // must follow its anchor. Level 1 gives "l1: &l1 [*l0, *l0, ...]", a list of ten lists of
        // ten scalars once expanded.
        text += std::string("l") + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + previous;
        text += "]\n";
    }
    return text;
}

// Counts the node itself, everything below it and one more for each map key, so {a: [1, 2]} gives
// 1 + 1 + 3 = 5. Content copied in by an alias is counted at every place where it appears.
std::size_t count_values(const ConfigDocument& doc) {
    std::size_t n = 1;
    for (const auto& item : doc.items) n += count_values(item);
    for (const auto& [key, value] : doc.entries) n += 1 + count_values(value);
    return n;
}

// Only lists and maps add a level: a scalar has depth 0, an empty list 1 and [[1]] 2. This is the
// measure that the depth bound is compared with below.
std::size_t depth_of(const ConfigDocument& doc) {
    std::size_t d = 0;
    for (const auto& item : doc.items) d = std::max(d, depth_of(item));
    for (const auto& [key, value] : doc.entries) d = std::max(d, depth_of(value));
    return doc.kind == Kind::List || doc.kind == Kind::Map ? d + 1 : 0;
}

TEST(LoadConfigHostile, EveryRefusalIsTheLibrarysErrorNamingFileAndCause) {
    // 64 KiB of text copied 257 times: just over the 16 MiB that aliases may add.
    std::string many_big = "s: &s " + std::string(1 << 16, 'x') + "\nl: [";
    // 256 uses of 65536 bytes make exactly 16777216, which is still allowed, so the 257th is what
    // crosses the bound. At 257 scalars the bound of 100000 values is far away, and the byte bound
    // alone is tested.
    for (int i = 0; i < 257; ++i) many_big += (i ? ", " : "") + std::string("*s");
    many_big += "]\n";
    struct Case {
        std::string label, text, cause;
    };
    // Each cause is a fragment to be found in the message, not the whole message. In the
    // alias-lifting case the text never nests beyond 64 levels; only the expansion does, since 30
    // lists around an alias to 40 more make 70. Depth therefore has to be checked on the result,
    // not just on the text.
    const std::vector<Case> cases = {
        {"self-referencing alias", "a: &x\n  b: *x\n", "the alias *x is used inside the node it names"},
        {"alias inside its own list", "a: &y [1, *y]\n", "the alias *y is used inside the node it names"},
        {"billion laughs, 6 levels", billion_laughs(6),
         "aliases add more than 100000 values to the document (each alias counted at every use)"},
        {"billion laughs, 8 levels", billion_laughs(8), "aliases add more than 100000 values"},
        {"one scalar of 64 KiB used 257 times", many_big, "aliases add more than 16777216 bytes of text"},
        {"40,000 digits", "x: " + std::string(40000, '7') + "\n", "is outside the range of a double"},
        {"1e400", "x: 1e400\n", "the number '1e400' is outside the range of a double"},
        {"1e-400", "x: 1e-400\n", "the number '1e-400' is outside the range of a double"},
        {"huge hex", "x: 0x" + std::string(300, 'f') + "\n", "is outside the range of a double"},
        {"flow nesting of 100", std::string(100, '[') + std::string(100, ']') + "\n", "nests deeper than 64 levels"},
        {"alias lifting a deep list past the bound", "a: &d " + std::string(40, '[') + std::string(40, ']') +
                                                         "\nb: " + std::string(30, '[') + "*d" + std::string(30, ']') + "\n",
         "nests deeper than 64 levels"},
        {"list as a key", "? [a, b]\n: 1\n", "a map key must be a scalar, not a list"},
        {"aliased map as a key", "m: &m {a: 1}\n? *m\n: 2\n", "a map key must be a scalar, not a map"},
        {"unknown alias", "a: *nope\n", "the referenced anchor is not defined"},
        {"unclosed flow list", "a: [1, 2\nb: }\n", "yaml-cpp: error at line"},
    };
    YamlFile file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message =
            test_support::message_of<InvalidArgumentError>([&] { MotionManager::load_config(file.write(c.text)); });
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test. The failure output is cut to 300 characters because some of these
        // inputs hold thousands.
        EXPECT_EQ(message.rfind("Invalid YAML in " + file.path().string() + ": ", 0), 0u) << message.substr(0, 300);
        EXPECT_NE(message.find(c.cause), std::string::npos) << message.substr(0, 300);
        EXPECT_LT(message.size(), 400u);  // a long scalar is cut in the message
    }
}

TEST(LoadConfigHostile, ScalarsAreTypedWithoutLosingDenormalsOrDigits) {
    struct Case {
        std::string text;
        Kind kind;
        double number;  // for Int and Float
        std::string string;
    };
    // Underscores between digits are dropped, but a text without any digit, such as "._" or "0x_",
    // stays a string. So do "012" and quoted numbers. An integer too long for 64 bits becomes a
    // Float, as the 24-digit row shows, instead of wrapping or being refused.
    const std::vector<Case> cases = {
        {"1e-310", Kind::Float, 1e-310, ""},
        {"4.9e-324", Kind::Float, 4.9406564584124654e-324, ""},
        {"-2.5e-308", Kind::Float, -2.5e-308, ""},
        {"1_000.5", Kind::Float, 1000.5, ""},
        {"+.5", Kind::Float, 0.5, ""},
        {"1e5", Kind::Float, 1e5, ""},
        {"-.Inf", Kind::Float, -INFINITY, ""},
        {"+12", Kind::Int, 12, ""},
        {"-7", Kind::Int, -7, ""},
        {"1_000", Kind::Int, 1000, ""},
        {"0x1F", Kind::Int, 31, ""},
        {"9223372036854775807", Kind::Int, 9223372036854775807.0, ""},
        {"123456789012345678901234", Kind::Float, 1.2345678901234568e23, ""},
        {"._", Kind::String, 0, "._"},
        {".", Kind::String, 0, "."},
        {"-._e5", Kind::String, 0, "-._e5"},
        {"1e", Kind::String, 0, "1e"},
        {"012", Kind::String, 0, "012"},
        {"0x", Kind::String, 0, "0x"},
        {"0x_", Kind::String, 0, "0x_"},
        {"'1e400'", Kind::String, 0, "1e400"},
        {std::string(40000, 'a'), Kind::String, 0, std::string(40000, 'a')},
        {"0." + std::string(40000, '3'), Kind::Float, 1.0 / 3.0, ""},
    };
    YamlFile file;
    for (const Case& c : cases) {
        // Two of the rows are about 40,000 characters long, so the trace shows only their
        // beginning.
        SCOPED_TRACE(c.text.substr(0, 40));
        const ConfigDocument doc = MotionManager::load_config(file.write("x: " + c.text + "\n"));
        const ConfigDocument& x = doc.at("x");
        // A wrong kind ends the test here, before the switch compares a field that belongs to
        // another kind.
        ASSERT_EQ(x.kind, c.kind);
        switch (c.kind) {
            // Comparing as doubles is exact for the small values only: 9223372036854775807 becomes
            // 2^63 on both sides, and so would its neighbour ending in 806. The last check of this
            // test therefore repeats that value as an integer.
            case Kind::Int: EXPECT_EQ(static_cast<double>(x.int_value), c.number); break;
            // The comparison is exact on purpose. A denormal flushed to zero would fail it, and
            // 40,000 threes after the point must round to the same double as 1.0 / 3.0.
            case Kind::Float: EXPECT_EQ(x.float_value, c.number); break;
            case Kind::String: EXPECT_EQ(x.string_value, c.string); break;
            default: break;
        }
    }
    // NaN is unequal even to itself, so it cannot stand in the table above, which compares with
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(MotionManager::load_config(file.write("x: .nan\n")).at("x").float_value));
    EXPECT_EQ(MotionManager::load_config(file.write("x: 9223372036854775807\n")).at("x").int_value, 9223372036854775807LL);
}

// A safe loader honours the standard tags and constructs nothing else: a tagged value takes the
// tag's type, and a node with an application's or a local tag is refused, not read as untagged.
TEST(LoadConfigHostile, StandardTagsTypeTheirValuesAndOtherTagsAreRefused) {
    struct Typed {
        std::string text;
        Kind kind;
        double number;
        std::string string;
    };
    // The tag decides against the untagged reading in both directions: 123 would be an Int and
    // becomes a String, '7' would be a String and becomes an Int, 3 becomes a Float. A lone "!"
    // also forces a string, and a timestamp is kept as its text.
    const std::vector<Typed> typed = {
        {"!!str 123", Kind::String, 0, "123"},
        {"!!str true", Kind::String, 0, "true"},
        {"!!str ~", Kind::String, 0, "~"},
        {"!<tag:yaml.org,2002:str> 1.5", Kind::String, 0, "1.5"},
        {"! 42", Kind::String, 0, "42"},
        {"!!int '7'", Kind::Int, 7, ""},
        {"!!int 0x10", Kind::Int, 16, ""},
        {"!!float 3", Kind::Float, 3.0, ""},
        {"!!float '2.5'", Kind::Float, 2.5, ""},
        {"!!bool 'yes'", Kind::Bool, 1, ""},
        {"!!null ''", Kind::Null, 0, ""},
        {"!!timestamp 2001-12-14", Kind::String, 0, "2001-12-14"},
    };
    YamlFile file;
    for (const Typed& c : typed) {
        SCOPED_TRACE(c.text);
        const ConfigDocument& x = MotionManager::load_config(file.write("x: " + c.text + "\n")).at("x");
        ASSERT_EQ(x.kind, c.kind);
        if (c.kind == Kind::String) { EXPECT_EQ(x.string_value, c.string); }
        if (c.kind == Kind::Int) { EXPECT_EQ(static_cast<double>(x.int_value), c.number); }
        if (c.kind == Kind::Float) { EXPECT_EQ(x.float_value, c.number); }
        // The Bool row expects true and ignores its number column. The Null row has no value to
        // compare, so its kind, asserted above, settles it.
        if (c.kind == Kind::Bool) { EXPECT_TRUE(x.bool_value); }
    }
    const ConfigDocument collections = MotionManager::load_config(file.write("m: !!map {a: 1}\nl: !!seq [1, 2]\n"));
    EXPECT_EQ(collections.at("m").at("a").int_value, 1);
    EXPECT_EQ(collections.at("l").items.size(), 2u);

    struct Refused {
        std::string text, cause;
    };
    // Three groups: tags the loader does not know, also on a map key; scalars whose text does not
    // fit the tag; and tags of the wrong node kind. A word can fit one tag and not another: 'yes'
    // loads as !!bool above but is refused as !!float.
    const std::vector<Refused> refused = {
        {"x: !!python/object/apply:os.system ['ls']\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object/apply:os.system'"},
        {"x: !!python/name:os.system ''\n", "could not determine a constructor for the tag"},
        {"x: !point {x: 1, y: 2}\n", "could not determine a constructor for the tag '!point'"},
        {"x: !local 5\n", "could not determine a constructor for the tag '!local'"},
        {"!app key: 1\n", "could not determine a constructor for the tag '!app'"},
        {"x: !!int abc\n", "the value 'abc' tagged !!int is not of that type"},
        {"x: !!float yes\n", "the value 'yes' tagged !!float is not of that type"},
        {"x: !!bool 1\n", "the value '1' tagged !!bool is not of that type"},
        {"x: !!map [1, 2]\n", "the tag !!map does not fit a list"},
        {"x: !!str {a: 1}\n", "the tag !!str does not fit a map"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.text);
        const std::string message =
            test_support::message_of<InvalidArgumentError>([&] { MotionManager::load_config(file.write(c.text)); });
        EXPECT_EQ(message.rfind("Invalid YAML in " + file.path().string() + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    }
}

// The file is UTF-8 text: values and keys in UTF-8 load byte for byte, while a byte that starts no
// UTF-8 character (a Latin-1 file, a truncated sequence, an overlong form, a surrogate) is refused
// naming the byte, instead of reaching the document as text that is none.
TEST(LoadConfigHostile, TextThatIsNotUTF8IsRefused) {
    YamlFile file;
    // The value holds characters of two, three and four bytes, the key some of two. A \x escape
    // takes in every hex digit that follows it, so a letter from a to f right after one would need
    // the literal split; here a space, a t, a colon or a line end stops it.
    const ConfigDocument doc = MotionManager::load_config(file.write("name: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96\n\xc3\xa9t\xc3\xa9: 1\n"));
    EXPECT_EQ(doc.at("name").string_value, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa4\x96");
    EXPECT_EQ(doc.at("\xc3\xa9t\xc3\xa9").int_value, 1);
    struct Case {
        std::string label, text, cause;
    };
    // Positions count bytes from zero within the scalar, not within the file, so "caf" puts the
    // bad byte at 3. The byte named is the one that opens the broken sequence: in 'a\xe2\x82' that
    // is 0xe2 at 1, although the sequence fails later, where its third byte should be.
    const std::vector<Case> cases = {
        {"Latin-1 value", "name: caf\xe9\n", "byte 0xe9 at position 3 of the scalar starts no UTF-8 character"},
        {"Latin-1 key", "caf\xe9: 1\n", "byte 0xe9 at position 3"},
        {"truncated sequence", "name: 'a\xe2\x82'\n", "byte 0xe2 at position 1"},
        {"overlong slash", "name: \xc0\xaf\n", "byte 0xc0 at position 0"},
        {"surrogate", "name: \xed\xa0\x80\n", "byte 0xed at position 0"},
        {"past U+10FFFF", "name: \xf4\x90\x80\x80\n", "byte 0xf4 at position 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string message =
            test_support::message_of<InvalidArgumentError>([&] { MotionManager::load_config(file.write(c.text)); });
        EXPECT_EQ(message.rfind("Invalid YAML in " + file.path().string() + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("a scalar is not UTF-8 text: " + c.cause), std::string::npos) << message;
    }
}

TEST(LoadConfigHostile, AliasesWithinTheBoundsAreCopiesAndDepthUpToTheBoundLoads) {
    YamlFile file;
    // The space in "*n : 3" keeps the colon out of the alias name. The key is then the scalar that
    // the anchor names, so the entry is found under "name".
    const ConfigDocument doc =
        MotionManager::load_config(file.write("a: &x [1, {k: v}]\nb: *x\nn: &n name\n*n : 3\nc: *n\nb: 2\n"));
    ASSERT_EQ(doc.entries.size(), 5u);  // a, b, n, name, c
    EXPECT_EQ(doc.entries[1].first, "b");  // a repeated key keeps its place, the later value wins
    EXPECT_EQ(doc.at("b").int_value, 2);
    // The later b: 2 replaced only the entry b; the list it had been aliased to is still whole
    // under a.
    EXPECT_EQ(doc.at("a").items[1].at("k").string_value, "v");
    EXPECT_EQ(doc.at("name").int_value, 3);
    EXPECT_EQ(doc.at("c").string_value, "name");

    // Three levels stay inside the bound: the aliases add 110 + 1110 + 11110 = 12330 values. A
    // fourth level alone would add 111110.
    const ConfigDocument six = MotionManager::load_config(file.write(billion_laughs(3)));
    EXPECT_EQ(six.at("l3").items.size(), 10u);
    // The four steps go from l3 through the copies of l2, l1 and l0 down to a scalar, taking the
    // last item each time.
    EXPECT_EQ(six.at("l3").items[9].items[9].items[9].items[9].string_value, "lol");

    // The document is a bare list, so no surrounding map adds a level and the 64 brackets meet the
    // bound exactly.
    const ConfigDocument deep = MotionManager::load_config(file.write(std::string(64, '[') + std::string(64, ']')));
    EXPECT_EQ(depth_of(deep), 64u);
    // An empty file is a valid document holding null, not an error.
    EXPECT_TRUE(MotionManager::load_config(file.write("")).is_null());
}

// A recorded plan as a file: joint names, then one row of positions per control cycle.
double plan_value(int row, int joint) { return 0.5 * std::sin(0.001 * row + joint) + 1e-6 * row; }
std::string plan_document(int rows, int joints) {
    std::string text = "joint_names: [";
    for (int j = 0; j < joints; ++j) text += (j ? ", " : "") + std::string("L_arm_j") + std::to_string(j + 1);
    text += "]\npositions:\n";
    // A number takes at most 9 characters with its sign and 2 for the separator, hence 11 per
    // joint. For 14 joints the longest row has 159 characters and 160 are reserved, so the text
    // does not grow again while rows are added.
    text.reserve(text.size() + static_cast<std::size_t>(rows) * (6 + 11 * joints));
    for (int row = 0; row < rows; ++row) {
        text += "  - [";
        for (int j = 0; j < joints; ++j) text += fmt::format("{}{:.6f}", j ? ", " : "", plan_value(row, j));
        text += "]\n";
    }
    return text;
}

// 50,000 rows of 14 joints (700,000 numbers, about 7.6 MB) is eight minutes at 100 Hz: it loads
// value for value.
TEST(LoadConfigHostile, APlanOfFiftyThousandRowsLoads) {
    constexpr int kRows = 50000, kJoints = 14;
    const std::string text = plan_document(kRows, kJoints);
    // Guards the test itself: if the generator were changed to write shorter rows, the load would
    // no longer prove anything about a file of this size.
    ASSERT_GT(text.size(), 7u << 20);
    YamlFile file;
    const ConfigDocument doc = MotionManager::load_config(file.write(text));
    const ConfigDocument& positions = doc.at("positions");
    ASSERT_EQ(positions.items.size(), static_cast<std::size_t>(kRows));
    // These rows are compared number by number; for the others only the row count is checked.
    for (const int row : {0, 1, 7000, kRows - 1}) {
        ASSERT_EQ(positions.items[row].items.size(), static_cast<std::size_t>(kJoints));
        // plan_document() writes six decimals, so a stored value may differ from plan_value() by
        // up to 5e-7, which is the tolerance used.
        for (int j = 0; j < kJoints; ++j)
            EXPECT_NEAR(positions.items[row].items[j].as_double(), plan_value(row, j), 5e-7) << row << ", " << j;
    }
}

// The 7000-row plan (105,000 values) loads; beside it a bomb is refused all the same, since the
// plan's own values do not count against what aliases may add; and rows repeated by alias are
// copies like any other.
TEST(LoadConfigHostile, AliasesStayBoundedBesideALargePlainDocument) {
    const std::string plan = plan_document(7000, 14);
    YamlFile file;
    EXPECT_EQ(MotionManager::load_config(file.write(plan)).at("positions").items.size(), 7000u);
    // The plan ends with a line end and uses other keys than l0 to l6, so the two texts joined are
    // still one valid map, and the refusal comes from the aliases alone.
    const std::string message = test_support::message_of<InvalidArgumentError>(
        [&] { MotionManager::load_config(file.write(plan + billion_laughs(6))); });
    EXPECT_NE(message.find("aliases add more than 100000 values"), std::string::npos) << message.substr(0, 300);

    // A copy of the 15-value row is charged 15 values at every use: 6000 uses fit, 7001 do not.
    std::string repeated = "row: &r [";
    // The anchored row is 15 values: the list itself and its 14 numbers.
    for (int j = 0; j < 14; ++j) repeated += (j ? ", " : "") + std::string("0.1");
    repeated += "]\npositions:\n";
    for (int row = 0; row < 6000; ++row) repeated += "  - *r\n";
    EXPECT_EQ(MotionManager::load_config(file.write(repeated)).at("positions").items.size(), 6000u);
    // The text still ends inside the list under positions, so these rows simply continue it. The
    // charge grows from 6000 x 15 = 90000 to 7001 x 15 = 105015; the bound is first crossed at
    // 6667 uses, with 100005.
    for (int row = 6000; row < 7001; ++row) repeated += "  - *r\n";
    EXPECT_NE(test_support::message_of<InvalidArgumentError>([&] { MotionManager::load_config(file.write(repeated)); })
                  .find("aliases add more than 100000 values"),
              std::string::npos);
}

// Structure-aware mutations of a configuration that uses every construct; bounded by input count.
TEST(LoadConfigHostile, MutatedDocumentsLoadWithinTheBoundsOrFailWithTheLibrarysError) {
    const std::string seed =
        "robot: quilo-1\nrate: 100\ngain: &g 0.5\nflags: {a: yes, b: off}\nlist: &l [1, -2.5e-3, 0x1F, \"q\", 'r']\n"
        "nested:\n  - name: x\n    values: *l\n  - *g\n  - ~\nblock: |\n  text\n";
    // The NUL token is built with a count, because a literal "\0" converted to a string would end
    // at once and insert nothing.
    const std::vector<std::string> tokens = {"&a ", "*a", "*l", "*g", "[", "]", "{", "}", ": ", ", ", "- ", "\n  ", "\n",
                                             "? ", "1e400", "1e-310", "._", "0x", "'", "\"", "#", "!!str ", "\t", "|", ">",
                                             "---\n", "...\n", "&l ", std::string(1, '\0'), "\xff", "%YAML 1.1\n"};
    // The fixed seed makes a build generate the same 3000 texts on every run, so the input number
    // in a failure report is enough to find the text again.
    std::mt19937 rng(2025);
    YamlFile file;
    int loaded = 0, refused = 0;
    for (int n = 0; n < 3000; ++n) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which lets an edit append. insert, erase and
            // substr all accept that position, while one beyond it would throw outside the try
            // block below.
            const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            switch (rng() % 4) {
                case 0: text.insert(at, tokens[rng() % tokens.size()]); break;
                case 1: text.erase(at, 1 + rng() % 8); break;
                // substr() makes a separate string of up to 39 characters first, so the text can
                // be inserted into itself.
                case 2: text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 40)); break;
                default: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
            }
        }
        try {
            const ConfigDocument doc = MotionManager::load_config(file.write(text));
            // Both bounds are measured on the loaded document, with its aliases already expanded.
            EXPECT_LE(count_values(doc), kConfigMaxNodes);
            EXPECT_LE(depth_of(doc), kConfigMaxDepth);
            ++loaded;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid YAML in ", 0), 0u) << e.what();
            ++refused;
        } catch (const std::exception& e) {
            // An exception of another type is recorded and the loop goes on, so one run reports
            // every such input.
            ADD_FAILURE() << "input " << n << ": escaped with " << e.what();
        }
    }
    // Both outcomes must occur; otherwise the edits would be too mild or too destructive to
    // exercise both paths.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tarvelkin
