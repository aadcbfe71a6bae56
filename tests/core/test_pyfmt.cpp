/*
 * Checks the text helpers in tarvelkin::py against the literals Python prints for doubles, lists,
 * shape tuples and fixed-point numbers. The cases share no state and compare text exactly, apart
 * from the round trip, which parses the text back with strtod.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarvelkin/core/pyfmt.hpp"

using tarvelkin::py::repr;

TEST(PyFmt, NumbersReadLikePython) {
    struct Case {
        double value;
        const char* text;
    };
    // The table straddles both switches of notation: 0.0001 stays positional while 1e-05 takes an
    // exponent, and 9999999999999998.0 stays positional while 1e16 becomes 1e+16.
    const Case cases[] = {
        {2.0, "2.0"},         {0.064, "0.064"},     {-0.064, "-0.064"},     {1e-05, "1e-05"},
        {0.0001, "0.0001"},   {0.00012, "0.00012"}, {1.5e-07, "1.5e-07"},   {-0.0, "-0.0"},
        {0.0, "0.0"},         {10.472, "10.472"},   {1000000.0, "1000000.0"}, {1e16, "1e+16"},
        {1.2345e17, "1.2345e+17"}, {9999999999999998.0, "9999999999999998.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e-12, "1e-12"},     {30000.0, "30000.0"}, {123.456, "123.456"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.text) << c.text;
    EXPECT_EQ(repr(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(PyFmt, ShortestFormReadsBackToTheSameValue) {
    for (double v : {M_PI, 1.0 / 3.0, 2.0 / 7.0 * 1e-6, 6.02214076e23, -4.9e-324}) {
        // Exact equality, so one digit too few fails, even for -4.9e-324, which is stored as the
        // smallest subnormal.
        EXPECT_EQ(std::strtod(repr(v).c_str(), nullptr), v) << repr(v);
    }
}

TEST(PyFmt, ListsAndShapes) {
    using namespace tarvelkin::py;
    EXPECT_EQ(list(std::vector<std::string>{"L_arm_j1", "L_arm_j2"}), "['L_arm_j1', 'L_arm_j2']");
    EXPECT_EQ(list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(list(std::vector<double>{1.0, 0.5}), "[1.0, 0.5]");
    EXPECT_EQ(quote("it's"), "'it\\'s'");
    // A single dimension needs the trailing comma that makes it a tuple in Python.
    EXPECT_EQ(shape({5}), "(5,)");
    EXPECT_EQ(shape({4, 4}), "(4, 4)");
    EXPECT_EQ(shape({1, 3}), "(1, 3)");
    EXPECT_EQ(shape(std::vector<std::size_t>{}), "()");
    EXPECT_EQ(repr(true), "True");
}

// Fixed-point text as Python's "{:.Nf}" writes it: correctly rounded, every integer digit, and
// "nan" whatever the NaN's sign bit.
TEST(PyFmt, FixedPointReadsLikePython) {
    using tarvelkin::py::fixed;
    EXPECT_EQ(fixed(0.125, 2), "0.12");  // the tie rounds to even
    EXPECT_EQ(fixed(2.675, 2), "2.67");  // 2.675 is stored just below
    EXPECT_EQ(fixed(-0.0, 3), "-0.000");
    EXPECT_EQ(fixed(1e22, 1), "10000000000000000000000.0");
    // 1e70 has no exact double; the digits after the leading 1 are those of the stored value.
    EXPECT_EQ(fixed(1e70, 0), "10000000000000000725314363815292351261583744096465219555182101554790400");
    EXPECT_EQ(fixed(std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0), 4), "nan");
    EXPECT_EQ(fixed(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
}
